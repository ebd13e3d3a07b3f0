// `plim-tts install` as a user runs it, with the wiki out of reach.
#include <gtest/gtest.h>

#include "support/test_env.hpp"

namespace plim::test {
namespace {
namespace fs = std::filesystem;

std::string asset(const char* name) { return read_text(fs::path(PLIM_SOURCE_DIR) / "assets" / name); }

// The bash completion the build made for the package: `install` writes the same.
std::string packaged_completion() { return read_text(fs::path(PLIM_TEST_BINARY_DIR) / "docs/plim-tts.bash"); }

class InstallCommand : public ::testing::Test {
protected:
    TestEnv env;
    fs::path usage_skill = env.home / ".claude/skills/plim-tts/SKILL.md";
    fs::path build_skill = env.home / ".claude/skills/plim-tts-build/SKILL.md";
    fs::path completion = env.home / ".bash_completion.d/plim-tts";

    // The baked-in wiki is a real host; a refusing proxy on loopback makes it
    // unreachable at once, and keeps the test off the network.
    void SetUp() override {
        env.set("https_proxy", "http://127.0.0.1:9");
        env.set("http_proxy", "http://127.0.0.1:9");
    }

    std::string fallback_lines() const {
        return "✓ build skill → " + build_skill.string() + "\n! wiki unreachable — kept " + usage_skill.string() +
               " (may be stale)\n✓ completions at " + completion.string() + "\n";
    }
};

TEST_F(InstallCommand, FirstRunWritesStubBuildSkillAndCompletion) {
    const auto r = env.run({"install"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, fallback_lines());

    EXPECT_EQ(read_text(usage_skill),
              "# plim-tts\n\nSee " PLIM_WIKI_BASE_FOR_TESTS "/apps/plim-tts for the full skill.\n");
    const std::string build = read_text(build_skill);
    EXPECT_EQ(build, asset("build-skill.md"));
    EXPECT_TRUE(build.starts_with("---\nname: plim-tts-build\ndescription: ")) << build.substr(0, 80);

    const std::string script = read_text(completion);
    EXPECT_TRUE(script.ends_with("\ncomplete -F _plim_tts plim-tts\n")) << script;
    EXPECT_EQ(script, packaged_completion());
    EXPECT_FALSE(fs::exists(env.home / ".bashrc"));  // start-up files are the user's
}

TEST_F(InstallCommand, SecondRunKeepsTheUsageSkillAndRewritesTheRest) {
    ASSERT_EQ(env.run({"install"}).status, 0);
    const std::string fetched_earlier = "---\nname: plim-tts\n---\n# from the wiki, last week\n";
    write_text(usage_skill, fetched_earlier);
    write_text(build_skill, "edited");
    write_text(completion, "edited");

    const auto r = env.run({"install"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, fallback_lines());
    EXPECT_EQ(read_text(usage_skill), fetched_earlier);
    EXPECT_EQ(read_text(build_skill), asset("build-skill.md"));
    EXPECT_EQ(read_text(completion), packaged_completion());
}

TEST_F(InstallCommand, UnusableHomeFails) {
    env.unset("HOME");
    auto r = env.run({"install"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error: no $HOME\n");

    env.set("HOME", env.home.string() + "\xff");
    r = env.run({"install"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: no $HOME\n");
    EXPECT_FALSE(fs::exists(env.home / ".claude"));
}

// Runs as root too, so obstacles are files and directories in the way rather
// than permissions.
TEST_F(InstallCommand, UnwritablePlacesReportTheOsErrorAndSkipLaterSteps) {
    struct Case {
        const char* obstacle;  // made a file, or a directory when it ends in "/"
        std::string error;
        std::string lines_before;
    } cases[] = {
        {".claude/skills",
         "Error: cannot create " + (env.home / ".claude/skills/plim-tts").string() +
             "\n\nCaused by:\n    Not a directory (os error 20)\n",
         ""},
        {".claude/skills/plim-tts-build/SKILL.md/",
         "Error: cannot write " + build_skill.string() + "\n\nCaused by:\n    Is a directory (os error 21)\n", ""},
        {".bash_completion.d",
         "Error: cannot create " + (env.home / ".bash_completion.d").string() +
             "\n\nCaused by:\n    Not a directory (os error 20)\n",
         "✓ build skill → " + build_skill.string() + "\n! wiki unreachable — kept " + usage_skill.string() +
             " (may be stale)\n"},
    };
    for (const auto& c : cases) {
        fs::remove_all(env.home);
        fs::create_directories(env.home);
        const std::string obstacle = c.obstacle;
        if (obstacle.ends_with("/"))
            fs::create_directories(env.home / obstacle);
        else
            write_text(env.home / obstacle, "in the way");

        const auto r = env.run({"install"});
        EXPECT_EQ(r.status, 1) << c.obstacle;
        EXPECT_EQ(r.out, "") << c.obstacle;
        EXPECT_EQ(r.err, c.lines_before + c.error) << c.obstacle;
        EXPECT_FALSE(fs::exists(completion)) << c.obstacle;
    }
}

}  // namespace
}  // namespace plim::test
