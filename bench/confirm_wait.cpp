// CPU spent by a confirmation wait that never gets its record: 30 s of real
// time against a long-lived machine's log (PLIM_BENCH_EVENT_LOG, written by
// bench/check.bench.sh) that keeps growing while it waits.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "events/event_log.hpp"
#include "player/verdict.hpp"

namespace {

constexpr std::uint64_t WAIT_S = 30;

double thread_cpu_ms() {
    rusage ru{};
    ::getrusage(RUSAGE_THREAD, &ru);
    return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3;
}

void BM_ConfirmationWaitCpu(benchmark::State& state) {
    const char* log = std::getenv("PLIM_BENCH_EVENT_LOG");
    if (log == nullptr) {
        state.SkipWithError("PLIM_BENCH_EVENT_LOG names no log (bench/run.sh writes one)");
        return;
    }
    // The log is $HOME/.plim/tts/events.jsonl.
    const auto home = std::filesystem::path(log).parent_path().parent_path().parent_path();
    ::setenv("HOME", home.c_str(), 1);

    // Other threads' clips keep being logged meanwhile.
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        while (!stop) {
            plim::append_event(plim::kind::CLIP_START, {{plim::field::CLIP, "someone-else.mp3"}});
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    // The wait ends with its UNCONFIRMED lines; keep them out of the table.
    const int saved_err = ::dup(2);
    const int null_fd = ::open("/dev/null", O_WRONLY);
    ::dup2(null_fd, 2);

    for (auto _ : state) {
        const double cpu_before = thread_cpu_ms();
        const auto t0 = std::chrono::steady_clock::now();
        try {
            plim::wait_for_confirmation("never-played.mp3", plim::now_wall_ms(), WAIT_S);
        } catch (const plim::Exit&) {
        }
        const double real_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        const double cpu_ms = thread_cpu_ms() - cpu_before;
        state.counters["wait_cpu_ms"] = cpu_ms;
        state.counters["cpu_pct_of_core"] = 100.0 * cpu_ms / real_ms;
    }

    ::dup2(saved_err, 2);
    ::close(saved_err);
    ::close(null_fd);
    stop = true;
    writer.join();
}
BENCHMARK(BM_ConfirmationWaitCpu)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
