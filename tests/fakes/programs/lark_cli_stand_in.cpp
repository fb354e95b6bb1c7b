// Stands in for lark-cli (the real one is a downloaded Go binary our machines cannot fetch).
// Copied or linked as "lark-cli" into a folder on the search path, it accepts the command
// lines the Feishu library uses, checks them the way the real tool does, records each start
// and answers from a scenario file.
//
// Environment:
//   LARK_STAND_IN_DIR   folder with scenario.json; each start appends one JSON line to
//                       calls.jsonl there: {"argv":[...], "cwd":..., "env":{NAME: value}}
//                       with the variables (HERMES_*, OPENCLAW_*, LARK_CHANNEL) that
//                       switch the tool's profile store, and PATH
// scenario.json maps a step ("profile list", "auth status", "auth login", "auth login
// finish", "drive +search", "drive +upload", "drive +download") to its answer:
//   {"stdout": text, "stdout_hex": bytes as hex, "stderr": text, "exit": n, "sleep_ms": n,
//    "write_file": bool}
// A missing step answers like the real tool's success for it.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The variables that could switch the tool's profile store, and PATH to show the rest.
bool watched(std::string_view name) {
    return name.rfind("HERMES_", 0) == 0 || name.rfind("OPENCLAW_", 0) == 0 ||
           name.rfind("LARK_CHANNEL", 0) == 0 || name == "PATH";
}

int fail(const std::string& type, const std::string& message, int code) {
    std::cerr << json{{"ok", false}, {"error", {{"type", type}, {"message", message}}}}.dump()
              << "\n";
    return code;
}

// Value of a flag in `args`, or nullptr.
const std::string* flag(const std::vector<std::string>& args, const std::string& name) {
    for (std::size_t i = 0; i + 1 < args.size(); ++i) {
        if (args[i] == name) {
            return &args[i + 1];
        }
    }
    return nullptr;
}

bool has(const std::vector<std::string>& args, const std::string& name) {
    for (const auto& a : args) {
        if (a == name) {
            return true;
        }
    }
    return false;
}

// The real tool's rule: --file and --output are relative paths inside the working folder.
bool inside_working_folder(const std::string& name) {
    return !name.empty() && name.front() != '/' && name.find("..") == std::string::npos &&
           name.find('/') == std::string::npos;
}

}  // namespace

int main(int argc, char** argv) {
    const char* dir_env = std::getenv("LARK_STAND_IN_DIR");
    if (dir_env == nullptr) {
        return fail("config", "LARK_STAND_IN_DIR is not set", 5);
    }
    const fs::path dir = dir_env;
    std::vector<std::string> args(argv + 1, argv + argc);

    json call = {{"argv", args}, {"cwd", fs::current_path().string()}, {"env", json::object()}};
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        const std::size_t eq = entry.find('=');
        if (eq != std::string::npos && watched(std::string_view(entry).substr(0, eq))) {
            call["env"][entry.substr(0, eq)] = entry.substr(eq + 1);
        }
    }
    call["at_ms"] = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    std::ofstream(dir / "calls.jsonl", std::ios::app) << call.dump() << "\n";

    // The persistent --profile flag comes before the operation words.
    std::vector<std::string> words = args;
    if (words.size() >= 2 && words[0] == "--profile") {
        words.erase(words.begin(), words.begin() + 2);
    }
    std::string step;
    if (words.size() >= 2 && words[0] == "profile" && words[1] == "list") {
        step = "profile list";
    } else if (words.size() >= 2 && words[0] == "auth" && words[1] == "status") {
        step = "auth status";
    } else if (words.size() >= 2 && words[0] == "auth" && words[1] == "login") {
        step = has(words, "--device-code") ? "auth login finish" : "auth login";
    } else if (words.size() >= 2 && words[0] == "drive") {
        step = "drive " + words[1];
    } else {
        std::cerr << "Error: unknown command\n";
        return 1;
    }

    json scenario = json::object();
    std::ifstream scenario_file(dir / "scenario.json");
    if (scenario_file) {
        scenario = json::parse(scenario_file);
    }
    const json answer = scenario.value(step, json::object());
    if (answer.contains("sleep_ms")) {
        std::this_thread::sleep_for(std::chrono::milliseconds(answer["sleep_ms"].get<int>()));
    }

    // The command lines as the library must send them.
    if (step == "drive +search") {
        const std::vector<std::string> expected_tail = {"--page-size", "20", "--sort", "edit_time",
                                                        "--json"};
        if (words.size() != 11 || words[2] != "--as" || words[3] != "user" ||
            words[4] != "--query" ||
            !std::equal(expected_tail.begin(), expected_tail.end(), words.begin() + 6)) {
            std::cerr << "Error: unknown flag\n";
            return 1;
        }
    }
    if (step == "drive +upload") {
        const std::string* file = flag(words, "--file");
        if (file == nullptr || !inside_working_folder(*file)) {
            return fail("validation", "--file must be a relative path within the current directory",
                        2);
        }
        if (!fs::is_regular_file(*file)) {
            return fail("validation", "file not found: " + *file, 2);
        }
        if (!answer.contains("stdout")) {
            std::cout << json{{"ok", true},
                              {"identity", "user"},
                              {"data",
                               {{"file_token", "boxcnUploaded"},
                                {"file_name", *file},
                                {"size", fs::file_size(*file)}}}}
                             .dump()
                      << "\n";
            std::cerr << "Uploading: " << *file << "\n";
            return 0;
        }
    }
    if (step == "drive +download") {
        const std::string* output = flag(words, "--output");
        if (output == nullptr || !inside_working_folder(*output) || !has(words, "--overwrite")) {
            return fail("validation",
                        "--output must be a relative path within the current directory", 2);
        }
        if (answer.value("write_file", true)) {
            std::ofstream(*output) << "downloaded " << *flag(words, "--file-token");
        }
        if (!answer.contains("stdout")) {
            std::cout << json{{"ok", true},
                              {"data",
                               {{"saved_path", (fs::current_path() / *output).string()},
                                {"size_bytes", 10}}}}
                             .dump()
                      << "\n";
            return 0;
        }
    }

    std::cout << answer.value("stdout", std::string());
    // Bytes JSON cannot carry (invalid UTF-8), written as hex digits.
    const std::string hex = answer.value("stdout_hex", std::string());
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        std::cout << static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    }
    std::cerr << answer.value("stderr", std::string());
    return answer.value("exit", 0);
}
