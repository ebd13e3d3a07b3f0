/*
 * Runs `config` and `config --show` in a temporary environment and compares the whole of stdout,
 * stderr and the exit status. The endpoint lines come first in every case, and `--show` adds a
 * [play] block. That block comes from config.toml in the state directory, the PLIM_TTS_* variables
 * and the defaults: a variable beats the file, and the file beats the default. An invalid value is
 * warned about on stderr and skipped, and the status stays 0 throughout.
 */
#include <gtest/gtest.h>

#include "support/test_env.hpp"

namespace plim::test {
namespace {

namespace fs = std::filesystem;

std::string endpoint_lines() {
    return "url       : http://127.0.0.1:9\nsource    : env $PLIM_TTS_API (overriding)\nprod bake : " +
           std::string(PLIM_DEFAULT_API_URL_FOR_TESTS) + "\n";
}

// Expected [play] block, preceded by a blank line. Session and profile default to "plim-tts",
// which is what is printed when the file sets neither.
std::string play_block(const std::string& path, const std::string& surface, const std::string& session = "plim-tts",
                       const std::string& profile = "plim-tts") {
    return "\n[play]\nconfig file : " + path + "\nsurface     : " + surface +
           "  (effective, after env override)\nkite_session : " + session + "\nkite_profile : " + profile + "\n";
}

TEST(ConfigShow, ReportsFileEnvironmentAndDefaults) {
    TestEnv env;
    // The path is printed even before the file exists.
    const std::string path = (env.state_dir() / "config.toml").string();

    // No file yet: the path is still shown, with the defaults.
    auto r = env.run({"config", "--show"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, endpoint_lines() + play_block(path, "wendral"));
    EXPECT_EQ(r.err, "");

    // Without --show only the endpoint lines.
    EXPECT_EQ(env.run({"config"}).out, endpoint_lines());

    // An uppercase "KITE", a trailing comment and a single-quoted string are all accepted: the
    // expected block shows kite, a=b and work.
    write_text(env.state_dir() / "config.toml",
               "[play]\nsurface = \"KITE\"  # browser window\nkite_session = \"a=b\"\nkite_profile = 'work'\n");
    r = env.run({"config", "--show"});
    EXPECT_EQ(r.out, endpoint_lines() + play_block(path, "kite", "a=b", "work"));
    EXPECT_EQ(r.err, "");

    // The variable beats the file; an invalid one is reported and the file applies.
    env.set("PLIM_TTS_SURFACE", "w");
    // The variable's value "w" is shown as wendral and overrides the file's kite, while the file's
    // session and profile remain.
    EXPECT_EQ(env.run({"config", "--show"}).out, endpoint_lines() + play_block(path, "wendral", "a=b", "work"));
    env.set("PLIM_TTS_SURFACE", "");
    // An empty variable is invalid: stderr warns, the file's kite applies and the status is still
    // 0.
    r = env.run({"config", "--show"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, endpoint_lines() + play_block(path, "kite", "a=b", "work"));
    EXPECT_EQ(r.err, "plim-tts: ignoring invalid $PLIM_TTS_SURFACE=''\n");
}

TEST(ConfigShow, InvalidFileSurfaceWarnsAndBrokenFilesGiveDefaults) {
    TestEnv env;
    const std::string path = (env.state_dir() / "config.toml").string();
    // The unquoted "pink" is rejected with a warning and the surface falls back to wendral, while
    // the unquoted kite_session = s is still taken.
    write_text(env.state_dir() / "config.toml", "[play]\nsurface = pink\nkite_session = s\n");
    auto r = env.run({"config", "--show"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, endpoint_lines() + play_block(path, "wendral", "s"));
    EXPECT_EQ(r.err, "plim-tts: ignoring invalid surface 'pink' in config\n");

    // Not UTF-8: defaults without a message.
    write_text(env.state_dir() / "config.toml", "[play]\nsurface = kite\nkite_session = \xff\n");
    // A single non-UTF-8 byte discards the whole file silently, even its valid surface = kite.
    r = env.run({"config", "--show"});
    EXPECT_EQ(r.out, endpoint_lines() + play_block(path, "wendral"));
    EXPECT_EQ(r.err, "");
}

// The voice rule and markdown follow the usual report, and only when set.
TEST(ConfigShow, VoiceRuleAndMarkdownWhenSet) {
    TestEnv env;
    const std::string path = (env.state_dir() / "config.toml").string();
    // Each case's `added` lines follow the usual output. The invalid-value case adds none, so
    // thread_voices is not printed when its only setting is invalid.
    const std::string usual = endpoint_lines() + play_block(path, "wendral");
    // The palette printed with "(default)" when voice_palette is unset. When thread_voices is off,
    // the palette line is marked unused instead.
    const std::string palette =
        "en-US-AriaNeural, en-US-GuyNeural, en-GB-SoniaNeural, en-GB-RyanNeural, en-US-JennyNeural, "
        "en-US-BrianNeural, en-AU-NatashaNeural, en-AU-WilliamNeural";
    struct Case {
        const char* what;
        std::string config;
        std::optional<std::string> variable;
        std::string added;
        std::string err;
    } cases[] = {
        {"auto with the default palette", "[play]\nthread_voices = auto\n", std::nullopt,
         "thread_voices : auto  (effective, after env override)\nvoice_palette : " + palette + "  (default)\n", ""},
        {"pins, a palette and markdown",
         "[play]\nthread_voices = auto\nvoice_palette = a, b\nvoice.\"code review\" = en-GB-RyanNeural\n"
         "markdown = true\n",
         std::nullopt,
         "thread_voices : auto  (effective, after env override)\nvoice_palette : a, b\n"
         "voice.code review : en-GB-RyanNeural\n"
         "markdown : true  (say reads its text as Markdown; --no-markdown for one call)\n",
         ""},
        {"the variable over the file", "[play]\nthread_voices = auto\nvoice_palette = a, b\n", "off",
         "thread_voices : off  (effective, after env override)\nvoice_palette : a, b  (unused while thread_voices is "
         "off)\n",
         ""},
        {"the variable alone", "", "auto",
         "thread_voices : auto  (effective, after env override)\nvoice_palette : " + palette + "  (default)\n", ""},
        {"an invalid file value", "[play]\nthread_voices = sometimes\n", std::nullopt, "",
         "plim-tts: ignoring invalid thread_voices 'sometimes' in config (want 'auto' or 'off')\n"},
    };
    for (const auto& c : cases) {
        // All cases share one TestEnv, so the file is removed and the variable set or unset each
        // time so that nothing from the previous case leaks.
        fs::remove(env.state_dir() / "config.toml");
        if (!c.config.empty()) write_text(env.state_dir() / "config.toml", c.config);
        if (c.variable) env.set("PLIM_TTS_THREAD_VOICES", *c.variable);
        else env.unset("PLIM_TTS_THREAD_VOICES");
        const auto r = env.run({"config", "--show"});
        EXPECT_EQ(r.status, 0) << c.what;
        EXPECT_EQ(r.out, usual + c.added) << c.what;
        EXPECT_EQ(r.err, c.err) << c.what;
    }
}

// Unlike check, `config --show` still succeeds without HOME: it prints "(no $HOME)" for the file
// path, and the environment still sets the surface.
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
