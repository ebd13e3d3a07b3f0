/*
 * Generates bash, zsh and fish completion scripts and a roff man page, each as one string, from
 * the command tree (a vector of CommandInfo with the root first). Shared helpers drop hidden
 * commands, look commands up by their space-separated path, and pull out option names and
 * positionals. Each generator walks the visible commands once, building per-command tables,
 * functions or lines, and then appends fixed shell code that walks the typed words at completion
 * time to find the current command. Values only the state directory knows are fetched while
 * completing, by running the typed program with `__complete TOPIC`. Lookups throw
 * std::out_of_range for a missing path, so the tree must hold every command that a subcommand list
 * or a parent path names.
 */
#include "cli/cli_docs.hpp"

#include <fmt/format.h>

#include <string_view>

#include "base/version.hpp"
#include "config/config.hpp"
#include "config/surface.hpp"
#include "events/event_log.hpp"
#include "history/history.hpp"
#include "player/drainer_lock.hpp"
#include "player/hold.hpp"
#include "player/player_info.hpp"
#include "playground/pronunciations.hpp"
#include "queue/queue.hpp"
#include "surfaces/env_snapshot.hpp"

namespace plim {
namespace {

// `help` (CLI11's automatic command) declares no arguments: it reads on for the
// names of its parent's commands.
constexpr std::string_view HELP_COMMAND = "help";

// The one-line description that follows the program name in the man page's NAME section.
const char* const MAN_SUMMARY = "speak text to a human listener through a shared player that proves playback";

// Compares only the last word of the path, after the final space or the whole path when there is
// none. For "pron help", rfind gives 4 and substr(5) is "help", so both the root's help and any
// nested help match.
bool is_help(const CommandInfo& c) {
    const auto space = c.path.rfind(' ');
    return std::string_view(c.path).substr(space == std::string::npos ? 0 : space + 1) == HELP_COMMAND;
}

// How the scripts name a command: the words that call it.
std::string words_of(const std::string& path) { return path.empty() ? "plim-tts" : "plim-tts " + path; }

// Drops the last word: "pron add" gives "pron", and "say" gives "", the root. The root itself also
// gives "", which is what ends the ancestor walk in visible().
std::string parent_of(const std::string& path) {
    const auto space = path.rfind(' ');
    return space == std::string::npos ? std::string() : path.substr(0, space);
}

// Exact, linear match on the path. Callers build a child's path as the bare name under the root
// and as "parent name" elsewhere, matching how CommandInfo::path is written.
const CommandInfo& command_at(const std::vector<CommandInfo>& tree, const std::string& path) {
    for (const auto& c : tree)
        if (c.path == path) return c;
    // An absent path is a broken tree, not a user error, so it is thrown rather than skipped.
    throw std::out_of_range("no command " + path);
}

// The commands a person may type: hidden ones are for the program itself.
std::vector<const CommandInfo*> visible(const std::vector<CommandInfo>& tree) {
    std::vector<const CommandInfo*> out;
    for (const auto& c : tree) {
        bool hidden = c.hidden;
        // Walks from the command itself up through each ancestor, stopping before the root. So
        // "pron add" is dropped when either "pron add" or "pron" is hidden. The root's own flag is
        // consulted only through c.hidden.
        for (std::string p = c.path; !hidden && !p.empty(); p = parent_of(p)) hidden = command_at(tree, p).hidden;
        if (!hidden) out.push_back(&c);
    }
    return out;
}

// Unlike visible(), this checks only each direct child's own flag. That is enough because the
// caller is a visible command, so no ancestor of the child is hidden. Names keep the order of
// c.subcommands.
std::vector<std::string> visible_commands(const std::vector<CommandInfo>& tree, const CommandInfo& c) {
    std::vector<std::string> out;
    for (const auto& name : c.subcommands) {
        const auto& sub = command_at(tree, c.path.empty() ? name : c.path + " " + name);
        if (!sub.hidden) out.push_back(name);
    }
    return out;
}

// The separator goes only between words, so an empty list gives "" and one word comes back
// unchanged.
std::string joined(const std::vector<std::string>& words, std::string_view sep = " ") {
    std::string out;
    for (const auto& w : words) out += (out.empty() ? "" : std::string(sep)) + w;
    return out;
}

// The surface names, space-separated. Every shell offers them as a fixed word list for Surface
// values, and the man page shows them as "(one of: ...)".
std::string surface_words() {
    return fmt::format("{} {}", surface_name(Surface::Wendral), surface_name(Surface::Kite));
}

// Positionals have no names, so only options contribute. Every alias of an option is listed ("-V"
// and "--version").
std::vector<std::string> option_words(const CommandInfo& c) {
    std::vector<std::string> out;
    for (const auto& a : c.arguments)
        for (const auto& n : a.names) out.push_back(n);
    return out;
}

// Pointers into c.arguments in declared order, which is the order positional numbers are assigned
// in. They stay valid only while the tree lives.
std::vector<const ArgumentInfo*> positionals(const CommandInfo& c) {
    std::vector<const ArgumentInfo*> out;
    for (const auto& a : c.arguments)
        if (a.positional) out.push_back(&a);
    return out;
}

// The next search starts after the inserted text, so a replacement that contains `from` is not
// rescanned. Example: escaping "a\b" with "\\" to "\\\\" replaces at 1, giving "a\\b", and resumes
// at 3, past both backslashes.
std::string replace_all(std::string s, std::string_view from, std::string_view to) {
    for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
    return s;
}

// ---- bash -----------------------------------------------------------------

std::string bash_quoted(const std::string& s) { return "\"" + replace_all(replace_all(s, "\\", "\\\\"), "\"", "\\\"") + "\""; }

}  // namespace

// Fills five bash associative arrays as text: keyed by command words ("plim-tts pron"), or by
// "COMMAND|--name" for option values and "COMMAND|#N" for positionals. The fixed function below
// reads them.
std::string bash_completion(const std::vector<CommandInfo>& tree) {
    const auto shown = visible(tree);
    std::string commands, options, kinds, more, listed;
    for (const CommandInfo* c : shown) {
        const auto key = bash_quoted(words_of(c->path));
        // Only commands with visible subcommands get an entry. The runtime script takes an empty
        // entry to mean there are no commands to offer or step into.
        if (const auto subs = visible_commands(tree, *c); !subs.empty())
            commands += fmt::format(" [{}]={}", key, bash_quoted(joined(subs)));
        // Every visible command gets an options entry, even an empty one. This is the fallback
        // list when nothing else matches at the cursor.
        options += fmt::format("\n\t\t[{}]={}", key, bash_quoted(joined(option_words(*c))));
        for (const auto& a : c->arguments) {
            // Flags get no kinds entry. The runtime walk relies on that to step over the next word
            // only for options that take a value.
            if (a.positional || a.kind == ValueKind::None) continue;
            const char* kind = a.kind == ValueKind::Path ? "path" : "text";
            // A Surface option becomes a fixed "words:" list, a Path option becomes "path", and
            // any other valued option becomes "text", which offers only what more and listed
            // supply.
            std::string value = a.kind == ValueKind::Surface ? "words:" + surface_words() : kind;
            for (const auto& n : a.names) kinds += fmt::format("\n\t\t[{}]={}", bash_quoted(words_of(c->path) + "|" + n), bash_quoted(value));
        }
        const auto pos = positionals(*c);
        for (std::size_t i = 0; i < pos.size(); ++i) {
            const ArgumentInfo& a = *pos[i];
            // Numbered from 1 because the runtime script looks up "#$((n + 1))" after counting n
            // positionals already typed.
            const auto key = bash_quoted(fmt::format("{}|#{}", words_of(c->path), i + 1));
            // Path positionals complete files plus any fixed words. Words without a listing topic
            // become a fixed "words:" list. Anything with a topic is "text" fed by more and
            // listed. A positional with neither words nor a topic gets no entry, so the runtime
            // script tries "#*" and then the options.
            if (a.kind == ValueKind::Path) {
                kinds += fmt::format("\n\t\t[{}]=\"path\"", key);
                if (!a.words.empty()) more += fmt::format(" [{}]={}", key, bash_quoted(joined(a.words)));
            } else if (!a.words.empty() && a.listed.empty()) {
                kinds += fmt::format("\n\t\t[{}]={}", key, bash_quoted("words:" + joined(a.words)));
            } else if (!a.listed.empty()) {
                kinds += fmt::format("\n\t\t[{}]=\"text\"", key);
                if (!a.words.empty()) more += fmt::format(" [{}]={}", key, bash_quoted(joined(a.words)));
            }
            // Recorded for any kind, so a Path positional with a topic offers both files and the
            // listed names.
            if (!a.listed.empty()) listed += fmt::format(" [{}]={}", key, bash_quoted(a.listed));
        }
        // help declares no arguments, so any positional of it ("#*") is offered the parent's
        // visible commands.
        if (is_help(*c))
            kinds += fmt::format("\n\t\t[{}]={}", bash_quoted(words_of(c->path) + "|#*"),
                                 bash_quoted("words:" + joined(visible_commands(tree, command_at(tree, parent_of(c->path))))));
    }
    std::string out;
    out += "# bash completion for plim-tts, made from its command tree when it was built.\n";
    out += "_plim_tts() {\n";
    out += "\tlocal cur=\"${COMP_WORDS[COMP_CWORD]}\"\n";
    out += "\tlocal prev=\"${COMP_WORDS[COMP_CWORD-1]}\"\n";
    out += "\t# Per command (\"plim-tts pron\"): its commands, its options, and what the\n";
    out += "\t# value of an option (\"COMMAND|--name\") or of a positional argument\n";
    out += "\t# (\"COMMAND|#1\", \"#*\" for any) is: a path, text, or one of some words;\n";
    out += "\t# for a path or text, the words offered too, and what `plim-tts __complete`\n";
    out += "\t# lists for it when asked (\"queued\", \"history\").\n";
    // The gathered entries are spliced in as local -A initialisers. Everything after the tables is
    // the same for every tree.
    out += "\tlocal -A commands=(" + commands + ")\n";
    out += "\tlocal -A options=(" + options + ")\n";
    out += "\tlocal -A kinds=(" + kinds + ")\n";
    out += "\tlocal -A more=(" + more + ")\n";
    out += "\tlocal -A listed=(" + listed + ")\n";
    // At completion time: positional words are counted in n, and a word selects a subcommand only
    // while n is 0. Valued options skip their value, including bash's separate "=" word. The key
    // then comes from the word before the cursor, or else from the positional count.
    out += R"BASH(	# Which command the words before the cursor name, stepping over option
	# values ("--name value", or "--name = value" as bash splits "--name=value").
	local cmd="plim-tts" word i=1 n=0
	while ((i < COMP_CWORD)); do
		word="${COMP_WORDS[i]}"
		if [[ "$word" == -* ]]; then
			if [[ -n "${kinds[$cmd|$word]}" ]]; then
				[[ "${COMP_WORDS[i+1]}" == "=" ]] && ((i++))
				((i++))
			fi
		elif ((n == 0)) && [[ " ${commands[$cmd]} " == *" $word "* ]]; then
			cmd="$cmd $word"
		else
			((n++))
		fi
		((i++))
	done
	local key=""
	if [[ "$cur" == "=" && "$prev" == -* ]]; then
		key="$cmd|$prev"
		cur=""
	elif [[ "$prev" == "=" && "${COMP_WORDS[COMP_CWORD-2]}" == -* ]]; then
		key="$cmd|${COMP_WORDS[COMP_CWORD-2]}"
	elif [[ "$prev" == -* ]]; then
		key="$cmd|$prev"
	fi
	local kind=""
	[[ -n "$key" ]] && kind="${kinds[$key]}"
	if [[ -z "$kind" && "$cur" != -* ]]; then
		if ((n == 0)) && [[ -n "${commands[$cmd]}" ]]; then
			kind="words:${commands[$cmd]}"
		else
			key="$cmd|#$((n + 1))"
			[[ -n "${kinds[$key]}" ]] || key="$cmd|#*"
			kind="${kinds[$key]}"
		fi
	fi
	# The words offered besides files or text, and what only the state
	# directory knows, from the program being completed.
	local -a offered=() matching=()
	local w
	[[ -n "$kind" && -n "$key" && -n "${more[$key]}" ]] && read -r -a offered <<< "${more[$key]}"
	if [[ -n "$kind" && -n "$key" && -n "${listed[$key]}" ]]; then
		while IFS= read -r w; do offered+=("$w"); done < <("${COMP_WORDS[0]}" __complete "${listed[$key]}" 2>/dev/null)
	fi
	for w in "${offered[@]}"; do [[ "$w" == "$cur"* ]] && matching+=("$w"); done
	case "$kind" in
		path) compopt -o filenames 2>/dev/null; mapfile -t COMPREPLY < <(compgen -f -- "$cur"); COMPREPLY+=("${matching[@]}"); return ;;
		words:*) mapfile -t COMPREPLY < <(compgen -W "${kind#words:}" -- "$cur"); return ;;
		text) COMPREPLY=("${matching[@]}"); return ;;
	esac
	mapfile -t COMPREPLY < <(compgen -W "${options[$cmd]}" -- "$cur")
}
complete -F _plim_tts plim-tts
)BASH";
    // The script ends by registering _plim_tts for plim-tts with complete -F, so sourcing the text
    // is enough.
    return out;
}

// ---- zsh ------------------------------------------------------------------

namespace {

// One function per command. "pron add" gives "_plim_tts__pron__add", with spaces as double
// underscores and dashes as underscores.
std::string zsh_function(const std::string& path) {
    return path.empty() ? "_plim_tts" : "_plim_tts__" + replace_all(replace_all(path, " ", "__"), "-", "_");
}

// Inside single quotes.
std::string zsh_quoted(const std::string& s) { return "'" + replace_all(s, "'", "'\\''") + "'"; }

// The explanation in brackets of an _arguments spec.
std::string zsh_explanation(const std::string& s) {
    // Empty help adds no brackets. Backslashes, brackets and colons are escaped because they
    // delimit the parts of an _arguments spec.
    if (s.empty()) return "";
    std::string out = "[";
    for (char ch : s) {
        if (ch == '\\' || ch == '[' || ch == ']' || ch == ':') out += '\\';
        out += ch;
    }
    return out + "]";
}

// Text and anything else give a lone space, which _arguments reads as an action that shows the
// message but offers no matches.
std::string zsh_action(ValueKind kind) {
    switch (kind) {
        case ValueKind::Path: return "_files";
        case ValueKind::Surface: return "(" + surface_words() + ")";
        default: return " ";
    }
}

// A value with words to offer or a list to ask for: the script's own helper.
std::string zsh_action(const ArgumentInfo& a) {
    // With no words and no topic, the value kind alone decides.
    if (a.words.empty() && a.listed.empty()) return zsh_action(a.kind);
    // Fixed words with no topic and no files become a literal list in parentheses.
    if (a.listed.empty() && a.kind != ValueKind::Path) return "(" + joined(a.words) + ")";
    // Otherwise the helper is called in braces, with "-" standing for no files or no topic. A Path
    // positional with topic "queued" and no words gives "{_plim_tts_values files queued}".
    std::string call = fmt::format("_plim_tts_values {} {}", a.kind == ValueKind::Path ? "files" : "-",
                                   a.listed.empty() ? "-" : a.listed);
    for (const auto& w : a.words) call += " " + w;
    return "{" + call + "}";
}

// Completes one value: the words given, what `plim-tts __complete TOPIC`
// lists now (the program as typed on the line), and files when asked.
const char* const ZSH_VALUES_HELPER = R"ZSH(
_plim_tts_values() {
	local files=$1 topic=$2
	shift 2
	local -a items
	items=("$@")
	[[ $topic != - ]] && items+=(${(f)"$(${_plim_tts_program:-plim-tts} __complete $topic 2>/dev/null)"})
	local ret=1
	(( ${#items} )) && compadd -a items && ret=0
	[[ $files == files ]] && _files && ret=0
	return $ret
}
)ZSH";

}  // namespace

// Emits one function per visible command, each running _arguments. A command with subcommands uses
// states to either list its subcommands or hand off to the chosen one's function.
std::string zsh_completion(const std::vector<CommandInfo>& tree) {
    std::string out = "#compdef plim-tts\n# zsh completion for plim-tts, made from its command tree when it was built.\n";
    out += ZSH_VALUES_HELPER;
    for (const CommandInfo* c : visible(tree)) {
        std::vector<std::string> specs;
        for (const auto& a : c->arguments) {
            if (a.positional) continue;
            for (const auto& n : a.names) {
                std::string spec = n;
                // The trailing "=" lets _arguments accept the value either after "=" in the same
                // word or as the next word.
                if (a.kind != ValueKind::None) spec += "=";
                spec += zsh_explanation(a.help);
                // The spec's ":MESSAGE:ACTION" tail makes the option take a value. The message is
                // the value name.
                if (a.kind != ValueKind::None) spec += ":" + a.value_name + ":" + zsh_action(a);
                specs.push_back(spec);
            }
        }
        const auto subs = visible_commands(tree, *c);
        const auto pos = positionals(*c);
        // Positional specs are numbered in declared order, the same numbering bash uses.
        for (std::size_t i = 0; i < pos.size(); ++i)
            specs.push_back(fmt::format("{}:{}:{}", i + 1, pos[i]->value_name, zsh_action(*pos[i])));
        if (is_help(*c))
            specs.push_back("*:command:(" + joined(visible_commands(tree, command_at(tree, parent_of(c->path)))) + ")");
        // "1" offers the subcommands, and "*::" narrows words to those from the subcommand on. So
        // the dispatched function sees its own command name as words[1].
        if (!subs.empty()) {
            specs.push_back("1: :->command");
            specs.push_back("*:: :->argument");
        }

        out += "\n" + zsh_function(c->path) + "() {\n";
        // The program as typed, for the helper to ask (the commands below see their own words).
        if (c->path.empty()) out += "\tlocal _plim_tts_program=${words[1]}\n";
        // -C with a local curcontext and opt_args is what lets _arguments set $state without
        // disturbing the caller's context.
        if (!subs.empty()) out += "\tlocal curcontext=\"$curcontext\" state state_descr line\n\ttypeset -A opt_args\n";
        out += subs.empty() ? "\t_arguments" : "\t_arguments -C";
        for (const auto& s : specs) out += " \\\n\t\t" + zsh_quoted(s);
        out += "\n";
        if (!subs.empty()) {
            out += "\tcase $state in\n\t\tcommand)\n\t\t\tlocal -a commands=(\n";
            for (const auto& name : subs) {
                const auto& sub = command_at(tree, c->path.empty() ? name : c->path + " " + name);
                out += "\t\t\t\t" + zsh_quoted(name + ":" + sub.about) + "\n";
            }
            out += fmt::format("\t\t\t)\n\t\t\t_describe -t commands {} commands ;;\n",
                               zsh_quoted(fmt::format("{} command", c->path.empty() ? "plim-tts" : c->path)));
            // After the "*::" narrowing, $words[1] is the subcommand name typed, which picks the
            // nested function.
            out += "\t\targument)\n\t\t\tcase $words[1] in\n";
            for (const auto& name : subs)
                out += fmt::format("\t\t\t\t{}) {} ;;\n", name,
                                   zsh_function(c->path.empty() ? name : c->path + " " + name));
            out += "\t\t\tesac ;;\n\tesac\n";
        }
        out += "}\n";
    }
    // The file body ends by calling the root function, so zsh's autoload of the #compdef file runs
    // completion directly.
    out += "\n_plim_tts \"$@\"\n";
    return out;
}

// ---- fish -----------------------------------------------------------------

namespace {

// Backslashes and single quotes are escaped with a backslash, as fish allows inside single quotes.
std::string fish_quoted(const std::string& s) {
    return "'" + replace_all(replace_all(s, "\\", "\\\\"), "'", "\\'") + "'";
}

}  // namespace

// Emits `complete` lines gated by __plim_tts_at, which recomputes the current command from the
// typed words. Two global lists let that walk step over option values and into subcommands.
std::string fish_completion(const std::vector<CommandInfo>& tree) {
    const auto shown = visible(tree);
    std::vector<std::string> valued, commands;
    std::string lines;
    for (const CommandInfo* c : shown) {
        for (const auto& name : visible_commands(tree, *c)) {
            // "COMMAND|name" pairs let __plim_tts_command step into a subcommand only from the
            // command that owns it.
            commands.push_back(fish_quoted(words_of(c->path) + "|" + name));
            const auto& sub = command_at(tree, c->path.empty() ? name : c->path + " " + name);
            // The condition is one quoted string holding a call whose argument is quoted again, so
            // fish parses it as __plim_tts_at with the command words as one argument.
            lines += fmt::format("complete -c plim-tts -n {} -f -a {} -d {}\n",
                                 fish_quoted("__plim_tts_at " + fish_quoted(words_of(c->path))), fish_quoted(name),
                                 fish_quoted(sub.about));
        }
        const std::string at = fish_quoted("__plim_tts_at " + fish_quoted(words_of(c->path)));
        bool files = false;
        // File completion stays on (-F) if any positional is a path. Otherwise -f turns it off for
        // the whole command.
        for (const auto& p : positionals(*c)) files = files || p->kind == ValueKind::Path;
        lines += fmt::format("complete -c plim-tts -n {} {}\n", at, files ? "-F" : "-f");
        for (const auto* p : positionals(*c)) {
            if (p->words.empty() && p->listed.empty()) continue;
            std::string offered = joined(p->words);
            // A topic becomes a command substitution inside the -a string, so fish runs
            // __plim_tts_listed each time it completes rather than when the script loads.
            if (!p->listed.empty()) offered += (offered.empty() ? "" : " ") + std::string("(__plim_tts_listed ") + p->listed + ")";
            lines += fmt::format("complete -c plim-tts -n {}{} -a {}\n", at, files ? "" : " -f", fish_quoted(offered));
        }
        if (is_help(*c))
            lines += fmt::format("complete -c plim-tts -n {} -f -a {}\n", at,
                                 fish_quoted(joined(visible_commands(tree, command_at(tree, parent_of(c->path))))));
        for (const auto& a : c->arguments) {
            if (a.positional) continue;
            std::string line = "complete -c plim-tts -n " + at;
            for (const auto& n : a.names) {
                // "--name" becomes -l name and "-V" becomes -s V, both on the same line so they
                // share one description.
                line += n.starts_with("--") ? " -l " + n.substr(2) : " -s " + n.substr(1);
                // Every alias of a valued option is listed, so the runtime walk skips the value
                // after any of them.
                if (a.kind != ValueKind::None) valued.push_back(fish_quoted(words_of(c->path) + "|" + n));
            }
            // -r marks a required value and -F allows files. -x is -r with file completion off,
            // used for Surface and Text values.
            if (a.kind == ValueKind::Path) line += " -r -F";
            else if (a.kind == ValueKind::Surface) line += " -x -a " + fish_quoted(surface_words());
            else if (a.kind == ValueKind::Text) line += " -x";
            if (!a.help.empty()) line += " -d " + fish_quoted(a.help);
            lines += line + "\n";
        }
    }
    std::string out = "# fish completion for plim-tts, made from its command tree when it was built.\n";
    out += "# \"COMMAND|--name\" for each option that takes a value, \"COMMAND|name\" for each command.\n";
    // The globals and helper functions precede the complete lines, so the lines can call the
    // functions once the file is sourced.
    out += "set -g __plim_tts_valued " + joined(valued) + "\n";
    out += "set -g __plim_tts_commands " + joined(commands) + "\n";
    out += R"(
# The command the words before the cursor name: "plim-tts", "plim-tts pron add".
function __plim_tts_command
    set -l words (commandline -opc)
    set -l cmd plim-tts
    set -l seen_argument 0
    set -l i 2
    while test $i -le (count $words)
        set -l w $words[$i]
        if string match -q -- '-*' $w
            # "--name value" steps over the value; "--name=value" is one word.
            if contains -- "$cmd|$w" $__plim_tts_valued
                set i (math $i + 1)
            end
        else if test $seen_argument = 0; and contains -- "$cmd|$w" $__plim_tts_commands
            set cmd "$cmd $w"
        else
            set seen_argument 1
        end
        set i (math $i + 1)
    end
    echo $cmd
end

function __plim_tts_at
    set -l cmd (__plim_tts_command)
    test "$cmd" = "$argv[1]"
end

# What `plim-tts __complete TOPIC` lists now, from the program as typed.
function __plim_tts_listed
    set -l program (commandline -opc)[1]
    command -q -- $program; and $program __complete $argv[1] 2>/dev/null
end

)";
    return out + lines;
}

// ---- man page -------------------------------------------------------------

namespace {

// Text for a roff line, shown as typed: a backslash or a leading control
// character loses its meaning, and quotes and dashes stay the ASCII ones a
// reader copies into a shell (groff would print curly quotes and hyphens).
std::string roff(const std::string& s) {
    // A leading apostrophe is already turned into \(aq, so only a leading dot still needs \& to
    // stop roff reading the line as a request.
    std::string out;
    for (char c : s) {
        switch (c) {
            case '\\': out += "\\e"; break;
            case '-': out += "\\-"; break;
            case '`': out += "\\(ga"; break;
            case '\'': out += "\\(aq"; break;
            default: out += c;
        }
    }
    if (out.starts_with('.')) out = "\\&" + out;
    return out;
}

// Splits on blank lines into .PP paragraphs and escapes each line. "a\n\nb" gives two paragraphs:
// start moves 0, 3, then 6, which passes the size (4) and ends the loop. Empty text still yields
// one .PP with an empty line.
std::string paragraphs(const std::string& text) {
    std::string out;
    std::size_t start = 0;
    while (start <= text.size()) {
        auto end = text.find("\n\n", start);
        if (end == std::string::npos) end = text.size();
        out += ".PP\n";
        std::string para = text.substr(start, end - start);
        // `<=` lets a paragraph with no newline, or an empty one, still emit its single line.
        for (std::size_t at = 0; at <= para.size();) {
            auto nl = para.find('\n', at);
            if (nl == std::string::npos) nl = para.size();
            out += roff(para.substr(at, nl - at)) + "\n";
            at = nl + 1;
        }
        start = end + 2;
    }
    return out;
}

// Gives each argument a .TP entry. A positional's head is its italic <VALUE>. An option's head is
// its bold names joined by commas, plus the italic value when it takes one.
std::string argument_items(const CommandInfo& c) {
    std::string out;
    for (const auto& a : c.arguments) {
        std::string head;
        if (a.positional) {
            head = "\\fI<" + roff(a.value_name) + ">\\fR";
        } else {
            for (const auto& n : a.names) head += (head.empty() ? "" : ", ") + ("\\fB" + roff(n) + "\\fR");
            if (a.kind != ValueKind::None) head += " \\fI<" + roff(a.value_name) + ">\\fR";
        }
        std::string text = a.help;
        // The default and the surface choices are appended to the help, each separated by a space
        // only when text precedes it.
        if (!a.default_value.empty()) text += (text.empty() ? "" : " ") + fmt::format("[default: {}]", a.default_value);
        if (a.kind == ValueKind::Surface) text += (text.empty() ? "" : " ") + fmt::format("(one of: {})", surface_words());
        // With no help, default or choices, the entry is just its heading.
        out += ".TP\n" + head + "\n" + (text.empty() ? "" : roff(text) + "\n");
    }
    return out;
}

struct Item {
    std::string name;
    std::string text;
};

// Bold name, then the text on the next line: the layout used for the environment, exit status and
// files sections.
std::string items(const std::vector<Item>& list) {
    std::string out;
    for (const auto& i : list) out += ".TP\n.B " + roff(i.name) + "\n" + roff(i.text) + "\n";
    return out;
}

}  // namespace

std::string man_page(const std::vector<CommandInfo>& tree) {
    // The root, with path "", must be present; its options become the OPTIONS section.
    const CommandInfo& root = command_at(tree, "");
    std::string out;
    const std::string program = roff(PROGRAM_NAME);
    // .TH fields in order: title, section 1, an empty third field, the program and version as
    // source, and the manual name.
    out += fmt::format(".TH PLIM\\-TTS 1 \"\" \"{} {}\" \"User Commands\"\n", program, VERSION);
    out += fmt::format(".SH NAME\n{} \\- {}\n", program, MAN_SUMMARY);
    out += fmt::format(".SH SYNOPSIS\n.B {}\n.I COMMAND\n.RI [ OPTIONS ]\n.RI [ ARGUMENTS ]\n", program);
    out += ".SH DESCRIPTION\n" + paragraphs(root.long_about);
    out += paragraphs(
        "It sends text to a speech service and writes the MP3 it gets back, keeps a clip history, and plays the clips "
        "of every caller one after another through one shared background player whose page reports what really "
        "played. `check` and `say --play --confirm` answer whether a clip was heard, by exit status.");
    out += ".SH OPTIONS\n" + argument_items(root);
    out += ".SH COMMANDS\nEach command takes \\fB\\-h\\fR for its short help and \\fB\\-\\-help\\fR for the long one.\n";
    for (const CommandInfo* c : visible(tree)) {
        // The root is skipped here because its description and options already went into
        // DESCRIPTION and OPTIONS.
        if (c->path.empty()) continue;
        out += fmt::format(".SS \"{} {}\"\n", program, roff(c->path));
        std::string usage = c->usage;
        // Strips the 7-character "Usage: " prefix that help prints, so the synopsis line starts
        // with the command itself.
        if (usage.starts_with("Usage: ")) usage = usage.substr(7);
        out += ".PP\n.B " + roff(usage) + "\n";
        out += paragraphs(c->long_about);
        // help declares no arguments, so its entry names the commands it accepts instead.
        if (is_help(*c))
            out += ".PP\nTakes the names of the commands whose long help it prints: " +
                   roff(joined(visible_commands(tree, command_at(tree, parent_of(c->path))), ", ")) + ".\n";
        if (const auto subs = visible_commands(tree, *c); !subs.empty())
            out += ".PP\nCommands: " + roff(joined(subs, ", ")) + " (each below).\n";
        out += argument_items(*c);
    }

    // Variable names come from the same constants the program uses, so the section tracks them.
    // The surface entry turns "a b" into "a or b".
    out += ".SH ENVIRONMENT\n" +
           items({
               {"HOME", "Every per-user file lives under it (see FILES). A command that needs one fails with "
                        "\"no $HOME\" when it is unset or not UTF-8."},
               {"PLIM_TTS_API", "Base URL of the speech service, in place of the one built in; `config` shows which "
                                "one is used."},
               {"PLIM_TTS_SURFACE", fmt::format("The play surface ({}) when no --surface is given; it outranks the "
                                                "configuration file.",
                                                replace_all(surface_words(), " ", " or "))},
               {"PLIM_TTS_NO_HINTS", "Set to anything, even empty, to silence the \"# hint:\" lines of say, play, "
                                     "control and the player's verdicts. check, status, logs and reopen always print "
                                     "theirs."},
               {"PLIM_TTS_KEEP_OPEN", "Set to anything: the player leaves its surface open when the queue has been "
                                      "idle long enough to close."},
               {"PLIM_KESTRUM", "A kestrum checkout that `pron add` writes its entry to, looked at first."},
               {"PLIM_USER, USER", "The name `pron add` records as the entry's author (PLIM_USER first)."},
               {std::string(VSCODE_PROXY_URI) + ", " + VSCODE_IPC_HOOK_CLI,
                "The editor's forwarding address (with {{port}}) and command channel, used to show the player in a "
                "Wendral tab; the player process is handed them in env.json."},
               {"https_proxy, http_proxy, no_proxy",
                "Proxies for the requests to the speech service and the wiki, as libcurl reads them."},
           });

    // Each status line describes what the commands return for that code.
    out += ".SH EXIT STATUS\n" + items({
                                        {"0", "Success, also for help and version."},
                                        {"1", "An error, printed as \"Error: ...\" with its causes; for cancel, "
                                              "the clip is already playing (it is not interrupted)."},
                                        {"2", "A command-line error or a missing command; or the speech service "
                                              "could not be reached; for cancel, a name that matches queued clips "
                                              "from more than one place (pass a path)."},
                                        {"4", "The speech service answered with an error status."},
                                        {"5", "A clip not known to have played (check, say --play --confirm): not "
                                              "fully played, skipped, cancelled, superseded by a newer clip of its "
                                              "topic, expired, or unknown; for cancel, a clip that was not waiting in "
                                              "the queue."},
                                    });

    // Every state-file entry is this directory plus the constant each module names its file with.
    const std::string state = "~/.plim/tts/";
    out += ".SH FILES\n" +
           items({
               {state, "The state directory every command shares; the user's alone (0700, its files 0600)."},
               {state + EVENTS_FILE, "The event log: synthesis, queue, player and control events, one JSON object "
                                     "a line; `logs` reads it."},
               {state + HISTORY_DIR_NAME + "/", "The clip history: each clip's MP3 and its JSON sidecar."},
               {state + CONFIG_FILE, "Configuration: the default play surface in its [play] section."},
               {state + QUEUE_DIR_NAME + "/, " + state + CLIPS_DIR_NAME + "/",
                "The shared play queue and the copies of the clips it holds."},
               {state + DRAINER_LOCK_FILE, "Names the one player process that plays the queue."},
               {state + PLAYER_INFO_FILE, "The loopback port of the live player."},
               {state + HOLD_FILE, "The listener's hold (`hold`, `release`): when it ends."},
               {state + ENV_SNAPSHOT_FILE, "The editor variables handed to the player process."},
               {state + PROPOSAL_QUEUE_FILE, "Pronunciation entries `pron add` queued for review."},
               {"~/.claude/skills/plim-tts/SKILL.md, ~/.claude/skills/plim-tts-build/SKILL.md",
                "The agent skills `install` writes."},
               {"~/.bash_completion.d/plim-tts", "The bash completion `install` writes for setups that source "
                                                 "that directory."},
               {"~/.local/share/bash-completion/completions/plim-tts, ~/.config/fish/completions/plim-tts.fish, "
                "~/.zsh/completions/_plim-tts",
                "The completions `install` writes where bash-completion and fish load them by themselves, and for "
                "zsh (add the directory to fpath). BASH_COMPLETION_USER_DIR, XDG_DATA_HOME and XDG_CONFIG_HOME move "
                "the first two as those shells expect."},
           });
    return out;
}

}  // namespace plim
