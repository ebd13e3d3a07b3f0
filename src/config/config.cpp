/*
 * Reads the `[play]` section of the user's config file into a PlayConfig, then resolves each
 * setting by precedence: command-line option where there is one, then a valid environment
 * variable, then the file, then built-in defaults. read_config_file locates and reads the file and
 * hands its text to parse_config, which sends each `key = value` of `[play]` to apply_play_key and
 * gathers warnings. load_config prints those warnings; load_config_quietly drops them. The resolve
 * functions report a bad environment value on stderr as soon as they see it. print_config_report
 * combines all of these for `config --show`.
 */
#include "config/config.hpp"

#include <fmt/format.h>

#include <cstdio>

#include "base/env.hpp"
#include "base/error.hpp"
#include "base/files.hpp"
#include "base/peer_owner.hpp"
#include "base/utf8.hpp"
#include "events/event_log.hpp"

namespace plim {
namespace {

// Removes one pair of matching quotes; nothing inside is unescaped.
std::string_view strip_quotes(std::string_view v) {
    // The two-byte minimum keeps a lone `"` from counting as both quotes. Mismatched quotes such
    // as `'a"` are left in place.
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
        return v.substr(1, v.size() - 2);
    return v;
}

// "alice, bob" → {"alice", "bob"}; blanks dropped. Voice palettes too.
std::vector<std::string> split_user_list(std::string_view value) {
    std::vector<std::string> names;
    while (true) {
        const auto comma = value.find(',');
        // The segment is trimmed, unquoted and trimmed again, so ` " alice " ,bob` yields "alice"
        // and then "bob".
        const std::string_view name = trim_white_space(strip_quotes(trim_white_space(value.substr(0, comma))));
        if (!name.empty()) names.emplace_back(name);
        // The last segment has no comma after it. A trailing comma, as in "a,", leaves an empty
        // segment that is dropped.
        if (comma == std::string_view::npos) return names;
        value.remove_prefix(comma + 1);
    }
}

// TOML's spellings of a boolean.
std::optional<bool> parse_bool(std::string_view value) {
    if (value == "true") return true;
    if (value == "false") return false;
    return std::nullopt;
}

void apply_play_key(PlayConfig& config, std::string_view key, std::string_view value,
                    std::vector<std::string>& warnings) {
    if (key.starts_with("voice.")) {
        // The key's own quotes are stripped here because parse_config strips only the value's.
        // `voice."review" = X` pins the thread "review".
        const std::string_view thread = strip_quotes(trim_white_space(key.substr(6)));
        if (thread.empty() || value.empty()) {
            warnings.push_back(fmt::format("plim-tts: ignoring '{} = {}' in config: a voice pin needs a thread and a voice\n",
                                           terminal_text(key), terminal_text(value)));
            return;
        }
        // Erasing before appending keeps one pin per thread. A repeated thread takes the later
        // value and moves to the end of the list.
        std::erase_if(config.voice_pins, [&](const VoicePin& p) { return p.thread == thread; });
        config.voice_pins.push_back({std::string(thread), std::string(value)});
    } else if (key == "thread_voices") {
        if (const auto mode = parse_thread_voices(value))
            config.thread_voices = mode;
        else
            warnings.push_back(fmt::format("plim-tts: ignoring invalid thread_voices '{}' in config (want 'auto' or 'off')\n",
                                           terminal_text(value)));
    } else if (key == "voice_palette") {
        // There is no validation here. An empty value gives an empty list, which voice_palette()
        // then treats as the default palette.
        config.voice_palette = split_user_list(value);
    } else if (key == "markdown") {
        if (const auto on = parse_bool(value))
            config.markdown = *on;
        else
            warnings.push_back(fmt::format("plim-tts: ignoring invalid markdown '{}' in config (want true or false)\n",
                                           terminal_text(value)));
    } else if (key == "synth_parallel") {
        if (const auto n = parse_synth_parallel(value))
            config.synth_parallel = n;
        else
            warnings.push_back(fmt::format("plim-tts: ignoring invalid synth_parallel '{}' in config (want 1 to {})\n",
                                           terminal_text(value), MAX_SYNTH_PARALLEL));
    } else if (key == "kite_session") {
        // Taken verbatim, even when empty. Keys not matched by any branch are ignored without a
        // warning.
        config.kite_session = std::string(value);
    } else if (key == "kite_profile") {
        config.kite_profile = std::string(value);
    } else if (key == "trusted_users") {
        config.trusted_users = split_user_list(value);
    } else if (key == "surface") {
        try {
            config.surface = parse_surface(value);
        } catch (const Error&) {
            warnings.push_back(fmt::format("plim-tts: ignoring invalid surface '{}' in config\n", terminal_text(value)));
        }
    }
}

}  // namespace

PlayConfig parse_config(std::string_view text, std::vector<std::string>& warnings) {
    PlayConfig config;
    std::string section;
    while (true) {
        const auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        // A '#' ends the line wherever it stands, inside quotes too.
        if (const auto hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
        line = trim_white_space(line);
        if (!line.empty()) {
            // Requires more than one byte, so a lone "[" is not a header. "[]" selects the empty
            // section name. Keys before any header fall under "" and are ignored.
            if (line.size() > 1 && line.front() == '[' && line.back() == ']') {
                section = std::string(trim_white_space(line.substr(1, line.size() - 2)));
            } else if (const auto eq = line.find('='); eq != std::string_view::npos) {
                // Keys outside `[play]`, and lines with neither a header nor '=', are skipped
                // silently.
                if (section == "play")
                    apply_play_key(config, trim_white_space(line.substr(0, eq)),
                                   strip_quotes(trim_white_space(line.substr(eq + 1))), warnings);
            }
        }
        // A final line without a newline is still handled, because the check comes after
        // processing.
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return config;
}

std::optional<ThreadVoices> parse_thread_voices(std::string_view value) {
    if (value == "auto") return ThreadVoices::Auto;
    if (value == "off") return ThreadVoices::Off;
    return std::nullopt;
}

std::optional<std::filesystem::path> config_path() {
    // Only the presence of HOME is checked. The path itself comes from state_dir().
    if (!env_utf8("HOME")) return std::nullopt;
    return state_dir() / CONFIG_FILE;
}

static PlayConfig read_config_file(std::vector<std::string>& warnings) {
    const auto path = config_path();
    if (!path) return {};
    const auto text = try_read_regular_file(*path, CONFIG_MAX_BYTES);
    // A missing file, a failed read or invalid UTF-8 all give the defaults with no warning.
    if (!text || !is_valid_utf8(*text)) return {};
    return parse_config(*text, warnings);
}

PlayConfig load_config() {
    std::vector<std::string> warnings;
    PlayConfig config = read_config_file(warnings);
    // Each warning already ends in its own newline, so fputs adds none.
    for (const auto& w : warnings) std::fputs(w.c_str(), stderr);
    return config;
}

PlayConfig load_config_quietly() {
    std::vector<std::string> warnings;
    return read_config_file(warnings);
}

ThreadVoices resolve_thread_voices(const PlayConfig& config) {
    // A set but invalid value falls back to the file, not to Off. For example,
    // PLIM_TTS_THREAD_VOICES=on with a file value of auto gives Auto plus a stderr line.
    if (const auto value = env_utf8("PLIM_TTS_THREAD_VOICES")) {
        if (const auto mode = parse_thread_voices(*value)) return *mode;
        fmt::print(stderr, "plim-tts: ignoring invalid $PLIM_TTS_THREAD_VOICES='{}'\n", terminal_text(*value));
    }
    return config.thread_voices.value_or(ThreadVoices::Off);
}

std::optional<unsigned> parse_synth_parallel(std::string_view value) {
    // Only one or two plain digits pass, so stoul cannot overflow and "+4", " 4" and "-1" are
    // rejected. "08" passes and gives 8, "0" fails the range check, and "100" fails the length
    // check.
    if (value.empty() || value.size() > 2 || value.find_first_not_of("0123456789") != std::string_view::npos)
        return std::nullopt;
    const unsigned n = static_cast<unsigned>(std::stoul(std::string(value)));
    if (n < 1 || n > MAX_SYNTH_PARALLEL) return std::nullopt;
    return n;
}

unsigned resolve_synth_parallel(const PlayConfig& config) {
    if (const auto value = env_utf8("PLIM_TTS_SYNTH_PARALLEL")) {
        if (const auto n = parse_synth_parallel(*value)) return *n;
        fmt::print(stderr, "plim-tts: ignoring invalid $PLIM_TTS_SYNTH_PARALLEL='{}'\n", terminal_text(*value));
    }
    return config.synth_parallel.value_or(DEFAULT_SYNTH_PARALLEL);
}

std::vector<std::string> voice_palette(const PlayConfig& config) {
    // The configured palette is returned as written, duplicates included.
    if (!config.voice_palette.empty()) return config.voice_palette;
    return {DEFAULT_VOICE_PALETTE.begin(), DEFAULT_VOICE_PALETTE.end()};
}

Surface resolve_surface(std::optional<Surface> option, const PlayConfig& config) {
    // An explicit option wins outright. config.surface already holds Wendral unless the file
    // changed it.
    if (option) return *option;
    if (const auto value = env_utf8("PLIM_TTS_SURFACE")) {
        try {
            return parse_surface(*value);
        } catch (const Error&) {
            fmt::print(stderr, "plim-tts: ignoring invalid $PLIM_TTS_SURFACE='{}'\n", terminal_text(*value));
        }
    }
    return config.surface;
}

std::vector<std::string> resolve_trusted_users(const PlayConfig& config) {
    // A variable that is set but empty splits to no names, which overrides any users listed in the
    // file.
    if (const auto value = env_utf8("PLIM_TTS_TRUSTED_USERS")) return split_user_list(*value);
    return config.trusted_users;
}

std::vector<uid_t> served_users(const PlayConfig& config) {
    std::vector<std::string> unknown;
    // Names that trusted_uids puts into `unknown` are reported here and get no uid.
    auto uids = trusted_uids(resolve_trusted_users(config), unknown);
    for (const auto& name : unknown)
        fmt::print(stderr, "plim-tts: ignoring unknown user '{}' in trusted_users\n", terminal_text(name));
    return uids;
}

namespace {

std::string comma_list(const std::vector<std::string>& items) {
    std::string list;
    // {"a", "b"} becomes "a, b", and an empty list becomes "".
    for (const auto& item : items) list += (list.empty() ? "" : ", ") + item;
    return list;
}

// The voice rule in force; nothing when no voice setting is made, so the usual
// report stays as it was.
void print_voice_report(const PlayConfig& config) {
    // Presence is checked separately so that the line also appears when only the variable is set,
    // even to an invalid value; resolve_thread_voices then prints its own warning.
    const bool env_set = env_utf8("PLIM_TTS_THREAD_VOICES").has_value();
    const ThreadVoices mode = resolve_thread_voices(config);
    if (config.thread_voices || env_set)
        fmt::print("thread_voices : {}  (effective, after env override)\n",
                   mode == ThreadVoices::Auto ? "auto" : "off");
    // When the mode is Auto, the palette in effect is shown, marked default when the file names
    // none. When the mode is Off, a palette is shown only if the file sets one.
    if (mode == ThreadVoices::Auto)
        fmt::print("voice_palette : {}{}\n", terminal_text(comma_list(voice_palette(config))),
                   config.voice_palette.empty() ? "  (default)" : "");
    else if (!config.voice_palette.empty())
        fmt::print("voice_palette : {}  (unused while thread_voices is off)\n",
                   terminal_text(comma_list(config.voice_palette)));
    // Pins are printed in file order after deduplication, whatever the mode.
    for (const auto& pin : config.voice_pins)
        fmt::print("voice.{} : {}\n", terminal_text(pin.thread), terminal_text(pin.voice));
}

}  // namespace

void print_config_report() {
    const auto path = config_path();
    // Any warnings from the file reach stderr before the report starts.
    const PlayConfig config = load_config();
    const Surface surface = resolve_surface(std::nullopt, config);
    fmt::print("\n[play]\n");
    // The path is absent only when HOME is unset.
    fmt::print("config file : {}\n", path ? terminal_path(path->string()) : std::string("(no $HOME)"));
    fmt::print("surface     : {}  (effective, after env override)\n", surface_name(surface));
    fmt::print("kite_session : {}\n", terminal_text(config.kite_session));
    fmt::print("kite_profile : {}\n", terminal_text(config.kite_profile));
    // Only when set: the usual report stays as it always was.
    if (const auto trusted = resolve_trusted_users(config); !trusted.empty()) {
        std::string list;
        // This builds the same ", "-joined text as comma_list.
        for (const auto& name : trusted) list += (list.empty() ? "" : ", ") + name;
        fmt::print("trusted_users : {}\n", terminal_text(list));
    }
    print_voice_report(config);
    // Printed only when true, because false is the default.
    if (config.markdown) fmt::print("markdown : true  (say reads its text as Markdown; --no-markdown for one call)\n");
    // Only when set, like the voice rule.
    if (config.synth_parallel || env_utf8("PLIM_TTS_SYNTH_PARALLEL"))
        fmt::print("synth_parallel : {}  (chunk requests in flight; effective, after env override)\n",
                   resolve_synth_parallel(config));
}

}  // namespace plim
