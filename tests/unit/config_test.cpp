/*
 * Tests the play configuration. parse_config reads INI-style text, keeps only keys under the exact
 * [play] header, and collects a warning line for each value it ignores. resolve_synth_parallel and
 * resolve_surface combine the parsed file with an environment variable, and for the surface also a
 * command-line option. They write their own warnings to stderr, which the tests capture. Each test
 * runs a table of cases through the same checks.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "config/config.hpp"
#include "support/test_env.hpp"

namespace plim {
namespace {

TEST(ConfigFile, LinesSectionsQuotesAndComments) {
    // An empty text gives surface Wendral and "plim-tts" for both names, and every case keeps
    // these for what it does not set.
    struct Case {
        const char* name;
        // As the cases show, a value loses its quotes only when it is longer than one character
        // and starts and ends with the same quote. '#' cuts the value even inside quotes, and only
        // the first '=' splits key from value.
        std::string text;
        Surface surface;
        std::string session;
        std::string profile;
        std::vector<std::string> warnings;
    } cases[] = {
        {"empty", "", Surface::Wendral, "plim-tts", "plim-tts", {}},
        {"double quotes then comment", "[play]\nsurface = \"KITE\" # the browser\n", Surface::Kite, "plim-tts",
         "plim-tts", {}},
        {"before any header", "surface = \"KITE\"\n[play]\n", Surface::Wendral, "plim-tts", "plim-tts", {}},
        {"section names are case-sensitive", "[Play]\nsurface = kite\n", Surface::Wendral, "plim-tts", "plim-tts",
         {}},
        {"single quotes, alias", "[play]\nsurface='browser'", Surface::Kite, "plim-tts", "plim-tts", {}},
        {"invalid surface keeps the earlier one", "[play]\nsurface=kite\nsurface = 'pink'\n", Surface::Kite,
         "plim-tts", "plim-tts", {"plim-tts: ignoring invalid surface 'pink' in config\n"}},
        {"only the first = splits", "[play]\nkite_session = \"a=b\"\n", Surface::Wendral, "a=b", "plim-tts", {}},
        {"unclosed quote kept", "[play]\nkite_profile = \"work\n", Surface::Wendral, "plim-tts", "\"work", {}},
        {"mismatched quotes kept", "[play]\nkite_profile = 'x\"\n", Surface::Wendral, "plim-tts", "'x\"", {}},
        {"a lone quote is not a pair", "[play]\nkite_profile = \"\n", Surface::Wendral, "plim-tts", "\"", {}},
        {"empty values count", "[play]\nkite_session =\nkite_profile = ''\n", Surface::Wendral, "", "", {}},
        {"comment inside quotes still cuts", "[play]\nkite_session = \"a#b\"\n", Surface::Wendral, "\"a",
         "plim-tts", {}},
        {"CRLF, padded header, later wins",
         "\r\n[ play ]\r\nkite_session = one\r\nkite_session = two\r\n  # note\r\n", Surface::Wendral, "two",
         "plim-tts", {}},
        {"leaving the section", "[play]\nkite_session = s\n[other]\nkite_session = t\nsurface = kite\n",
         Surface::Wendral, "s", "plim-tts", {}},
        {"keys are case-sensitive, unknown keys ignored", "[play]\nSurface = kite\ncolour = blue\n",
         Surface::Wendral, "plim-tts", "plim-tts", {}},
        {"lines without = are ignored; [] is a header named \"\"", "[play]\njust words\n[]\nsurface = k\n", Surface::Wendral,
         "plim-tts", "plim-tts", {}},
        {"quoted empty surface is invalid", "[play]\nsurface = \"\"\n", Surface::Wendral, "plim-tts", "plim-tts",
         {"plim-tts: ignoring invalid surface '' in config\n"}},
    };
    // Each case gets a fresh warnings vector, so each expected list holds only that text's lines.
    // An invalid surface keeps the earlier value, as "pink" leaves kite in place.
    for (const auto& c : cases) {
        std::vector<std::string> warnings;
        const PlayConfig config = parse_config(c.text, warnings);
        EXPECT_EQ(config.surface, c.surface) << c.name;
        EXPECT_EQ(config.kite_session, c.session) << c.name;
        EXPECT_EQ(config.kite_profile, c.profile) << c.name;
        EXPECT_EQ(warnings, c.warnings) << c.name;
    }
}

TEST(ConfigFile, VoiceAndMarkdownKeys) {
    using Pins = std::vector<VoicePin>;
    // thread_voices is optional, so "off" differs from unset. voice_palette splits on commas, then
    // trims and unquotes each item and drops empty ones: "a, 'b' ,, c" gives a, b, c.
    struct Case {
        const char* name;
        std::string text;
        std::optional<ThreadVoices> mode;
        std::vector<std::string> palette;
        // Re-pinning "build" puts v3 after "code review", so a later pin of a thread replaces the
        // earlier one and moves to the end.
        Pins pins;
        bool markdown;
        std::vector<std::string> warnings;
    } cases[] = {
        {"nothing set", "[play]\n", std::nullopt, {}, {}, false, {}},
        {"auto, palette with quotes and blanks", "[play]\nthread_voices = auto\nvoice_palette = a, 'b' ,, c\n",
         ThreadVoices::Auto, {"a", "b", "c"}, {}, false, {}},
        {"off is a setting too", "[play]\nthread_voices = \"off\"\n", ThreadVoices::Off, {}, {}, false, {}},
        {"invalid mode keeps the earlier one", "[play]\nthread_voices = auto\nthread_voices = yes\n",
         ThreadVoices::Auto, {}, {}, false,
         {"plim-tts: ignoring invalid thread_voices 'yes' in config (want 'auto' or 'off')\n"}},
        {"pins keep their names; a later pin of the same thread wins",
         "[play]\nvoice.build = v1\nvoice.\"code review\" = v2\nvoice.build = v3\n", std::nullopt, {},
         Pins{{"code review", "v2"}, {"build", "v3"}}, false, {}},
        {"a pin without a thread or a voice",
         "[play]\nvoice. = v1\nvoice.x =\n", std::nullopt, {}, {}, false,
         {"plim-tts: ignoring 'voice. = v1' in config: a voice pin needs a thread and a voice\n",
          "plim-tts: ignoring 'voice.x = ' in config: a voice pin needs a thread and a voice\n"}},
        {"outside [play] nothing counts", "[other]\nthread_voices = auto\nvoice.a = b\nmarkdown = true\n",
         std::nullopt, {}, {}, false, {}},
        {"markdown", "[play]\nmarkdown = true\n", std::nullopt, {}, {}, true, {}},
        {"markdown false after true", "[play]\nmarkdown = true\nmarkdown = false\n", std::nullopt, {}, {}, false,
         {}},
        {"markdown wants a boolean", "[play]\nmarkdown = yes\n", std::nullopt, {}, {}, false,
         {"plim-tts: ignoring invalid markdown 'yes' in config (want true or false)\n"}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> warnings;
        const PlayConfig config = parse_config(c.text, warnings);
        EXPECT_EQ(config.thread_voices, c.mode) << c.name;
        EXPECT_EQ(config.voice_palette, c.palette) << c.name;
        EXPECT_EQ(config.voice_pins, c.pins) << c.name;
        EXPECT_EQ(config.markdown, c.markdown) << c.name;
        EXPECT_EQ(warnings, c.warnings) << c.name;
    }
}

// The file's value, then the variable over it; invalid values are skipped
// with a word, and nothing set is the default.
TEST(ConfigFile, SynthParallelFromTheFileAndTheVariable) {
    test::ScopedEnv scoped;
    // File values from 1 to 8 count, quoted or not, and an out-of-range one is warned about while
    // the earlier value stays. A valid variable beats the file. An invalid one, non-numeric or
    // with a leading space, is reported on stderr and leaves the file's value or the default.
    struct Case {
        std::string file;
        std::optional<std::string> var;
        unsigned expected;
        std::vector<std::string> warnings;
        std::string err;
    } cases[] = {
        {"", std::nullopt, DEFAULT_SYNTH_PARALLEL, {}, ""},
        {"synth_parallel = 1\n", std::nullopt, 1, {}, ""},
        {"synth_parallel = '8'\n", std::nullopt, 8, {}, ""},
        {"synth_parallel = 0\n", std::nullopt, DEFAULT_SYNTH_PARALLEL,
         {"plim-tts: ignoring invalid synth_parallel '0' in config (want 1 to 8)\n"}, ""},
        {"synth_parallel = 2\nsynth_parallel = 9\n", std::nullopt, 2,
         {"plim-tts: ignoring invalid synth_parallel '9' in config (want 1 to 8)\n"}, ""},
        {"synth_parallel = 2\n", "1", 1, {}, ""},
        {"synth_parallel = 2\n", "four", 2, {}, "plim-tts: ignoring invalid $PLIM_TTS_SYNTH_PARALLEL='four'\n"},
        {"", " 3", DEFAULT_SYNTH_PARALLEL, {}, "plim-tts: ignoring invalid $PLIM_TTS_SYNTH_PARALLEL=' 3'\n"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> warnings;
        const PlayConfig config = parse_config("[play]\n" + c.file, warnings);
        if (c.var) scoped.set("PLIM_TTS_SYNTH_PARALLEL", *c.var);
        else scoped.unset("PLIM_TTS_SYNTH_PARALLEL");
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(resolve_synth_parallel(config), c.expected) << c.file << c.var.value_or("");
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.err) << c.file << c.var.value_or("");
        EXPECT_EQ(warnings, c.warnings) << c.file;
    }
}

// Restores PLIM_TTS_SURFACE after each case.
class SurfacePrecedence : public ::testing::Test {
protected:
    // Stays empty when the variable was unset at SetUp, so TearDown unsets it again rather than
    // setting it to an empty value.
    std::optional<std::string> saved;
    void SetUp() override {
        if (const char* v = std::getenv("PLIM_TTS_SURFACE")) saved = v;
    }
    void TearDown() override {
        if (saved) ::setenv("PLIM_TTS_SURFACE", saved->c_str(), 1);
        else ::unsetenv("PLIM_TTS_SURFACE");
    }
};

TEST_F(SurfacePrecedence, OptionThenVariableThenFile) {
    // An option beats the variable, which beats the file. The variable is trimmed and matched
    // without regard to case, so " W " gives Wendral. With an option set, even an invalid variable
    // is silent. An empty or unknown variable is reported and falls back to the file, and one that
    // is not UTF-8 is treated as unset with no message.
    struct Case {
        std::optional<Surface> option;
        std::optional<std::string> var;
        Surface file;
        Surface expected;
        std::string err;
    } cases[] = {
        {std::nullopt, std::nullopt, Surface::Wendral, Surface::Wendral, ""},
        {std::nullopt, std::nullopt, Surface::Kite, Surface::Kite, ""},
        {std::nullopt, "kite", Surface::Wendral, Surface::Kite, ""},
        {std::nullopt, " W ", Surface::Kite, Surface::Wendral, ""},
        {Surface::Wendral, "kite", Surface::Kite, Surface::Wendral, ""},
        {Surface::Wendral, "bogus", Surface::Kite, Surface::Wendral, ""},
        {std::nullopt, "", Surface::Kite, Surface::Kite, "plim-tts: ignoring invalid $PLIM_TTS_SURFACE=''\n"},
        {std::nullopt, " Pink ", Surface::Wendral, Surface::Wendral,
         "plim-tts: ignoring invalid $PLIM_TTS_SURFACE=' Pink '\n"},
        {std::nullopt, "\xff", Surface::Kite, Surface::Kite, ""},  // not UTF-8: as if unset
    };
    for (const auto& c : cases) {
        if (c.var) ::setenv("PLIM_TTS_SURFACE", c.var->c_str(), 1);
        else ::unsetenv("PLIM_TTS_SURFACE");
        // A default PlayConfig with only its surface set stands for the file's setting.
        PlayConfig config;
        config.surface = c.file;
        ::testing::internal::CaptureStderr();
        const Surface got = resolve_surface(c.option, config);
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(got, c.expected) << c.var.value_or("(unset)");
        EXPECT_EQ(err, c.err) << c.var.value_or("(unset)");
    }
}

}  // namespace
}  // namespace plim
