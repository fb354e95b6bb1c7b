#pragma once

// A Responses endpoint on 127.0.0.1 that speaks what the Codex CLI and our own client expect:
// server-sent events when the request asks for a stream, a JSON body otherwise.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace httplib {
class Server;
}

namespace qm::test {

struct FakeReply {
    int status = 200;
    std::string text = "好的，已经处理完成。";
    long input_tokens = 10;
    long output_tokens = 5;
    std::chrono::milliseconds delay{0};  // before anything is sent
    bool held = false;                   // nothing is sent until release_held()
    // After the status line, the headers and the body's first byte, before the rest.
    std::chrono::milliseconds body_delay{0};
    // When set, sent as is with `content_type` instead of the generated answer.
    std::string raw_body;
    std::string content_type = "application/json";
    // Output items sent before the answer (reasoning, tool calls). With tool calls and an
    // empty `text` the answer is left out, so Codex runs the calls and asks again.
    std::vector<nlohmann::json> items;
};

// A call of the Codex CLI's shell tool (exec_command) that runs `command` in the project.
nlohmann::json shell_call(const std::string& call_id, const std::string& command);
// A reasoning item with one summary text.
nlohmann::json reasoning_item(const std::string& id, const std::string& summary);
// An assistant message said before the tool calls of the same answer.
nlohmann::json message_item(const std::string& id, const std::string& text);
// A finished web search the model ran itself.
nlohmann::json web_search_item(const std::string& id, const std::string& query);

struct RecordedRequest {
    std::string method;
    std::string path;
    std::map<std::string, std::string> headers;  // lower-case names
    std::string body;
    nlohmann::json json() const { return nlohmann::json::parse(body, nullptr, false); }
};

class FakeResponsesServer {
  public:
    FakeResponsesServer();
    ~FakeResponsesServer();
    FakeResponsesServer(const FakeResponsesServer&) = delete;
    FakeResponsesServer& operator=(const FakeResponsesServer&) = delete;

    int port() const { return port_; }
    // Base address as a user would type it, ending in /v1.
    std::string base_url() const;

    // The reply for every request that finds no queued one.
    void set_default_reply(FakeReply reply);
    // One-off replies, used in order before the default.
    void queue_reply(FakeReply reply);

    // Lets one held reply (waiting now or to come) go out.
    void release_held();

    std::vector<RecordedRequest> requests() const;
    // Requests that reached /v1/responses.
    std::vector<RecordedRequest> response_requests() const;
    // Blocks until `count` response requests arrived or the time is up.
    bool wait_for_response_requests(std::size_t count, std::chrono::milliseconds timeout) const;

    // config.toml that points the Codex CLI at this server through the env key
    // QUENMORAL_CODEX_API_KEY, with retries off so failures are quick.
    void write_codex_config(const std::filesystem::path& codex_home) const;

  private:
    void handle(const RecordedRequest& request, std::string& body, std::string& content_type,
                int& status, std::chrono::milliseconds& body_delay);

    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    bool stopping_ = false;
    FakeReply default_reply_;
    std::deque<FakeReply> queued_;
    std::vector<RecordedRequest> requests_;
    int counter_ = 0;
    int releases_ = 0;
};

// Text of every input message item of a Responses request body (user and others), in order.
std::vector<std::string> input_texts(const nlohmann::json& request_body);

// Queues a run of `command` through the shell tool, then `answer`; a held answer waits for
// release_held(), so the task is caught running with the command's step shown.
void queue_command_run(FakeResponsesServer& server, const std::string& command,
                       const std::string& answer, bool held);

}  // namespace qm::test
