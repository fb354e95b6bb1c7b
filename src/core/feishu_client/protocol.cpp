/*
 * Turns long-connection frames into replies without any I/O. receive decodes one binary message,
 * lets a pong's payload update the timing in config_, and hands event data frames to
 * receive_event. receive_event checks their sum and seq headers, joins fragments kept in
 * fragments_ by message_id, calls on_event_ and builds the ack. The service id set through
 * set_service goes into every ping, and the caller sends whatever receive returns.
 */
#include "core/feishu_client/protocol.h"

#include <charconv>
#include <limits>

#include "core/feishu_client/url.h"

namespace qm::feishu {

namespace {

using nlohmann::json;

// A whole decimal number that fits an int; nullopt for anything else.
std::optional<int> whole_number(std::string_view text) {
    // from_chars rejects a leading plus sign, spaces and values outside int range, and the end
    // check refuses trailing text, so "12" gives 12 but "12a" gives nullopt.
    int value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || text.empty())
        return std::nullopt;
    return value;
}

}  // namespace

void ClientConfig::apply(const json& fields) {
    if (!fields.is_object())
        return;
    const auto take = [&](const char* key, int& target) {
        const auto it = fields.find(key);
        // Only integer JSON values count; one outside int range, such as 3000000000, leaves the
        // field unchanged rather than being truncated.
        if (it != fields.end() && it->is_number_integer()) {
            const auto value = it->get<long long>();
            if (value >= std::numeric_limits<int>::min() &&
                value <= std::numeric_limits<int>::max())
                target = static_cast<int>(value);
        }
    };
    take("PingInterval", ping_interval);
    take("ReconnectCount", reconnect_count);
    take("ReconnectInterval", reconnect_interval);
    take("ReconnectNonce", reconnect_nonce);
}

std::int32_t service_id_of(std::string_view target) {
    const std::optional<std::string> value = query_param(target, "service_id");
    // A target with "?service_id=7" gives 7; a missing, empty or non-numeric value gives 0.
    return value ? whole_number(*value).value_or(0) : 0;
}

FrameHandler::FrameHandler(EventHandler on_event, Log log)
    : on_event_(std::move(on_event)), log_(std::move(log)) {}

std::string FrameHandler::ping() const {
    Frame frame;
    frame.service = service_;
    frame.method = FRAME_CONTROL;
    frame.headers.push_back({"type", "ping"});
    return encode_frame(frame);
}

std::vector<std::string> FrameHandler::receive(std::string_view bytes, Clock::time_point now) {
    Frame frame;
    try {
        frame = decode_frame(bytes);
    } catch (const FrameError& e) {
        log_("WARN", std::string("飞书长连接收到无法解析的数据帧：") + e.what());
        return {};
    }
    const std::string* type = frame.header("type");
    if (frame.method == FRAME_CONTROL) {
        // A pong may carry new timing; a ping from the platform needs no answer.
        if (type && *type == "pong" && frame.payload && !frame.payload->empty()) {
            // A non-throwing parse: bad JSON comes back discarded, which is not an object, so it
            // is logged instead of applied.
            const json fields = json::parse(*frame.payload, nullptr, false);
            if (fields.is_object())
                config_.apply(fields);
            else
                log_("WARN", "飞书长连接的 pong 配置无法解析");
        }
        return {};
    }
    // Only events are ours; cards and other data frames go unanswered, as the SDKs do.
    if (frame.method != FRAME_DATA || !type || *type != "event")
        return {};
    return receive_event(std::move(frame), now);
}

std::vector<std::string> FrameHandler::receive_event(Frame frame, Clock::time_point now) {
    const std::string* sum_text = frame.header("sum");
    const std::string* seq_text = frame.header("seq");
    // Missing headers mean an unfragmented event: sum 1, seq 0.
    const std::optional<int> sum = sum_text ? whole_number(*sum_text) : 1;
    const std::optional<int> seq = seq_text ? whole_number(*seq_text) : 0;
    if (!sum || !seq || *sum <= 0 || *seq < 0 || *seq >= *sum) {
        log_("WARN", "飞书事件分片信息无效（sum " + (sum_text ? *sum_text : "") + "，seq " +
                         (seq_text ? *seq_text : "") + "）");
        // Broken fragment headers still get a 200 ack, without calling on_event_, so the platform
        // does not keep pushing the event.
        return {ack(std::move(frame), 200, now)};
    }
    std::string payload;
    if (*sum == 1) {
        payload = frame.payload.value_or("");
    } else {
        // Stale entries are purged only when a fragmented frame arrives, timed from each entry's
        // first fragment.
        std::erase_if(fragments_, [&](const auto& entry) {
            return now - entry.second.first_seen > FRAGMENT_TTL;
        });
        const std::string* message_id = frame.header("message_id");
        const std::string key = message_id ? *message_id : std::string();
        Pending& pending = fragments_[key];
        if (pending.parts.empty()) {
            pending.sum = *sum;
            pending.first_seen = now;
        } else if (pending.sum != *sum) {
            log_("WARN", "飞书事件分片数量不一致：" + key);
            // A fragment that disagrees on the count gets no ack and leaves the pending entry as
            // it was.
            return {};
        }
        // A repeated seq overwrites its part without growing the map; the map orders by seq, so
        // with sum 3 fragments arriving as 2, 0, 1 complete on the third and join as 0, 1, 2.
        pending.parts[*seq] = frame.payload.value_or("");
        // Earlier fragments get no ack; the one that completes the event does.
        if (static_cast<int>(pending.parts.size()) < pending.sum)
            return {};
        for (const auto& [index, part] : pending.parts)
            payload += part;
        fragments_.erase(key);
    }
    int code = 200;
    try {
        on_event_(payload);
    } catch (const std::exception& e) {
        code = 500;
        log_("ERROR", std::string("飞书事件处理失败：") + e.what());
    } catch (...) {
        code = 500;
        log_("ERROR", "飞书事件处理失败");
    }
    return {ack(std::move(frame), code, now)};
}

std::string FrameHandler::ack(Frame frame, int code, Clock::time_point started) const {
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
    // biz_rt is the milliseconds since the frame was received, clamped at 0 because the given time
    // may lie ahead of the clock; the received headers stay and the payload becomes {"code":200}
    // or {"code":500}.
    frame.headers.push_back({"biz_rt", std::to_string(std::max<long long>(0, elapsed))});
    frame.payload = json{{"code", code}}.dump();
    return encode_frame(frame);
}

}  // namespace qm::feishu
