/*
 * Runs an HTTP server on a free localhost port that stands in for the Responses API. Every GET and
 * POST is recorded, then answered with the next queued FakeReply, or with the default reply when
 * the queue is empty. handle builds either a raw body or a completed response, sent as JSON or as
 * a server-sent event stream when the request asks to stream. One mutex and condition variable
 * serve request waits, delays, held replies and shutdown; the destructor sets stopping_ so that
 * every wait returns. Free helpers build output items, queue a shell-command round trip and pull
 * input texts out of a request body.
 */
#include "support/fake_responses_server.h"

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <stdexcept>

#include "support/gate.h"

namespace qm::test {
namespace {

// Lowers ASCII letters only, so header names can be looked up without regard to case:
// "Content-Type" becomes "content-type".
std::string lower(std::string s) {
    for (char& c : s) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return s;
}

// Only a POST whose path ends in the ten characters "/responses" counts; the size check keeps
// compare in range. For example, POST "/v1/responses" counts but a GET to it does not.
bool is_response_request(const RecordedRequest& r) {
    return r.method == "POST" && r.path.size() >= 10 &&
           r.path.compare(r.path.size() - 10, 10, "/responses") == 0;
}

// One SSE frame: an event line and a data line holding the JSON dumped on one line, ended by a
// blank line.
std::string sse(const std::string& event, const nlohmann::json& data) {
    return "event: " + event + "\ndata: " + data.dump() + "\n\n";
}

}  // namespace

FakeResponsesServer::FakeResponsesServer() : server_(std::make_unique<httplib::Server>()) {
    // Runs on a server worker thread and may block there while handle waits for a delay or a held
    // reply.
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
        RecordedRequest recorded;
        recorded.method = req.method;
        recorded.path = req.path;
        recorded.body = req.body;
        for (const auto& [name, value] : req.headers) {
            recorded.headers[lower(name)] = value;
        }
        std::string body, content_type;
        int status = 200;
        std::chrono::milliseconds body_delay{0};
        handle(recorded, body, content_type, status, body_delay);
        res.status = status;
        // With no delay, or an empty body, the body goes out at once; otherwise it is sent in
        // chunks.
        if (body_delay.count() <= 0 || body.empty()) {
            res.set_content(body, content_type.c_str());
            return;
        }
        // A reply that stalls in the middle of its body.
        res.set_chunked_content_provider(
            content_type, [this, body, body_delay](size_t, httplib::DataSink& sink) {
                // Sends the first byte, waits body_delay or until stopping, then sends the rest.
                // The non-empty check above guarantees that byte exists.
                sink.write(body.data(), 1);
                {
                    std::unique_lock lock(mutex_);
                    changed_.wait_for(lock, body_delay, [this] { return stopping_; });
                }
                sink.write(body.data() + 1, body.size() - 1);
                sink.done();
                return true;
            });
    };
    server_->Post(".*", handler);
    server_->Get(".*", handler);
    port_ = server_->bind_to_any_port("127.0.0.1");
    // A port at or below zero means no port could be bound.
    if (port_ <= 0) {
        throw std::runtime_error("fake Responses server could not bind 127.0.0.1");
    }
    // listen_after_bind blocks on this thread until stop() is called.
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // Polls every 1 ms for up to 10 s. On failure the server is stopped and the thread joined
    // before throwing, since a joinable std::thread being destroyed would call std::terminate.
    if (!poll_until([this] { return server_->is_running(); }, std::chrono::seconds(10),
                    std::chrono::milliseconds(1))) {
        server_->stop();
        thread_.join();
        throw std::runtime_error("fake Responses server did not start listening");
    }
}

// stopping_ is set and announced before stop(), so handlers waiting in a delay, a held reply or a
// stalled body return and the server can finish them.
FakeResponsesServer::~FakeResponsesServer() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    server_->stop();
    if (thread_.joinable()) {
        thread_.join();
    }
}

std::string FakeResponsesServer::base_url() const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/v1";
}

void FakeResponsesServer::set_default_reply(FakeReply reply) {
    std::lock_guard lock(mutex_);
    default_reply_ = std::move(reply);
}

void FakeResponsesServer::queue_reply(FakeReply reply) {
    std::lock_guard lock(mutex_);
    queued_.push_back(std::move(reply));
}

// Each call lets one held reply through. Releases are counted, so one that comes before the
// request arrives is not lost: two calls followed by one held request leave releases_ going from 2
// to 1.
void FakeResponsesServer::release_held() {
    {
        std::lock_guard lock(mutex_);
        ++releases_;
    }
    changed_.notify_all();
}

std::vector<RecordedRequest> FakeResponsesServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

// requests() copies the list under the lock, and the filtering happens on that copy.
std::vector<RecordedRequest> FakeResponsesServer::response_requests() const {
    std::vector<RecordedRequest> out;
    for (auto& r : requests()) {
        if (is_response_request(r)) {
            out.push_back(r);
        }
    }
    return out;
}

bool FakeResponsesServer::wait_for_response_requests(std::size_t count,
                                                     std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
        return std::count_if(requests_.begin(), requests_.end(), is_response_request) >=
               static_cast<std::ptrdiff_t>(count);
    });
}

void FakeResponsesServer::handle(const RecordedRequest& request, std::string& body,
                                 std::string& content_type, int& status,
                                 std::chrono::milliseconds& body_delay) {
    FakeReply reply;
    int number = 0;
    {
        std::unique_lock lock(mutex_);
        requests_.push_back(request);
        changed_.notify_all();  // wakes wait_for_response_requests
        if (!queued_.empty()) {
            reply = queued_.front();
            queued_.pop_front();
        } else {
            reply = default_reply_;
        }
        // counter_ counts every request, GETs included, so ids follow arrival order: the third
        // request gets resp_3 and msg_3.
        number = ++counter_;
        // Sleeps for reply.delay unless stopping; a zero delay returns at once. The mutex is
        // released while waiting, so other requests and test calls go on.
        changed_.wait_for(lock, reply.delay, [this] { return stopping_; });
        if (reply.held) {
            // Has no time limit: only release_held or the destructor ends this wait.
            changed_.wait(lock, [this] { return stopping_ || releases_ > 0; });
            if (releases_ > 0)
                --releases_;
        }
    }
    status = reply.status;
    body_delay = reply.body_delay;
    // A raw body or a non-200 status is sent exactly as given, with no response object; for
    // example, status 500 with an empty raw_body sends an empty body.
    if (!reply.raw_body.empty() || reply.status != 200) {
        body = reply.raw_body;
        content_type = reply.content_type;
        return;
    }
    const std::string id = "resp_" + std::to_string(number);
    const nlohmann::json usage = {{"input_tokens", reply.input_tokens},
                                  {"output_tokens", reply.output_tokens},
                                  {"total_tokens", reply.input_tokens + reply.output_tokens}};
    nlohmann::json output = nlohmann::json::array();
    for (const auto& item : reply.items)
        output.push_back(item);
    // A message item is added when there is text, or when there are no items at all. So the
    // default reply always carries one output item, even if its text is empty.
    if (!reply.text.empty() || reply.items.empty())
        output.push_back(message_item("msg_" + std::to_string(number), reply.text));
    const nlohmann::json parsed = request.json();
    // Streams only when the body is a JSON object whose "stream" is true; anything else gets the
    // plain JSON reply.
    const bool stream = parsed.is_object() && parsed.value("stream", false);
    if (stream) {
        content_type = "text/event-stream";
        // The stream is created, then one output_item.done per item with its index, then completed
        // carrying the usage totals.
        body = sse("response.created", {{"type", "response.created"}, {"response", {{"id", id}}}});
        for (std::size_t index = 0; index < output.size(); ++index) {
            body += sse("response.output_item.done", {{"type", "response.output_item.done"},
                                                      {"output_index", index},
                                                      {"item", output[index]}});
        }
        body += sse("response.completed",
                    {{"type", "response.completed"},
                     {"response", {{"id", id}, {"status", "completed"}, {"usage", usage}}}});
        return;
    }
    content_type = "application/json";
    body = nlohmann::json{{"id", id},         {"object", "response"},      {"status", "completed"},
                          {"output", output}, {"output_text", reply.text}, {"usage", usage}}
               .dump();
}

// Writes config.toml with the file truncated, pointing Codex at this server. The API key is named
// by the variable QUENMORAL_CODEX_API_KEY, and both retry counts are zero.
void FakeResponsesServer::write_codex_config(const std::filesystem::path& codex_home) const {
    std::filesystem::create_directories(codex_home);
    std::ofstream out(codex_home / "config.toml", std::ios::trunc);
    out << "model_provider = \"quenmoral\"\n"
        << "model = \"gpt-5-codex\"\n\n"
        << "[model_providers.quenmoral]\n"
        << "name = \"quenmoral\"\n"
        << "base_url = \"" << base_url() << "\"\n"
        << "env_key = \"QUENMORAL_CODEX_API_KEY\"\n"
        << "wire_api = \"responses\"\n"
        << "request_max_retries = 0\n"
        << "stream_max_retries = 0\n";
}

// The arguments field is JSON encoded as a string, so the command "ls" becomes the text
// {"cmd":"ls"}.
nlohmann::json shell_call(const std::string& call_id, const std::string& command) {
    return {{"type", "function_call"},
            {"id", "fc_" + call_id},
            {"call_id", call_id},
            {"name", "exec_command"},
            {"arguments", nlohmann::json{{"cmd", command}}.dump()}};
}

// Queues two replies: the first asks for the shell command, and the second answers the request
// that follows the command's run. The static atomic counter makes call ids unique across the whole
// process: call_run_1, call_run_2 and so on.
void queue_command_run(FakeResponsesServer& server, const std::string& command,
                       const std::string& answer, bool held) {
    FakeReply run;
    // Empty text with one item means handle adds no message item, so only the function call goes
    // out.
    run.text = "";
    static std::atomic<int> calls{0};
    run.items = {shell_call("call_run_" + std::to_string(++calls), command)};
    server.queue_reply(run);
    FakeReply reply;
    reply.text = answer;
    // held applies to the final answer, so a test can see the command run before it releases that
    // answer.
    reply.held = held;
    server.queue_reply(reply);
}

nlohmann::json reasoning_item(const std::string& id, const std::string& summary) {
    return {{"type", "reasoning"},
            {"id", id},
            {"summary", {{{"type", "summary_text"}, {"text", summary}}}},
            {"content", nlohmann::json::array()}};
}

nlohmann::json message_item(const std::string& id, const std::string& text) {
    return {
        {"type", "message"},
        {"id", id},
        {"role", "assistant"},
        {"status", "completed"},
        {"content",
         {{{"type", "output_text"}, {"text", text}, {"annotations", nlohmann::json::array()}}}}};
}

nlohmann::json web_search_item(const std::string& id, const std::string& query) {
    return {{"type", "web_search_call"},
            {"id", id},
            {"status", "completed"},
            {"action", {{"type", "search"}, {"query", query}}}};
}

// Collects text from a string input, from each item's string content, or from each content part's
// string "text"; other shapes are skipped. It returns an empty list when the body is not an object
// or has no input.
std::vector<std::string> input_texts(const nlohmann::json& request_body) {
    std::vector<std::string> texts;
    if (!request_body.is_object() || !request_body.contains("input")) {
        return texts;
    }
    const auto& input = request_body["input"];
    if (input.is_string()) {
        texts.push_back(input.get<std::string>());
        return texts;
    }
    if (!input.is_array()) {
        return texts;
    }
    for (const auto& item : input) {
        if (!item.is_object() || !item.contains("content"))
            continue;
        const auto& content = item["content"];
        if (content.is_string()) {
            texts.push_back(content.get<std::string>());
            continue;
        }
        if (!content.is_array())
            continue;
        for (const auto& part : content) {
            if (part.is_object() && part.contains("text") && part["text"].is_string()) {
                texts.push_back(part["text"].get<std::string>());
            }
        }
    }
    return texts;
}

}  // namespace qm::test
