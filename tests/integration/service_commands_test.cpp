/*
 * Runs the service-facing commands against a fake HTTP service and checks exact stdout, stderr and
 * exit status. The cases cover bodies passed through, HTTP error statuses, addresses that cannot
 * be reached, how PLIM_TTS_API is read and trimmed, and what `config` reports about it. Each test
 * points PLIM_TTS_API at the fake in SetUp unless it sets or unsets the variable itself.
 */
#include <gtest/gtest.h>

#include "fakes/fake_service.hpp"
#include "support/test_env.hpp"
#include "base/version.hpp"

namespace plim::test {
namespace {

class ServiceCommands : public ::testing::Test {
protected:
    // Declared before env, so the fake is already listening when SetUp reads its URL.
    FakeService service;
    TestEnv env;
    void SetUp() override { env.set("PLIM_TTS_API", service.url()); }
};

TEST_F(ServiceCommands, PassThroughPrintsBodyWithExactlyOneNewline) {
    struct Case {
        std::vector<std::string> args;
        std::string path;
        std::string body;
        std::string out;
    } cases[] = {
        {{"health"}, "GET /health", R"({"ok":true})", "{\"ok\":true}\n"},
        {{"version"}, "GET /version", "not json at all", "not json at all\n"},
        {{"voices"}, "GET /tts/voices", "[1, 2]\n", "[1, 2]\n\n"},
        {{"pronunciations"}, "GET /tts/pronunciations", "{}", "{}\n"},
        {{"pron", "list"}, "GET /tts/pronunciations", "{ \"a\" : 1 }", "{ \"a\" : 1 }\n"},
    };
    // Each case scripts one 200 reply. The output is the body plus exactly one newline, even when
    // the body already ends in one: "[1, 2]\n" prints as "[1, 2]\n\n". Bodies are printed as
    // received, whether or not they are JSON.
    for (const auto& c : cases) {
        service.script(c.path, {{200, {}, c.body}});
        auto r = env.run(c.args);
        EXPECT_EQ(r.status, 0) << c.path << r.err;
        EXPECT_EQ(r.out, c.out) << c.path;
        EXPECT_EQ(r.err, "");
    }
    // Every request recorded across all cases must carry the User-Agent "plim-tts/" followed by
    // the version literal.
    for (const auto& req : service.requests()) EXPECT_EQ(req.header("User-Agent"), "plim-tts/" PLIM_VERSION_LITERAL);
}

TEST_F(ServiceCommands, ErrorStatusIsFourWithoutRetryOrBody) {
    service.script("GET /health", {{503, {}, "down for maintenance"}});
    auto r = env.run({"health"});
    EXPECT_EQ(r.status, 4);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "plim-tts: HTTP 503 Service Unavailable\n");
    // Exactly one request reached /health, so a 503 is not retried.
    EXPECT_EQ(service.requests_to("GET /health").size(), 1u);

    service.script("GET /version", {{599, {}, ""}});
    // 599 has no known reason phrase, so the message shows "<unknown status code>" in its place.
    EXPECT_EQ(env.run({"version"}).err, "plim-tts: HTTP 599 <unknown status code>\n");
}

TEST_F(ServiceCommands, UnreachableIsStatusTwo) {
    env.set("PLIM_TTS_API", "http://127.0.0.1:9");
    auto r = env.run({"health"});
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(r.err.starts_with("plim-tts: unreachable (")) << r.err;

    // An empty value is still the user's choice: it is used as given, not replaced by the built-in
    // address, and the command also ends as unreachable with status 2.
    env.set("PLIM_TTS_API", "");
    r = env.run({"voices"});
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(r.err.starts_with("plim-tts: unreachable (")) << r.err;
}

// With no PLIM_TTS_API the built-in address is used; when it cannot be
// reached, the commands that talk to the service name the variable.
TEST_F(ServiceCommands, TheBuiltInAddressUnreachableNamesTheVariable) {
    env.unset("PLIM_TTS_API");
    // A refusing proxy on loopback: the built-in host is never looked up.
    env.set("https_proxy", "http://127.0.0.1:9");
    env.set("http_proxy", "http://127.0.0.1:9");
    // The hint is two lines, each starting with "#". Each command below must end its stderr with
    // exactly these two lines.
    const std::string hint =
        "# hint: " PLIM_DEFAULT_API_URL_FOR_TESTS " is the built-in address; set PLIM_TTS_API to the speech "
        "service's URL (a local\n"
        "#       stand-in: build/tools/speech-standin --port 8796, then PLIM_TTS_API=http://127.0.0.1:8796)\n";
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"health"}, {"voices"}, {"say", "hi", "--out", "hi.mp3"}}) {
        const auto r = env.run(args);
        EXPECT_EQ(r.status, 2) << args[0];
        EXPECT_TRUE(r.err.ends_with(hint)) << args[0] << ": " << r.err;
    }
    // Quiet when hints are off, and for an address the user chose.
    env.set("PLIM_TTS_NO_HINTS", "1");
    // With PLIM_TTS_NO_HINTS set to "1" the hint line is gone.
    EXPECT_EQ(env.run({"health"}).err.find("# hint"), std::string::npos);
    env.unset("PLIM_TTS_NO_HINTS");
    env.set("PLIM_TTS_API", "http://127.0.0.1:9");
    // Once PLIM_TTS_API is set, even to an address that cannot be reached, stderr does not mention
    // the variable at all.
    EXPECT_EQ(env.run({"health"}).err.find("PLIM_TTS_API"), std::string::npos);
}

TEST_F(ServiceCommands, TrailingSlashesAndPathPrefixes) {
    service.script("GET /x/health", {{200, {}, "prefixed"}});
    // Trailing slashes are dropped and a path prefix is kept: ".../x//" sends GET /x/health, and
    // "///" below sends plain /health.
    env.set("PLIM_TTS_API", service.url() + "/x//");
    auto r = env.run({"health"});
    EXPECT_EQ(r.out, "prefixed\n");

    service.script("GET /health", {{200, {}, "plain"}});
    env.set("PLIM_TTS_API", service.url() + "///");
    EXPECT_EQ(env.run({"health"}).out, "plain\n");
    EXPECT_EQ(service.requests().back().target, "/health");
}

TEST_F(ServiceCommands, ConfigReportsEndpointAndSource) {
    // Trailing slashes are dropped in the shown url as well: "/p///" shows as "/p".
    env.set("PLIM_TTS_API", "http://example.test:1234/p///");
    auto r = env.run({"config"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out,
              "url       : http://example.test:1234/p\n"
              "source    : env $PLIM_TTS_API (overriding)\n"
              "prod bake : " PLIM_DEFAULT_API_URL_FOR_TESTS "\n");

    // An empty value still reports itself as the env override, with a blank url.
    env.set("PLIM_TTS_API", "");
    EXPECT_EQ(env.run({"config"}).out,
              "url       : \nsource    : env $PLIM_TTS_API (overriding)\nprod bake : " PLIM_DEFAULT_API_URL_FOR_TESTS
              "\n");

    env.unset("PLIM_TTS_API");
    // Unset, the baked-in URL is both the url used and the one shown on the prod bake line.
    EXPECT_EQ(env.run({"config"}).out, "url       : " PLIM_DEFAULT_API_URL_FOR_TESTS
                                       "\nsource    : compile-time baked-in URL\nprod bake : " PLIM_DEFAULT_API_URL_FOR_TESTS
                                       "\n");
}

TEST_F(ServiceCommands, NonUtf8ApiVariableCountsAsUnset) {
    // The bytes \xff\xfe are not valid UTF-8, so the whole variable is treated as unset and
    // `config` falls back to the compile-time source.
    env.set("PLIM_TTS_API", "http://\xff\xfe/");
    auto r = env.run({"config"});
    EXPECT_NE(r.out.find("source    : compile-time baked-in URL\n"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace plim::test
