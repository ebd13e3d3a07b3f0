/*
 * Unit tests for the command-line parser. Each test calls parse_command_line through parse and
 * checks either the command variant it builds or the status, standard output and standard error it
 * reports instead. parsed_as expects a command of a given alternative and returns it. The cases
 * cover surface names, defaults, empty values after '=', refusals with status 2 on standard error,
 * help and version on standard output, and nearest-name tips for typos.
 */
#include <gtest/gtest.h>

#include "cli/cli.hpp"
#include "base/version.hpp"

namespace plim {
namespace {

ParseOutcome parse(std::vector<std::string> args) { return parse_command_line(args); }

template <class T>
T parsed_as(std::vector<std::string> args) {
    auto o = parse(std::move(args));
    // The parser's error text is printed with the failure, showing why no command came out.
    EXPECT_TRUE(o.command.has_value()) << o.err;
    EXPECT_TRUE(std::holds_alternative<T>(*o.command));
    return std::get<T>(*o.command);
}

TEST(ParseSurface, AcceptsNamesAliasesAndInitials) {
    struct Case {
        const char* text;
        Surface want;
    } cases[] = {{"wendral", Surface::Wendral}, {"webview", Surface::Wendral}, {"W", Surface::Wendral},
                 {" W ", Surface::Wendral},     {"KITE", Surface::Kite},       {"browser", Surface::Kite},
                 {"k", Surface::Kite},          {"\tBrowser\n", Surface::Kite}};
    for (const auto& c : cases) EXPECT_EQ(parse_surface(c.text), c.want) << c.text;
}

TEST(ParseSurface, RejectsOthersWithTrimmedLowerCasedName) {
    try {
        // FAIL runs only if parse_surface returned normally. The expected message shows the bad
        // name trimmed and lower-cased, so "  NoWhere " appears as 'nowhere'.
        parse_surface("  NoWhere ");
        FAIL();
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "unknown surface 'nowhere' (want 'wendral' or 'kite')");
    }
    EXPECT_THROW(parse_surface(""), std::exception);
    // Two letters that start with valid initials are still refused, as is the empty name.
    EXPECT_THROW(parse_surface("wk"), std::exception);
}

TEST(CommandLine, SayTakesEveryOptionInAnyOrder) {
    // Mixes the "--voice=v1" and "--out a.mp3" forms, plain flags, and the positional text placed
    // among the options.
    auto say = parsed_as<SayCmd>({"say", "--voice=v1", "hello", "--out", "a.mp3", "--rate", "+5%", "--play",
                                  "--surface", "browser", "--thread", "t1", "--confirm", "--history", "--wait",
                                  "--no-pronunciations"});
    EXPECT_EQ(say.text, "hello");
    EXPECT_EQ(say.out, "a.mp3");
    EXPECT_EQ(say.voice, "v1");
    EXPECT_EQ(say.rate, "+5%");
    EXPECT_TRUE(say.play && say.confirm && say.history && say.wait && say.no_pronunciations);
    EXPECT_EQ(say.surface, Surface::Kite);
    EXPECT_EQ(say.thread, "t1");
}

TEST(CommandLine, DefaultsAndAbsentOptionals) {
    auto say = parsed_as<SayCmd>({"say", "-", "--out", "a.mp3"});
    // "-" is accepted as the text and passed through unchanged.
    EXPECT_EQ(say.text, "-");
    EXPECT_EQ(say.voice, "en-US-AndrewNeural");
    EXPECT_EQ(say.rate, "+0%");
    EXPECT_FALSE(say.surface.has_value());
    EXPECT_FALSE(say.thread.has_value());
    EXPECT_FALSE(say.play || say.confirm);

    // push needs only the file; its text defaults to empty, and voice and rate take the same
    // defaults as say.
    auto push = parsed_as<PushCmd>({"push", "clip.mp3"});
    EXPECT_EQ(push.text, "");
    EXPECT_EQ(push.voice, "en-US-AndrewNeural");
    EXPECT_EQ(push.rate, "+0%");

    // --tail defaults to 40, accepts 0, and accepts the largest 64-bit unsigned value, so it is
    // parsed at full width.
    EXPECT_EQ(parsed_as<LogsCmd>({"logs"}).tail, 40u);
    EXPECT_EQ(parsed_as<LogsCmd>({"logs", "--tail", "0"}).tail, 0u);
    EXPECT_EQ(parsed_as<LogsCmd>({"logs", "--tail=18446744073709551615"}).tail, UINT64_MAX);
    // --port defaults to 8795 and accepts both 0 and 65535. 70000 is refused further down, so the
    // range is that of a 16-bit port.
    EXPECT_EQ(parsed_as<ServeCmd>({"serve"}).port, 8795);
    EXPECT_EQ(parsed_as<ServeCmd>({"serve", "--port", "0"}).port, 0);
    EXPECT_EQ(parsed_as<ServeCmd>({"serve", "--port", "65535", "--no-tab"}).port, 65535);
    EXPECT_EQ(parsed_as<PlayCmd>({"play", "last", "--surface", " W "}).surface, Surface::Wendral);
    EXPECT_FALSE(parsed_as<PlayCmd>({"play", "last"}).confirm);
    // --confirm is taken before the positional target as well as after it.
    EXPECT_TRUE(parsed_as<PlayCmd>({"play", "--confirm", "last"}).confirm);
    EXPECT_EQ(parsed_as<DrainCmd>({"__drain", "--surface", "kite"}).surface, Surface::Kite);
    auto add = parsed_as<PronAddCmd>({"pron", "add", "kestrum", "kess trum", "--reason", "r"});
    EXPECT_EQ(add.written, "kestrum");
    EXPECT_EQ(add.narration, "kess trum");
    EXPECT_EQ(add.reason, "r");
    // pron list builds its own command type with no fields to check.
    EXPECT_TRUE(std::holds_alternative<PronListCmd>(*parse({"pron", "list"}).command));
}

TEST(CommandLine, ParseFailuresAreStatusTwoOnStandardError) {
    struct Case {
        std::vector<std::string> args;
        const char* must_mention;
    } cases[] = {
        {{"say", "hello"}, "--out <OUT>"},
        {{"say", "--out", "a.mp3"}, "<TEXT>"},
        {{"say", "hello", "--out", "a.mp3", "--voice"}, "--voice"},
        {{"say", "hi", "--out", "a.mp3", "--surface", "nowhere"},
         "unknown surface 'nowhere' (want 'wendral' or 'kite')"},
        {{"logs", "--tail", "abc"}, "abc"},
        {{"logs", "--tail", "-1"}, "-1"},
        {{"logs", "--tail", "0x10"}, "0x10"},
        {{"serve", "--port", "70000"}, "70000"},
        {{"serve", "--port", "010x"}, "010x"},
        {{"pron", "add", "term"}, "<NARRATION>"},
        {{"bogus"}, "bogus"},
        {{"health", "extra"}, "extra"},
        {{"say", "hi", "--out", "a.mp3", "--version"}, "--version"},
        {{"status", "--nope"}, "--nope"},
        {{"control", "bogus"}, "invalid value 'bogus': expected one of replay, play, pause, toggle, skip"},
        {{"help", "nothing"}, "nothing"},
        {{"say", "hi", "--out", "a.mp3", "--confirm"}, "error: --confirm requires --play\n"},
        {{"say", "hi", "--out", "a.mp3", "--wait"}, "error: --wait requires --play\n"},
    };
    // Every case leaves no command, status 2, empty standard output and an error naming the
    // offending piece. For example, "--tail -1" and "0x10" are refused, as are --confirm and
    // --wait without --play.
    for (const auto& c : cases) {
        auto o = parse(c.args);
        EXPECT_FALSE(o.command.has_value()) << c.args[0];
        EXPECT_EQ(o.status, 2) << c.args[0];
        EXPECT_TRUE(o.out.empty());
        EXPECT_NE(o.err.find(c.must_mention), std::string::npos) << o.err;
    }
}

// "--name=" gives the option the empty value and never takes the next
// argument in its place, for every option that takes a value.
TEST(CommandLine, AnEmptyValueAfterTheEqualsSignIsAValue) {
    // Each of --thread=, --voice= and --rate= ends at '=' and takes "", so "hi" stays the text
    // instead of becoming a value.
    auto say = parsed_as<SayCmd>({"say", "--thread=", "hi", "--voice=", "--out", "x.mp3", "--rate="});
    EXPECT_EQ(say.thread, "");
    EXPECT_EQ(say.text, "hi");
    EXPECT_EQ(say.voice, "");
    EXPECT_EQ(say.rate, "");
    EXPECT_EQ(say.out, "x.mp3");

    auto push = parsed_as<PushCmd>({"push", "--text=", "z.mp3", "--voice=", "--rate="});
    EXPECT_EQ(push.file, "z.mp3");
    EXPECT_EQ(push.text, "");
    EXPECT_EQ(push.voice, "");
    EXPECT_EQ(push.rate, "");
    // "--text=" as the last argument still yields "" and needs nothing after it.
    EXPECT_EQ(parsed_as<PushCmd>({"push", "z.mp3", "--text="}).file, "z.mp3");

    auto add = parsed_as<PronAddCmd>({"pron", "add", "--reason=", "a", "b"});
    EXPECT_EQ(add.written, "a");
    EXPECT_EQ(add.narration, "b");
    EXPECT_EQ(add.reason, "");

    // After "--" it is text like any other, and an option's value as typed.
    EXPECT_EQ(parsed_as<SayCmd>({"say", "--out", "a.mp3", "--", "--thread="}).text, "--thread=");
    // "--voice" without '=' takes the next argument even when it looks like an option.
    EXPECT_EQ(parsed_as<SayCmd>({"say", "hi", "--out", "a.mp3", "--voice", "--rate="}).voice, "--rate=");
    EXPECT_EQ(parsed_as<PlayCmd>({"play", "--", "--surface="}).target, "--surface=");

    // Values the option's own parser rejects, and an output path that names nothing.
    struct Case {
        std::vector<std::string> args;
        const char* must_mention;
    } refused[] = {
        {{"logs", "--tail="}, "--tail: invalid value ''"},
        {{"serve", "--port=", "--no-tab"}, "--port: invalid value ''"},
        {{"say", "hi", "--out", "a.mp3", "--surface="}, "unknown surface '' (want 'wendral' or 'kite')"},
        {{"play", "last", "--surface="}, "unknown surface ''"},
        {{"__drain", "--surface="}, "unknown surface ''"},
        {{"say", "hi", "--out="}, "--out: invalid value '': an empty path names no file to write (e.g. --out reply.mp3)"},
        {{"say", "--out=", "hi"}, "an empty path names no file to write"},
        {{"say", "hi", "--out", ""}, "an empty path names no file to write"},
        {{"status", "--nope="}, "unexpected option '--nope'"},
    };
    // Each refusal begins with "error: ", names the problem, and contains no NUL byte.
    for (const auto& c : refused) {
        auto o = parse(c.args);
        EXPECT_FALSE(o.command.has_value()) << c.args[0];
        EXPECT_EQ(o.status, 2) << c.args[0];
        EXPECT_TRUE(o.err.starts_with("error: ")) << o.err;
        EXPECT_NE(o.err.find(c.must_mention), std::string::npos) << o.err;
        EXPECT_EQ(o.err.find('\0'), std::string::npos) << o.err;
    }
}

TEST(CommandLine, HelpAndVersionGoToStandardOutput) {
    // Both --version and -V print the program name, PLIM_VERSION_LITERAL and a newline, with
    // status 0.
    auto version = parse({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "plim-tts " PLIM_VERSION_LITERAL "\n");
    EXPECT_EQ(parse({"-V"}).out, "plim-tts " PLIM_VERSION_LITERAL "\n");

    auto root_help = parse({"--help"});
    EXPECT_EQ(root_help.status, 0);
    EXPECT_TRUE(root_help.err.empty());
    // Each listed command must start an indented line of the root help followed by a space,
    // matched as "\n  name ".
    for (const char* name : {"health", "version", "config", "say", "play", "control", "logs", "status", "check",
                             "reopen", "voices", "pronunciations", "install", "serve", "pron", "push", "help"})
        EXPECT_NE(root_help.out.find(std::string("\n  ") + name + " "), std::string::npos) << name;
    // __drain never appears in the root help.
    EXPECT_EQ(root_help.out.find("__drain"), std::string::npos);
    EXPECT_NE(root_help.out.find("Shared Plim TTS CLI — see service-tts container"), std::string::npos);

    // -h is the short about; --help, `help say` the long one.
    const std::string long_tail = "Pass `--no-pronunciations` for raw-text synthesis.";
    auto short_help = parse({"say", "-h"});
    EXPECT_EQ(short_help.status, 0);
    EXPECT_NE(short_help.out.find("Synthesize speech and write audio/mpeg to `--out <path>`"), std::string::npos);
    EXPECT_EQ(short_help.out.find(long_tail), std::string::npos);
    EXPECT_NE(parse({"say", "--help"}).out.find(long_tail), std::string::npos);
    EXPECT_NE(parse({"help", "say"}).out.find(long_tail), std::string::npos);
    // --help placed after other arguments still prints the long help, which here shows the voice
    // default.
    EXPECT_NE(parse({"say", "hello", "--help"}).out.find("[default: en-US-AndrewNeural]"), std::string::npos);
    EXPECT_NE(parse({"help", "pron", "add"}).out.find("prints the JSON to paste manually."), std::string::npos);
    EXPECT_NE(parse({"pron", "add", "-h"}).out.find("<WRITTEN>"), std::string::npos);
}

TEST(CommandLine, NoArgumentsOrBarePronShowHelpOnStandardError) {
    // With no arguments the usage goes to standard error with status 2, and nothing goes to
    // standard output.
    auto none = parse({});
    EXPECT_EQ(none.status, 2);
    EXPECT_TRUE(none.out.empty());
    EXPECT_NE(none.err.find("Usage: plim-tts"), std::string::npos);

    auto pron = parse({"pron"});
    EXPECT_EQ(pron.status, 2);
    // A bare pron is answered like no arguments: its help on standard error with status 2.
    EXPECT_NE(pron.err.find("Manage the shared pronunciation overrides"), std::string::npos);
    EXPECT_NE(pron.err.find("add"), std::string::npos);
}

// Only the command a line can reach is built; words before it that name no
// command must still let the parser reach it, with every argument in place.
TEST(CommandLine, WordsThatNameNoCommandStillReachTheOneThatFollows) {
    struct Case {
        std::vector<std::string> args;
        const char* err_part;
    } cases[] = {
        {{"bogus", "say"}, "<TEXT>\n  --out <OUT>"},
        {{"", "say"}, "<TEXT>\n  --out <OUT>"},
        {{"--frob", "say", "x", "--out", "o"}, "Usage: plim-tts say [OPTIONS] --out <OUT> <TEXT>"},
        {{"pron list"}, "unrecognized command 'pron list'\n\nUsage: plim-tts [OPTIONS] <COMMAND>"},
        {{"pron", "add a"}, "unrecognized command 'add a'\n\nUsage: plim-tts pron [OPTIONS] <COMMAND>"},
    };
    // For "bogus say", the error quotes say's missing required arguments, so the parser went past
    // "bogus". A single argument "pron list" that contains a space is one unknown word, quoted
    // whole.
    for (const auto& c : cases) {
        const auto o = parse(c.args);
        EXPECT_EQ(o.status, 2) << c.args[0];
        EXPECT_NE(o.err.find(c.err_part), std::string::npos) << c.args[0] << ": " << o.err;
    }
    // "pron help add" reaches the add subcommand's help just as "help pron add" does.
    EXPECT_NE(parse({"help", "check"}).out.find("--json"), std::string::npos);
    EXPECT_NE(parse({"pron", "help", "add"}).out.find("--reason <REASON>"), std::string::npos);
}

// Every argument a person can type says what it is for: help, the man page
// and the completions all show it.
TEST(CommandLine, EveryArgumentHasHelp) {
    // Walks every command in the tree except hidden ones. A positional argument has no names and
    // is shown as <VALUE_NAME>; an option is shown by its last name.
    for (const auto& c : describe_command_tree()) {
        if (c.hidden) continue;
        for (const auto& a : c.arguments) {
            const std::string name = a.names.empty() ? "<" + a.value_name + ">" : a.names.back();
            EXPECT_FALSE(a.help.empty()) << "plim-tts " << c.path << " " << name;
        }
    }
}

// Accepted slips are two neighbouring letters swapped, one letter missing and one letter extra.
// "xyz", "sleep" and the empty string get no suggestion.
TEST(NearestName, ForgivesASlipButNotAnotherWord) {
    const std::vector<std::string> commands{"health", "say", "serve", "status", "check", "cancel", "control"};
    const struct {
        const char* typed;
        std::optional<std::string> want;
    } cases[] = {
        {"stauts", "status"},   // neighbours swapped
        {"statu", "status"},    // one missing
        {"chekc", "check"},     //
        {"sya", "say"},         //
        {"cancle", "cancel"},   //
        {"controll", "control"},
        {"xyz", std::nullopt},  // three of three wrong
        {"sleep", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(nearest_name(c.typed, commands), c.want) << c.typed;
}

// A mistyped command or option is named, with the nearest one when it is
// close, and the usage of the command it was typed for.
TEST(CommandLine, UnknownCommandsAndOptionsSuggestTheNearest) {
    // The whole error text is compared exactly. The tip line appears only when a near name exists,
    // and the usage shown is that of the command the typo was typed under.
    const struct {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"stauts"},
         "error: unrecognized command 'stauts'\n\n  tip: a similar command exists: 'status'\n\n"
         "Usage: plim-tts [OPTIONS] <COMMAND>\n\nFor more information, try '--help'.\n"},
        {{"frobnicate"},
         "error: unrecognized command 'frobnicate'\n\nUsage: plim-tts [OPTIONS] <COMMAND>\n\n"
         "For more information, try '--help'.\n"},
        {{"pron", "ad", "x", "y"},
         "error: unrecognized command 'ad'\n\n  tip: a similar command exists: 'add'\n\n"
         "Usage: plim-tts pron [OPTIONS] <COMMAND>\n\nFor more information, try '--help'.\n"},
        {{"status", "--jsno"},
         "error: unexpected option '--jsno'\n\n  tip: a similar option exists: '--json'\n\n"
         "Usage: plim-tts status [OPTIONS]\n\nFor more information, try '--help'.\n"},
        // The required --out looks missing only because it was mistyped.
        {{"say", "hi", "--otu=a.mp3"},
         "error: unexpected option '--otu'\n\n  tip: a similar option exists: '--out'\n\n"
         "Usage: plim-tts say [OPTIONS] --out <OUT> <TEXT>\n\nFor more information, try '--help'.\n"},
        {{"logs", "--zzzzzz"},
         "error: unexpected option '--zzzzzz'\n\nUsage: plim-tts logs [OPTIONS]\n\n"
         "For more information, try '--help'.\n"},
    };
    for (const auto& c : cases) {
        const auto o = parse(c.args);
        EXPECT_FALSE(o.command.has_value()) << c.args[0];
        EXPECT_EQ(o.status, 2) << c.args[0];
        EXPECT_EQ(o.out, "");
        EXPECT_EQ(o.err, c.err) << c.args[0];
    }
}

}  // namespace
}  // namespace plim
