// What a command loads: the HTTP library, with its long dependency chain, and
// libcrypto only when the command needs them.
#include <gtest/gtest.h>

#include "fakes/fake_service.hpp"
#include "support/test_env.hpp"

namespace plim::test {
namespace {

TEST(Startup, OnlyCommandsThatMakeRequestsLoadTheHttpAndCryptoLibraries) {
    FakeService service;
    service.script("GET /health", {{200, {}, "{}"}});
    TestEnv env;
    env.set("PLIM_TTS_API", service.url());
    env.set("LD_DEBUG", "libs");  // the loader reports every library it opens on stderr
    struct Case {
        std::vector<std::string> args;
        int status;
        bool loads;
    } cases[] = {
        {{"--version"}, 0, false},
        {{"--help"}, 0, false},
        {{"check", "nothing.mp3"}, 5, false},
        {{"logs"}, 0, false},
        {{"config"}, 0, false},
        {{"health"}, 0, true},
    };
    for (const auto& c : cases) {
        const auto r = env.run(c.args);
        EXPECT_EQ(r.status, c.status) << c.args[0] << "\n" << r.err;
        for (const char* library : {"libcurl.so.4", "libcrypto.so.3"})
            EXPECT_EQ(r.err.find(library) != std::string::npos, c.loads) << c.args[0] << " " << library;
    }
}

}  // namespace
}  // namespace plim::test
