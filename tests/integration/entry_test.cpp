/*
 * Runs the program through TestEnv with each argument list and checks its exit status and which of
 * stdout and stderr stays empty, then the exact version line. Help and `--version` print to stdout
 * with status 0, while bad input goes to stderr with status 2.
 */
#include <gtest/gtest.h>

#include "support/test_env.hpp"
#include "base/version.hpp"

namespace plim::test {
namespace {

TEST(Entry, StreamsAndStatusesOfHelpVersionAndErrors) {
    TestEnv env;
    struct Case {
        std::vector<std::string> args;
        int status;
        bool out_empty;
        bool err_empty;
    } cases[] = {
        {{}, 2, true, false},
        {{"--help"}, 0, false, true},
        {{"-h"}, 0, false, true},
        {{"say", "--help"}, 0, false, true},
        {{"say", "-h"}, 0, false, true},
        {{"help", "say"}, 0, false, true},
        {{"--version"}, 0, false, true},
        {{"pron"}, 2, true, false},
        {{"nosuch"}, 2, true, false},
        {{"say", "--version"}, 2, true, false},
    };
    for (const auto& c : cases) {
        auto r = env.run(c.args);
        // Labels each failure by its first argument, or "(none)" for the empty list.
        const std::string name = c.args.empty() ? "(none)" : c.args[0];
        EXPECT_EQ(r.status, c.status) << name;
        EXPECT_EQ(r.out.empty(), c.out_empty) << name;
        EXPECT_EQ(r.err.empty(), c.err_empty) << name;
    }
    // Adjacent-literal concatenation, so PLIM_VERSION_LITERAL must expand to a string literal.
    EXPECT_EQ(env.run({"--version"}).out, "plim-tts " PLIM_VERSION_LITERAL "\n");
}

}  // namespace
}  // namespace plim::test
