// The speech stand-in's latency model: as slow as it is told, per request and
// per character, without one waiting request holding up another; instant and
// unchanged when told nothing.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "base/http_client.hpp"
#include "support/background_process.hpp"
#include "support/test_env.hpp"

namespace plim::test {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

std::string standin_url(const BackgroundProcess& standin) {
    const std::string head = "speech-standin listening on ";
    const std::string out = standin.out();
    if (!out.starts_with(head)) return "";
    return out.substr(head.size(), out.find('\n') - head.size());
}

// One /tts/say of `text`: its status and how long it took.
std::pair<long, std::chrono::milliseconds> say_once(const std::string& url, const std::string& text) {
    HttpClient client(std::nullopt, 30s);
    client.direct_only();
    const auto start = Steady::now();
    const auto r = client.post(url + "/tts/say", R"({"text":")" + text + R"(","voice":"en-US-AndrewNeural"})",
                               {{"Content-Type", "application/json"}});
    return {r.status, std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - start)};
}

TEST(SpeechStandin, LatencyIsPaidPerRequestAndPerCharacterInParallel) {
    TestEnv env;
    BackgroundProcess standin(env, PLIM_SPEECH_STANDIN_BIN,
                              {"--latency-ms", "600", "--per-100-chars-ms=400", "--jitter-ms", "0"});
    ASSERT_TRUE(standin.wait_for_out("\n")) << standin.err();
    const std::string url = standin_url(standin);
    ASSERT_FALSE(url.empty()) << standin.out();

    const std::string text(100, 'a');  // 600 + 400 ms
    const auto [status, first] = say_once(url, text);
    ASSERT_EQ(status, 200);
    EXPECT_GE(first, 1000ms);
    // A cache hit pays it as well.
    EXPECT_GE(say_once(url, text).second, 1000ms);

    // Four at once do not queue behind each other (one after another would take 4 s).
    std::vector<std::thread> threads;
    std::vector<long> statuses(4);
    const auto start = Steady::now();
    for (int i = 0; i < 4; ++i) threads.emplace_back([&, i] { statuses[i] = say_once(url, text).first; });
    for (auto& t : threads) t.join();
    const auto together = Steady::now() - start;
    EXPECT_EQ(statuses, (std::vector<long>{200, 200, 200, 200}));
    EXPECT_GE(together, 1000ms);
    EXPECT_LT(together, 3500ms);
}

TEST(SpeechStandin, BadLatencyValuesAreRefused) {
    TestEnv env;
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"--latency-ms", "fast"}, {"--jitter-ms=-5"}, {"--per-100-chars-ms", "60001"}}) {
        BackgroundProcess standin(env, PLIM_SPEECH_STANDIN_BIN, args);
        EXPECT_EQ(standin.wait_exit(), 2) << args[0];
        EXPECT_NE(standin.err().find("expected milliseconds from 0 to 60000"), std::string::npos) << standin.err();
        EXPECT_EQ(standin.out(), "");
    }
}

}  // namespace
}  // namespace plim::test
