#pragma once

// Pieces shared by the posix ways of starting a program.

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/process.h"
#include "platform/utf8_path.h"

namespace qm::platform::posix {

// "No such file or directory: '/the/path'", the way the system words an error.
inline std::string system_message(int error, const std::filesystem::path& subject) {
    return std::string(std::strerror(error)) + ": '" + path_to_utf8(subject) + "'";
}

// Refuses a working folder that is missing or not a folder, before anything is started.
inline void require_folder(const std::filesystem::path& folder) {
    struct stat info {};
    if (::stat(folder.c_str(), &info) != 0) {
        throw std::runtime_error(system_message(errno, folder));
    }
    if (!S_ISDIR(info.st_mode)) {
        throw std::runtime_error(system_message(ENOTDIR, folder));
    }
}

// argv and envp arrays for exec, built before any fork so the child only reads them.
class ExecArguments {
  public:
    ExecArguments(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                  const Environment& environment) {
        argv_text_.push_back(path_to_utf8(program));
        argv_text_.insert(argv_text_.end(), arguments.begin(), arguments.end());
        for (const auto& [key, value] : environment) {
            env_text_.push_back(key + "=" + value);
        }
        for (auto& a : argv_text_)
            argv_.push_back(a.data());
        argv_.push_back(nullptr);
        for (auto& e : env_text_)
            envp_.push_back(e.data());
        envp_.push_back(nullptr);
    }
    ExecArguments(const ExecArguments&) = delete;
    ExecArguments& operator=(const ExecArguments&) = delete;

    char* const* argv() { return argv_.data(); }
    char* const* envp() { return envp_.data(); }

  private:
    std::vector<std::string> argv_text_;
    std::vector<std::string> env_text_;
    std::vector<char*> argv_;
    std::vector<char*> envp_;
};

}  // namespace qm::platform::posix
