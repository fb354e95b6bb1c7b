// Stands in for the Codex desktop app, Codex++, systemd-inhibit and the like. Copied to the
// file name it plays (ChatGPT.exe, codex-plus-plus.exe, ...), it records how it was started
// and then stays alive until killed or until its lifetime ends.
//
// Environment (ROLE is its own file name upper-cased, ".exe" dropped, other signs as "_",
// e.g. CHATGPT or CODEX_PLUS_PLUS, so one environment can drive several roles):
//   QM_STAND_IN_RECORD           file that receives one record per start (appended)
//   QM_STAND_IN_RECORD_ENV       comma-separated variables whose values go into the record
//   QM_STAND_IN_LIFETIME_S       seconds before it ends by itself (default 120)
//   QM_STAND_IN_<ROLE>_LISTEN_DELAY_MS   pause before listening on the debug port
//   QM_STAND_IN_<ROLE>_TREE      program to start as child, which starts a grandchild
// Arguments:
//   --remote-debugging-port=N    listen on 127.0.0.1:N (accepts and closes connections)
//   --debug-port N               record whether 127.0.0.1:N accepts connections at start
//   --tree-level=K               (internal) a tree member; level 1 starts level 2
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

std::string env(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    return value ? value : "";
}

std::string role_of(const char* argv0) {
    std::string name = argv0;
    const size_t slash = name.rfind('/');
    if (slash != std::string::npos) {
        name = name.substr(slash + 1);
    }
    std::string role;
    for (char c : name) {
        if (c >= 'a' && c <= 'z') {
            role += static_cast<char>(c - 'a' + 'A');
        } else if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
            role += c;
        } else {
            role += '_';
        }
    }
    if (role.size() > 4 && role.compare(role.size() - 4, 4, "_EXE") == 0) {
        role.resize(role.size() - 4);
    }
    return role;
}

bool port_accepts(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool open = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return open;
}

int listen_on(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, 16) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

void append_record(const std::string& record) {
    const std::string path = env("QM_STAND_IN_RECORD");
    if (path.empty()) {
        return;
    }
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) {
        return;
    }
    // One write, so records of processes starting together never interleave.
    (void)!::write(fd, record.data(), record.size());
    ::close(fd);
}

long start_tree_member(const std::string& program, int level) {
    std::string level_arg = "--tree-level=" + std::to_string(level);
    std::string program_copy = program;
    char* args[] = {program_copy.data(), level_arg.data(), nullptr};
    pid_t pid = -1;
    if (::posix_spawn(&pid, program.c_str(), nullptr, nullptr, args, environ) != 0) {
        return -1;
    }
    return pid;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string role = role_of(argv[0]);
    const auto role_env = [&](const char* key) { return env("QM_STAND_IN_" + role + "_" + key); };

    int listen_port = 0;
    int probe_port = 0;
    int tree_level = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.rfind("--remote-debugging-port=", 0) == 0) {
            listen_port = std::atoi(arg.c_str() + std::strlen("--remote-debugging-port="));
        } else if (arg == "--debug-port" && i + 1 < argc) {
            probe_port = std::atoi(argv[i + 1]);
        } else if (arg.rfind("--tree-level=", 0) == 0) {
            tree_level = std::atoi(arg.c_str() + std::strlen("--tree-level="));
        }
    }

    std::string record = "start " + std::to_string(::getpid()) + "\n";
    for (int i = 0; i < argc; ++i) {
        record += std::string("arg ") + argv[i] + "\n";
    }
    char cwd[4096];
    if (::getcwd(cwd, sizeof cwd)) {
        record += std::string("cwd ") + cwd + "\n";
    }
    std::string names = env("QM_STAND_IN_RECORD_ENV");
    size_t start = 0;
    while (start < names.size()) {
        size_t comma = names.find(',', start);
        if (comma == std::string::npos) {
            comma = names.size();
        }
        const std::string name = names.substr(start, comma - start);
        if (const char* value = std::getenv(name.c_str())) {
            record += "env " + name + "=" + value + "\n";
        }
        start = comma + 1;
    }
    if (probe_port > 0) {
        record +=
            std::string("debug-port-open ") + (port_accepts(probe_port) ? "yes" : "no") + "\n";
    }
    record += "end\n";
    append_record(record);

    int listener = -1;
    if (listen_port > 0) {
        const std::string delay = role_env("LISTEN_DELAY_MS");
        if (!delay.empty()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::atol(delay.c_str())));
        }
        listener = listen_on(listen_port);
        if (listener < 0) {
            append_record("listen-failed " + std::to_string(::getpid()) + "\n");
            return 3;
        }
    }

    const std::string tree = tree_level == 0 ? role_env("TREE") : argv[0];
    if (!tree.empty() && tree_level < 2) {
        start_tree_member(tree, tree_level + 1);
    }

    const std::string lifetime_text = env("QM_STAND_IN_LIFETIME_S");
    const long lifetime = lifetime_text.empty() ? 120 : std::atol(lifetime_text.c_str());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(lifetime);
    while (std::chrono::steady_clock::now() < deadline) {
        if (listener >= 0) {
            pollfd entry{listener, POLLIN, 0};
            if (::poll(&entry, 1, 200) > 0) {
                const int client = ::accept(listener, nullptr, nullptr);
                if (client >= 0) {
                    ::close(client);
                }
            }
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    }
    return 0;
}
