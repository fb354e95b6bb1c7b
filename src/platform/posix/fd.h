#pragma once

// Descriptors that close themselves, and the one place that repeats a call a signal
// interrupted.

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <utility>

namespace qm::platform::posix {

// Repeats `call` while it fails with EINTR; its last result is returned with errno intact.
// Not for close: Linux releases the descriptor even when close is interrupted.
template <typename Call>
auto retry_on_eintr(Call&& call) {
    for (;;) {
        auto result = call();
        if (!(result == -1 && errno == EINTR)) {
            return result;
        }
    }
}

// Owns one descriptor and closes it on destruction, whatever way the scope is left.
class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) {
            reset(other.release());
        }
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    explicit operator bool() const { return valid(); }

    // Gives the descriptor up without closing it.
    int release() { return std::exchange(fd_, -1); }

    void reset(int fd = -1) {
        const int old = std::exchange(fd_, fd);
        if (old >= 0) {
            const int saved = errno;
            ::close(old);
            errno = saved;
        }
    }

    // Closes now and reports the result (a delayed write error can show up only here).
    // The descriptor is released either way. 0, or -1 with errno set.
    int close() {
        const int old = release();
        return old >= 0 ? ::close(old) : 0;
    }

  private:
    int fd_ = -1;
};

// Writes all `size` bytes. False with errno set when the system refuses.
inline bool write_all(int fd, const void* data, std::size_t size) {
    const char* next = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = retry_on_eintr([&] { return ::write(fd, next, size); });
        if (n < 0) {
            return false;
        }
        next += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Reads up to `size` bytes, fewer only at the end of the input. The count read, or -1 with
// errno set.
inline ssize_t read_full(int fd, void* data, std::size_t size) {
    char* next = static_cast<char*>(data);
    std::size_t got = 0;
    while (got < size) {
        const ssize_t n = retry_on_eintr([&] { return ::read(fd, next + got, size - got); });
        if (n < 0) {
            return -1;
        }
        if (n == 0) {
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(got);
}

}  // namespace qm::platform::posix
