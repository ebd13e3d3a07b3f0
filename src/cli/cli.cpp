/*
 * Turns the program's arguments into one Command, or into help, version or error text with an exit
 * status, on top of CLI11. parse_command_line builds a Tree with only the commands the arguments
 * can reach, from the ROWS table, and each command's define_ method binds its options to staging
 * fields. parse then marks empty --name= values, lets CLI11 parse, and maps each CLI11 exception
 * to a ParseOutcome. On success, command_of copies the staging fields into the command's struct.
 * Help is rendered here from about_, and describe_command_tree reports the whole tree for the
 * shell completions.
 */
#include "cli/cli.hpp"

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>

#include "base/duration.hpp"
#include "base/error.hpp"
#include "base/utf8.hpp"
#include "base/version.hpp"
#include "commands/control.hpp"

namespace plim {
namespace {

// render_help shows one of these two on the help flag's row, depending on whether -h or --help
// asked for it.
const char* const HELP_SHORT_TEXT = "Print help (see more with '--help')";
const char* const HELP_LONG_TEXT = "Print help (see a summary with '-h')";

// CLI11 reads "--name=" as "--name" without a value and then takes the next
// argument as the value. An empty value is a value, so such a token gets this
// mark appended before parsing (no argument from the OS can hold a NUL byte)
// and every value loses it again before it is checked or stored.
constexpr char EMPTY_VALUE_MARK = '\0';

// Removes every mark wherever it stands, so a value typed as --out= comes back as an empty string,
// and a message quoting a marked token prints without a NUL.
std::string without_mark(std::string s) {
    std::erase(s, EMPTY_VALUE_MARK);
    return s;
}

// The about texts of one command: `-h` shows the short one, `--help` the long one.
struct About {
    // Both texts are string literals with static lifetime, so copies of About kept in about_ stay
    // valid.
    const char* short_text;
    const char* long_text = "";  // empty = same as short
};

// Numbers are plain decimal and in range: no base prefixes, no signs.
std::optional<std::uint64_t> parse_unsigned_decimal(const std::string& s, std::uint64_t max) {
    // Twenty digits is the length of UINT64_MAX (18446744073709551615), so no longer string can be
    // in range; this also refuses leading zeros that push a value past 20 characters.
    if (s.empty() || s.size() > 20) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto d = static_cast<std::uint64_t>(c - '0');
        // Tests v * 10 + d <= max without overflowing. With max 65535, "65536" fails at v 6553 and
        // d 6, since (65535 - 6) / 10 is 6552; "65535" passes, since (65535 - 5) / 10 is 6553.
        if (v > (max - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

// A CLI11 validator reports success with an empty string and failure with its message. This one
// only checks and leaves the value as typed; command_of converts it later.
CLI::Validator decimal_validator(std::uint64_t max) {
    return CLI::Validator(
        [max](std::string& s) -> std::string {
            if (parse_unsigned_decimal(s, max)) return "";
            return fmt::format("invalid value '{}': expected a decimal number from 0 to {}", s, max);
        },
        "");
}

// String arguments are text: bytes that are not UTF-8 are a command-line error
// here, before any command could cut, compare or store them. Paths (--out,
// push's FILE) are not text and take any bytes.
CLI::Validator text_validator() {
    // The rejected value is shown through utf8_lossy so the message itself is valid UTF-8;
    // parse_error escapes it further before it reaches the terminal.
    return CLI::Validator(
        [](std::string& s) -> std::string {
            if (is_valid_utf8(s)) return "";
            return fmt::format("invalid value '{}': not valid UTF-8", utf8_lossy(s));
        },
        "");
}

// The completions offer files for values whose check carries this name, and
// surface names for those with SURFACE_KIND.
const char* const PATH_KIND = "path";
const char* const SURFACE_KIND = "surface";

// An empty --out names no file: said at once, not after the synthesis.
CLI::Validator out_path_validator() {
    return CLI::Validator(
        [](std::string& s) -> std::string {
            // Any non-empty path passes here; whether it can be written is left to the command.
            if (!s.empty()) return "";
            return "invalid value '': an empty path names no file to write (e.g. --out reply.mp3)";
        },
        "", PATH_KIND);
}

// Any value passes; it only marks the argument as a file for the completions.
CLI::Validator path_kind() {
    // The third argument is the validator's name, which describe's kind_of looks up to report the
    // argument as a path.
    return CLI::Validator([](std::string&) { return std::string(); }, "", PATH_KIND);
}

// A value from a fixed list; the error names them all.
template <typename Names>
CLI::Validator one_of_validator(std::function<bool(const std::string&)> accepts, const Names& names) {
    // names is captured by reference, so the list passed in must outlive the validator.
    return CLI::Validator(
        [accepts = std::move(accepts), &names](std::string& s) -> std::string {
            if (accepts(s)) return "";
            // The value is repaired and escaped before it is quoted, because --priority has no
            // UTF-8 check ahead of this one.
            return fmt::format("invalid value '{}': expected one of {}", terminal_text(utf8_lossy(s)),
                               fmt::join(names, ", "));
        },
        "");
}

CLI::Validator control_action_validator() {
    return one_of_validator([](const std::string& s) { return is_control_action(s); }, CONTROL_ACTIONS);
}

CLI::Validator priority_validator() {
    // Uses the same parse_priority that command_of dereferences, so a value accepted here always
    // converts there.
    return one_of_validator([](const std::string& s) { return parse_priority(s).has_value(); }, PRIORITY_NAMES);
}

CLI::Validator duration_validator() {
    return CLI::Validator(
        [](std::string& s) -> std::string {
            if (parse_duration_s(s)) return "";
            // DURATION_MAX_S is in seconds; dividing by 86400 states the limit in whole days.
            return fmt::format(
                "invalid value '{}': expected a duration such as 90s, 5m or 1h, or whole seconds (at most {} days)",
                terminal_text(utf8_lossy(s)), DURATION_MAX_S / 86400);
        },
        "");
}

CLI::Validator surface_validator() {
    return CLI::Validator(
        [](std::string& s) -> std::string {
            // parse_surface reports a bad name by throwing Error, and that error's text becomes
            // the CLI11 message unchanged.
            try {
                parse_surface(s);
                return "";
            } catch (const Error& e) {
                return e.what();
            }
        },
        "", SURFACE_KIND);
}

const char* const SURFACE_HELP = "Override the play surface for this call only (\"wendral\" or \"kite\")";
const char* const CLIP_HELP =
    "The clip's mp3 filename, e.g. `reply.mp3` (basename of --out), or its path (anything with a `/`, e.g. "
    "`./reply.mp3`) for exactly that file's clip";
// The waits' limit is `confirm_timeout`'s.
const char* const WAIT_HELP =
    "With `--play` (needed), block until playback completes (up to 150 s plus the clip's length, 10 min at most)";
const char* const PLAY_WAIT_HELP =
    "Block until the clip has played (up to 150 s plus the clip's length, 10 min at most)";
const char* const PRIORITY_HELP =
    "How the clip queues: `urgent` plays before every waiting clip (and even while the player is on hold), `low` "
    "after them; oldest first within a priority. The playing clip is never interrupted";
const char* const TOPIC_HELP =
    "Replace every clip of the same thread (`--thread`, or none) and topic still waiting in the queue, e.g. "
    "`--topic progress`: a stale \"tests at 40 %\" never plays after \"tests at 90 %\". A replaced clip is "
    "SUPERSEDED (exit 5)";
const char* const EXPIRES_HELP =
    "Take the clip out if it has not started within this long (`90s`, `5m`, `1h`, or seconds): then EXPIRED "
    "(exit 5). A clip that has started plays on";
// The completions offer these words for --priority, in this order; the validator accepts whatever
// parse_priority takes.
const char* const PRIORITY_WORDS[] = {"urgent", "normal", "low"};

// Edit distance with a swap of two neighbours counting as one edit: the
// typing slips a suggestion should forgive ("stauts").
std::size_t typo_distance(std::string_view a, std::string_view b) {
    // d[i][j] is the distance between the first i characters of a and the first j of b; row 0 and
    // column 0 hold the cost of inserting or deleting everything.
    std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
    for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
    for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        for (std::size_t j = 1; j <= b.size(); ++j) {
            // The cheapest of deletion, insertion, or keeping the character, which costs 0 when
            // the characters are equal and 1 when one is substituted.
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] != b[j - 1])});
            // Two neighbours swapped count as one edit: "stauts" against "status" has u and t
            // reversed at positions 3 and 4, so the distance is 1 instead of 2.
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    }
    return d[a.size()][b.size()];
}

}  // namespace

std::optional<std::string> nearest_name(std::string_view typed, const std::vector<std::string>& names) {
    // Words typed on a command line are short: more than a third of one wrong
    // is another word, not a slip. Long input is no slip either.
    constexpr std::size_t LONGEST_TYPED = 64;
    if (typed.empty() || typed.size() > LONGEST_TYPED) return std::nullopt;
    // The limit is a third of the typed length, and at least 1: "stauts" (6 letters) may be up to
    // 2 edits from a name, and "sy" only 1.
    const std::size_t allowed = std::max<std::size_t>(1, typed.size() / 3);
    std::optional<std::string> best;
    // Starting one past the limit means a name is taken only within it. The strict < keeps the
    // first of equally near names, so the order of names breaks ties.
    std::size_t best_distance = allowed + 1;
    for (const auto& name : names) {
        const std::size_t d = typo_distance(typed, name);
        if (d < best_distance) {
            best = name;
            best_distance = d;
        }
    }
    return best;
}

namespace {

// Everything the parser binds to, plus the help texts it renders.
class Tree {
public:
    // Builds the commands `args` can reach: the one it names, or all of them
    // when it names none (root help, `help`, an unknown name).
    explicit Tree(const std::vector<std::string>& args);
    ParseOutcome parse(const std::vector<std::string>& args);
    std::vector<CommandInfo> describe();

private:
    // The root is named PROGRAM_NAME and has an empty description; its help text comes from
    // about_.
    CLI::App root_{"", PROGRAM_NAME};
    // Keyed by each built App, root_ included. render_help and describe use at(), so every App
    // they reach needs an entry.
    std::map<const CLI::App*, About> about_;
    // Maps the path of each built command, e.g. "pron add", to its App. add looks up parents here,
    // so a parent row must be added before its children.
    std::map<std::string, CLI::App*> subs_;
    // mark_empty_values marks a --name= token only when the name is here, so flags keep CLI11's
    // own reading.
    std::set<std::string, std::less<>> value_options_;  // long names of options that take a value

    // CLI11 writes parsed values into the fields below. Values that need converting (priority,
    // expiry, tail, port, surface, out, file) are staged separately as text and are moved into the
    // command structs by command_of after their checks have passed.
    ConfigCmd config_;
    SayCmd say_;
    std::string say_surface_;
    std::string say_thread_;
    bool say_markdown_ = false;
    bool say_no_markdown_ = false;
    PlayCmd play_;
    std::string play_surface_;
    ControlCmd control_;
    std::string drain_surface_;
    // Kept as text, with the default also shown in help, so the decimal check sees the value as
    // typed; command_of parses it into logs_.tail.
    std::string logs_tail_ = "40";
    LogsCmd logs_;
    std::string logs_clip_;
    CheckCmd check_;
    CancelCmd cancel_;
    std::string cancel_thread_;
    std::string hold_duration_;
    std::string say_priority_ = "normal";
    std::string say_expires_;
    std::string play_priority_ = "normal";
    std::string play_expires_;
    StatusCmd status_;
    // "8795" is also the default shown in help; command_of narrows it to 16 bits once the check
    // has capped it at 65535.
    std::string serve_port_ = "8795";
    ServeCmd serve_;
    PronAddCmd pron_add_;
    std::string push_file_;
    std::string say_out_;
    PushCmd push_;
    CompleteCmd complete_;

    // What the completions offer for a value besides files or free text.
    struct Offer {
        std::vector<std::string> words;
        std::string listed;
    };
    // Keyed by the Option pointers CLI11 returns; describe copies the matching offer into each
    // argument it reports.
    std::map<const CLI::Option*, Offer> offers_;

    struct Row;
    static const Row ROWS[];

    CLI::App* add(const Row& row, bool with_arguments);
    void define_config(CLI::App* app);
    void define_say(CLI::App* app);
    void define_play(CLI::App* app);
    void define_control(CLI::App* app);
    void define_drain(CLI::App* app);
    void define_logs(CLI::App* app);
    void define_status(CLI::App* app);
    void define_check(CLI::App* app);
    void define_cancel(CLI::App* app);
    void define_hold(CLI::App* app);
    void define_placement(CLI::App* app, Placement& placement, std::string& priority, std::string& expires,
                          CLI::Option* needs);
    void define_serve(CLI::App* app);
    void define_pron(CLI::App* app);
    void define_pron_add(CLI::App* app);
    void define_push(CLI::App* app);
    void define_help(CLI::App* app);
    void define_complete(CLI::App* app);
    void accept_empty_values(CLI::App* app);
    std::vector<std::string> mark_empty_values(const std::vector<std::string>& args) const;
    std::string render_help(const CLI::App* app, bool long_help) const;
    std::string usage(const CLI::App* app) const;
    std::string command_path(const CLI::App* app) const;
    Command command_of(const CLI::App* leaf);
    ParseOutcome parse_error(const CLI::App* app, const std::string& message, const std::string& tip = "") const;
    std::optional<ParseOutcome> unexpected_arguments(bool options_only);
    ParseOutcome help_subcommand(const CLI::App* from, const std::vector<std::string>& names) const;
};

// One row per command, in the order the root's help lists them. `define` adds
// the command's arguments (none when null); a path with a space is a command
// of the command before the space.
struct Tree::Row {
    // A space-separated path, looked up in subs_ when children are added and again when describe
    // lists the rows.
    const char* path;
    About about;
    // A pointer to member, so add can call this Tree's define_ method for the row.
    void (Tree::*define)(CLI::App*) = nullptr;
    // A hidden row goes into the empty group, which render_help, unexpected_arguments and describe
    // all read as hidden.
    bool hidden = false;
};

// Order matters beyond the help listing: every "pron ..." row comes after "pron", because add
// finds the parent in subs_ with at(), which throws when the parent is missing.
const Tree::Row Tree::ROWS[] = {
    {"health", {"GET /health — reports service version + edge-tts version"}},
    {"version", {"GET /version — service metadata"}},
    {"config", {"Print which URL this binary is hitting (bake + env status)"}, &Tree::define_config},
    {"say",
     {"Synthesize speech and write audio/mpeg to `--out <path>`",
      "Synthesize speech and write audio/mpeg to `--out <path>`.\n\nPronunciation overrides auto-applied "
      "server-side — callers do NOT need to pre-phoneticize Plim terms like \"plim-circuit\". Pass "
      "`--no-pronunciations` for raw-text synthesis."},
     &Tree::define_say},
    {"play",
     {"Auto-play an mp3 (just-synthesized clip, history id, or `last`)",
      "Auto-play an mp3 (just-synthesized clip, history id, or `last`).\n\nSurface picked from "
      "--surface > $PLIM_TTS_SURFACE > ~/.plim/tts/config.toml > \"wendral\". `<target>` accepts: a "
      "path, a history id (whole, or any part of it that fits one clip), the `hash=` that `say --history` "
      "printed for the clip, or the literal `last` for the newest clip in ~/.plim/tts/history/. A part or "
      "hash that fits several clips queues none and lists them."},
     &Tree::define_play},
    {"control",
     {"Control the live player without reloading it: replay | play | pause | toggle | skip",
      "Control the live player without reloading it: replay | play | pause | toggle | skip.\n\nSends the "
      "command into the most-recently-opened player tab via its command channel (e.g. `plim-tts "
      "control replay` re-plays the clip). `skip` ends the playing clip at once: it counts as not heard "
      "(verdict skipped) and the next clip starts."},
     &Tree::define_control},
    {"__drain",
     {"Internal: the background queue drainer (spawned automatically; not for direct use)"},
     &Tree::define_drain,
     /*hidden=*/true},
    {"logs",
     {"Review the persistent event log (synthesis + playback + queue + control) with a summary and "
      "anomaly hints — for diagnosing silent clips, service flaps, and cross-thread player contention"},
     &Tree::define_logs},
    {"status",
     {"Query the shared player like a broker: is a player active, what's playing now, and every clip "
      "waiting in the one shared queue (in order). Any thread can poll this to coordinate politely "
      "with other AI threads"},
     &Tree::define_status},
    {"check",
     {"Non-blocking \"did MY clip play?\" query. Pass the clip's mp3 filename (the --out basename), or its path "
      "for exactly that file's clip. "
      "Reports QUEUED / PLAYING / PLAYED / FAILED and exits non-zero if it failed or is unknown — so "
      "you never tell the human it played when it didn't. Use after a non-blocking `say --play`"},
     &Tree::define_check},
    {"cancel",
     {"Take back a clip that is still waiting in the shared player (by its mp3 filename or path, as "
      "`check` takes it). Removes its waiting entries; a clip already playing is not interrupted. `--all` or "
      "`--thread NAME` takes back every waiting clip (of that thread)"},
     &Tree::define_cancel},
    {"hold",
     {"Hold the shared player (the listener is in a call): no clip starts but `--priority urgent` ones until "
      "DURATION has passed (default 1h) or `plim-tts release`. Other clips keep queuing and expiring"},
     &Tree::define_hold},
    {"release", {"End the hold on the shared player now: the waiting clips play again, in order"}},
    {"reopen",
     {"Re-offer the shared player tab for the current live player (recovers a closed/dead Wendral tab) without "
      "restarting playback or the queue"}},
    {"voices", {"GET /tts/voices — list edge-tts voices as JSON"}},
    {"pronunciations", {"GET /tts/pronunciations — list the override table"}},
    {"install", {"Drop SKILL.md + completions (tool-publisher Tier B install pattern)"}},
    {"serve",
     {"Start the TTS Playground webview server",
      "Start the TTS Playground webview server.\n\nOpens a Wendral webview tab with a UI for typing "
      "text, picking a voice, synthesizing clips, and replaying anything already in "
      "~/.plim/tts/history/."},
     &Tree::define_serve},
    {"pron", {"Manage the shared pronunciation overrides"}, &Tree::define_pron},
    {"pron list", {"GET /tts/pronunciations — print the table loaded on the service"}},
    {"pron add",
     {"Add an entry to the kestrum tts-pronunciation skill",
      "Add an entry to the kestrum tts-pronunciation skill.\n\nWrites to "
      "kestrum/skills/tts-pronunciation/pronunciations.json if a local kestrum checkout is found; otherwise "
      "queues the entry at ~/.plim/tts/proposed-pronunciations.json and prints the JSON to paste manually."},
     &Tree::define_pron_add},
    {"pron help", {"Print this message or the help of the given subcommand(s)"}, &Tree::define_help},
    {"push",
     {"Copy an existing .mp3 into the playground history store",
      "Copy an existing .mp3 into the playground history store.\n\nUse when another tool (or a prior "
      "`plim-tts say` run) has already produced an mp3 and you want it to show up in the playground "
      "list."},
     &Tree::define_push},
    {"help", {"Print this message or the help of the given subcommand(s)"}, &Tree::define_help},
    {"__complete",
     {"Internal: the values the shell completions offer (queued clip names, history ids)"},
     &Tree::define_complete,
     /*hidden=*/true},
};

CLI::App* Tree::add(const Row& row, bool with_arguments) {
    const std::string_view path = row.path;
    // Splitting at the last space gives parent and name: "pron add" becomes parent "pron" and name
    // "add", and a path without a space hangs off root_.
    const auto space = path.rfind(' ');
    CLI::App* parent = space == std::string_view::npos ? &root_ : subs_.at(std::string(path.substr(0, space)));
    const std::string name(space == std::string_view::npos ? path : path.substr(space + 1));
    CLI::App* app = parent->add_subcommand(name, row.about.short_text);
    if (row.hidden) app->group("");
    about_[app] = row.about;
    subs_[std::string(path)] = app;
    // Without arguments the command still appears in lists, help and errors, just with no options
    // bound.
    if (with_arguments && row.define != nullptr) (this->*row.define)(app);
    return app;
}

// Climbs to root_, the only App without a parent, and gives an empty path for root_ itself; for
// the add command under pron it returns "pron add".
std::string Tree::command_path(const CLI::App* app) const {
    std::string path;
    for (const CLI::App* a = app; a != nullptr && a->get_parent() != nullptr; a = a->get_parent())
        path = path.empty() ? a->get_name() : a->get_name() + " " + path;
    return path;
}

Tree::Tree(const std::vector<std::string>& args) {
    about_[&root_] = {"Shared Plim TTS CLI — see service-tts container"};
    // -h and --help are separate flags, so parse can tell CallForHelp from CallForAllHelp and
    // render the short or the long help.
    root_.set_help_flag("-h", HELP_SHORT_TEXT);
    root_.set_help_all_flag("--help", HELP_LONG_TEXT);
    // CLI11 throws CallForVersion for these flags, and parse prints the same text itself.
    root_.set_version_flag("-V,--version", fmt::format("{} {}", PROGRAM_NAME, VERSION), "Print version");
    // Turns off reading /name as an option, so a value such as /tmp/reply.mp3 stays a value.
    root_.allow_windows_style_options(false);
    // At most one subcommand per level, so `help say` never reads "say" as a
    // second command of the root.
    root_.require_subcommand(0, 1);

    // The root takes no values, so the first word that is no option names the
    // command. A run pays only for what it can reach: a named command is built
    // alone (with its own commands). Otherwise every command is: `help`, `--`
    // and a word that names none read on for a name, so with all arguments;
    // with none when no word comes at all, as the root's help and errors
    // show just the names.
    const std::string* word = nullptr;
    // Takes the first token that is "--" or does not start with '-'; a "--" matches no row, so
    // every command is built.
    for (const auto& a : args) {
        if (a == "--" || !a.starts_with('-')) {
            word = &a;
            break;
        }
    }
    const std::string_view named = word != nullptr ? std::string_view(*word) : std::string_view();
    // one holds only for an exact top-level row path. A path with a space can never be a single
    // word, and "help" needs every command to look names up in.
    const bool one = word != nullptr && named != "help" && named.find(' ') == std::string_view::npos &&
                     std::ranges::any_of(ROWS, [&](const Row& r) { return r.path == named; });
    for (const Row& row : ROWS) {
        const std::string_view path = row.path;
        // A row is reached when it is the named command or one of its commands. Named "pron"
        // reaches "pron", "pron list", "pron add" and "pron help", but not "pronunciations",
        // because the next character must be a space.
        const bool reached = path == named || (path.starts_with(named) && path.size() > named.size() &&
                                               path[named.size()] == ' ');
        // Example: {"-h"} has no word, so every row is added without arguments; {"sya"} names no
        // row, so every row is added with arguments.
        if (!one || reached) add(row, /*with_arguments=*/word != nullptr);
    }
    // Runs after every command is defined, so each value option of the built tree gets the
    // mark-removing transform and is known to mark_empty_values.
    accept_empty_values(&root_);
}

void Tree::define_config(CLI::App* app) {
    app->add_flag("--show", config_.show, "Show the resolved play surface and config file location");
}

void Tree::define_say(CLI::App* say) {
    say->add_option("TEXT", say_.text, "Text to synthesize. Use `-` to read stdin")->required()->check(text_validator());
    say->add_option("--out", say_out_, "Where to write the MP3; a JSON sidecar of the same name goes beside it")
        ->type_name("OUT")->required()->check(out_path_validator());
    say->add_option("--voice", say_.voice, "The service's voice (`plim-tts voices` lists them)")
        ->type_name("VOICE")->default_str(DEFAULT_VOICE)->check(text_validator());
    say->add_option("--rate", say_.rate, "Speaking rate as a signed percentage, e.g. `+15%` or `-10%`")
        ->type_name("RATE")->default_str(DEFAULT_RATE)->check(text_validator());
    say->add_flag("--no-pronunciations", say_.no_pronunciations,
                  "Send the text as it is, without the service's pronunciation overrides");
    say->add_flag("--history", say_.history,
                  "Also register the clip in ~/.plim/tts/history/ so it shows up in the TTS Playground webview app "
                  "(`plim-tts serve`)");
    // Kept so that --wait, --confirm and the placement options can require it.
    CLI::Option* play = say->add_flag("--play", say_.play,
                  "After synthesis, auto-play the mp3 in a Wendral webview tab (or a kite browser window — see "
                  "`--surface`). Detaches by default so the CLI returns immediately");
    say->add_option("--surface", say_surface_, SURFACE_HELP)
        ->type_name("SURFACE")
        ->check(surface_validator());
    // Without --play nothing plays the clip: a wait could only run out, and
    // a confirmation could never come.
    say->add_flag("--wait", say_.wait, WAIT_HELP)->needs(play);
    say->add_option("--thread", say_thread_,
                    "Label this clip with the originating Claude thread name, shown in the shared player so the "
                    "listener knows which thread is speaking")
        ->type_name("THREAD")
        ->check(text_validator());
    CLI::Option* markdown =
        say->add_flag("--markdown", say_markdown_, "Read the text as Markdown and speak its meaning: no heading, list, quote or table "
                                    "marks, a code block as a short note, a link as its text, a bare URL as its host "
                                    "(`markdown = true` in config.toml makes it the default)");
    // --markdown and --no-markdown cannot be given together; command_of applies whichever was
    // given.
    say->add_flag("--no-markdown", say_no_markdown_, "Speak the text as written, even with `markdown = true` in config.toml")
        ->excludes(markdown);
    say->add_flag("--confirm", say_.confirm,
                  "With `--play` (needed), BLOCK until the shared player confirms the clip actually played to the "
                  "human (verdict from the event log), and exit non-zero if it did not. Use this to GUARANTEE the "
                  "human heard it — `--play` alone only queues the clip and returns immediately")
        ->needs(play);
    // Passes --play, so priority, topic and expires each need it on say.
    define_placement(say, say_.placement, say_priority_, say_expires_, play);
}

// --priority, --topic and --expires: how a clip takes its place in the queue.
void Tree::define_placement(CLI::App* app, Placement& placement, std::string& priority, std::string& expires,
                            CLI::Option* needs) {
    CLI::Option* p = app->add_option("--priority", priority, PRIORITY_HELP)
                         ->type_name("PRIORITY")
                         ->default_str("normal")
                         ->check(priority_validator());
    // The completions offer the priority words; the empty listed field means none of the
    // __complete lists applies.
    offers_[p] = {{std::begin(PRIORITY_WORDS), std::end(PRIORITY_WORDS)}, ""};
    CLI::Option* t = app->add_option("--topic", placement.topic, TOPIC_HELP)->type_name("TOPIC")->check(text_validator());
    CLI::Option* e = app->add_option("--expires", expires, EXPIRES_HELP)->type_name("DURATION")->check(duration_validator());
    // Without --play nothing queues the clip: there is no place to take.
    if (needs != nullptr)
        for (CLI::Option* o : {p, t, e}) o->needs(needs);
}

void Tree::define_play(CLI::App* play) {
    CLI::Option* target =
        play->add_option("TARGET", play_.target,
                         "An mp3 path, a history id or a part of one, the `hash=` that `say --history` printed, or `last` "
                         "for the newest clip in the history");
    // The completions offer the literal last plus what __complete lists for COMPLETE_HISTORY.
    offers_[target] = {{"last"}, std::string(COMPLETE_HISTORY)};
    // text_validator runs before path_kind, which only tags the option so that describe reports it
    // as a path.
    target->required()->check(text_validator())->check(path_kind());
    play->add_option("--surface", play_surface_, SURFACE_HELP)
        ->type_name("SURFACE")->check(surface_validator());
    play->add_flag("--wait", play_.wait, PLAY_WAIT_HELP);
    play->add_flag("--confirm", play_.confirm,
                   "BLOCK until the shared player confirms the clip actually played to the human (verdict from the "
                   "event log), and exit non-zero if it did not, as `say --play --confirm` does. Use this to "
                   "GUARANTEE the human heard it — `play` alone only queues the clip and returns immediately");
    // play always queues its clip, so nullptr makes the placement options need nothing.
    define_placement(play, play_.placement, play_priority_, play_expires_, nullptr);
}

void Tree::define_control(CLI::App* control) {
    CLI::Option* action =
        control->add_option("ACTION", control_.action, "One of: replay, play, pause, toggle, skip (ends the playing clip)");
    // The same list the validator names in its error message.
    offers_[action] = {{std::begin(CONTROL_ACTIONS), std::end(CONTROL_ACTIONS)}, ""};
    // The checks run in order: a value that is not UTF-8 fails before the list check would quote
    // it.
    action->required()
        ->check(text_validator())
        ->check(control_action_validator());
}

void Tree::define_drain(CLI::App* drain) {
    drain->add_option("--surface", drain_surface_, "The surface to show the player in")
        ->type_name("SURFACE")->check(surface_validator());
}

void Tree::define_logs(CLI::App* logs) {
    // The only limit is what fits in 64 bits; the text is converted in command_of.
    logs->add_option("--tail", logs_tail_, "How many recent events to show")
        ->type_name("TAIL")
        ->default_str("40")
        ->check(decimal_validator(UINT64_MAX));
    logs->add_flag("--follow", logs_.follow,
                   "Keep printing new events as they are logged, until interrupted (Ctrl-C); then the summary");
    logs->add_option("--clip", logs_clip_,
                     "Only one clip's events, from synthesis and enqueue to its verdict, with the hint that explains "
                     "where it stands (its mp3 filename, or its path for exactly that file's clip)")
        ->type_name("CLIP")
        ->check(text_validator());
}

void Tree::define_status(CLI::App* status) {
    status->add_flag("--json", status_.json, "Print one JSON object (drainer, now playing, queue) instead of text");
}

void Tree::define_check(CLI::App* check) {
    CLI::Option* check_clip = check->add_option("CLIP", check_.clip, CLIP_HELP);
    // No fixed words; the completions ask __complete for the queued clips.
    offers_[check_clip] = {{}, std::string(COMPLETE_QUEUED)};
    check_clip->required()
        ->check(text_validator());
    check->add_flag("--json", check_.json, "Print one JSON object (state, verdict, positions) instead of text");
}

void Tree::define_cancel(CLI::App* cancel) {
    CLI::Option* cancel_clip = cancel->add_option("CLIP", cancel_.clip, CLIP_HELP);
    offers_[cancel_clip] = {{}, std::string(COMPLETE_QUEUED)};
    // Required unless --all or --thread says which clips: checked after parsing.
    cancel_clip->check(text_validator());
    CLI::Option* all = cancel->add_flag("--all", cancel_.all, "Take back every clip waiting in the shared player")
                           ->excludes(cancel_clip);
    cancel->add_option("--thread", cancel_thread_,
                       "Take back every waiting clip of this thread (the `--thread` label it was said with)")
        ->type_name("THREAD")
        ->check(text_validator())
        ->excludes(cancel_clip)
        ->excludes(all);
}

void Tree::define_hold(CLI::App* hold) {
    CLI::Option* duration =
        hold->add_option("DURATION", hold_duration_,
                         "How long the hold lasts: `90s`, `5m`, `1h`, or seconds (default 1h); it then ends by itself");
    // Suggestions only; the duration check accepts any valid duration.
    offers_[duration] = {{"15m", "30m", "1h", "2h"}, ""};
    // Not required: with no DURATION, hold_duration_ stays empty, command_of turns that into 0,
    // and usage shows the argument in brackets.
    duration->check(duration_validator());
}

void Tree::define_serve(CLI::App* serve) {
    serve->add_option("--port", serve_port_, "The port to listen on, on every interface (0 picks a free one)")
        ->type_name("PORT")->default_str("8795")->check(decimal_validator(65535));
    serve->add_flag("--no-tab", serve_.no_tab, "Skip opening the Wendral webview tab (useful for headless tests)");
    serve->add_flag("--dev", serve_.dev, "Dev mode (enables extra logging — reserved for future eval channel)");
}

// At most one subcommand. If none is given, parse prints pron's help with status 2.
void Tree::define_pron(CLI::App* pron) { pron->require_subcommand(0, 1); }

void Tree::define_pron_add(CLI::App* pron_add) {
    pron_add->add_option("WRITTEN", pron_add_.written, "The term as it appears in code / UIs / captions")
        ->required()
        ->check(text_validator());
    pron_add->add_option("NARRATION", pron_add_.narration, "Phonetic spelling for the TTS engine")
        ->required()
        ->check(text_validator());
    pron_add->add_option("--reason", pron_add_.reason,
                         "Why the override is needed, kept with the entry (default: \"Added via plim-tts pron add.\")")
        ->type_name("REASON")->check(text_validator());
}

void Tree::define_push(CLI::App* push) {
    push->add_option("FILE", push_file_, "Path to the .mp3 file")->required()->check(path_kind());
    push->add_option("--text", push_.text, "Text label for the clip (shown in the UI)")
        ->type_name("TEXT")
        ->check(text_validator());
    push->add_option("--voice", push_.voice, "The voice recorded with the clip")->type_name("VOICE")->default_str(DEFAULT_VOICE)->check(text_validator());
    push->add_option("--rate", push_.rate, "The rate recorded with the clip")->type_name("RATE")->default_str(DEFAULT_RATE)->check(text_validator());
}

void Tree::define_complete(CLI::App* complete) {
    // Only the two listing names, COMPLETE_QUEUED and COMPLETE_HISTORY, are accepted.
    complete->add_option("WHAT", complete_.what, "What to list: queued or history")
        ->required()
        ->check(CLI::IsMember({std::string(COMPLETE_QUEUED), std::string(COMPLETE_HISTORY)}));
}

// `help` and `pron help` take the names that follow whole, never as commands.
void Tree::define_help(CLI::App* help) { help->prefix_command(); }

void Tree::accept_empty_values(CLI::App* app) {
    for (CLI::Option* opt : app->get_options()) {
        // Flags take no value, so they get no mark handling.
        if (opt->get_items_expected_max() == 0) continue;  // a flag
        // Only long names are collected, since mark_empty_values looks only at --name= tokens, and
        // a positional has no name to type.
        if (!opt->get_positional())
            for (const auto& name : opt->get_lnames()) value_options_.insert(name);
        // Runs before the option's own checks, so they see the value as typed.
        opt->transform(CLI::Validator(
            [](std::string& v) {
                // Runs for positionals too, so a typed argument that somehow holds the mark also
                // loses it.
                v = without_mark(std::move(v));
                return std::string();
            },
            ""));
    }
    // get_subcommands({}) with an empty filter returns every child, hidden ones included, so the
    // whole built tree is covered.
    for (CLI::App* sub : app->get_subcommands({})) accept_empty_values(sub);
}

std::vector<std::string> Tree::mark_empty_values(const std::vector<std::string>& args) const {
    std::vector<std::string> out = args;
    for (auto& a : out) {
        // "--x=" is the shortest token that can carry an empty value, hence four characters. The
        // name between "--" and "=" is looked up, so "--out=" gets the mark appended, while
        // "--play=" is left as typed.
        if (a.size() < 4 || !a.starts_with("--") || a.back() != '=') continue;
        if (value_options_.contains(std::string_view(a).substr(2, a.size() - 3))) a += EMPTY_VALUE_MARK;
    }
    return out;
}

// Builds e.g. "Usage: PROGRAM_NAME say [OPTIONS] --out <OUT> <TEXT>": the path, then one [OPTIONS]
// for any optional option, then the required options, then the positionals.
std::string Tree::usage(const CLI::App* app) const {
    std::string u = fmt::format("Usage: {}", PROGRAM_NAME);
    const auto path = command_path(app);
    if (!path.empty()) u += " " + path;
    bool has_optional = false;
    std::string required, positionals;
    for (const CLI::Option* opt : app->get_options()) {
        if (opt->get_positional()) {
            // One that may be left out (`hold`'s DURATION) in brackets.
            positionals += opt->get_required() ? fmt::format(" <{}>", opt->get_name())
                                               : fmt::format(" [{}]", opt->get_name());
            // An expected_max above 1 means the positional takes several words, shown with a
            // trailing "...".
            if (opt->get_expected_max() > 1) positionals += "...";
        } else if (opt->get_required()) {
            // Required options are spelled out with their type name, while all optional ones
            // collapse into the single [OPTIONS].
            required += fmt::format(" {} <{}>", opt->get_name(), opt->get_type_name());
        } else {
            has_optional = true;
        }
    }
    if (has_optional) u += " [OPTIONS]";
    u += required + positionals;
    // Commands of this command, hidden ones included, add a trailing <COMMAND>.
    if (!app->get_subcommands({}).empty()) u += " <COMMAND>";
    return u;
}

std::string Tree::render_help(const CLI::App* app, bool long_help) const {
    const About& about = about_.at(app);
    // An empty long_text falls back to the short text, even for --help.
    std::string out = (long_help && *about.long_text != '\0') ? about.long_text : about.short_text;
    out += "\n\n" + usage(app) + "\n";

    struct Row {
        std::string left, right;
    };
    auto print_rows = [&](const char* heading, const std::vector<Row>& rows) {
        if (rows.empty()) return;
        std::size_t width = 0;
        // The widest left part sets the padding, so descriptions within one section line up.
        for (const auto& r : rows) width = std::max(width, r.left.size());
        out += fmt::format("\n{}:\n", heading);
        for (const auto& r : rows) {
            // A row without a description prints its left part alone, with no trailing padding.
            if (r.right.empty()) out += fmt::format("  {}\n", r.left);
            else out += fmt::format("  {:<{}}  {}\n", r.left, width, r.right);
        }
    };

    std::vector<Row> commands;
    for (const CLI::App* sub : app->get_subcommands({})) {
        if (sub->get_group().empty()) continue;  // hidden
        commands.push_back({sub->get_name(), about_.at(sub).short_text});
    }
    print_rows("Commands", commands);

    std::vector<Row> arguments, options;
    for (const CLI::Option* opt : app->get_options()) {
        // Positionals are collected first, so the Arguments section can follow Commands and come
        // before Options, each keeping CLI11's order.
        if (opt->get_positional()) {
            arguments.push_back({fmt::format("<{}>", opt->get_name()) + (opt->get_expected_max() > 1 ? "..." : ""),
                                 opt->get_description()});
        }
    }
    for (const CLI::Option* opt : app->get_options()) {
        if (opt->get_positional()) continue;
        // get_name(false, true) joins all names of the option with commas, e.g. "-V,--version",
        // which the comparisons below rely on.
        const auto name = opt->get_name(false, true);
        if (name == "--help") continue;  // shown with -h on one row
        std::string left;
        std::string right = opt->get_description();
        // -h stands for the pair, and its text follows the kind of help being rendered rather than
        // the flag's own description.
        if (name == "-h") {
            left = "-h, --help";
            right = long_help ? HELP_LONG_TEXT : HELP_SHORT_TEXT;
        } else if (name == "-V,--version") {
            left = "-V, --version";
        } else {
            // Four spaces line the long options up after "-h, " and "-V, ", which are four
            // characters wide.
            left = "    " + name;
            if (!opt->get_type_name().empty()) left += fmt::format(" <{}>", opt->get_type_name());
            // The default is appended to the description, e.g. --tail gets "[default: 40]".
            if (!opt->get_default_str().empty())
                right += (right.empty() ? "" : " ") + fmt::format("[default: {}]", opt->get_default_str());
        }
        options.push_back({left, right});
    }
    print_rows("Arguments", arguments);
    print_rows("Options", options);
    return out;
}

ParseOutcome Tree::parse_error(const CLI::App* app, const std::string& message, const std::string& tip) const {
    ParseOutcome o;
    // Every outcome built here has status 2. Message and tip go through without_mark before
    // escaping, since CLI11 messages can quote a marked token such as --out= together with its
    // NUL.
    o.status = 2;
    // The message quotes the arguments as given: escaped, they cannot drive the terminal.
    o.err = fmt::format("error: {}\n\n{}{}\n\nFor more information, try '--help'.\n",
                        terminal_lines(without_mark(message)),
                        tip.empty() ? "" : "  tip: " + terminal_lines(without_mark(tip)) + "\n\n", usage(app));
    return o;
}

// A word where a command was expected is an unknown command; an unknown
// option is named alone. Either comes with the nearest name when one is close.
// Nothing when no word is left over (or, with `options_only`, no option).
std::optional<ParseOutcome> Tree::unexpected_arguments(bool options_only) {
    // The innermost command left with words it could not place.
    const CLI::App* app = &root_;
    // get_subcommands() without a filter lists only the subcommands parsed in this run, so this
    // follows the chain CLI11 entered, e.g. root and then say.
    for (const CLI::App* a = &root_;;) {
        if (!a->remaining(false).empty()) app = a;
        const auto subs = a->get_subcommands();
        if (subs.empty()) break;
        a = subs.front();
    }
    const auto extras = app->remaining(false);
    const auto is_option = [](const std::string& w) { return w.starts_with('-') && w.size() > 1; };
    // With options_only, the first leftover option is taken even when plain words come before it.
    const auto first = options_only ? std::ranges::find_if(extras, is_option) : extras.begin();
    if (first == extras.end()) return std::nullopt;
    const std::string word = without_mark(*first);
    const bool option = is_option(word);

    std::vector<std::string> names;
    if (option) {
        // Every long name of this command's options, e.g. "--out", is a candidate.
        for (const CLI::Option* opt : app->get_options())
            for (const auto& n : opt->get_lnames()) names.push_back("--" + n);
    } else {
        for (const CLI::App* sub : app->get_subcommands({}))
            if (!sub->get_group().empty()) names.push_back(sub->get_name());
    }
    // A stray word is only called an unknown command where one could have been chosen: the app has
    // visible commands and CLI11 entered none. Otherwise nullopt lets the caller keep its own
    // message.
    const bool picks_command = !option && !names.empty() && app->get_subcommands().empty();
    if (!option && !picks_command) return std::nullopt;

    // "--outt=x" is compared and reported as "--outt".
    const std::string typed = option ? word.substr(0, word.find('=')) : word;
    std::string tip;
    if (const auto near = nearest_name(typed, names))
        tip = fmt::format("a similar {} exists: '{}'", option ? "option" : "command", *near);
    const std::string message =
        option ? fmt::format("unexpected option '{}'", typed) : fmt::format("unrecognized command '{}'", typed);
    // Usage is shown for the deepest command entered.
    const CLI::App* leaf = app;
    while (!leaf->get_subcommands().empty()) leaf = leaf->get_subcommands().front();
    return parse_error(leaf, message, tip);
}

ParseOutcome Tree::help_subcommand(const CLI::App* from, const std::vector<std::string>& names) const {
    const CLI::App* target = from;
    for (const auto& name : names) {
        // Hidden commands count as well, so `help __drain` finds its help.
        const CLI::App* next = nullptr;
        for (const CLI::App* sub : target->get_subcommands({}))
            if (sub->get_name() == name) next = sub;
        // Stops at the first unknown name and shows the usage of the level it was looked up in;
        // `help pron bogus` reports bogus with pron's usage.
        if (next == nullptr) return parse_error(target, fmt::format("unrecognized subcommand '{}'", name));
        target = next;
    }
    // Help asked for by name is always the long help and succeeds with status 0.
    return ParseOutcome{std::nullopt, 0, render_help(target, /*long_help=*/true), ""};
}

Command Tree::command_of(const CLI::App* leaf) {
    const auto path = command_path(leaf);
    // A non-empty staged surface has already passed surface_validator, which calls the same
    // parse_surface.
    auto surface = [](const std::string& s) { return s.empty() ? std::nullopt : std::optional(parse_surface(s)); };
    if (path == "health") return HealthCmd{};
    if (path == "version") return VersionCmd{};
    if (path == "config") return config_;
    if (path == "say") {
        say_.out = say_out_;
        // priority_validator has already accepted this string through the same parse_priority, or
        // the string is still the default.
        say_.placement.priority = *parse_priority(say_priority_);
        // expires_s is left unset when --expires was not given.
        if (!say_expires_.empty()) say_.placement.expires_s = parse_duration_s(say_expires_);
        // Options that were not given leave the command's own value in place, so count() decides,
        // not whether the staged string is empty.
        if (leaf->count("--surface")) say_.surface = surface(say_surface_);
        if (leaf->count("--thread")) say_.thread = say_thread_;
        // Records whether --voice was typed, since say_.voice cannot tell a typed value from its
        // initial one.
        say_.voice_given = leaf->count("--voice") > 0;
        // With neither flag, say_.markdown stays as it was.
        if (leaf->count("--markdown")) say_.markdown = true;
        if (leaf->count("--no-markdown")) say_.markdown = false;
        return say_;
    }
    if (path == "play") {
        if (leaf->count("--surface")) play_.surface = surface(play_surface_);
        play_.placement.priority = *parse_priority(play_priority_);
        if (!play_expires_.empty()) play_.placement.expires_s = parse_duration_s(play_expires_);
        return play_;
    }
    if (path == "control") return control_;
    if (path == "__drain") {
        DrainCmd d;
        if (leaf->count("--surface")) d.surface = surface(drain_surface_);
        return d;
    }
    if (path == "logs") {
        // Either checked by decimal_validator(UINT64_MAX) or still "40", so the optional holds a
        // value.
        logs_.tail = *parse_unsigned_decimal(logs_tail_, UINT64_MAX);
        if (leaf->count("--clip")) logs_.clip = logs_clip_;
        return logs_;
    }
    if (path == "status") return status_;
    if (path == "check") return check_;
    if (path == "cancel") {
        if (leaf->count("--thread")) cancel_.thread = cancel_thread_;
        return cancel_;
    }
    // No DURATION gives 0, and so does a duration that parse_duration_s refuses.
    if (path == "hold") return HoldCmd{hold_duration_.empty() ? 0 : parse_duration_s(hold_duration_).value_or(0)};
    if (path == "release") return ReleaseCmd{};
    if (path == "reopen") return ReopenCmd{};
    if (path == "voices") return VoicesCmd{};
    if (path == "pronunciations") return PronunciationsCmd{};
    if (path == "install") return InstallCmd{};
    if (path == "serve") {
        // The check capped the port at 65535, so the cast to 16 bits loses nothing.
        serve_.port = static_cast<std::uint16_t>(*parse_unsigned_decimal(serve_port_, 65535));
        return serve_;
    }
    if (path == "pron list") return PronListCmd{};
    if (path == "pron add") return pron_add_;
    if (path == "push") {
        push_.file = push_file_;
        return push_;
    }
    if (path == "__complete") return complete_;
    // Reached only by a built command that none of the branches above handles.
    throw Error(fmt::format("unhandled command '{}'", path));
}

ParseOutcome Tree::parse(const std::vector<std::string>& args) {
    // No arguments at all print the root's short help with status 2 rather than 0.
    if (args.empty()) return ParseOutcome{std::nullopt, 2, "", render_help(&root_, false)};

    // CLI11 wants the arguments in reverse order.
    const auto marked = mark_empty_values(args);
    // The tokens are marked before reversing, so the transforms can strip the mark again as CLI11
    // stores each value.
    std::vector<std::string> reversed(marked.rbegin(), marked.rend());
    // Follows the subcommands parsed in this run down to the last one, which is the command that
    // help and errors are about.
    auto deepest = [&]() {
        const CLI::App* app = &root_;
        for (;;) {
            auto subs = app->get_subcommands();
            if (subs.empty()) return app;
            app = subs.front();
        }
    };
    try {
        root_.parse(reversed);
    } catch (const CLI::CallForHelp&) {
        // -h gives the short help of the deepest command entered, so `say -h` renders say's help.
        return ParseOutcome{std::nullopt, 0, render_help(deepest(), false), ""};
    } catch (const CLI::CallForAllHelp&) {
        return ParseOutcome{std::nullopt, 0, render_help(deepest(), true), ""};
    } catch (const CLI::CallForVersion& v) {
        return ParseOutcome{std::nullopt, 0, fmt::format("{} {}\n", PROGRAM_NAME, VERSION), ""};
    } catch (const CLI::RequiredError&) {
        // A mistyped option is why a required one seems missing: say that first.
        if (auto unknown = unexpected_arguments(true)) return std::move(*unknown);
        // Name every missing argument the way the usage line writes it.
        const CLI::App* app = deepest();
        // Lists each required option or positional that was not counted; a bare `say` gets "--out
        // <OUT>" and "<TEXT>", each on its own indented line.
        std::string missing;
        for (const CLI::Option* opt : app->get_options()) {
            if (!opt->get_required() || opt->count() > 0) continue;
            missing += opt->get_positional() ? fmt::format("\n  <{}>", opt->get_name())
                                             : fmt::format("\n  {} <{}>", opt->get_name(), opt->get_type_name());
        }
        return parse_error(app, "the following required arguments were not provided:" + missing);
    } catch (const CLI::RequiresError& e) {
        const std::string what = e.what();
        // The options are found by searching CLI11's message text: --wait and --confirm get the
        // nothing-to-wait-for tip, and the other options that need --play (priority, topic,
        // expires) get the placement tip.
        if (what.find("--wait") != std::string::npos || what.find("--confirm") != std::string::npos)
            return parse_error(deepest(), what,
                               "without --play the clip is only written: nothing plays it, so there is nothing to "
                               "wait for");
        return parse_error(deepest(), what,
                           "without --play the clip is only written: nothing queues it, so it takes no place in the "
                           "queue");
    } catch (const CLI::ExtrasError& e) {
        // A leftover word that is neither an unknown option nor an unknown command keeps CLI11's
        // own message.
        return unexpected_arguments(false).value_or(parse_error(deepest(), e.what()));
    } catch (const CLI::ParseError& e) {
        // Any other parse failure, such as a validator's message, is shown as CLI11 formed it.
        return parse_error(deepest(), e.what());
    }

    const CLI::App* leaf = deepest();
    const auto path = command_path(leaf);
    // After prefix_command, the words following help stay unparsed and are read here as command
    // names, without their marks.
    auto names = leaf->remaining();
    for (auto& n : names) n = without_mark(std::move(n));
    if (path == "help") return help_subcommand(&root_, names);
    if (path == "pron help") return help_subcommand(subs_.at("pron"), names);
    // A command that only groups others, run with none of them, shows its help with status 2.
    if (leaf == &root_ || path == "pron") return ParseOutcome{std::nullopt, 2, "", render_help(leaf, false)};
    // `cancel` needs to know which clips: one by name, or --all, or --thread.
    if (path == "cancel" && leaf->count("CLIP") == 0 && leaf->count("--all") == 0 && leaf->count("--thread") == 0)
        return parse_error(leaf, "the following required arguments were not provided:\n  <CLIP>",
                           "or `--all` for every waiting clip, or `--thread THREAD` for one thread's");
    return ParseOutcome{command_of(leaf), 0, "", ""};
}

std::vector<CommandInfo> Tree::describe() {
    // get_validator throws OptionNotFound when no validator has the name, so the first name found
    // decides, path before surface; an option with neither is free text.
    auto kind_of = [](CLI::Option* opt) {
        if (opt->get_items_expected_max() == 0) return ValueKind::None;
        for (const auto& [name, kind] : {std::pair{PATH_KIND, ValueKind::Path}, {SURFACE_KIND, ValueKind::Surface}}) {
            try {
                opt->get_validator(name);
                return kind;
            } catch (const CLI::OptionNotFound&) {
            }
        }
        return ValueKind::Text;
    };
    std::vector<CommandInfo> out;
    std::vector<CLI::App*> apps{&root_};
    // Root first, then every row in table order; at() requires every row to have been built, which
    // describe_command_tree makes sure of.
    for (const Row& row : ROWS) apps.push_back(subs_.at(row.path));
    for (CLI::App* app : apps) {
        const About& about = about_.at(app);
        CommandInfo c;
        c.path = command_path(app);
        c.about = about.short_text;
        c.long_about = *about.long_text != '\0' ? about.long_text : about.short_text;
        c.usage = usage(app);
        // Hidden means the empty group that add sets.
        c.hidden = app->get_group().empty();
        for (const CLI::App* sub : app->get_subcommands({})) c.subcommands.push_back(sub->get_name());
        // Positionals first, as help lists them.
        for (const bool positional : {true, false}) {
            for (CLI::Option* opt : app->get_options({})) {
                if (opt->get_positional() != positional) continue;
                ArgumentInfo a;
                a.positional = positional;
                for (const auto& n : opt->get_snames()) a.names.push_back("-" + n);
                for (const auto& n : opt->get_lnames()) a.names.push_back("--" + n);
                a.kind = kind_of(opt);
                // A positional is known by its name and an option by its type name, as usage
                // writes them.
                a.value_name = positional ? opt->get_name() : opt->get_type_name();
                a.help = opt->get_description();
                a.default_value = opt->get_default_str();
                a.required = opt->get_required();
                if (const auto offer = offers_.find(opt); offer != offers_.end()) {
                    a.words = offer->second.words;
                    a.listed = offer->second.listed;
                }
                c.arguments.push_back(std::move(a));
            }
        }
        out.push_back(std::move(c));
    }
    return out;
}

}  // namespace

std::vector<CommandInfo> describe_command_tree() {
    // "help" reads on for names, so every command is built with its arguments.
    Tree tree({"help"});
    return tree.describe();
}

ParseOutcome parse_command_line(const std::vector<std::string>& args) {
    // The same args decide which commands are built and are then parsed, so each Tree serves a
    // single parse.
    Tree tree(args);
    return tree.parse(args);
}

}  // namespace plim
