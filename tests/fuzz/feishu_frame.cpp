// Frames from the long connection, as the listener handles them: decoded, fragments joined,
// the event dispatched and the bot's fields read.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/feishu_client/events.h"
#include "core/feishu_client/protocol.h"

namespace {

void read_event(const std::string& payload) {
    qm::feishu::EventDispatcher dispatcher;
    dispatcher.on(qm::feishu::MESSAGE_RECEIVE_EVENT, [](const nlohmann::json& envelope) {
        const auto message = qm::feishu::read_received_message(envelope);
        qm::feishu::strip_leading_mentions(qm::feishu::content_text(message.content),
                                           message.mention_keys);
    });
    dispatcher.invoke(payload);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    qm::feishu::FrameHandler handler(read_event, [](const std::string&, const std::string&) {});
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    // Twice: the second pass meets the fragments the first one left.
    for (int pass = 0; pass < 2; ++pass) {
        for (const std::string& answer : handler.receive(bytes))
            qm::feishu::decode_frame(answer);
    }
    return 0;
}
