// Event envelopes as the Feishu bot reads them: dispatch, the message's fields, its content.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string_view>

#include "core/feishu_client/events.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    qm::feishu::EventDispatcher dispatcher;
    dispatcher.on(qm::feishu::MESSAGE_RECEIVE_EVENT, [](const nlohmann::json& envelope) {
        const auto message = qm::feishu::read_received_message(envelope);
        qm::feishu::strip_leading_mentions(qm::feishu::content_text(message.content),
                                           message.mention_keys);
    });
    try {
        dispatcher.invoke(std::string_view(reinterpret_cast<const char*>(data), size));
    } catch (const std::runtime_error&) {
        // Malformed input is reported this way; anything else is a finding.
    }
    return 0;
}
