// Stress and fault runs: many processes at once against the shared files, a
// speech service that fails at random, one that stalls. Every ctest run does
// them scaled down; PLIM_STRESS_FULL=1 (make stress) at full size.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "base/http_client.hpp"
#include "base/json.hpp"
#include "base/process.hpp"
#include "fakes/fake_service.hpp"
#include "speech/service.hpp"
#include "support/test_env.hpp"

namespace plim::test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

bool full_size() { return std::getenv("PLIM_STRESS_FULL") != nullptr; }
int scaled(int short_run, int full_run) { return full_size() ? full_run : short_run; }

std::vector<std::string> lines_of(const fs::path& file) {
    std::vector<std::string> out;
    std::istringstream in(read_text(file));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

std::vector<Json> events_of(const TestEnv& env, const std::string& kind) {
    std::vector<Json> out;
    const fs::path log = env.state_dir() / "events.jsonl";
    if (!fs::exists(log)) return out;
    for (const auto& line : lines_of(log))
        if (auto j = parse_json(line); j && j->value("kind", "") == kind) out.push_back(*j);
    return out;
}

// Runs `job(i)` for i in [0, n) on `workers` threads at once.
void in_parallel(int n, int workers, const std::function<void(int)>& job) {
    std::atomic<int> next{0};
    std::vector<std::thread> threads;
    for (int w = 0; w < workers; ++w)
        threads.emplace_back([&] {
            for (int i; (i = next++) < n;) job(i);
        });
    for (auto& t : threads) t.join();
}

// 50 processes × 200 appends, all at once: every line whole, none lost,
// each writer's lines in its own order.
TEST(Stress, ConcurrentAppendsNeverTear) {
    TestEnv env;
    const int writers = 50;
    const int appends = scaled(40, 200);
    std::vector<std::string> envv;
    for (const auto& [k, v] : env.env) envv.push_back(k + "=" + v);
    std::atomic<int> failed{0};
    in_parallel(writers, writers, [&](int w) {
        ProcessSpec spec;
        spec.argv = {PLIM_STRESS_APPENDER, fmt::format("w{}", w), std::to_string(appends)};
        spec.env = envv;
        spec.timeout = std::chrono::minutes(5);
        if (run_process(spec).exit_code != 0) ++failed;
    });
    ASSERT_EQ(failed, 0);

    const auto lines = lines_of(env.state_dir() / "events.jsonl");
    EXPECT_EQ(lines.size(), static_cast<std::size_t>(writers * appends));
    std::map<std::string, int> next_seq;
    int torn = 0;
    for (const auto& line : lines) {
        const auto j = parse_json(line);
        if (!j || !j->is_object() || !j->contains("tag") || !j->contains("seq") || !j->contains("pad")) {
            ++torn;
            continue;
        }
        const int seq = j->at("seq");
        const std::string pad = j->at("pad");
        EXPECT_EQ(pad, std::string(static_cast<std::size_t>(seq * 997 % 9000), static_cast<char>('a' + seq % 26)));
        EXPECT_EQ(seq, next_seq[j->at("tag")]++) << line.substr(0, 80);
    }
    EXPECT_EQ(torn, 0);
    EXPECT_EQ(next_seq.size(), static_cast<std::size_t>(writers));
    for (const auto& [tag, n] : next_seq) EXPECT_EQ(n, appends) << tag;
    RecordProperty("lines", static_cast<int>(lines.size()));
    RecordProperty("torn", torn);
}

// A service that answers 30 % of requests with a transient failure, at random
// (never four times running for one chunk: that would be an outage, not a
// flap): every say gets its clip, retrying each failed chunk and logging it.
TEST(Stress, FlappingServiceEverySayRecovers) {
    FakeService service;
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE(fmt::format("seed {}", seed));
    std::mt19937 rng(seed);
    std::mutex mu;
    std::map<std::string, int> failures_in_a_row;  // by chunk text
    int answered = 0, failed = 0;
    const int statuses[] = {408, 429, 500, 502, 503, 504};
    service.respond("POST /tts/say", [&](const RecordedRequest& req) {
        std::lock_guard lock(mu);
        ++answered;
        const std::string text = parse_json(req.body)->at("text");
        int& run = failures_in_a_row[text];
        FakeReply r;
        if (run < 3 && std::uniform_real_distribution<>(0, 1)(rng) < 0.3) {
            ++run;
            ++failed;
            r.status = statuses[rng() % std::size(statuses)];
            r.body = "flap";
            return r;
        }
        run = 0;
        r.headers = {{"x-tts-cache", "miss"}};
        r.body = "ID3[" + text.substr(0, 20) + "]";
        return r;
    });

    TestEnv env;
    env.set("PLIM_TTS_API", service.url());
    env.set("PLIM_TTS_NO_HINTS", "");
    const int says = scaled(24, 200);
    // Every fifth text is long enough to go out in three chunks.
    auto text_of = [](int i) {
        std::string t = fmt::format("Clip number {} speaks.", i);
        if (i % 5 == 0)
            for (int k = 0; k < 2; ++k) t += fmt::format(" Part {} of clip {}: {}.", k, i, std::string(330, 'x'));
        return t;
    };
    std::vector<RunResult> results(says);
    const auto start = Clock::now();
    in_parallel(says, 8, [&](int i) {
        results[i] = env.run({"say", text_of(i), "--out", fmt::format("c{}.mp3", i)}, std::nullopt,
                             std::chrono::minutes(2));
    });
    const auto took = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start);

    int retry_lines = 0;
    for (int i = 0; i < says; ++i) {
        EXPECT_EQ(results[i].status, 0) << i << ": " << results[i].err;
        EXPECT_TRUE(fs::exists(env.cwd / fmt::format("c{}.mp3", i))) << i;
        for (std::size_t at = 0; (at = results[i].err.find("— service flapping, retrying\n", at)) != std::string::npos; ++at)
            ++retry_lines;
    }
    // One retry line and one "synth_attempt" per failure; a recovery per chunk
    // that needed one; nothing failed for good, nothing took a fifth attempt.
    EXPECT_EQ(retry_lines, failed);
    EXPECT_EQ(events_of(env, "synth_attempt").size(), static_cast<std::size_t>(failed));
    EXPECT_TRUE(events_of(env, "synth_failed").empty());
    for (const auto& e : events_of(env, "synth_recovered")) EXPECT_LE(e.at("attempts").get<int>(), 4);
    for (const auto& e : events_of(env, "synth_attempt")) EXPECT_TRUE(e.at("transient").get<bool>());
    EXPECT_GT(failed, 0);
    RecordProperty("says", says);
    RecordProperty("requests", answered);
    RecordProperty("transient_failures", failed);
    RecordProperty("seconds", static_cast<int>(took.count()));
    std::printf("flapping service: %d says, %d requests, %d transient failures (%.0f %%), %lld s\n", says, answered,
                failed, 100.0 * failed / answered, static_cast<long long>(took.count()));
}

// A speech service that answers the first request with headers and part of the
// body and then goes quiet; later requests get a whole answer.
class StallingService {
public:
    StallingService() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 8) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            throw std::runtime_error("stalling service: cannot listen");
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~StallingService() {
        {
            std::lock_guard lock(mu_);
            stop_ = true;
        }
        thread_.join();
        ::close(fd_);
    }
    std::string url() const { return fmt::format("http://127.0.0.1:{}", port_); }
    int connections() const { return connections_; }

private:
    static constexpr std::chrono::seconds STALL{60};  // past the client's 45 s

    void serve() {
        for (;;) {
            {
                std::lock_guard lock(mu_);
                if (stop_) return;
            }
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            const int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) continue;
            read_request(c);
            const std::string body = "ID3" + std::string(997, 'x');
            const std::string head = fmt::format(
                "HTTP/1.1 200 OK\r\nContent-Type: audio/mpeg\r\nContent-Length: {}\r\nConnection: close\r\n\r\n",
                body.size());
            if (connections_++ == 0) {
                send_all(c, head + body.substr(0, 100));
                stall(c);
            } else {
                send_all(c, head + body);
            }
            ::close(c);
        }
    }
    // Silence until the client gives up (closes), the stall ends or we stop.
    void stall(int c) {
        const auto until = Clock::now() + STALL;
        while (Clock::now() < until) {
            {
                std::lock_guard lock(mu_);
                if (stop_) return;
            }
            pollfd p{c, POLLIN, 0};
            if (::poll(&p, 1, 100) > 0) {
                char b;
                if (::read(c, &b, 1) <= 0) return;
            }
        }
    }
    static void read_request(int c) {
        std::string got;
        char buf[4096];
        while (got.find("\r\n\r\n") == std::string::npos) {
            const ssize_t n = ::read(c, buf, sizeof buf);
            if (n <= 0) return;
            got.append(buf, static_cast<std::size_t>(n));
        }
        const auto len_at = got.find("Content-Length: ");
        const std::size_t len = len_at == std::string::npos ? 0 : std::stoul(got.substr(len_at + 16));
        for (std::size_t have = got.size() - got.find("\r\n\r\n") - 4; have < len;) {
            const ssize_t n = ::read(c, buf, sizeof buf);
            if (n <= 0) return;
            have += static_cast<std::size_t>(n);
        }
    }
    static void send_all(int c, const std::string& data) {
        for (std::size_t sent = 0; sent < data.size();) {
            const ssize_t n = ::send(c, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return;
            sent += static_cast<std::size_t>(n);
        }
    }

    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<int> connections_{0};
    std::mutex mu_;
    bool stop_ = false;
    std::thread thread_;
};

// The client's timeout covers the whole exchange, not only the connection:
// a response that stalls mid-body is given up when the timeout runs out, although
// bytes did arrive. Shown with a short timeout; the product's own is 45 s.
TEST(Stress, StalledResponseIsAbandonedAtTheClientTimeout) {
    EXPECT_EQ(http_client()->timeout(), std::chrono::seconds(45));

    StallingService service;
    HttpClient client(std::nullopt, std::chrono::milliseconds(1500));
    const auto start = Clock::now();
    try {
        client.post(service.url() + "/tts/say", R"({"text":"Are you there?"})");
        ADD_FAILURE() << "a stalled response was taken as whole";
    } catch (const TransportError& e) {
        EXPECT_TRUE(e.timed_out) << e.what();
    }
    const double took = std::chrono::duration<double>(Clock::now() - start).count();
    // Not given up at the first bytes; libcurl's own clock may end it a hair
    // before ours reads 1.5 s.
    EXPECT_GE(took, 1.4);
    EXPECT_LT(took, 30.0);  // nowhere near the 60 s stall
    EXPECT_EQ(service.connections(), 1);
}

// The same through the whole command at full size (make stress): the stalled
// attempt is given up 45 s after it began, counted as a failed attempt, and the
// retry brings the clip.
TEST(Stress, StalledServiceIsAbandonedAtTheTimeout) {
    if (!full_size()) GTEST_SKIP() << "45 s of real time: make stress runs it";
    StallingService service;
    TestEnv env;
    env.set("PLIM_TTS_API", service.url());
    env.set("PLIM_TTS_NO_HINTS", "");
    const auto start = Clock::now();
    const auto r = env.run({"say", "Are you there?", "--out", "s.mp3"}, std::nullopt, std::chrono::minutes(3));
    const double took = std::chrono::duration<double>(Clock::now() - start).count();
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "plim-tts: unreachable (attempt 1/4) — retrying\n");
    EXPECT_EQ(fs::file_size(env.cwd / "s.mp3"), 1000u);
    EXPECT_EQ(service.connections(), 2);
    // 45 s for the stalled attempt, 0.4 s before the next: nowhere near the 60 s stall.
    EXPECT_GE(took, 45.0);
    EXPECT_LT(took, 55.0);
    const auto attempts = events_of(env, "synth_attempt");
    ASSERT_EQ(attempts.size(), 1u);
    EXPECT_EQ(attempts[0].at("attempt"), 1);
    EXPECT_FALSE(attempts[0].at("error").get<std::string>().empty());
    ASSERT_EQ(events_of(env, "synth_recovered").size(), 1u);
    RecordProperty("seconds", static_cast<int>(took));
    std::printf("stalled service: say took %.1f s (timeout 45 s), error \"%s\"\n", took,
                attempts[0].at("error").get<std::string>().c_str());
}

}  // namespace
}  // namespace plim::test
