// `plim-tts install` as a user runs it, with the wiki out of reach.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <sstream>

#include "base/process.hpp"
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

    // The usage skill line with the wiki out of reach: the bundled skill
    // written, or one already there kept.
    std::string usage_line(bool kept) const {
        return kept ? "! wiki unreachable — kept the existing " + usage_skill.string() + " (may be stale)\n"
                    : "✓ bundled usage skill → " + usage_skill.string() + " (wiki unreachable)\n";
    }
    std::string completion_lines() const {
        const std::string h = env.home.string();
        return "✓ completions at " + completion.string() +
               " (for setups that source that directory)\n"
               "✓ bash completion → " + h + "/.local/share/bash-completion/completions/plim-tts"
               " (bash-completion loads it in new shells)\n"
               "✓ fish completion → " + h + "/.config/fish/completions/plim-tts.fish (fish loads it in new shells)\n"
               "✓ zsh completion → " + h + "/.zsh/completions/_plim-tts"
               " (to enable, add to ~/.zshrc before compinit: fpath=(~/.zsh/completions $fpath))\n";
    }
    std::string fallback_lines(bool kept) const {
        return "✓ build skill → " + build_skill.string() + "\n" + usage_line(kept) + completion_lines();
    }
};

TEST_F(InstallCommand, FirstRunWritesBothSkillsAndCompletion) {
    const auto r = env.run({"install"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, fallback_lines(false));

    // Both skills are ones an agent loads: a name and a description up front.
    const std::string usage = read_text(usage_skill);
    EXPECT_EQ(usage, asset("usage-skill.md"));
    EXPECT_TRUE(usage.starts_with("---\nname: plim-tts\ndescription: ")) << usage.substr(0, 80);
    const std::string build = read_text(build_skill);
    EXPECT_EQ(build, asset("build-skill.md"));
    EXPECT_TRUE(build.starts_with("---\nname: plim-tts-build\ndescription: ")) << build.substr(0, 80);

    const std::string script = read_text(completion);
    EXPECT_TRUE(script.ends_with("\ncomplete -F _plim_tts plim-tts\n")) << script;
    EXPECT_EQ(script, packaged_completion());
    EXPECT_FALSE(fs::exists(env.home / ".bashrc"));  // start-up files are the user's
}

// The usage skill tells agents about thread voices and --markdown, and names
// only options the commands have: an agent copies what the skill says.
TEST_F(InstallCommand, UsageSkillTeachesVoicesAndMarkdownWithRealOptions) {
    ASSERT_EQ(env.run({"install"}).status, 0);
    const std::string usage = read_text(usage_skill);
    for (const char* word : {"thread_voices = auto", "--thread NAME", "--markdown", "--no-markdown"})
        EXPECT_NE(usage.find(word), std::string::npos) << word;

    std::string helps;
    for (const char* command : {"say", "play", "check", "cancel", "status", "logs", "config"}) {
        const auto r = env.run({command, "--help"});
        ASSERT_EQ(r.status, 0) << command;
        helps += r.out;
    }
    std::string unknown;
    const std::regex option(R"(--[a-z][a-z-]*)");
    for (auto it = std::sregex_iterator(usage.begin(), usage.end(), option); it != std::sregex_iterator(); ++it)
        if (!std::regex_search(helps, std::regex(it->str() + R"((?![a-z-]))"))) unknown += it->str() + " ";
    EXPECT_EQ(unknown, "");
}

TEST_F(InstallCommand, SecondRunKeepsTheUsageSkillAndRewritesTheRest) {
    ASSERT_EQ(env.run({"install"}).status, 0);
    const std::string fetched_earlier = "---\nname: plim-tts\n---\n# from the wiki, last week\n";
    write_text(usage_skill, fetched_earlier);
    write_text(build_skill, "edited");
    write_text(completion, "edited");

    const auto r = env.run({"install"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, fallback_lines(true));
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
         "✓ build skill → " + build_skill.string() + "\n" + usage_line(false)},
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

// Where the completions go follows each shell's own variables, and a
// ~/.zshrc that already names the directory needs no step.
TEST_F(InstallCommand, CompletionPlacesFollowTheShellsVariables) {
    env.set("XDG_DATA_HOME", (env.root / "data").string());
    env.set("XDG_CONFIG_HOME", (env.root / "config").string());
    write_text(env.home / ".zshrc", "fpath=(~/.zsh/completions $fpath)\nautoload -Uz compinit && compinit\n");
    auto r = env.run({"install"});
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string lines = r.err.substr(r.err.find("✓ bash completion"));
    EXPECT_EQ(lines, "✓ bash completion → " + (env.root / "data").string() +
                         "/bash-completion/completions/plim-tts (bash-completion loads it in new shells)\n"
                         "✓ fish completion → " + (env.root / "config").string() +
                         "/fish/completions/plim-tts.fish (fish loads it in new shells)\n"
                         "✓ zsh completion → " + env.home.string() + "/.zsh/completions/_plim-tts (on fpath through ~/.zshrc)\n");

    // bash-completion's own variable wins; a relative XDG path is no path.
    env.set("BASH_COMPLETION_USER_DIR", (env.root / "bc").string());
    env.set("XDG_CONFIG_HOME", "relative/config");
    r = env.run({"install"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_text(env.root / "bc/completions/plim-tts"), packaged_completion());
    EXPECT_EQ(read_text(env.home / ".config/fish/completions/plim-tts.fish"),
              read_text(fs::path(PLIM_TEST_BINARY_DIR) / "docs/plim-tts.fish"));
}

// The completions as each shell loads them by itself from a scratch HOME
// after `install` (zsh with the one fpath line install asks for), offering
// the values only the state directory knows: queued clip names, history ids.
class InstalledCompletions : public InstallCommand {
protected:
    std::string history_id;

    void SetUp() override {
        InstallCommand::SetUp();
        env.prepend_path(plim_binary().parent_path());  // `plim-tts` as a shell finds it
        ASSERT_EQ(env.run({"install"}).status, 0);
        write_text(env.root / "clip.mp3", "ID3fake-audio");
        const auto pushed = env.run({"push", (env.root / "clip.mp3").string()});
        ASSERT_EQ(pushed.status, 0) << pushed.err;
        history_id = pushed.out.substr(pushed.out.find("id=") + 3, 24);
        write_text(env.state_dir() / "queue/20250101-000000-000001.json",
                   R"({"mp3":"/tmp/elsewhere/reply.mp3","name":"reply.mp3"})");
        write_text(env.state_dir() / "queue/20250101-000000-000002.json",
                   R"({"mp3":"/tmp/other/reply.mp3","name":"reply.mp3"})");
        write_text(env.state_dir() / "queue/20250101-000000-000003.json", R"({"mp3":"/tmp/x/notes.mp3"})");
    }

    ProcessResult shell(std::vector<std::string> argv) const {
        ProcessSpec spec;
        spec.argv = std::move(argv);
        spec.cwd = env.cwd;
        spec.timeout = std::chrono::seconds(30);
        std::vector<std::string> vars;
        for (const auto& [k, v] : env.env) vars.push_back(k + "=" + v);
        spec.env = vars;
        return run_process(spec);
    }

    static std::set<std::string> lines_of(const std::string& text) {
        std::set<std::string> out;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);)
            if (!line.empty()) out.insert(line.substr(0, line.find('\t')));
        return out;
    }

    // Each case: the line typed so far (the cursor at its end) and what is offered.
    struct Case {
        std::string line;
        std::set<std::string> want;
    };
    std::vector<Case> cases() const {
        return {
            {"plim-tts control ", {"replay", "play", "pause", "toggle", "skip"}},
            {"plim-tts control p", {"play", "pause"}},
            {"plim-tts check ", {"reply.mp3", "notes.mp3"}},
            {"plim-tts cancel r", {"reply.mp3"}},
            {"plim-tts play l", {"last"}},
            {"plim-tts play " + history_id.substr(0, 9), {history_id}},
        };
    }
};

TEST_F(InstalledCompletions, BashLoadsThemThroughBashCompletion) {
    // As an interactive shell's start-up does, then bash-completion's loader
    // for the command: it looks in the per-user directory first.
    const std::string script = R"(source /usr/share/bash-completion/bash_completion
__load_completion plim-tts || exit 3
read -r -a COMP_WORDS <<< "$1"
[[ "$1" == *" " ]] && COMP_WORDS+=("")
COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
_plim_tts
printf '%s\n' "${COMPREPLY[@]}")";
    for (const auto& c : cases()) {
        const auto r = shell({"bash", "--norc", "--noprofile", "-c", script, "bash", c.line});
        EXPECT_EQ(r.exit_code, 0) << c.line << r.err;
        EXPECT_EQ(lines_of(r.out), c.want) << c.line;
    }
}

TEST_F(InstalledCompletions, FishLoadsThemFromItsCompletionsDirectory) {
    for (const auto& c : cases()) {
        const auto r = shell({"fish", "-c", "complete -C $argv[1]", c.line});
        EXPECT_EQ(r.exit_code, 0) << c.line << r.err;
        EXPECT_EQ(lines_of(r.out), c.want) << c.line;
    }
}

// zsh completes only inside its line editor: here compinit finds the file on
// the fpath install names, and the values each command's spec asks for come
// through compadd, which stands in for the editor.
TEST_F(InstalledCompletions, ZshFindsThemOnTheFpathInstallNames) {
    const std::string script = R"(fpath=(~/.zsh/completions $fpath)
autoload -Uz compinit && compinit -u -D
[[ $_comps[plim-tts] == _plim-tts ]] || { print -r -- "not registered: $_comps[plim-tts]"; exit 3 }
words=(${(z)1})
[[ $1 == *" " ]] && words+=('')
pos=$(( ${#words} - 2 ))
# Stand-ins for the line editor: _arguments reports the description of the argument
# under the cursor, compadd what it is handed.
_arguments() { local s; for s; do [[ $s == ${pos}:* ]] && print -r -- $s; done; return 0 }
compadd() { [[ $1 == -a ]] && print -rl -- ${(P)2} }
_files() { : }
# Running the file defines its functions (the root's description goes nowhere).
_plim-tts >/dev/null
spec=$(_plim_tts__${words[2]})
action=${spec#*:*:}
_plim_tts_program=plim-tts
case $action in
  ('{'*'}') eval ${${action#\{}%\}} ;;
  ('('*')') print -rl -- ${=${${action#\(}%\)}} ;;
esac)";
    for (const auto& c : cases()) {
        const auto r = shell({"zsh", "-f", "-c", script, "zsh", c.line});
        EXPECT_EQ(r.exit_code, 0) << c.line << r.out << r.err;
        // The editor keeps what starts with the word under the cursor.
        const std::string typed = c.line.substr(c.line.rfind(' ') + 1);
        std::set<std::string> offered;
        for (const auto& w : lines_of(r.out))
            if (w.starts_with(typed)) offered.insert(w);
        EXPECT_EQ(offered, c.want) << c.line << "\n" << r.out;
    }
}

}  // namespace
}  // namespace plim::test
