// Events through the Feishu long connection: fake platform on loopback -> our client -> a
// handler that does nothing. Reports events per second and the time from an event frame's
// send to its ack's arrival. Figures are reported, never asserted.
#include <benchmark/benchmark.h>

#include <thread>

#include "core/feishu_client/long_connection.h"
#include "fakes/feishu/fake_feishu.h"

namespace {

using namespace std::chrono_literals;

// A connected client on its own thread for the length of one benchmark.
struct Connected {
    qm::test::FakeFeishu fake;
    qm::feishu::LongConnection connection{
        {fake.domain(), qm::test::FAKE_APP_ID, qm::test::FAKE_APP_SECRET},
        [](const std::string&) {},
        [](const std::string&, const std::string&) {}};
    std::thread thread{[this] { connection.run(); }};
    Connected() {
        if (!fake.wait_open())
            throw std::runtime_error("the client did not connect");
    }
    ~Connected() {
        connection.stop();
        thread.join();
    }
};

void BM_FeishuEventsPerSecond(benchmark::State& state) {
    Connected c;
    const nlohmann::json event = qm::test::message_event({});
    const auto batch = state.range(0);
    long long sent = 0;
    for (auto _ : state) {
        for (long long i = 0; i < batch; ++i)
            c.fake.push_event(event);
        sent += batch;
        if (!c.fake.wait_data_frames(sent, 60s)) {
            state.SkipWithError("acks missing");
            break;
        }
    }
    state.SetItemsProcessed(sent);
}
BENCHMARK(BM_FeishuEventsPerSecond)->Arg(100)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FeishuEventToAck(benchmark::State& state) {
    Connected c;
    const nlohmann::json event = qm::test::message_event({});
    long long sent = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        c.fake.push_event(event);
        if (!c.fake.wait_data_frames(++sent, 10s)) {
            state.SkipWithError("ack missing");
            break;
        }
        state.SetIterationTime(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
}
BENCHMARK(BM_FeishuEventToAck)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(2000);

}  // namespace

BENCHMARK_MAIN();
