/*
 * Serves the fake job service with an httplib server on its own thread, sending every GET and POST
 * through one handler that works under a single mutex. Each request is matched to a route by
 * route_of and recorded in arrival order. It then gets the next scripted or random fault, or an
 * answer from the scripted state: jobs, results, heartbeats, catalog, config and binding code. The
 * condition variable `changed` wakes the test-side waits whenever a record or result arrives. It
 * also cuts stalls and held offers short once the destructor sets `closing`. Scripting calls may
 * come from any thread while requests are being served.
 */
#include "fakes/cloud/fake_cloud.h"

#include <httplib.h>

#include <condition_variable>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>

namespace qm::test {

namespace {

// The route of a raw target, with the decoded id of its one variable segment.
std::optional<std::pair<CloudRoute, std::string>> route_of(const std::string& method,
                                                           const std::string& target) {
    // The query is cut off first, so "/api/desktop/jobs/next?x=1" still matches the exact route
    // while CloudRecord keeps the raw target.
    const std::string path = target.substr(0, target.find('?'));
    // Extracts the one segment between prefix and suffix; "/api/desktop/jobs/a%2Fb/result" gives
    // "a/b", because the slash check runs on the raw segment before decoding.
    const auto segment = [&](const std::string& prefix,
                             const std::string& suffix) -> std::optional<std::string> {
        // The strict size test rejects an empty id, so "/api/desktop/jobs//result" matches no
        // route.
        if (path.size() <= prefix.size() + suffix.size() || path.rfind(prefix, 0) != 0 ||
            path.compare(path.size() - suffix.size(), suffix.size(), suffix) != 0)
            return std::nullopt;
        const std::string raw =
            path.substr(prefix.size(), path.size() - prefix.size() - suffix.size());
        // A slash left in the raw segment means more than one segment, as in
        // "/api/desktop/jobs/x/y/result", which ends up unrouted.
        if (raw.find('/') != std::string::npos)
            return std::nullopt;
        // Percent escapes are decoded; the false argument leaves plus signs as they are instead of
        // turning them into spaces.
        return httplib::detail::decode_url(raw, false);
    };
    if (method == "GET" && path == "/api/desktop/jobs/next")
        return std::make_pair(CloudRoute::NextJob, std::string());
    if (method == "GET" && path == "/api/client/config")
        return std::make_pair(CloudRoute::ClientConfig, std::string());
    // Every route other than the two GETs is POST-only, so a GET to a POST path, or any other
    // method, is listed in `unrouted`.
    if (method != "POST")
        return std::nullopt;
    if (path == "/api/desktop/catalog")
        return std::make_pair(CloudRoute::Catalog, std::string());
    if (path == "/api/desktop/binding-code")
        return std::make_pair(CloudRoute::BindingCode, std::string());
    // Heartbeat and result share the prefix and differ only in suffix, so the order of these two
    // checks does not change the outcome.
    if (auto id = segment("/api/desktop/jobs/", "/heartbeat"))
        return std::make_pair(CloudRoute::Heartbeat, *id);
    if (auto id = segment("/api/desktop/jobs/", "/result"))
        return std::make_pair(CloudRoute::Result, *id);
    if (auto id = segment("/api/desktop/conversations/", "/messages"))
        return std::make_pair(CloudRoute::Messages, *id);
    return std::nullopt;
}

void answer_json(httplib::Response& response, int status, const nlohmann::json& body) {
    response.status = status;
    response.set_content(body.dump(), "application/json");
}

}  // namespace

// The scripted and recorded state is guarded by `mutex`; server, server_thread and port are
// changed only by construction, destruction and set_offline.
struct FakeCloud::Impl {
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    // Set only by the destructor; stalls and held offers stop waiting once they see it.
    bool closing = false;

    std::unique_ptr<httplib::Server> server;
    std::thread server_thread;
    int port = 0;

    struct Job {
        std::string id;
        nlohmann::json body;
    };
    std::vector<Job> jobs;
    // Counts every offer handed out, so taking it modulo the number of open jobs cycles through
    // them in turn.
    std::size_t rotation = 0;
    std::map<std::string, std::vector<nlohmann::json>> results;
    // Jobs whose result was answered with an injected 409 or 404; finished() treats them as done
    // although `results` holds nothing for them.
    std::set<std::string> closed_jobs;
    std::map<std::string, nlohmann::json> heartbeat_answers;
    // Keyed by the catalog request's `runtime` field.
    std::map<std::string, std::vector<std::string>> sync_needed;
    nlohmann::json client_config = {{"latest_desktop_version", "0.4.2"},
                                    {"download_url", "/download/windows"},
                                    {"maintenance", false},
                                    {"maintenance_message", ""}};
    int binding_status = 200;
    std::string binding_body = R"({"binding_code":"483920"})";
    std::map<CloudRoute, std::vector<CloudFault>> scripted_faults;
    double fault_chance = 0;
    std::mt19937 random;
    std::vector<CloudFault> random_faults;
    std::chrono::milliseconds stall{2000};
    std::vector<CloudRecord> records;
    std::vector<std::string> unrouted;
    // Ids of jobs offered at least once, so a later offer of the same job is recognised as a
    // repeat.
    std::set<std::string> offered;
    bool hold_repeat_offers = false;
    // Its own lock: replacing the condition waits for a call of it that is under way.
    std::mutex release_mutex;
    // Returns true once held repeat offers may go out; empty means no hold.
    std::function<bool()> repeat_offer_release;

    // With port 0 the system picks a free port and `port` records it. Otherwise the given port is
    // bound and `port` is left as it was, which lets set_offline come back on the same port. A
    // failed bind throws runtime_error.
    void start_server(int wanted_port) {
        server = std::make_unique<httplib::Server>();
        auto handler = [this](const httplib::Request& request, httplib::Response& response) {
            handle(request, response);
        };
        server->Get(".*", handler);
        server->Post(".*", handler);
        if (wanted_port == 0) {
            // bind_to_any_port returns the chosen port, or a value of 0 or below on failure, which
            // the check below turns into an exception.
            port = server->bind_to_any_port("127.0.0.1");
        } else if (!server->bind_to_port("127.0.0.1", wanted_port)) {
            port = -1;
        }
        if (port <= 0)
            throw std::runtime_error("fake cloud could not bind 127.0.0.1");
        server_thread = std::thread([this] { server->listen_after_bind(); });
        // Spins until the listener runs, so base_url accepts connections as soon as the
        // constructor or set_offline returns.
        while (!server->is_running())
            std::this_thread::yield();
    }

    // A second call finds `server` empty and returns at once, so going offline twice, or
    // destruction after going offline, does nothing more.
    void stop_server() {
        if (!server)
            return;
        // stop ends listen_after_bind on the server thread; only then can join return.
        server->stop();
        server_thread.join();
        server.reset();
    }

    // Scripted faults for the route come first, one per request, in the order they were queued;
    // only when none are left is a random one drawn. For example, fail_next(Result, Conflict, 2)
    // gives the next two result posts a 409 before random faults apply again. The caller holds
    // `mutex`, which also guards the generator.
    std::optional<CloudFault> take_fault(CloudRoute route) {
        auto& scripted = scripted_faults[route];
        if (!scripted.empty()) {
            const CloudFault fault = scripted.front();
            scripted.erase(scripted.begin());
            return fault;
        }
        if (fault_chance > 0 && !random_faults.empty()) {
            std::uniform_real_distribution<double> chance(0, 1);
            // Each request draws once against fault_chance; a hit draws a second number to pick a
            // fault uniformly from the list, so for a given seed and request order the sequence
            // repeats.
            if (chance(random) < fault_chance) {
                std::uniform_int_distribution<std::size_t> pick(0, random_faults.size() - 1);
                return random_faults[pick(random)];
            }
        }
        return std::nullopt;
    }

    // The whole handler runs under `mutex`, so concurrent requests are recorded and answered one
    // at a time, except while a stall or a held offer has released the lock.
    void handle(const httplib::Request& request, httplib::Response& response) {
        std::unique_lock lock(mutex);
        const auto route = route_of(request.method, request.target);
        if (!route) {
            // Unrouted requests are listed but not added to `records`, so requests() and
            // wait_requests never see them.
            unrouted.push_back(request.method + " " + request.target);
            changed.notify_all();
            answer_json(response, 404, {{"detail", "Not Found"}});
            return;
        }
        CloudRecord record;
        record.method = request.method;
        record.target = request.target;
        record.route = route->first;
        record.id = route->second;
        record.device_token = request.get_header_value("X-Device-Token");
        record.content_type = request.get_header_value("Content-Type");
        record.body = request.body;
        const std::string length = request.get_header_value("Content-Length");
        // A Content-Length of "0" or "000" counts as no body and "12" as one; a missing header
        // also gives false, whatever the body.
        record.has_body = !length.empty() && length.find_first_not_of('0') != std::string::npos;
        // Parsing without exceptions yields a discarded value on empty or malformed input, which
        // is stored as null.
        record.json = nlohmann::json::parse(request.body, nullptr, false);
        if (record.json.is_discarded())
            record.json = nullptr;
        // The fault is drawn before recording, so the record shows what the client received.
        record.fault = take_fault(record.route);
        record.at = std::chrono::steady_clock::now();
        // The record is pushed before answering, so a test in wait_requests can wake while this
        // request is still stalled or held.
        records.push_back(record);
        changed.notify_all();
        if (record.fault) {
            // The service no longer expects this result: it stops offering the job too.
            if (record.route == CloudRoute::Result &&
                (*record.fault == CloudFault::Conflict || *record.fault == CloudFault::NotFound))
                closed_jobs.insert(record.id);
            // Faulted requests skip answer(): a faulted result is not stored, and a faulted
            // next-job request marks no offer.
            apply_fault(*record.fault, response, lock);
            return;
        }
        // Only a repeat offer under delay_repeat_offers returns true; its answer is already filled
        // in and is held back by not returning from the handler yet.
        if (answer(record, response))
            hold_until_released(lock);
    }

    // Polled without the main lock: the condition may ask the client, whose requests need it.
    void hold_until_released(std::unique_lock<std::mutex>& lock) {
        // The hold gives up after FakeCloud::WAIT (20 seconds) or when the fake is closing,
        // whichever comes first, and the offer then goes out anyway.
        const auto deadline = std::chrono::steady_clock::now() + FakeCloud::WAIT;
        while (!closing && std::chrono::steady_clock::now() < deadline) {
            // The main lock is dropped while the condition runs, since it may drive the client
            // into requests this server must still serve. release_mutex keeps delay_repeat_offers
            // from replacing the condition mid-call.
            lock.unlock();
            // With no condition installed, the offer counts as released at once.
            bool released = true;
            {
                std::lock_guard release_lock(release_mutex);
                if (repeat_offer_release)
                    released = repeat_offer_release();
            }
            lock.lock();
            if (released)
                return;
            // Between polls it waits about 2 ms with the lock released, waking early only when
            // closing.
            changed.wait_for(lock, std::chrono::milliseconds(2), [this] { return closing; });
        }
    }

    void apply_fault(CloudFault fault, httplib::Response& response,
                     std::unique_lock<std::mutex>& lock) {
        switch (fault) {
            case CloudFault::ServerError:
                answer_json(response, 500, {{"detail", "Internal Server Error"}});
                return;
            case CloudFault::Stall:
                // wait_for releases the main lock during the stall, so other requests are served
                // meanwhile; the destructor's notify ends the stall early through `closing`.
                changed.wait_for(lock, stall, [this] { return closing; });
                answer_json(response, 500, {{"detail", "stalled"}});
                return;
            case CloudFault::Drop:
                response.status = 200;
                // The declared 64-byte body comes from a provider that returns false on its first
                // call, so httplib stops after the headers and the client sees a cut-off answer.
                response.set_content_provider(
                    64, "application/json",
                    [](std::size_t, std::size_t, httplib::DataSink&) { return false; });
                return;
            case CloudFault::NotJson:
                response.status = 200;
                response.set_content("<html><body>Bad Gateway</body></html>", "text/html");
                return;
            case CloudFault::NotFound:
                answer_json(response, 404, {{"detail", "job not found"}});
                return;
            case CloudFault::Conflict:
                answer_json(response, 409, {{"detail", "result already received"}});
                return;
        }
    }

    // A job is finished once it has an accepted result, or once an injected 404 or 409 on its
    // result has closed it.
    bool finished(const std::string& id) const {
        if (closed_jobs.count(id))
            return true;
        const auto it = results.find(id);
        return it != results.end() && !it->second.empty();
    }

    // Linear scan over all added jobs, finished or not.
    bool known(const std::string& id) const {
        for (const Job& job : jobs) {
            if (job.id == id)
                return true;
        }
        return false;
    }

    // True when the answer is a repeat offer to be held back.
    bool answer(const CloudRecord& record, httplib::Response& response) {
        switch (record.route) {
            case CloudRoute::NextJob: {
                // Only unfinished jobs are offered; with none left the answer is {"job": null}.
                std::vector<const Job*> open;
                for (const Job& job : jobs) {
                    if (!finished(job.id))
                        open.push_back(&job);
                }
                if (open.empty()) {
                    answer_json(response, 200, {{"job", nullptr}});
                    return false;
                }
                // With open jobs A, B and C and rotation 0, successive polls get A, B, C, A. If B
                // then finishes, the open jobs are A and C, and rotation 4 picks 4 % 2 = 0, which
                // is A.
                const Job& job = *open[rotation++ % open.size()];
                answer_json(response, 200, {{"job", job.body}});
                // insert's second member is false when the id was offered before, so only a repeat
                // offer is held, and only while a release condition is set.
                return !offered.insert(job.id).second && hold_repeat_offers;
            }
            case CloudRoute::Heartbeat: {
                // A scripted heartbeat answer wins even for an unknown or finished job, which is
                // how heartbeats without `status` are produced.
                const auto scripted = heartbeat_answers.find(record.id);
                if (scripted != heartbeat_answers.end()) {
                    answer_json(response, 200, scripted->second);
                } else if (!known(record.id)) {
                    answer_json(response, 404, {{"detail", "job not found"}});
                } else {
                    // A job closed by an injected fault reports completed too.
                    answer_json(response, 200,
                                {{"status", finished(record.id) ? "completed" : "running"}});
                }
                return false;
            }
            // A known job's first result is stored and answered with 200; any later one gets 409,
            // as does one for a job closed by an injected fault. Bodies that are not JSON are
            // stored as null.
            case CloudRoute::Result:
                if (!known(record.id)) {
                    answer_json(response, 404, {{"detail", "job not found"}});
                } else if (finished(record.id)) {
                    answer_json(response, 409, {{"detail", "result already received"}});
                } else {
                    results[record.id].push_back(record.json);
                    // Wakes wait_all_results; handle has already notified for the record itself.
                    changed.notify_all();
                    answer_json(response, 200, {{"ok", true}});
                }
                return false;
            case CloudRoute::Catalog: {
                nlohmann::json needed = nlohmann::json::array();
                // A missing or non-string runtime, or one with nothing set, gets an empty array.
                if (record.json.is_object() &&
                    record.json.value("runtime", nlohmann::json()).is_string()) {
                    const auto it = sync_needed.find(record.json["runtime"].get<std::string>());
                    if (it != sync_needed.end())
                        needed = it->second;
                }
                answer_json(response, 200, {{"message_sync_needed", needed}});
                return false;
            }
            case CloudRoute::Messages:
                answer_json(response, 200, {{"ok", true}});
                return false;
            case CloudRoute::ClientConfig:
                answer_json(response, 200, client_config);
                return false;
            case CloudRoute::BindingCode:
                response.status = binding_status;
                response.set_content(binding_body, "application/json");
                return false;
        }
        return false;
    }
};

// Binds at once, so base_url is valid when the constructor returns; a failed bind throws from
// here.
FakeCloud::FakeCloud() : impl_(std::make_unique<Impl>()) {
    impl_->start_server(0);
}

// closing is set under the lock before the notify, so no stalled or held handler can miss it;
// stop_server then ends the listener and joins its thread.
FakeCloud::~FakeCloud() {
    {
        std::lock_guard lock(impl_->mutex);
        impl_->closing = true;
    }
    impl_->changed.notify_all();
    impl_->stop_server();
}

std::string FakeCloud::base_url() const {
    return "http://127.0.0.1:" + std::to_string(impl_->port);
}

// The id is the `id` field as a string, or its JSON text when it is not a string (7 becomes "7");
// without the field it is empty. Jobs are offered in the order they were added.
void FakeCloud::add_job(nlohmann::json job) {
    std::lock_guard lock(impl_->mutex);
    std::string id;
    if (job.is_object() && job.contains("id"))
        id = job["id"].is_string() ? job["id"].get<std::string>() : job["id"].dump();
    impl_->jobs.push_back({id, std::move(job)});
}

void FakeCloud::set_heartbeat_answer(const std::string& job_id, nlohmann::json answer) {
    std::lock_guard lock(impl_->mutex);
    impl_->heartbeat_answers[job_id] = std::move(answer);
}

void FakeCloud::set_message_sync_needed(const std::string& runtime, std::vector<std::string> ids) {
    std::lock_guard lock(impl_->mutex);
    impl_->sync_needed[runtime] = std::move(ids);
}

void FakeCloud::set_client_config(nlohmann::json answer) {
    std::lock_guard lock(impl_->mutex);
    impl_->client_config = std::move(answer);
}

void FakeCloud::set_binding_code_answer(int status, std::string body) {
    std::lock_guard lock(impl_->mutex);
    impl_->binding_status = status;
    impl_->binding_body = std::move(body);
}

// Appends to the route's queue, so calls accumulate: two calls with count 2 give four faults in
// call order. A count of 0 or less adds none.
void FakeCloud::fail_next(CloudRoute route, CloudFault fault, int count) {
    std::lock_guard lock(impl_->mutex);
    for (int i = 0; i < count; ++i)
        impl_->scripted_faults[route].push_back(fault);
}

// Reseeding restarts the sequence; a chance of 0 or an empty list turns random faults off, while
// scripted ones still apply.
void FakeCloud::fail_randomly(double chance, std::uint32_t seed, std::vector<CloudFault> faults) {
    std::lock_guard lock(impl_->mutex);
    impl_->fault_chance = chance;
    impl_->random.seed(seed);
    impl_->random_faults = std::move(faults);
}

void FakeCloud::set_stall(std::chrono::milliseconds stall) {
    std::lock_guard lock(impl_->mutex);
    impl_->stall = stall;
}

// Runs without the main lock. Going online again rebinds the previous port, so base_url stays the
// same, and throws if that port can no longer be bound.
void FakeCloud::set_offline(bool offline) {
    if (offline) {
        impl_->stop_server();
    } else if (!impl_->server) {
        impl_->start_server(impl_->port);
    }
}

// hold_repeat_offers is switched under the main lock, so offers decided from then on follow it.
// The condition itself is replaced under release_mutex, which waits for a poll in progress, so
// once a call with an empty `until` returns, no held offer calls the old condition.
void FakeCloud::delay_repeat_offers(std::function<bool()> until) {
    {
        std::lock_guard lock(impl_->mutex);
        impl_->hold_repeat_offers = static_cast<bool>(until);
    }
    std::lock_guard release_lock(impl_->release_mutex);
    impl_->repeat_offer_release = std::move(until);
}

// Returns a copy, so callers may inspect it while requests keep arriving.
std::vector<CloudRecord> FakeCloud::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->records;
}

std::vector<CloudRecord> FakeCloud::requests(CloudRoute route) const {
    std::lock_guard lock(impl_->mutex);
    std::vector<CloudRecord> found;
    for (const CloudRecord& record : impl_->records) {
        if (record.route == route)
            found.push_back(record);
    }
    return found;
}

std::map<std::string, std::vector<nlohmann::json>> FakeCloud::results() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->results;
}

std::vector<std::string> FakeCloud::unrouted() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->unrouted;
}

// Counts faulted requests as well; each record notifies, so the predicate is rechecked on every
// arrival. Returns false if the time-out passes with fewer.
bool FakeCloud::wait_requests(CloudRoute route, std::size_t count,
                              std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->mutex);
    return impl_->changed.wait_for(lock, timeout, [&] {
        std::size_t seen = 0;
        for (const CloudRecord& record : impl_->records)
            seen += record.route == route;
        return seen >= count;
    });
}

// With no jobs added this is true at once; jobs closed by an injected 404 or 409 count as done.
bool FakeCloud::wait_all_results(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->mutex);
    return impl_->changed.wait_for(lock, timeout, [&] {
        for (const Impl::Job& job : impl_->jobs) {
            if (!impl_->finished(job.id))
                return false;
        }
        return true;
    });
}

}  // namespace qm::test
