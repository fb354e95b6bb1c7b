/*
 * Builds the messages of FileReadError, reads a whole file within a size limit, and splits a file
 * into lines for LineReader. LineReader::next pulls chunks through Impl::fill, keeps at most
 * max_line bytes of each line, marks it cut when longer, and skips the rest of such a line up to
 * its line feed.
 */
#include "platform/file_reader.h"

#include "platform/common/file_source.h"
#include "platform/utf8_path.h"

namespace qm::platform {
namespace common {
namespace {

[[noreturn]] void fail(FileReadError::Reason reason, const std::string& what,
                       const std::filesystem::path& path) {
    // The message takes the form "what: 'path'", with the path in UTF-8.
    throw FileReadError(reason, what + ": '" + path_to_utf8(path) + "'");
}

}  // namespace

void fail_not_regular(const std::filesystem::path& path) {
    fail(FileReadError::Reason::not_regular, "not a regular file", path);
}

void fail_too_large(std::uint64_t limit, const std::filesystem::path& path) {
    fail(FileReadError::Reason::too_large, "larger than " + describe_size(limit), path);
}

void fail_unreadable(const std::string& reason, const std::filesystem::path& path) {
    fail(FileReadError::Reason::unreadable, reason, path);
}

std::string read_bounded(ByteSource& source, std::uint64_t stated_size, std::uint64_t limit,
                         const std::filesystem::path& path) {
    // Refused before any read or allocation, since the reserve below trusts stated_size.
    if (stated_size > limit) {
        fail_too_large(limit, path);
    }
    std::string content;
    content.reserve(static_cast<std::size_t>(stated_size));
    char chunk[65536];
    for (;;) {
        const std::size_t n = source.read(chunk, sizeof chunk);
        if (n == 0) {
            return content;
        }
        // Checked before appending, so the content never passes the limit even if the file grows
        // past its stated size.
        if (content.size() + static_cast<std::uint64_t>(n) > limit) {
            fail_too_large(limit, path);
        }
        content.append(chunk, n);
    }
}

}  // namespace common

std::string describe_size(std::uint64_t bytes) {
    // Only exact multiples take a unit: three MiB gives "3 MiB", but one KiB plus one byte gives a
    // plain byte count.
    if (bytes >= MiB && bytes % MiB == 0) {
        return std::to_string(bytes / MiB) + " MiB";
    }
    if (bytes >= KiB && bytes % KiB == 0) {
        return std::to_string(bytes / KiB) + " KiB";
    }
    return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
}

bool LineReader::Impl::fill() {
    // at_end stays set, so the source is not read again once it reported the end.
    if (at_end) {
        return false;
    }
    // Consumed bytes go first, so the buffer holds only the unread rest plus one chunk.
    buffer.erase(0, position);
    position = 0;
    char chunk[65536];
    const std::size_t n = source->read(chunk, sizeof chunk);
    if (n == 0) {
        at_end = true;
        return false;
    }
    buffer.append(chunk, n);
    return true;
}

LineReader::LineReader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
LineReader::~LineReader() = default;
LineReader::LineReader(LineReader&&) noexcept = default;
LineReader& LineReader::operator=(LineReader&&) noexcept = default;

bool LineReader::next(std::string& line, bool& cut) {
    Impl& s = *impl_;
    line.clear();
    cut = false;
    // One byte more than the bound, for a carriage return before the line feed.
    const std::uint64_t keep = s.max_line + 1;
    // begun tells the end of the file (false) from a last line without a line feed.
    bool begun = false;
    bool ended_by_feed = false;
    for (;;) {
        const std::size_t end = s.buffer.find('\n', s.position);
        const std::size_t stop = end == std::string::npos ? s.buffer.size() : end;
        if (stop > s.position) {
            begun = true;
            // Worked: max_line 4 gives keep 5; for "abcdefg" 5 bytes are taken and cut is set, the
            // rest up to the line feed is skipped, and the resize below trims to "abcd".
            const std::uint64_t room = keep - std::min<std::uint64_t>(line.size(), keep);
            const std::size_t take =
                static_cast<std::size_t>(std::min<std::uint64_t>(room, stop - s.position));
            line.append(s.buffer, s.position, take);
            cut = cut || take < stop - s.position;
        }
        if (end != std::string::npos) {
            s.position = end + 1;
            ended_by_feed = true;
            break;
        }
        s.position = s.buffer.size();
        if (!s.fill()) {
            if (!begun) {
                return false;
            }
            break;
        }
    }
    // Worked: max_line 3 and "abc\r\n" keep 4 bytes, then drop the CR to give "abc" uncut; a CR at
    // the end of the file, with no line feed, stays.
    if (ended_by_feed && !cut && !line.empty() && line.back() == '\r') {
        line.pop_back();
    }
    // A line of max_line + 1 bytes with no CR to drop lands here uncut so far, and is cut now.
    if (line.size() > s.max_line) {
        line.resize(static_cast<std::size_t>(s.max_line));
        cut = true;
    }
    return true;
}

}  // namespace qm::platform
