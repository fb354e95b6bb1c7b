// Stands in for the Codex CLI only where the real one cannot be made to behave so:
//   FAKE_CODEX_MODE=nonjson  ten plain lines (FAKE_CODEX_LINE_<n> overrides line n), exit 2
//   FAKE_CODEX_MODE=silent   nothing at all, exit 3
//   otherwise (fast)         a thread id, one agent message echoing the prompt, exit 0
#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
    const char* mode_env = std::getenv("FAKE_CODEX_MODE");
    const std::string mode = mode_env ? mode_env : "fast";
    if (mode == "silent") {
        return 3;
    }
    if (mode == "nonjson") {
        for (int n = 1; n <= 10; ++n) {
            const std::string name = "FAKE_CODEX_LINE_" + std::to_string(n);
            const char* line = std::getenv(name.c_str());
            std::printf("%s\n", line ? line : ("plain line " + std::to_string(n)).c_str());
        }
        return 2;
    }
    const std::string prompt = argc > 1 ? argv[argc - 1] : "";
    std::printf("{\"type\":\"thread.started\",\"thread_id\":\"fake-%d\"}\n", argc);
    std::printf(
        "{\"type\":\"item.completed\",\"item\":{\"type\":\"agent_message\",\"text\":\"ok %zu\"}}\n",
        prompt.size());
    std::printf(
        "{\"type\":\"turn.completed\",\"usage\":{\"input_tokens\":3,\"output_tokens\":2}}\n");
    return 0;
}
