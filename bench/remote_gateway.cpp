// The phone gateway under load beside a Python ThreadingHTTPServer peer (remote_gateway_peer.py)
// serving the same GET /api/v1/tasks answer for 1,000 tasks: requests per second and latency
// at 1, 8 and 32 concurrent clients on loopback, and each server's memory. Both servers run as
// child processes; a new connection carries each request, as phones make them.
//
//   bench_remote_gateway [seconds per run, default 5]
//
// Run from the release build. Figures are printed, never asserted.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/remote_gateway/remote_gateway.h"
#include "platform/process.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Each of the 1,000 tasks appears in the task list that both servers serve, so this count sets the
// answer's size.
constexpr int TASK_COUNT = 1000;
// Caps the requests of one load() call across all its client threads together, so a run can end
// before its duration when the servers are fast.
constexpr std::size_t MAX_REQUESTS_PER_RUN = 500000;

// Child mode: a gateway with 1,000 finished tasks and one paired phone. Writes the task list
// and the token into `folder`, prints "PORT <n>", then serves until killed.
int serve_gateway(const fs::path& folder) {
    ::setenv("PATH", (folder / "empty-bin").c_str(), 1);  // no Codex: tasks end at once
    // Port 0 lets the system choose a free port; the port actually bound is read back from
    // gateway.start().
    qm::AppSettings settings(qm::default_settings_values(), folder / "config.json");
    settings.remote_host = "127.0.0.1";
    settings.remote_port = 0;
    qm::AuditStore audit(folder / "data" / "audit.db");
    // Counts task updates that arrive in a final status; the loop below polls it every 10 ms so
    // that the gateway starts only once the list it serves no longer changes.
    std::atomic<int> finished{0};
    qm::CodexService service(
        "workspace-write",
        [&](const qm::Task& task) { finished += qm::is_final_status(task.status) ? 1 : 0; },
        nullptr);
    for (int i = 0; i < TASK_COUNT; ++i) {
        // The index in each prompt makes every task's text different.
        service.submit(
            "remote",
            "第 " + std::to_string(i) + " 个任务：分析当前项目，修复失败的测试并告诉我结果",
            (folder / "project").string());
    }
    while (finished < TASK_COUNT)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));

    qm::RemoteGateway gateway(service, settings, audit, nullptr);
    const int port = gateway.start().port;
    // Pairing is done by handing raw HTTP request text to _answer_bytes; the body of the answer
    // starts after the first blank line, hence find("\r\n\r\n") + 4.
    const std::string body = nlohmann::json{{"code", gateway.state().pairing_code}}.dump();
    const std::string paired = gateway._answer_bytes(
        "POST /api/v1/pair HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\n\r\n" + body);
    const std::string token =
        nlohmann::json::parse(paired.substr(paired.find("\r\n\r\n") + 4))["token"];
    const std::string list = gateway._answer_bytes(
        "GET /api/v1/tasks HTTP/1.1\r\nAuthorization: Bearer " + token + "\r\n\r\n");
    // The Python peer is given this same body to serve, so both servers answer with the same task
    // data.
    std::ofstream(folder / "tasks.json") << list.substr(list.find("\r\n\r\n") + 4);
    std::ofstream(folder / "token") << token;
    // The files are written before this line, and std::endl flushes it, so the parent, which waits
    // for "PORT " in launch(), finds both files ready once that returns.
    std::cout << "PORT " << port << std::endl;
    // The child never exits by itself; the parent's Server destructor terminates it.
    for (;;)
        std::this_thread::sleep_for(std::chrono::hours(1));
}

// Owns one child server; the destructor terminates it and waits for it, so both children end when
// run() returns or throws.
struct Server {
    std::string name;
    std::unique_ptr<qm::platform::ChildProcess> process;
    int port = 0;

    ~Server() {
        if (process) {
            process->terminate();
            process->wait();
        }
    }
};

// Reads the child's output line by line until "PORT <n>"; earlier lines are kept for the error
// message, and if output ends first the child is terminated and an exception is thrown.
Server launch(const std::string& name, const fs::path& program, std::vector<std::string> args) {
    auto process = qm::platform::ChildProcess::start(
        {program, std::move(args), qm::platform::current_environment(), {}});
    std::string line, said;
    while (process->read_line(line)) {
        if (line.rfind("PORT ", 0) == 0)
            return Server{name, std::move(process), std::stoi(line.substr(5))};
        said += line + "\n";
    }
    process->terminate();
    throw std::runtime_error(name + " did not start:\n" + said);
}

// Reads a "<field>: <number> kB" line from /proc/<pid>/status; std::stol skips the leading spaces
// and stops at " kB", so "VmHWM:   20480 kB" gives 20480. Gives -1 if the field or the file is
// missing.
long status_kb(long pid, const std::string& field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field + ":", 0) == 0)
            return std::stol(line.substr(field.size() + 1));
    }
    return -1;
}

// One request on a new connection; the answer's byte count, or -1.
long fetch(int port, const std::string& request) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    long total = -1;
    // MSG_NOSIGNAL turns a send to a closed peer into an error instead of a SIGPIPE; a short send
    // counts as a failure.
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
            static_cast<ssize_t>(request.size())) {
        char buffer[65536];
        total = 0;
        ssize_t n;
        // The count ends only when the server closes the connection, so the byte total is the
        // whole answer, headers included.
        while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0)
            total += n;
        if (n < 0)
            total = -1;
    }
    if (fd >= 0)
        ::close(fd);
    return total;
}

struct Figures {
    double rps = 0;
    double p50_ms = 0;
    double p99_ms = 0;
    std::size_t failures = 0;
};

// Each thread appends only to its own latencies vector, so no lock is needed; only the failure and
// issue counters are shared.
Figures load(int port, const std::string& request, int clients, std::chrono::seconds duration,
             long expected_bytes) {
    std::vector<std::vector<double>> latencies(clients);
    std::atomic<std::size_t> failures{0};
    std::atomic<std::size_t> issued{0};
    const auto start = Clock::now();
    const auto end = start + duration;
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&, c] {
            // Time is checked before the shared cap, and issued++ also counts the attempt that
            // finds the cap reached.
            while (Clock::now() < end && issued++ < MAX_REQUESTS_PER_RUN) {
                const auto t0 = Clock::now();
                const long bytes = fetch(port, request);
                // Failed requests are timed too, and they count towards req/s.
                latencies[c].push_back(
                    std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
                if (bytes != expected_bytes)
                    ++failures;
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    std::vector<double> all;
    for (const auto& part : latencies)
        all.insert(all.end(), part.begin(), part.end());
    std::sort(all.begin(), all.end());
    Figures figures;
    figures.failures = failures;
    if (!all.empty()) {
        figures.rps = static_cast<double>(all.size()) / elapsed;
        figures.p50_ms = all[all.size() / 2];
        // Percentiles come from sorted positions: 1,000 samples give p50 = all[500] and p99 =
        // all[990]; 50 samples give p99 = all[49].
        figures.p99_ms = all[std::min(all.size() - 1, all.size() * 99 / 100)];
    }
    return figures;
}

int run(int argc, char** argv) {
    // A non-numeric argument gives 0 seconds per run.
    const std::chrono::seconds duration(argc > 1 ? std::atoi(argv[1]) : 5);

    // mkdtemp replaces the X's in place; Cleanup is declared before the servers, so both children
    // are stopped before the folder is removed.
    char pattern[] = "/tmp/qm-bench-gateway-XXXXXX";
    const fs::path folder = ::mkdtemp(pattern);
    struct Cleanup {
        fs::path folder;
        ~Cleanup() { fs::remove_all(folder); }
    } cleanup{folder};
    // Children inherit this environment through current_environment(), so the gateway's settings
    // and data stay under the temporary folder.
    for (const char* name :
         {"HOME", "APPDATA", "LOCALAPPDATA", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "CODEX_HOME"})
        ::setenv(name, (folder / "home").c_str(), 1);
    fs::create_directories(folder / "project");

    // The benchmark starts itself again in child mode, which main() dispatches by the
    // "--serve-gateway" argument.
    Server gateway =
        launch("gateway", fs::read_symlink("/proc/self/exe"), {"--serve-gateway", folder.string()});
    std::string token;
    std::ifstream(folder / "token") >> token;
    // Debian's own Python, whatever version managers put first on PATH.
    const auto python = qm::platform::find_executable("python3", "/usr/bin:/bin");
    if (!python) {
        std::cerr << "python3 is needed for the comparison peer\n";
        return 1;
    }
    Server peer = launch("python", *python,
                         {(fs::path(QM_SOURCE_DIR) / "bench" / "remote_gateway_peer.py").string(),
                          (folder / "tasks.json").string(), token});

    const std::string request =
        "GET /api/v1/tasks HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: "
        "Bearer " +
        token + "\r\n\r\n";
    // The first answer of each server sets the byte count that load() expects; any later answer of
    // another size is a failure. Idle RSS is taken after that one request.
    std::vector<Server*> servers = {&gateway, &peer};
    std::vector<long> expected, idle_kb;
    for (Server* server : servers) {
        expected.push_back(fetch(server->port, request));
        idle_kb.push_back(status_kb(server->process->pid(), "VmRSS"));
    }
    std::printf("GET /api/v1/tasks, %d tasks, answer %ld bytes (gateway) / %ld bytes (python)\n",
                TASK_COUNT, expected[0], expected[1]);
    std::printf("%-8s %7s %10s %9s %9s %8s\n", "server", "clients", "req/s", "p50 ms", "p99 ms",
                "failed");
    for (const int clients : {1, 8, 32}) {
        // Index 0 is the gateway and index 1 is Python, in the order of servers; a ratio above 1
        // favours the gateway in every column, for example 2,000 against 500 req/s gives 4.0x.
        Figures figures[2];
        for (std::size_t s = 0; s < servers.size(); ++s) {
            figures[s] = load(servers[s]->port, request, clients, duration, expected[s]);
            std::printf("%-8s %7d %10.0f %9.2f %9.2f %8zu\n", servers[s]->name.c_str(), clients,
                        figures[s].rps, figures[s].p50_ms, figures[s].p99_ms, figures[s].failures);
        }
        std::printf(
            "ratio    %7d %9.1fx %8.1fx %8.1fx   (gateway over python; latency: python/gateway)\n",
            clients, figures[0].rps / figures[1].rps, figures[1].p50_ms / figures[0].p50_ms,
            figures[1].p99_ms / figures[0].p99_ms);
    }
    for (std::size_t s = 0; s < servers.size(); ++s) {
        // VmHWM is the peak resident size since the process started, read once all loads are done.
        std::printf("%-8s memory: idle RSS %ld kB, peak RSS under load %ld kB\n",
                    servers[s]->name.c_str(), idle_kb[s],
                    status_kb(servers[s]->process->pid(), "VmHWM"));
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Child mode is tested first; in the parent, exceptions such as a failed launch become a
    // message and exit status 1.
    if (argc == 3 && std::string(argv[1]) == "--serve-gateway")
        return serve_gateway(argv[2]);
    try {
        return run(argc, argv);
    } catch (const std::exception& error) {
        std::cerr << error.what() << "\n";
        return 1;
    }
}
