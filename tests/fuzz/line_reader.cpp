// Lines of a file anyone may have written (Codex's rollouts): each line of the input comes
// back once, whole or cut to its bound, and nothing else comes back.
// The first input byte chooses the line bound, so short bounds are exercised too.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::uint64_t bound = data[0] % 64;
    const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);

    // A file in memory; opening it by name gives a regular file like one on disk.
    const int fd = ::memfd_create("rollout", MFD_CLOEXEC);
    if (fd < 0 || ::write(fd, input.data(), input.size()) != static_cast<ssize_t>(input.size())) {
        std::abort();
    }
    auto reader = qm::platform::LineReader::open("/proc/self/fd/" + std::to_string(fd), bound);
    if (!reader) {
        std::abort();
    }

    // The input's lines, each with whether a line feed ended it.
    std::vector<std::pair<std::string_view, bool>> expected;
    for (std::size_t start = 0; start < input.size();) {
        const std::size_t end = input.find('\n', start);
        if (end == std::string_view::npos) {
            expected.emplace_back(input.substr(start), false);
            break;
        }
        expected.emplace_back(input.substr(start, end - start), true);
        start = end + 1;
    }

    std::string line;
    bool cut = false;
    std::size_t index = 0;
    while (reader->next(line, cut)) {
        if (index >= expected.size() || line.size() > bound) {
            std::abort();
        }
        auto [text, ended] = expected[index++];
        if (ended && text.ends_with('\r') && text.size() <= bound + 1) {
            text.remove_suffix(1);
        }
        // Whole when it fits; otherwise its first `bound` bytes, marked as cut.
        const bool fits = text.size() <= bound;
        if (cut == fits || line != text.substr(0, bound)) {
            std::abort();
        }
    }
    if (index != expected.size()) {
        std::abort();
    }
    ::close(fd);
    return 0;
}
