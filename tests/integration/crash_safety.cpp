// Crash safety of every file the program writes: a child saves config.json and secrets.json
// and applies config.toml in a loop, and is killed with SIGKILL at random moments. After
// every kill each file parses and holds one complete record, never older than before the
// kill; a fresh process reads the stored secret back; no temporary file accumulates.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>

#include <toml++/toml.h>
#include <nlohmann/json.hpp>

#include "core/codex_config.h"
#include "core/secret_store.h"
#include "core/settings.h"
#include "support/test_env.h"

namespace qm {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int KILLS = 200;
constexpr auto TIME_LIMIT = 240s;

struct Files {
    fs::path config_json;
    fs::path secrets_json;
    fs::path config_toml;
};

std::string base_url(long i) {
    return "http://127.0.0.1:" + std::to_string(1024 + i % 60000) + "/v1";
}
std::string workspace(long i) {
    return "/home/用户/项目-" + std::to_string(i);
}

// Everything one save of iteration `i` puts into the settings record.
void fill_record(AppSettings& settings, long i) {
    auto held = settings.lock();
    settings.workspace = workspace(i);
    settings.allowed_workspaces = {workspace(i)};
    settings.feishu_app_id = "cli_" + std::to_string(i);
    settings.remote_port = static_cast<int>(1024 + i % 60000);
    settings.codex_model = "model-" + std::to_string(i);
}

// Runs in a forked child: starts as the program does (loading its files), then saves from
// iteration `first` on, writing one byte to `progress` after each complete iteration.
// `iterations` < 0: until killed.
[[noreturn]] void save_loop(const Files& files, long first, long iterations, int progress) {
    try {
        AppSettings settings = load_settings(files.config_json);
        SecretStore secrets(files.secrets_json);
        CodexConfigManager manager(settings, secrets, files.config_toml);
        for (long i = first; iterations < 0 || i < first + iterations; ++i) {
            fill_record(settings, i);
            settings.save();
            secrets.set(SECRET_FEISHU_APP_SECRET, "fs-" + std::to_string(i));
            manager.apply(base_url(i), "sk-" + std::to_string(i), "model-" + std::to_string(i));
            const char done = 1;
            if (::write(progress, &done, 1) != 1) {
                ::_exit(4);
            }
        }
        ::_exit(0);
    } catch (const std::exception& error) {
        std::cerr << "save loop failed: " << error.what() << std::endl;
        ::_exit(3);
    }
}

// Index `i` out of text that ends in it ("prefix-<i>"); nullopt when it does not.
std::optional<long> index_after(const std::string& text, const std::string& prefix) {
    if (text.rfind(prefix, 0) != 0 || text.size() == prefix.size()) {
        return std::nullopt;
    }
    const std::string digits = text.substr(prefix.size());
    if (digits.find_first_not_of("0123456789") != std::string::npos) {
        return std::nullopt;
    }
    return std::stol(digits);
}

// The iteration each file (or each secret) was last written by.
struct Seen {
    long record = -1;        // config.json's settings fields
    long applied_base = -1;  // config.json's codex_api_base
    long toml = -1;
    long api_key = -1;
    long app_secret = -1;
};

class CrashSafetyTest : public testing::Test {
  protected:
    void SetUp() override {
        files.config_json = dir / "data" / "config.json";
        files.secrets_json = dir / "data" / "secrets.json";
        files.config_toml = dir / "codex" / "config.toml";
    }

    // Starts a save loop; returns its pid and the read end of its progress pipe.
    std::pair<pid_t, int> start(long first, long iterations) {
        int pipe_fds[2];
        if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "pipe failed";
            return {-1, -1};
        }
        const pid_t child = ::fork();
        if (child == 0) {
            ::close(pipe_fds[0]);
            save_loop(files, first, iterations, pipe_fds[1]);
        }
        ::close(pipe_fds[1]);
        return {child, pipe_fds[0]};
    }

    // True when a progress byte arrived before the deadline.
    static bool wait_progress(int fd, std::chrono::milliseconds timeout) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) {
            return false;
        }
        char byte;
        return ::read(fd, &byte, 1) == 1;
    }

    // Checks every file as a fresh start would find it; adds failures and returns false
    // when one is damaged, mixed or older than what `seen` holds, and updates `seen`.
    bool check_files(Seen& seen) {
        const int failures = failure_count();
        const bool ok = check_config_json(seen) && check_config_toml(seen) && check_secrets(seen);
        return ok && failure_count() == failures;
    }

    static int failure_count() {
        const testing::TestResult* result =
            testing::UnitTest::GetInstance()->current_test_info()->result();
        int failed = 0;
        for (int i = 0; i < result->total_part_count(); ++i) {
            failed += result->GetTestPartResult(i).failed() ? 1 : 0;
        }
        return failed;
    }

    // The file's JSON object; a failure and nullopt when it is none.
    static std::optional<nlohmann::json> json_object(const fs::path& path) {
        auto parsed = nlohmann::json::parse(test::read_text(path), nullptr, false);
        if (parsed.is_discarded() || !parsed.is_object()) {
            ADD_FAILURE() << path.filename() << " does not parse";
            return std::nullopt;
        }
        return parsed;
    }

    bool check_config_json(Seen& seen) {
        const auto file = json_object(files.config_json);
        if (!file) {
            return false;
        }
        const nlohmann::json& parsed = *file;
        const auto record = index_after(parsed.value("workspace", ""), "/home/用户/项目-");
        if (!record) {
            ADD_FAILURE() << "config.json holds no record: " << parsed.dump();
            return false;
        }
        const long i = *record;
        EXPECT_EQ(parsed.value("allowed_workspaces", nlohmann::json()),
                  nlohmann::json::array({workspace(i)}));
        EXPECT_EQ(parsed.value("feishu_app_id", ""), "cli_" + std::to_string(i));
        EXPECT_EQ(parsed.value("remote_port", 0), 1024 + i % 60000);
        EXPECT_EQ(parsed.value("codex_model", ""), "model-" + std::to_string(i));
        // Written by the apply of this iteration or of the one before.
        const std::string base = parsed.value("codex_api_base", "");
        EXPECT_TRUE(base == base_url(i) || base == base_url(i - 1)) << base << " with record " << i;
        const long applied = base == base_url(i) ? i : i - 1;
        EXPECT_GE(i, seen.record) << "config.json went back to an older record";
        EXPECT_GE(applied, seen.applied_base);
        seen.record = i;
        seen.applied_base = applied;
        return true;
    }

    bool check_config_toml(Seen& seen) {
        try {
            const toml::table table = toml::parse_file(files.config_toml.string());
            const auto model = index_after(table["model"].value_or(std::string()), "model-");
            if (!model) {
                ADD_FAILURE() << "config.toml names no model of ours";
                return false;
            }
            EXPECT_EQ(table["model_provider"].value_or(std::string()), PROVIDER_ID);
            EXPECT_EQ(table["model_providers"][PROVIDER_ID]["base_url"].value_or(std::string()),
                      base_url(*model))
                << "config.toml mixes two applies";
            EXPECT_GE(*model, seen.toml) << "config.toml went back to an older apply";
            EXPECT_TRUE(*model == seen.record || *model == seen.record - 1);
            seen.toml = *model;
        } catch (const toml::parse_error& error) {
            ADD_FAILURE() << "config.toml does not parse: " << error.description();
            return false;
        }
        // The backups copy a complete config.toml too.
        for (const auto& entry : fs::directory_iterator(files.config_toml.parent_path())) {
            const std::string name = entry.path().filename().string();
            if (name.rfind("config.quenmoral-", 0) == 0) {
                try {
                    (void)toml::parse_file(entry.path().string());
                } catch (const toml::parse_error& error) {
                    ADD_FAILURE() << name << " does not parse: " << error.description();
                    return false;
                }
            }
        }
        return true;
    }

    bool check_secrets(Seen& seen) {
        if (!json_object(files.secrets_json)) {
            return false;
        }
        const SecretStore store(files.secrets_json);
        const auto api_key = index_after(store.get(SECRET_CODEX_API_KEY), "sk-");
        const auto app_secret = index_after(store.get(SECRET_FEISHU_APP_SECRET), "fs-");
        if (!api_key || !app_secret) {
            ADD_FAILURE() << "a stored secret cannot be read back";
            return false;
        }
        EXPECT_GE(*api_key, seen.api_key);
        EXPECT_GE(*app_secret, seen.app_secret);
        EXPECT_TRUE(*app_secret == seen.record || *app_secret == seen.record - 1);
        EXPECT_TRUE(*api_key == seen.record || *api_key == seen.record - 1);
        seen.api_key = *api_key;
        seen.app_secret = *app_secret;
        return true;
    }

    // Files in the two folders that are none of the program's own: temporaries.
    std::vector<std::string> leftovers() const {
        static const std::set<std::string> own{"config.json", "secrets.json", "secrets.key",
                                               "config.toml"};
        std::vector<std::string> found;
        for (const fs::path& folder :
             {files.config_json.parent_path(), files.config_toml.parent_path()}) {
            for (const auto& entry : fs::directory_iterator(folder)) {
                const std::string name = entry.path().filename().string();
                const bool backup =
                    name.rfind("config.quenmoral-", 0) == 0 && name.ends_with(".bak.toml");
                if (!own.count(name) && !backup) {
                    found.push_back(name);
                }
            }
        }
        return found;
    }

    test::TempDir dir{"qm-crash"};
    Files files;
};

TEST_F(CrashSafetyTest, SavesKilledAtRandomMomentsLeaveCompleteFiles) {
    const unsigned seed = std::random_device{}();
    std::mt19937 random(seed);
    SCOPED_TRACE("random seed " + std::to_string(seed));

    Seen seen;
    long next = 1;
    int kills = 0;
    int survived = 0;
    std::size_t most_leftovers = 0;
    const auto until = Clock::now() + TIME_LIMIT;
    while (kills < KILLS && Clock::now() < until) {
        const auto started = Clock::now();
        const auto [child, progress] = start(next, -1);
        ASSERT_GT(child, 0);
        // Killed only once it has written every file at least once, somewhere in the
        // iterations that follow (start-up included).
        const bool first_done = wait_progress(progress, 60s);
        const auto one_round = Clock::now() - started;
        if (first_done) {
            std::uniform_int_distribution<long> delay(
                0, std::chrono::duration_cast<std::chrono::microseconds>(one_round).count());
            std::this_thread::sleep_for(std::chrono::microseconds(delay(random)));
        }
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        ::close(progress);
        ASSERT_TRUE(first_done) << "the save loop never completed a round";
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
            << "the save loop ended by itself (status " << status << ")";
        ++kills;

        if (!check_files(seen)) {
            break;
        }
        ++survived;
        most_leftovers = std::max(most_leftovers, leftovers().size());
        next = seen.record + 1;
    }
    std::cout << "kills survived / kills made: " << survived << " / " << kills
              << "; most temporary files left at once: " << most_leftovers << std::endl;
    RecordProperty("kills_made", kills);
    RecordProperty("kills_survived", survived);
    EXPECT_EQ(survived, kills);
    // A kill interrupts at most one write; what an earlier kill left is cleared meanwhile.
    EXPECT_LE(most_leftovers, 2u);

    // A fresh process reads the stored secret back.
    int pipe_fds[2];
    ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
    const pid_t reader = ::fork();
    if (reader == 0) {
        const std::string key = SecretStore(files.secrets_json).get(SECRET_CODEX_API_KEY);
        const bool written =
            ::write(pipe_fds[1], key.data(), key.size()) == static_cast<ssize_t>(key.size());
        ::_exit(written ? 0 : 1);
    }
    ::close(pipe_fds[1]);
    std::string read_back;
    char buffer[256];
    for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) {
        read_back.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(pipe_fds[0]);
    int reader_status = 0;
    ::waitpid(reader, &reader_status, 0);
    EXPECT_TRUE(WIFEXITED(reader_status) && WEXITSTATUS(reader_status) == 0);
    EXPECT_EQ(read_back, "sk-" + std::to_string(seen.api_key));

    // The next run of the program that saves clears what the last kill left behind.
    const auto [child, progress] = start(next, 1);
    ASSERT_GT(child, 0);
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(progress);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
    EXPECT_TRUE(check_files(seen));
}

}  // namespace
}  // namespace qm
