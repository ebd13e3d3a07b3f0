// The shell completions and the man page the build makes from the command
// tree, tried in the real shells and in man.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <sstream>

#include "base/process.hpp"
#include "cli/cli.hpp"
#include "support/test_env.hpp"

namespace plim::test {
namespace {
namespace fs = std::filesystem;

using Words = std::set<std::string>;

const fs::path DOCS = fs::path(PLIM_TEST_BINARY_DIR) / "docs";

ProcessResult run_in(const fs::path& cwd, std::vector<std::string> argv) {
    ProcessSpec spec;
    spec.argv = std::move(argv);
    spec.cwd = cwd;
    spec.timeout = std::chrono::seconds(30);
    return run_process(spec);
}

Words lines_of(const std::string& text) {
    Words out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) out.insert(line);
    return out;
}

// The commands a person types: the root and everything not hidden.
std::vector<CommandInfo> visible_tree() {
    auto tree = describe_command_tree();
    std::erase_if(tree, [](const CommandInfo& c) { return c.hidden; });
    return tree;
}

Words options_of(const CommandInfo& c, std::string_view prefix) {
    Words out;
    for (const auto& a : c.arguments)
        for (const auto& n : a.names)
            if (n.starts_with(prefix)) out.insert(n);
    return out;
}

Words commands_of(const CommandInfo& c) {
    Words out;
    for (const auto& other : describe_command_tree()) {
        const auto space = other.path.rfind(' ');
        const std::string parent = space == std::string::npos ? "" : other.path.substr(0, space);
        if (!other.path.empty() && parent == c.path && !other.hidden) out.insert(other.path.substr(parent.size() + !parent.empty()));
    }
    return out;
}

// The zsh function that completes the arguments of `c`.
std::string zsh_function(const CommandInfo& c) {
    std::string f = "_plim_tts";
    for (char ch : " " + c.path) f += ch == ' ' ? "__" : std::string(1, ch == '-' ? '_' : ch);
    return c.path.empty() ? "_plim_tts" : f;
}

std::vector<std::string> words_of(const CommandInfo& c) {
    std::vector<std::string> out{"plim-tts"};
    std::istringstream in(c.path);
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

// A scratch directory with a few files for the path completions.
struct Scratch {
    TestEnv env;
    Scratch() {
        write_text(env.cwd / "a.mp3", "x");
        write_text(env.cwd / "reply.mp3", "x");
        fs::create_directories(env.cwd / "sub");
    }
};

// What bash's own completion function offers for `words`, the last being the
// word under the cursor (split as bash splits the line: "--out=x" is
// "--out", "=", "x").
Words bash_offers(const fs::path& cwd, const std::vector<std::string>& words) {
    std::string script = "source \"$1\"; shift; COMP_WORDS=(\"$@\"); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); "
                         "_plim_tts; printf '%s\\n' \"${COMPREPLY[@]}\"";
    std::vector<std::string> argv{"bash", "--norc", "-c", script, "bash", (DOCS / "plim-tts.bash").string()};
    argv.insert(argv.end(), words.begin(), words.end());
    const auto r = run_in(cwd, argv);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    return lines_of(r.out);
}

// What fish offers for the command line `line` (the cursor at its end).
Words fish_offers(const fs::path& cwd, const std::string& line) {
    const auto r = run_in(cwd, {"fish", "--no-config", "-c", "source $argv[1]; complete -C $argv[2]",
                                (DOCS / "plim-tts.fish").string(), line});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    Words out;
    for (const auto& l : lines_of(r.out)) out.insert(l.substr(0, l.find('\t')));
    return out;
}

std::string spaced(const std::vector<std::string>& words) {
    std::string out;
    for (const auto& w : words) out += w + " ";
    return out;
}

TEST(Completions, BashAndFishOfferEachCommandsOwnCommandsAndOptions) {
    Scratch s;
    for (const auto& c : visible_tree()) {
        auto words = words_of(c);
        const std::string line = spaced(words);
        words.push_back("-");
        EXPECT_EQ(bash_offers(s.env.cwd, words), options_of(c, "-")) << line;
        EXPECT_EQ(fish_offers(s.env.cwd, line + "--"), options_of(c, "--")) << line;
        if (commands_of(c).empty()) continue;
        words.back() = "";
        EXPECT_EQ(bash_offers(s.env.cwd, words), commands_of(c)) << line;
        EXPECT_EQ(fish_offers(s.env.cwd, line), commands_of(c)) << line;
    }
}

TEST(Completions, BashAndFishCompleteValuesWhereTheyAreTyped) {
    Scratch s;
    const Words files{"a.mp3", "reply.mp3", "sub/"};
    const Words surfaces{"wendral", "kite"};
    const Words root_commands = commands_of(visible_tree().front());
    struct Case {
        std::vector<std::string> bash;  // as bash splits the line; the last word is under the cursor
        std::string fish;               // empty: bash only
        Words want;
    } cases[] = {
        {{"plim-tts", "say", "hi", "--surface", ""}, "plim-tts say hi --surface ", surfaces},
        {{"plim-tts", "play", "--surface", "=", "k"}, "plim-tts play --surface=k", {"kite"}},
        {{"plim-tts", "play", "--surface", "="}, "", surfaces},
        {{"plim-tts", "say", "hi", "--out", ""}, "plim-tts say hi --out ", files},
        {{"plim-tts", "say", "--out", "=", "r"}, "plim-tts say --out=r", {"reply.mp3"}},
        {{"plim-tts", "push", ""}, "plim-tts push ", files},
        {{"plim-tts", "play", "--wait", "a"}, "plim-tts play --wait a", {"a.mp3"}},
        // A value to type, with nothing to offer for it.
        {{"plim-tts", "say", "--voice", ""}, "plim-tts say --voice ", {}},
        // The value of an option is stepped over, not read as a command or an argument.
        {{"plim-tts", "say", "--out", "x.mp3", "--w"}, "plim-tts say --out x.mp3 --w", {"--wait"}},
        {{"plim-tts", "logs", "--tail", "5", "--t"}, "plim-tts logs --tail 5 --t", {"--tail"}},
        {{"plim-tts", "s"}, "plim-tts s", {"say", "serve", "status"}},
        {{"plim-tts", "help", ""}, "plim-tts help ", root_commands},
        {{"plim-tts", "pron", "help", ""}, "plim-tts pron help ", {"add", "help", "list"}},
        {{"plim-tts", "pron", "add", "--r"}, "plim-tts pron add --r", {"--reason"}},
    };
    for (const auto& c : cases) {
        const std::string line = spaced(c.bash);
        Words want;  // bash leaves a directory's slash to readline
        for (const auto& w : c.want) want.insert(w.ends_with('/') ? w.substr(0, w.size() - 1) : w);
        EXPECT_EQ(bash_offers(s.env.cwd, c.bash), want) << line;
        if (c.fish.empty()) continue;
        // fish shows a directory with its slash and the whole --name=value word.
        Words fish_want;
        const std::string prefix = c.fish.substr(c.fish.rfind(' ') + 1);
        for (const auto& w : c.want)
            fish_want.insert(prefix.find('=') != std::string::npos ? prefix.substr(0, prefix.find('=') + 1) + w : w);
        EXPECT_EQ(fish_offers(s.env.cwd, c.fish), fish_want) << c.fish;
    }
}

// Everything the completion `install` wrote before it was made from the
// command tree stays on offer somewhere.
TEST(Completions, BashStillOffersEveryWordOfTheFixedScript) {
    Scratch s;
    const Words fixed{"--play", "--surface", "--wait", "--out",    "--voice", "--rate", "--history",
                      "--no-pronunciations", "--show",    "health", "version",  "config",  "say",    "voices",
                      "pronunciations",      "install",   "serve",  "push",     "play",    "pron",   "wendral",
                      "kite"};
    Words offered;
    for (const auto& words : std::vector<std::vector<std::string>>{{"plim-tts", ""},
                                                                   {"plim-tts", "say", "--"},
                                                                   {"plim-tts", "play", "--"},
                                                                   {"plim-tts", "config", "--"},
                                                                   {"plim-tts", "say", "--surface", ""}})
        offered.merge(bash_offers(s.env.cwd, words));
    for (const auto& w : fixed) EXPECT_TRUE(offered.contains(w)) << w;
}

// zsh runs its completions only inside the line editor; here its functions
// run with _arguments and _describe standing in, which shows that the script
// parses and what each command hands them.
TEST(Completions, ZshDescribesEachCommandsOptionsAndCommands) {
    Scratch s;
    const std::string script = R"(
_arguments() { print -r -- "ARGS $*" }
_describe() { local -a items; set -A items "${(@P)3}"; print -r -- "DESCRIBE ${items[*]%%:*}" }
source "$1"
shift
for f in "$@"; do print -r -- "FUNC $f"; $f; done
)";
    std::vector<std::string> argv{"zsh", "-f", "-c", script, "zsh", (DOCS / "_plim-tts").string()};
    const auto tree = visible_tree();
    for (const auto& c : tree) argv.push_back(zsh_function(c));
    const auto r = run_in(s.env.cwd, argv);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");

    // One block per function: its _arguments line.
    std::map<std::string, std::string> args_of;
    std::string current;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("FUNC ")) current = line.substr(5);
        else if (line.starts_with("ARGS ") && !current.empty()) args_of[current] = line;
    }
    for (std::size_t i = 0; i < tree.size(); ++i) {
        const std::string& args = args_of[argv[6 + i]];
        ASSERT_FALSE(args.empty()) << "no _arguments for '" << tree[i].path << "'";
        for (const auto& o : options_of(tree[i], "-"))
            EXPECT_NE(args.find(" " + o), std::string::npos) << o << " of '" << tree[i].path << "' in " << args;
    }
    EXPECT_NE(args_of["_plim_tts__say"].find(" --out=[Where to write the MP3; a JSON sidecar of the same name goes "
                                             "beside it]:OUT:_files"),
              std::string::npos)
        << args_of["_plim_tts__say"];
    EXPECT_NE(args_of["_plim_tts__say"].find(":SURFACE:(wendral kite)"), std::string::npos);
    EXPECT_NE(args_of["_plim_tts__push"].find("1:FILE:_files"), std::string::npos) << args_of["_plim_tts__push"];
}

// The man page as man shows it, with its warnings.
struct ManPage {
    std::string text;  // runs of white space made one space
    std::string warnings;
};

std::string squeezed(const std::string& s) {
    std::string out;
    for (char c : s) {
        if (std::isspace(static_cast<unsigned char>(c))) {
            if (!out.empty() && out.back() != ' ') out += ' ';
        } else {
            out += c;
        }
    }
    return out;
}

ManPage render_man_page(const fs::path& page) {
    ProcessSpec spec;
    // As lintian runs it, without hyphenation or justification so words stay whole.
    spec.argv = {"man", "--warnings", "-E", "UTF-8", "--no-hyphenation", "--no-justification", "-l", page.string()};
    spec.env = std::vector<std::string>{"LC_ALL=C.UTF-8", "MANWIDTH=100", "MANPAGER=cat", "PATH=/usr/bin:/bin"};
    spec.timeout = std::chrono::seconds(30);
    const auto r = run_process(spec);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return {squeezed(r.out), r.err};
}

TEST(ManPage, HasASectionPerCommandWithItsHelpAndOptionsAndTheReferenceSections) {
    const auto page = render_man_page(DOCS / "plim-tts.1");
    EXPECT_EQ(page.warnings, "");
    const auto tree = visible_tree();
    // Each section runs from its heading to the next one's.
    std::vector<std::size_t> starts;
    for (const auto& c : tree) {
        if (c.path.empty()) continue;
        // The heading, then the usage line as help prints it.
        const auto at = page.text.find(" plim-tts " + c.path + " " + c.usage.substr(c.usage.find("plim-tts")));
        ASSERT_NE(at, std::string::npos) << "no section for '" << c.path << "'";
        starts.push_back(at);
    }
    EXPECT_TRUE(std::is_sorted(starts.begin(), starts.end())) << "sections out of the order help lists them";
    const auto reference = page.text.find(" ENVIRONMENT ");
    ASSERT_NE(reference, std::string::npos);
    starts.push_back(reference);
    for (std::size_t i = 1; i < tree.size(); ++i) {
        const std::string section = page.text.substr(starts[i - 1], starts[i] - starts[i - 1]);
        const auto& c = tree[i];
        EXPECT_NE(section.find(squeezed(c.long_about)), std::string::npos) << c.path << ":\n" << section;
        for (const auto& a : c.arguments) {
            for (const auto& n : a.names) EXPECT_NE(section.find(n), std::string::npos) << n << " in " << section;
            EXPECT_NE(section.find(squeezed(a.help)), std::string::npos) << a.help;
        }
    }
    for (const char* heading :
         {" ENVIRONMENT HOME ", " EXIT STATUS 0 ", " FILES ~/.plim/tts/ ", " PLIM_TTS_NO_HINTS ", " 5 A clip ",
          " ~/.plim/tts/events.jsonl ", " ~/.bash_completion.d/plim-tts ", " ~/.zsh/completions/_plim-tts ",
          " for cancel, a clip that was not waiting in the queue. "})
        EXPECT_NE(page.text.find(heading), std::string::npos) << heading;
}

}  // namespace
}  // namespace plim::test
