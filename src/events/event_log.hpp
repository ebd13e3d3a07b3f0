#pragma once
// The append-only event log, events.jsonl, in the state directory: the
// program's memory of what happened, read back by check, --confirm and logs.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "events/state_dir.hpp"

namespace plim {

inline constexpr const char* EVENTS_FILE = "events.jsonl";

// Appends one record {ts_ms, pid, kind, …fields}. Never throws, never
// prints; false when the whole record could not be appended (no home, a full
// disk, a log that is not a regular file), which most writers may ignore.
bool append_event(std::string_view kind, const Json& fields = Json::object());

// Opens the log at `log` for reading: the descriptor, or -1 when there is no
// log to read (missing, unreadable, or not a regular file). Opened without
// waiting, as a FIFO at the name would block open(2), and kept only when it
// is a regular file on an ordinary file system: a FIFO or a device (a link
// to /dev/zero never ends) is no log, and sets `not_regular` so that the
// reader can say so.
int open_event_log(const std::filesystem::path& log, bool& not_regular);

// What readers say on stderr when the log is not a regular file.
void print_event_log_not_regular(const std::filesystem::path& log);

// The log's lines in file order ("\r\n" handled); none when the file is
// missing or cannot be read. A line that is not UTF-8 is kept as it stands:
// like any other line that is not a record, it hides only itself. Throws
// "no $HOME".
std::vector<std::string> read_event_lines();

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

// The one reader of the log, shared by `logs`, `check` and the confirmation
// wait, so that all three see the same lines: it hands the file over piece by
// piece and judges no content (each line is judged alone, by
// `parse_event_line`). Each block holds whole lines (at the end of the file
// the last may lack its newline), so `for_each_event_line` over the blocks
// yields exactly the lines `read_event_lines` returns. A line longer than
// `max_line` bytes (its newline not counted) is no record this program writes:
// it is skipped as it is read, never held whole, and counted in
// `skipped_lines`. Time and memory stay linear in the length of every line.
class EventLogReader {
public:
    static constexpr std::size_t DEFAULT_BLOCK = 256 * 1024;  // stays in cache while it is split and read
    // The longest record written is a "clip_end" with its whole timeline, well
    // under a megabyte even with every byte escaped.
    static constexpr std::size_t MAX_LINE = 4 * 1024 * 1024;

    // Opens the log (`open_event_log`); a missing one, or one that is not a
    // regular file, reads as empty. Throws "no $HOME".
    explicit EventLogReader(std::size_t block_size = DEFAULT_BLOCK, std::size_t max_line = MAX_LINE);
    // Reads an open log from byte `offset` on; the descriptor stays the caller's.
    EventLogReader(int fd, std::uint64_t offset, std::size_t block_size = DEFAULT_BLOCK,
                   std::size_t max_line = MAX_LINE);
    ~EventLogReader();
    EventLogReader(const EventLogReader&) = delete;
    EventLogReader& operator=(const EventLogReader&) = delete;

    // The next block, valid until the next call; nothing at the end, or once a
    // read failed (then `ok()` is false and the log ends where it failed).
    std::optional<std::string_view> next_block();
    bool ok() const { return ok_; }

    // The log was read as empty because it is not a regular file.
    bool not_regular() const { return not_regular_; }

    // Where the last block handed out starts in the file.
    std::uint64_t block_offset() const { return block_offset_; }

    // Just past the last newline read so far, in a block handed out or in a
    // line skipped: where a later reader picks up without reading a whole
    // line twice.
    std::uint64_t lines_end() const { return lines_end_; }

    // Lines skipped so far for their length.
    std::uint64_t skipped_lines() const { return skipped_lines_; }

    // The lines from `from` (the start of a line) up to the end of the last
    // block, read again from the same file (an append-only log does not change
    // them), lines over the cap skipped again. Empty on failure.
    std::string reread(std::uint64_t from) const;

private:
    // Forgets the first `n` bytes of the buffer.
    void drop_front(std::size_t n);

    int fd_ = -1;
    bool owned_ = true;
    bool ok_ = true;
    bool eof_ = false;
    bool skipping_ = false;        // inside a line over the cap, its bytes not kept
    bool not_regular_ = false;
    // Left uninitialised: zeroing a whole block cost a small log's check more
    // than reading it.
    std::unique_ptr<char[]> buf_;
    std::size_t capacity_ = 0;     // bytes buf_ can hold
    std::size_t block_size_;
    std::size_t max_line_;
    std::size_t used_ = 0;         // bytes of buf_ holding data
    std::size_t handed_ = 0;       // of those, bytes already handed out
    std::uint64_t buf_offset_ = 0;  // file offset of buf_[0]
    std::uint64_t block_offset_ = 0;
    std::uint64_t end_offset_ = 0;  // file offset just past the last block
    std::uint64_t read_offset_ = 0; // file offset of the next read
    std::uint64_t lines_end_ = 0;
    std::uint64_t skipped_lines_ = 0;
};

// Reads a log line as a record: a JSON object in UTF-8, or nothing.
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
inline constexpr const char* CLIP_CANCELLED = "clip_cancelled";
inline constexpr const char* CLIP_SUPERSEDED = "clip_superseded";
inline constexpr const char* CLIP_EXPIRED = "clip_expired";
inline constexpr const char* HOLD = "hold";
inline constexpr const char* HOLD_RELEASED = "hold_released";
inline constexpr const char* OPEN_SURFACE_FAILED = "open_surface_failed";
inline constexpr const char* PAGE_REFUSED = "page_refused";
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
inline constexpr const char* ENTRIES = "entries";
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
inline constexpr const char* HOST = "host";
inline constexpr const char* SURFACE = "surface";
inline constexpr const char* DURING = "during";
inline constexpr const char* KEPT_OPEN = "kept_open";
inline constexpr const char* SUPERSEDED = "superseded";
inline constexpr const char* POLL_AGE_MS = "poll_age_ms";
inline constexpr const char* WAITED_S = "waited_s";
inline constexpr const char* CLIP = "clip";
inline constexpr const char* SRC = "src";
inline constexpr const char* PORT = "port";
inline constexpr const char* ID = "id";
inline constexpr const char* REACHED_MS = "reached_ms";
inline constexpr const char* RESUME_MS = "resume_ms";
inline constexpr const char* DUR_MS = "dur_ms";
inline constexpr const char* VERDICT = "verdict";
inline constexpr const char* DUR_S = "dur_s";
inline constexpr const char* REACHED_S = "reached_s";
inline constexpr const char* ENDED = "ended";
inline constexpr const char* ERR = "err";
inline constexpr const char* TIMELINE = "timeline";
inline constexpr const char* ACTION = "action";
inline constexpr const char* OK = "ok";
inline constexpr const char* ENTRY = "entry";
inline constexpr const char* BY = "by";
inline constexpr const char* BY_SRC = "by_src";
inline constexpr const char* TOPIC = "topic";
inline constexpr const char* PRIORITY = "priority";
inline constexpr const char* LABEL = "label";
inline constexpr const char* EXPIRES_MS = "expires_ms";
inline constexpr const char* UNTIL_MS = "until_ms";
}  // namespace field

}  // namespace plim
