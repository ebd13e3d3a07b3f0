// The shared player under load and under a crash: many `say --play` at once
// against the local speech stand-in, and a drainer killed in the middle of a
// clip. A simulated page (polling like the real one) is the listener. Every
// drainer here is started by `say`/`play` themselves, detached; each is found
// through /proc by its HOME and ended by its pid.
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "base/files.hpp"
#include "base/json.hpp"
#include "fakes/fake_service.hpp"
#include "fakes/fake_tools.hpp"
#include "fakes/simulated_page.hpp"
#include "queue/queue.hpp"
#include "support/background_process.hpp"
#include "support/test_env.hpp"
#include "base/version.hpp"

namespace plim::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

bool full_size() { return std::getenv("PLIM_STRESS_FULL") != nullptr; }

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds bound) {
    const auto end = Clock::now() + bound;
    while (!done()) {
        if (Clock::now() > end) return done();
        std::this_thread::sleep_for(100ms);
    }
    return true;
}

// A process can end between the listing of /proc and the reading of its files;
// libstdc++ throws on that read error (ESRCH), and a process gone is no drainer.
std::string slurp(const fs::path& p) {
    try {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } catch (const std::ios_base::failure&) {
        return {};
    }
}

// The parent pid from /proc/<pid>/stat (after the command in parentheses); 0 when unreadable.
pid_t parent_of(const fs::path& proc_dir) {
    const std::string stat = slurp(proc_dir / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    long ppid = 0;
    rest >> state >> ppid;
    return static_cast<pid_t>(ppid);
}

// The drainers running for this HOME: `plim-tts __drain …` processes whose
// environment names it. A child a drainer is starting (a surface tool) shows
// the drainer's command line and environment until it execs: it is no
// drainer, and is told apart by its parent.
std::vector<pid_t> drainers_of(const TestEnv& env) {
    std::vector<pid_t> found, parents, out;
    const std::string binary = plim_binary().string();
    const std::string home = "HOME=" + env.home.string();
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
        const std::string name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string cmdline = slurp(e.path() / "cmdline");
        if (cmdline.rfind(binary + '\0' + "__drain" + '\0', 0) != 0) continue;
        const std::string environ = std::string(1, '\0') + slurp(e.path() / "environ");
        if (environ.find(std::string(1, '\0') + home + '\0') == std::string::npos) continue;
        found.push_back(static_cast<pid_t>(std::stol(name)));
        parents.push_back(parent_of(e.path()));
    }
    for (std::size_t i = 0; i < found.size(); ++i)
        if (std::find(found.begin(), found.end(), parents[i]) == found.end()) out.push_back(found[i]);
    return out;
}

// Ends every drainer of the HOME by its pid when the test is over.
struct DrainerReaper {
    const TestEnv& env;
    ~DrainerReaper() {
        for (const pid_t pid : drainers_of(env)) ::kill(pid, SIGKILL);
    }
};

struct Event {
    std::string kind;
    std::string clip;
    std::string verdict;
    std::uint64_t pid = 0;
};

std::vector<Event> events_of(const TestEnv& env) {
    std::vector<Event> out;
    std::istringstream in(try_read_file(env.state_dir() / "events.jsonl").value_or(""));
    for (std::string line; std::getline(in, line);) {
        const auto j = parse_json(line);
        if (!j || !j->is_object()) continue;
        out.push_back({j->value("kind", ""), j->value("clip", ""), j->value("verdict", ""), j->value("pid", 0ull)});
    }
    return out;
}

std::vector<Event> only(const std::vector<Event>& events, const std::string& kind) {
    std::vector<Event> out;
    for (const auto& e : events)
        if (e.kind == kind) out.push_back(e);
    return out;
}

FakeReply mp3_reply() {
    FakeReply r;
    r.headers = {{"Content-Type", "audio/mpeg"}, {"x-tts-cache", "miss"}};
    r.body = "ID3" + std::string(700, '\x01');
    return r;
}

// Many threads each run `say --play` at the same moment. Nothing plays until
// a listener shows up, so the whole queue is there to be read; then every
// clip plays once, oldest entry first, one at a time, from one drainer.
TEST(PlayerStress, ConcurrentSayPlayShareOneDrainerAndPlayInOrder) {
    TestEnv env;
    FakeTools tools;
    tools.install(env);
    BackgroundProcess standin(env, PLIM_SPEECH_STANDIN_BIN, {});
    ASSERT_TRUE(standin.wait_for_out("\n")) << standin.err();
    const std::string head = "speech-standin listening on ";
    ASSERT_TRUE(standin.out().starts_with(head)) << standin.out();
    env.set("PLIM_TTS_API", standin.out().substr(head.size(), standin.out().find('\n') - head.size()));
    env.set("PLIM_TTS_NO_HINTS", "");
    DrainerReaper reaper{env};

    const int n = full_size() ? 100 : 3;
    std::vector<RunResult> said(n);
    std::vector<std::thread> threads;
    std::atomic<bool> go{false};
    for (int i = 0; i < n; ++i)
        threads.emplace_back([&, i] {
            while (!go) std::this_thread::yield();
            said[i] = env.run({"say", fmt::format("Clip {}.", i), "--out", fmt::format("c{:03}.mp3", i), "--play",
                               "--thread", "stress"},
                              std::nullopt, 3min);
        });
    const auto start = Clock::now();
    go = true;
    for (auto& t : threads) t.join();
    for (int i = 0; i < n; ++i) ASSERT_EQ(said[i].status, 0) << i << ": " << said[i].err;

    // n entries, and of all the drainers the says started, one is left.
    const fs::path queue = env.state_dir() / "queue";
    const auto entries = list_queue(queue);
    ASSERT_EQ(entries.size(), static_cast<std::size_t>(n));
    std::vector<std::string> order;
    for (const auto& e : entries) order.push_back(parse_json(read_text(e))->at("name"));
    ASSERT_TRUE(eventually([&] { return drainers_of(env).size() == 1; }, 15s)) << drainers_of(env).size();
    const pid_t drainer = drainers_of(env).at(0);
    EXPECT_EQ(read_text(env.state_dir() / "drainer.lock"), fmt::format("{}\n" PLIM_VERSION_LITERAL, drainer));

    PagePlan plan;
    plan.clip_ms = 300;
    SimulatedPage page(env.state_dir(), plan);
    std::size_t most_drainers = 1;
    const bool all_played = eventually(
        [&] {
            most_drainers = std::max(most_drainers, drainers_of(env).size());
            return only(events_of(env), "clip_end").size() >= static_cast<std::size_t>(n);
        },
        std::chrono::seconds(30 + 15 * n));
    const auto took = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start);
    ASSERT_TRUE(all_played) << only(events_of(env), "clip_end").size() << " of " << n << "; the log:\n"
                            << try_read_file(env.state_dir() / "events.jsonl").value_or("(none)");
    page.stop();

    // Played in enqueue order, each once, fully, never two at a time.
    const auto events = events_of(env);
    std::vector<std::string> ended, sequence;
    for (const auto& e : events) {
        if (e.kind == "clip_end") {
            ended.push_back(e.clip);
            EXPECT_EQ(e.verdict, "ok") << e.clip;
            EXPECT_EQ(e.pid, static_cast<std::uint64_t>(drainer)) << e.clip;
        }
        if (e.kind == "clip_start" || e.kind == "clip_end") sequence.push_back(e.kind + " " + e.clip);
    }
    EXPECT_EQ(ended, order);
    std::vector<std::string> alternating;
    for (const auto& name : order) {
        alternating.push_back("clip_start " + name);
        alternating.push_back("clip_end " + name);
    }
    EXPECT_EQ(sequence, alternating);
    EXPECT_EQ(page.overlaps(), 0u);
    std::vector<std::string> heard;
    for (const auto& c : page.clips()) heard.push_back(c.title);
    EXPECT_EQ(heard, order);
    EXPECT_EQ(most_drainers, 1u);
    EXPECT_EQ(only(events, "drain_start").size() - only(events, "drain_superseded").size(), 1u);
    EXPECT_TRUE(only(events, "clip_retry").empty());
    EXPECT_TRUE(eventually([&] { return list_queue(queue).empty(); }, 5s));

    RecordProperty("clips", n);
    RecordProperty("drainers_started", static_cast<int>(only(events, "drain_start").size() + only(events, "drain_skip").size()));
    RecordProperty("seconds", static_cast<int>(took.count()));
    std::printf("concurrent say --play: %d clips, %zu drainers started (%zu skipped at once), 1 alive, %lld s\n", n,
                only(events, "drain_start").size() + only(events, "drain_skip").size(),
                only(events, "drain_skip").size(), static_cast<long long>(took.count()));
}

// A drainer killed with SIGKILL, against the fake service and a simulated page.
class KilledDrainer : public ::testing::Test {
protected:
    KilledDrainer() {
        service.script("POST /tts/say", {mp3_reply()});
        tools.install(env);
        env.set("PLIM_TTS_API", service.url());
        env.set("PLIM_TTS_NO_HINTS", "");
    }

    pid_t lock_pid() const {
        const auto text = try_read_file(env.state_dir() / "drainer.lock");
        return text ? static_cast<pid_t>(std::atol(text->c_str())) : 0;
    }

    FakeService service;
    TestEnv env;
    FakeTools tools;
    DrainerReaper reaper{env};
};

// SIGKILL of the drainer in the middle of a clip: its entry is still queued,
// so the next `play` starts a new drainer (the dead one's lock replaced), and
// that drainer plays the interrupted clip first, then the new one.
TEST_F(KilledDrainer, MidClipIsReplacedAndTheClipStillPlays) {
    ASSERT_EQ(env.run({"say", "Second clip.", "--out", "b.mp3"}).status, 0);
    PagePlan plan;
    plan.clip_ms = full_size() ? 6000 : 4000;
    SimulatedPage page(env.state_dir(), plan);
    ASSERT_EQ(env.run({"say", "First clip.", "--out", "a.mp3", "--play"}).status, 0);
    ASSERT_TRUE(eventually([&] { return lock_pid() != 0 && drainers_of(env).size() == 1; }, 15s));
    const pid_t first = lock_pid();

    // Well into the clip: started, not finished.
    ASSERT_TRUE(eventually([&] { return !only(events_of(env), "clip_start").empty(); }, 30s));
    std::this_thread::sleep_for(full_size() ? 2s : 1s);
    ASSERT_TRUE(only(events_of(env), "clip_end").empty());
    ASSERT_EQ(::kill(first, SIGKILL), 0);
    ASSERT_TRUE(eventually([&] { return drainers_of(env).empty(); }, 10s));
    ASSERT_EQ(list_queue(env.state_dir() / "queue").size(), 1u);  // the interrupted clip's entry

    const auto played = env.run({"play", "b.mp3"});
    ASSERT_EQ(played.status, 0) << played.err;
    ASSERT_TRUE(eventually([&] { return only(events_of(env), "clip_end").size() >= 2; }, 60s))
        << try_read_file(env.state_dir() / "events.jsonl").value_or("");
    const pid_t second = lock_pid();
    EXPECT_NE(second, first);
    EXPECT_EQ(drainers_of(env), std::vector<pid_t>{second});

    const auto events = events_of(env);
    const auto ends = only(events, "clip_end");
    ASSERT_EQ(ends.size(), 2u);
    EXPECT_EQ(ends[0].clip, "a.mp3");
    EXPECT_EQ(ends[1].clip, "b.mp3");
    for (const auto& e : ends) {
        EXPECT_EQ(e.verdict, "ok") << e.clip;
        EXPECT_EQ(e.pid, static_cast<std::uint64_t>(second)) << e.clip;
    }
    // The new drainer replaced the dead lock rather than giving way to it.
    EXPECT_EQ(only(events, "drain_start").size(), 2u);
    EXPECT_TRUE(only(events, "drain_skip").empty());
    // The page heard the first clip begin twice (once per drainer), then the second.
    std::vector<std::string> heard;
    for (const auto& c : page.clips()) heard.push_back(c.title);
    EXPECT_EQ(heard, (std::vector<std::string>{"a.mp3", "a.mp3", "b.mp3"}));
    const auto checked = env.run({"check", "a.mp3"});
    EXPECT_EQ(checked.status, 0) << checked.out;
}

// The same kill with nobody queuing anything after it: the command waiting on
// the interrupted clip starts the new drainer itself, and is told the truth.
TEST_F(KilledDrainer, IsReplacedByTheCommandWaitingOnItsClip) {
    PagePlan plan;
    plan.clip_ms = full_size() ? 6000 : 4000;
    SimulatedPage page(env.state_dir(), plan);
    RunResult confirmed;
    std::thread waiting([&] {
        confirmed = env.run({"say", "First clip.", "--out", "a.mp3", "--play", "--confirm"}, std::nullopt, 120s);
    });
    ASSERT_TRUE(eventually([&] { return !only(events_of(env), "clip_start").empty(); }, 30s));
    const pid_t first = lock_pid();
    ASSERT_EQ(::kill(first, SIGKILL), 0);

    waiting.join();
    EXPECT_EQ(confirmed.status, 0) << confirmed.out << confirmed.err;
    EXPECT_NE(confirmed.out.find("CONFIRMED: \"a.mp3\" played fully"), std::string::npos) << confirmed.out;
    const auto events = events_of(env);
    EXPECT_EQ(only(events, "drain_start").size(), 2u);
    const auto ends = only(events, "clip_end");
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0].verdict, "ok");
    EXPECT_NE(ends[0].pid, static_cast<std::uint64_t>(first));
}

}  // namespace
}  // namespace plim::test
