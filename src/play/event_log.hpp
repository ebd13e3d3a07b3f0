#pragma once
// The state directory and the append-only event log, events.jsonl: the
// program's memory of what happened, read back by check, --confirm and logs.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace plim {

// ~/.plim/tts/, or the error "no $HOME".
std::filesystem::path state_dir();

inline constexpr const char* EVENTS_FILE = "events.jsonl";

// Appends one record {ts_ms, pid, kind, …fields}. Never fails, never prints.
void append_event(std::string_view kind, const Json& fields = Json::object());

// The log's lines in file order ("\r\n" handled); none when the file is
// missing, unreadable or not UTF-8. Throws "no $HOME".
std::vector<std::string> read_event_lines();

// The log's whole text, split by `for_each_event_line` without a copy per line:
// "" when the file is missing, unreadable or not UTF-8. Throws "no $HOME".
std::string read_event_text();

// Calls `fn(line)` for each line of the log's text, split as
// `read_event_lines` splits it: at "\n", one trailing "\r" dropped, a final
// "\n" not starting another line.
template <class Fn>
void for_each_event_line(std::string_view text, Fn&& fn) {
    while (!text.empty()) {
        const auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        fn(line);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
}

// Reads a log line as a record: a JSON object, or nothing.
std::optional<Json> parse_event_line(std::string_view line);

// The event kinds: one vocabulary for writers and readers.
namespace kind {
inline constexpr const char* SYNTH_CHUNKED = "synth_chunked";
inline constexpr const char* SYNTH_ATTEMPT = "synth_attempt";
inline constexpr const char* SYNTH_RECOVERED = "synth_recovered";
inline constexpr const char* SYNTH_FAILED = "synth_failed";
inline constexpr const char* SYNTH_SHORT_BODY = "synth_short_body";
inline constexpr const char* SYNTH_OK = "synth_ok";
inline constexpr const char* ENQUEUE = "enqueue";
inline constexpr const char* ENV_ADOPTED = "env_adopted";
inline constexpr const char* DRAIN_ENV_MISSING = "drain_env_missing";
inline constexpr const char* DRAIN_TAKEOVER = "drain_takeover";
inline constexpr const char* DRAIN_SKIP = "drain_skip";
inline constexpr const char* DRAIN_START = "drain_start";
inline constexpr const char* DRAIN_SUPERSEDED = "drain_superseded";
inline constexpr const char* DRAIN_IDLE_CLOSE = "drain_idle_close";
inline constexpr const char* AUDIENCE_WAIT = "audience_wait";
inline constexpr const char* AUDIENCE_OK = "audience_ok";
inline constexpr const char* AUDIENCE_TIMEOUT = "audience_timeout";
inline constexpr const char* CLIP_START = "clip_start";
inline constexpr const char* PLAYER_REOPEN = "player_reopen";
inline constexpr const char* OFFLINE_GRACE = "offline_grace";
inline constexpr const char* CLIP_END = "clip_end";
inline constexpr const char* CLIP_RETRY = "clip_retry";
inline constexpr const char* CLIP_GAVE_UP = "clip_gave_up";
inline constexpr const char* OPEN_SURFACE_FAILED = "open_surface_failed";
inline constexpr const char* MANUAL_REOPEN = "manual_reopen";
inline constexpr const char* CONTROL = "control";
}  // namespace kind

// Field names shared by writers and readers.
namespace field {
inline constexpr const char* TS_MS = "ts_ms";
inline constexpr const char* PID = "pid";
inline constexpr const char* KIND = "kind";
inline constexpr const char* CHUNKS = "chunks";
inline constexpr const char* CHARS = "chars";
inline constexpr const char* ATTEMPT = "attempt";
inline constexpr const char* ATTEMPTS = "attempts";
inline constexpr const char* HTTP = "http";
inline constexpr const char* TRANSIENT = "transient";
inline constexpr const char* ERROR = "error";
inline constexpr const char* BYTES = "bytes";
inline constexpr const char* OUT = "out";
inline constexpr const char* CACHE = "cache";
inline constexpr const char* MP3 = "mp3";
inline constexpr const char* DEPTH = "depth";
inline constexpr const char* VARS = "vars";
inline constexpr const char* VAR = "var";
inline constexpr const char* FROM_PID = "from_pid";
inline constexpr const char* FROM_VER = "from_ver";
inline constexpr const char* TO_VER = "to_ver";
inline constexpr const char* REASON = "reason";
inline constexpr const char* SURFACE = "surface";
inline constexpr const char* DURING = "during";
inline constexpr const char* KEPT_OPEN = "kept_open";
inline constexpr const char* SUPERSEDED = "superseded";
inline constexpr const char* POLL_AGE_MS = "poll_age_ms";
inline constexpr const char* WAITED_S = "waited_s";
inline constexpr const char* CLIP = "clip";
inline constexpr const char* PORT = "port";
inline constexpr const char* ID = "id";
inline constexpr const char* REACHED_MS = "reached_ms";
inline constexpr const char* DUR_MS = "dur_ms";
inline constexpr const char* VERDICT = "verdict";
inline constexpr const char* DUR_S = "dur_s";
inline constexpr const char* REACHED_S = "reached_s";
inline constexpr const char* ENDED = "ended";
inline constexpr const char* ERR = "err";
inline constexpr const char* TIMELINE = "timeline";
inline constexpr const char* ACTION = "action";
inline constexpr const char* OK = "ok";
}  // namespace field

}  // namespace plim
