/*
 * Codes the frame in protobuf's wire format by hand. The put_ helpers append tags, varints and
 * length-prefixed fields to a string; Reader walks a string_view with bounds checks and throws
 * FrameError on truncation. decode_frame and decode_header dispatch on field numbers, check each
 * field's wire type, skip unknown fields and insist on their required fields, while encode_frame
 * writes fields 1 to 4 unconditionally, each header as a nested message in field 5, and the
 * optional fields only when set.
 */
#include "core/feishu_client/frame.h"

namespace qm::feishu {

namespace {

// Protobuf's wire type numbers; groups (3 and 4) have no entry.
enum WireType : std::uint32_t { VARINT = 0, FIXED64 = 1, LENGTH = 2, FIXED32 = 5 };

// Base-128 little-endian: seven bits per byte, high bit set while more follow. For example 300
// becomes 0xAC 0x02.
void put_varint(std::string& out, std::uint64_t value) {
    while (value >= 0x80) {
        out.push_back(static_cast<char>((value & 0x7f) | 0x80));
        value >>= 7;
    }
    out.push_back(static_cast<char>(value));
}

void put_tag(std::string& out, std::uint32_t field, WireType type) {
    // A tag is field << 3 | type; field 5 with LENGTH gives 42 (0x2A).
    put_varint(out, (static_cast<std::uint64_t>(field) << 3) | type);
}

void put_bytes(std::string& out, std::uint32_t field, std::string_view bytes) {
    put_tag(out, field, LENGTH);
    put_varint(out, bytes.size());
    out.append(bytes);
}

// An int32 goes on the wire sign-extended to 64 bits, as protobuf writes it.
void put_int32(std::string& out, std::uint32_t field, std::int32_t value) {
    put_tag(out, field, VARINT);
    // Sign extension makes any negative value ten bytes long: -1 becomes 0xFFFFFFFFFFFFFFFF and so
    // ten 0xFF-style bytes.
    put_varint(out, static_cast<std::uint64_t>(static_cast<std::int64_t>(value)));
}

class Reader {
  public:
    explicit Reader(std::string_view bytes) : bytes_(bytes) {}

    // pos_ never passes the end, because every move forward is bounds-checked first.
    bool done() const { return pos_ >= bytes_.size(); }

    std::uint64_t varint() {
        std::uint64_t value = 0;
        // Shifts 0, 7, ..., 63 allow ten bytes; a tenth byte still marked "more" ends the loop and
        // throws.
        for (int shift = 0; shift < 64; shift += 7) {
            if (done())
                throw FrameError("truncated varint");
            const auto byte = static_cast<unsigned char>(bytes_[pos_++]);
            value |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
            if (!(byte & 0x80))
                return value;
        }
        throw FrameError("varint longer than ten bytes");
    }

    std::string_view bytes() {
        const std::uint64_t size = varint();
        // Checked against the bytes remaining rather than pos_ + size, so a huge declared size
        // cannot overflow the sum.
        if (size > bytes_.size() - pos_)
            throw FrameError("truncated length-delimited field");
        // The view points into the caller's bytes and is valid only while they are.
        const std::string_view piece = bytes_.substr(pos_, size);
        pos_ += size;
        return piece;
    }

    void skip(std::uint32_t type) {
        switch (type) {
            case VARINT:
                varint();
                return;
            case FIXED64:
                advance(8);
                return;
            case LENGTH:
                bytes();
                return;
            case FIXED32:
                advance(4);
                return;
            default:
                // Groups (3, 4) are not part of this schema and cannot be skipped safely.
                throw FrameError("unsupported wire type " + std::to_string(type));
        }
    }

  private:
    void advance(std::size_t count) {
        if (count > bytes_.size() - pos_)
            throw FrameError("truncated fixed-size field");
        pos_ += count;
    }

    std::string_view bytes_;
    std::size_t pos_ = 0;
};

struct Tag {
    std::uint32_t field;
    std::uint32_t type;
};

Tag read_tag(Reader& reader) {
    const std::uint64_t tag = reader.varint();
    const std::uint64_t field = tag >> 3;
    // Field numbers run from 1 to 2^29 - 1; zero and larger values are refused.
    if (field == 0 || field > 0x1fffffff)
        throw FrameError("invalid field number");
    // The low three bits are the wire type; values with no meaning here (3, 4, 6, 7) are refused
    // later by expect or skip.
    return {static_cast<std::uint32_t>(field), static_cast<std::uint32_t>(tag & 7)};
}

void expect(const Tag& tag, WireType type) {
    if (tag.type != type)
        throw FrameError("field " + std::to_string(tag.field) + " has wire type " +
                         std::to_string(tag.type));
}

FrameHeader decode_header(std::string_view bytes) {
    Reader reader(bytes);
    FrameHeader header;
    bool has_key = false;
    bool has_value = false;
    while (!reader.done()) {
        const Tag tag = read_tag(reader);
        // A repeated key or value overwrites the earlier one, so the last occurrence wins.
        if (tag.field == 1 || tag.field == 2) {
            expect(tag, LENGTH);
            (tag.field == 1 ? header.key : header.value) = std::string(reader.bytes());
            (tag.field == 1 ? has_key : has_value) = true;
        } else {
            reader.skip(tag.type);
        }
    }
    if (!has_key)
        throw FrameError("missing required 'key'");
    if (!has_value)
        throw FrameError("missing required 'value'");
    return header;
}

}  // namespace

// Linear search, returning the first match when a key repeats.
const std::string* Frame::header(std::string_view key) const {
    for (const FrameHeader& h : headers) {
        if (h.key == key)
            return &h.value;
    }
    return nullptr;
}

std::string encode_frame(const Frame& frame) {
    std::string out;
    // Fields go out in ascending order, 1 to 9.
    put_tag(out, 1, VARINT);
    put_varint(out, frame.seq_id);
    put_tag(out, 2, VARINT);
    put_varint(out, frame.log_id);
    put_int32(out, 3, frame.service);
    put_int32(out, 4, frame.method);
    // Each header is built as its own message in `inner` and then written as one field 5, so
    // repeated headers keep their order.
    for (const FrameHeader& header : frame.headers) {
        std::string inner;
        put_bytes(inner, 1, header.key);
        put_bytes(inner, 2, header.value);
        put_bytes(out, 5, inner);
    }
    if (frame.payload_encoding)
        put_bytes(out, 6, *frame.payload_encoding);
    if (frame.payload_type)
        put_bytes(out, 7, *frame.payload_type);
    if (frame.payload)
        put_bytes(out, 8, *frame.payload);
    if (frame.log_id_new)
        put_bytes(out, 9, *frame.log_id_new);
    return out;
}

Frame decode_frame(std::string_view bytes) {
    Reader reader(bytes);
    Frame frame;
    // Indexed by field number 1 to 4; index 0 is unused.
    bool seen[5] = {};
    while (!reader.done()) {
        const Tag tag = read_tag(reader);
        switch (tag.field) {
            case 1:
            case 2:
                expect(tag, VARINT);
                (tag.field == 1 ? frame.seq_id : frame.log_id) = reader.varint();
                seen[tag.field] = true;
                break;
            case 3:
            case 4:
                expect(tag, VARINT);
                // int32 on the wire is a 64-bit varint; the low 32 bits are the value.
                (tag.field == 3 ? frame.service : frame.method) =
                    static_cast<std::int32_t>(static_cast<std::uint32_t>(reader.varint()));
                seen[tag.field] = true;
                break;
            case 5:
                expect(tag, LENGTH);
                // The header is decoded by its own Reader over the nested bytes; its FrameError
                // propagates out of decode_frame.
                frame.headers.push_back(decode_header(reader.bytes()));
                break;
            case 6:
            case 7:
            case 8:
            case 9: {
                expect(tag, LENGTH);
                // Picks the optional that this field fills, so one branch serves all four
                // length-delimited fields.
                std::optional<std::string>* target = tag.field == 6   ? &frame.payload_encoding
                                                     : tag.field == 7 ? &frame.payload_type
                                                     : tag.field == 8 ? &frame.payload
                                                                      : &frame.log_id_new;
                *target = std::string(reader.bytes());
                break;
            }
            default:
                reader.skip(tag.type);
        }
    }
    // NAMES[0] only pads the array so field numbers index it directly.
    static constexpr const char* NAMES[] = {"", "SeqID", "LogID", "service", "method"};
    for (int field = 1; field <= 4; ++field) {
        if (!seen[field])
            throw FrameError(std::string("missing required '") + NAMES[field] + "'");
    }
    return frame;
}

}  // namespace qm::feishu
