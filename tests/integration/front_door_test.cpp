// The Makefile's targets for people trying the tool: what they build.
#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "base/process.hpp"

namespace plim::test {
namespace {

// The targets of each `cmake --build` step `make -n GOAL` would run ("" for
// a step that builds everything).
std::vector<std::set<std::string>> build_steps(const std::string& goal) {
    ProcessSpec spec;
    spec.argv = {"make", "-n", "-C", PLIM_SOURCE_DIR, goal, std::string("BUILD=") + PLIM_TEST_BINARY_DIR};
    spec.timeout = std::chrono::seconds(60);
    const auto r = run_process(spec);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::vector<std::set<std::string>> steps;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
        if (line.find("cmake --build") == std::string::npos) continue;
        std::istringstream words(line);
        std::set<std::string> targets;
        bool in_targets = false;
        for (std::string w; words >> w;) {
            if (w.starts_with("-")) in_targets = w == "--target";
            else if (in_targets) targets.insert(w);
        }
        if (targets.empty()) targets.insert("");
        steps.push_back(targets);
    }
    return steps;
}

TEST(FrontDoor, DemoAndPlaygroundBuildOnlyWhatTheyRun) {
    using Targets = std::set<std::string>;
    const struct {
        const char* goal;
        Targets targets;
    } cases[] = {
        // scripts/demo.sh: the program, the speech stand-in, plim-desktop and plim-cli.
        {"demo", {"plim-tts", "speech-standin", "plim-desktop-standin", "plim-cli-standin"}},
        // scripts/run.sh: the same, for a shell of one's own.
        {"run", {"plim-tts", "speech-standin", "plim-desktop-standin", "plim-cli-standin"}},
        // scripts/playground.sh: the program and the speech stand-in.
        {"playground", {"plim-tts", "speech-standin"}},
    };
    for (const auto& c : cases) EXPECT_EQ(build_steps(c.goal), std::vector<Targets>{c.targets}) << c.goal;
}

}  // namespace
}  // namespace plim::test
