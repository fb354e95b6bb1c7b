#pragma once

// A fake cloud job service on 127.0.0.1 with the seven routes of the desktop protocol. It
// offers scripted jobs (each again and again, in turn, until its result has arrived, as a
// service without leases does), answers a second result for a job with 409, records every
// request as it arrived, and injects faults: refused connections (offline), 500s, stalls
// longer than the client's time-out, dropped answers, answers that are not JSON, 404/409 on
// results and heartbeats without `status`.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace qm::test {

enum class CloudRoute { NextJob, Heartbeat, Result, Catalog, Messages, ClientConfig, BindingCode };

enum class CloudFault {
    ServerError,  // 500 with a JSON body
    Stall,        // no answer until after `stall`, then 500
    Drop,         // the answer is cut off after its headers
    NotJson,      // 200 with an HTML body
    NotFound,     // 404
    Conflict,     // 409
};

// One request as it arrived (faulted ones too).
struct CloudRecord {
    std::string method;
    std::string target;  // raw path and query, as sent
    CloudRoute route = CloudRoute::NextJob;
    std::string id;  // the decoded job or thread id of the path
    std::string device_token;
    std::string content_type;
    std::string body;
    bool has_body = false;  // a Content-Length above 0
    nlohmann::json json;    // the body parsed, null when none or not JSON
    std::optional<CloudFault> fault;
    std::chrono::steady_clock::time_point at;
};

class FakeCloud {
  public:
    static constexpr std::chrono::milliseconds WAIT{20000};

    FakeCloud();
    ~FakeCloud();
    FakeCloud(const FakeCloud&) = delete;
    FakeCloud& operator=(const FakeCloud&) = delete;

    // http://127.0.0.1:PORT
    std::string base_url() const;

    // ---- scripting ----
    void add_job(nlohmann::json job);
    // The heartbeat answer for a job; by default {"status": "running"} until its result.
    void set_heartbeat_answer(const std::string& job_id, nlohmann::json answer);
    // What the catalog route answers with as `message_sync_needed` for a runtime.
    void set_message_sync_needed(const std::string& runtime, std::vector<std::string> ids);
    void set_client_config(nlohmann::json answer);
    void set_binding_code_answer(int status, std::string body);
    // The next `count` requests of the route get the fault instead of an answer.
    void fail_next(CloudRoute route, CloudFault fault, int count = 1);
    // Every request gets a fault with this chance, drawn from a generator with this seed.
    void fail_randomly(double chance, std::uint32_t seed, std::vector<CloudFault> faults);
    // How long a stall holds the answer back.
    void set_stall(std::chrono::milliseconds stall);
    // Offline: the port refuses connections until online again.
    void set_offline(bool offline);
    // An offer of a job that was offered before leaves the service as soon as it is decided
    // but reaches the client only once `until` holds (or after WAIT): an answer that was on
    // its way while the job's result arrived. An empty `until` releases every held offer and
    // returns once `until` is no longer being called.
    void delay_repeat_offers(std::function<bool()> until);

    // ---- what arrived ----
    std::vector<CloudRecord> requests() const;
    std::vector<CloudRecord> requests(CloudRoute route) const;
    // Results accepted (with 200) per job, in arrival order.
    std::map<std::string, std::vector<nlohmann::json>> results() const;
    // Waits until `count` requests of the route have arrived; false on time-out.
    bool wait_requests(CloudRoute route, std::size_t count,
                       std::chrono::milliseconds timeout = WAIT) const;
    // Requests whose path is none of the seven routes, as sent.
    std::vector<std::string> unrouted() const;
    // Waits until every added job has its result; false on time-out.
    bool wait_all_results(std::chrono::milliseconds timeout = WAIT) const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace qm::test
