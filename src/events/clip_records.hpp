#pragma once
// Reading the event log for the records of one clip. The log only grows, so
// both readers avoid parsing what cannot concern them: a line holding no
// backslash carries its strings verbatim, so a record whose `clip` is the name
// has the name in its text. Lines that fail that test are skipped unparsed;
// every other line is parsed, so the outcome equals parsing every line.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"

namespace plim {

struct ClipScan {
    std::uint64_t next_offset = 0;  // just past the last complete line read
    bool stopped = false;           // `visit` asked to stop
};

// Reads `fd` from byte `offset` to its end, through the one reader of the log
// (`EventLogReader`), and calls `visit` with every record
// (a JSON object) whose `clip` is the string `clip`, in file order, until it
// returns false. A last line without its newline is visited too, but not
// counted as read: it may still be being written.
ClipScan scan_clip_records(int fd, std::uint64_t offset, std::string_view clip,
                           const std::function<bool(const Json&)>& visit);

// Watches the log for the clip's last word written at or after `since` (ms;
// a record without an integer ts_ms counts as 0) — with `src`, records that
// name no other place (another thread's clip of the same name): its final
// "clip_end", or the "clip_cancelled", "clip_superseded" or "clip_expired"
// that took it out of the queue, or the "clip_gave_up" of a clip that never
// played. With `entry`, a clip_superseded or clip_expired of another entry
// (an earlier clip of the same name, replaced by this one) does not count. A "no-playback" end that the
// drainer retries ("clip_retry" follows) is not the last word: the retry's own
// end is. Each look reads only what was appended since the previous one, and
// starts over when the file was replaced, truncated or rewritten.
class ClipEndWatch {
public:
    ClipEndWatch(std::filesystem::path log, std::string clip, std::uint64_t since,
                 std::optional<std::string> src = std::nullopt, std::optional<std::string> entry = std::nullopt);
    // The record once it is there. Never fails: an unreadable log reads as empty.
    std::optional<Json> look();
    // A "no-playback" end not yet followed by a retry or a giving up: what is
    // known when the wait runs out.
    const std::optional<Json>& pending() const { return pending_; }

private:
    std::filesystem::path log_;
    std::string clip_;
    std::uint64_t since_;
    std::optional<std::string> src_;
    std::optional<std::string> entry_;
    std::uint64_t offset_ = 0;
    dev_t dev_ = 0;
    ino_t ino_ = 0;
    std::string tail_;  // the bytes just before offset_, to notice a rewrite
    std::optional<Json> pending_;
};

}  // namespace plim
