#pragma once

// The binary frame of Feishu's long connection: the protobuf message pbbp2.Frame (proto2),
// coded by hand. Nine fields do not justify generated code and a protobuf runtime, and the
// one rule that matters (fields 1 to 4 always written, even when zero, or the peer drops the
// frame) is explicit here.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace qm::feishu {

inline constexpr std::int32_t FRAME_CONTROL = 0;  // ping, pong
inline constexpr std::int32_t FRAME_DATA = 1;     // event, card

struct FrameHeader {
    std::string key;
    std::string value;

    bool operator==(const FrameHeader&) const = default;
};

struct Frame {
    std::uint64_t seq_id = 0;
    std::uint64_t log_id = 0;
    std::int32_t service = 0;
    std::int32_t method = FRAME_CONTROL;
    std::vector<FrameHeader> headers;
    std::optional<std::string> payload_encoding;
    std::optional<std::string> payload_type;
    std::optional<std::string> payload;
    std::optional<std::string> log_id_new;

    // The first header of that key; nullptr when absent.
    const std::string* header(std::string_view key) const;

    bool operator==(const Frame&) const = default;
};

// A frame that does not decode: truncated, a wrong wire type, a required field missing.
class FrameError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

std::string encode_frame(const Frame& frame);

// Unknown fields are skipped, as protobuf does; throws FrameError.
Frame decode_frame(std::string_view bytes);

}  // namespace qm::feishu
