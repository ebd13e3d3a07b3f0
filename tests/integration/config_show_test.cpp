#include <gtest/gtest.h>

#include "support/test_env.hpp"

namespace plim::test {
namespace {

std::string endpoint_lines() {
    return "url       : http://127.0.0.1:9\nsource    : env $PLIM_TTS_API (overriding)\nprod bake : " +
           std::string(PLIM_DEFAULT_API_URL_FOR_TESTS) + "\n";
}

std::string play_block(const std::string& path, const std::string& surface, const std::string& session = "plim-tts",
                       const std::string& profile = "plim-tts") {
    return "\n[play]\nconfig file : " + path + "\nsurface     : " + surface +
           "  (effective, after env override)\nkite_session : " + session + "\nkite_profile : " + profile + "\n";
}

TEST(ConfigShow, ReportsFileEnvironmentAndDefaults) {
    TestEnv env;
    const std::string path = (env.state_dir() / "config.toml").string();

    // No file yet: the path is still shown, with the defaults.
    auto r = env.run({"config", "--show"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, endpoint_lines() + play_block(path, "wendral"));
    EXPECT_EQ(r.err, "");

    // Without --show only the endpoint lines.
    EXPECT_EQ(env.run({"config"}).out, endpoint_lines());

    write_text(env.state_dir() / "config.toml",
               "[play]\nsurface = \"KITE\"  # browser window\nkite_session = \"a=b\"\nkite_profile = 'work'\n");
    r = env.run({"config", "--show"});
    EXPECT_EQ(r.out, endpoint_lines() + play_block(path, "kite", "a=b", "work"));
    EXPECT_EQ(r.err, "");

    // The variable beats the file; an invalid one is reported and the file applies.
    env.set("PLIM_TTS_SURFACE", "w");
    EXPECT_EQ(env.run({"config", "--show"}).out, endpoint_lines() + play_block(path, "wendral", "a=b", "work"));
    env.set("PLIM_TTS_SURFACE", "");
    r = env.run({"config", "--show"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, endpoint_lines() + play_block(path, "kite", "a=b", "work"));
    EXPECT_EQ(r.err, "plim-tts: ignoring invalid $PLIM_TTS_SURFACE=''\n");
}

TEST(ConfigShow, InvalidFileSurfaceWarnsAndBrokenFilesGiveDefaults) {
    TestEnv env;
    const std::string path = (env.state_dir() / "config.toml").string();
    write_text(env.state_dir() / "config.toml", "[play]\nsurface = pink\nkite_session = s\n");
    auto r = env.run({"config", "--show"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, endpoint_lines() + play_block(path, "wendral", "s"));
    EXPECT_EQ(r.err, "plim-tts: ignoring invalid surface 'pink' in config\n");

    // Not UTF-8: defaults without a message.
    write_text(env.state_dir() / "config.toml", "[play]\nsurface = kite\nkite_session = \xff\n");
    r = env.run({"config", "--show"});
    EXPECT_EQ(r.out, endpoint_lines() + play_block(path, "wendral"));
    EXPECT_EQ(r.err, "");
}

TEST(ConfigShow, WithoutHome) {
    TestEnv env;
    env.unset("HOME");
    env.set("PLIM_TTS_SURFACE", "kite");
    auto r = env.run({"config", "--show"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, endpoint_lines() + play_block("(no $HOME)", "kite"));
    EXPECT_EQ(r.err, "");

    env.unset("PLIM_TTS_SURFACE");
    EXPECT_EQ(env.run({"config", "--show"}).out, endpoint_lines() + play_block("(no $HOME)", "wendral"));
}

}  // namespace
}  // namespace plim::test
