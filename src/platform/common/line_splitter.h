#pragma once

// Splitting a program's output into lines, shared by the backends' child processes.

#include <algorithm>
#include <cstddef>
#include <string>

namespace qm::platform::common {

// Lines ended by LF, CR or CRLF, read from a byte stream only when the buffer holds no whole
// line. A CR at the end of one read and an LF at the start of the next make one terminator.
class LineSplitter {
  public:
    // `read(buffer, size)` gives up to `size` bytes and 0 at the end of the stream. False once
    // the stream has ended and every line has been given out; the last line may lack a
    // terminator.
    template <typename Read>
    bool next(std::string& line, Read&& read) {
        line.clear();
        std::size_t scan = position_;  // bytes before this offset hold no terminator
        for (;;) {
            if (skip_line_feed_ && position_ < buffer_.size()) {
                skip_line_feed_ = false;
                if (buffer_[position_] == '\n') {
                    ++position_;
                }
                scan = position_;
            }
            const std::size_t end = buffer_.find_first_of("\r\n", std::max(scan, position_));
            if (end != std::string::npos) {
                line.assign(buffer_, position_, end - position_);
                skip_line_feed_ = buffer_[end] == '\r';
                position_ = end + 1;
                return true;
            }
            scan = buffer_.size() - position_;
            if (at_end_ || !fill(read)) {
                at_end_ = true;
                if (position_ < buffer_.size()) {
                    line.assign(buffer_, position_);
                    position_ = buffer_.size();
                    return true;
                }
                return false;
            }
        }
    }

  private:
    template <typename Read>
    bool fill(Read& read) {
        char chunk[65536];
        const std::size_t n = read(chunk, sizeof chunk);
        if (n == 0) {
            return false;
        }
        buffer_.erase(0, position_);
        position_ = 0;
        buffer_.append(chunk, n);
        return true;
    }

    std::string buffer_;
    std::size_t position_ = 0;
    bool skip_line_feed_ = false;  // the previous line ended with CR; a following LF belongs to it
    bool at_end_ = false;
};

}  // namespace qm::platform::common
