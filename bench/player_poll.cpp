// /poll latency of the player server with many pages polling at once, over
// real loopback HTTP with kept-alive connections, as browsers hold them.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "base/http_client.hpp"
#include "player/player_server.hpp"

namespace {

// Each iteration runs 20 poller threads with 5 untimed and 250 timed polls each, giving 5000
// latency samples.
constexpr int POLLERS = 20;
constexpr int WARMUP_POLLS = 5;
constexpr int POLLS_EACH = 250;

void BM_PlayerPollLatency(benchmark::State& st) {
    auto state = std::make_shared<plim::PlayerState>();
    plim::CurrentClip clip;
    clip.id = 1;
    clip.name = "reply.mp3";
    clip.meta = "en-US-AndrewNeural · 3f2a9c01be77";
    clip.words = R"(["Build","finished.","All","tests","green","and","the","release","is","tagged."])";
    clip.audio = std::make_shared<const std::string>(64 * 1024, 'x');
    plim::load_clip(*state, clip);
    plim::PlayerServer server(state, "<html></html>", "k");
    server.start();
    const std::string base = "http://127.0.0.1:" + std::to_string(server.port());

    for (auto _ : st) {
        // Each thread pushes only into its own per[p], so the samples are gathered without a lock
        // and merged after every thread has joined.
        std::vector<std::vector<double>> per(POLLERS);
        std::vector<std::thread> pollers;
        for (int p = 0; p < POLLERS; ++p)
            pollers.emplace_back([&, p] {
                // One client per thread for all of its polls, so the warm-up polls leave a
                // connection open for the timed ones.
                plim::HttpClient client(std::nullopt, std::chrono::seconds(5));
                for (int i = 0; i < WARMUP_POLLS; ++i) client.get(base + "/poll?id=1&t=0.5&dur=3.3&done=0&key=k");
                for (int i = 0; i < POLLS_EACH; ++i) {
                    const auto t0 = std::chrono::steady_clock::now();
                    // The position t changes on every poll (0.5, 1.5, 2.5, …).
                    client.get(base + "/poll?id=1&t=" + std::to_string(i) + ".5&dur=3.3&done=0&key=k");
                    per[p].push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
                }
            });
        for (auto& t : pollers) t.join();
        std::vector<double> all;
        for (const auto& v : per) all.insert(all.end(), v.begin(), v.end());
        std::sort(all.begin(), all.end());
        // The index is q times (n − 1), truncated: with 5000 samples, p50 reads index 2499 (from
        // 2499.5) and p99 reads index 4949 (from 4949.01).
        auto pct = [&](double q) { return all[static_cast<std::size_t>(q * static_cast<double>(all.size() - 1))]; };
        st.counters["polls"] = static_cast<double>(all.size());
        st.counters["p50_ms"] = pct(0.50);
        st.counters["p99_ms"] = pct(0.99);
        st.counters["max_ms"] = all.back();
    }
}
// A single iteration runs the whole batch, and real time is used because the work happens on the
// poller threads.
BENCHMARK(BM_PlayerPollLatency)->Name("player /poll, 20 pollers back to back")->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
