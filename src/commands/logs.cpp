/*
 * Renders the event log for `logs`. `run_logs` reads the file once in blocks through
 * EventLogReader into LogScan, which passes every line to LogSummarizer for the totals and keeps
 * the byte offsets of the last `tail` lines; only those lines are then reread, formatted as rows
 * and followed by the summary. With --follow, `follow_log` polls for whole lines appended later,
 * which are counted into the summary and printed as they arrive, and the summary comes when it
 * stops. With a clip, `run_clip_logs` filters records through ClipFilter and folds them into
 * ClipStory, whose last stage decides the closing verdict and hint.
 */
#include "commands/logs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/stop_signals.hpp"
#include "base/utf8.hpp"
#include "commands/commands.hpp"
#include "events/event_log.hpp"
#include "queue/queue.hpp"

namespace plim {
namespace {

// Held as string_views so their sizes are constant expressions usable as case labels below.
constexpr std::string_view KIND_KEY{field::KIND};
constexpr std::string_view PID_KEY{field::PID};
constexpr std::string_view VERDICT_KEY{field::VERDICT};

// Which of the counted fields a member is. Keys are compared raw unless they
// carry escapes (rare), so the common case builds nothing.
enum class Counted { none, kind, pid, verdict };

// Switching on the key's length means each key is compared with at most one field name. The three
// names must differ in length: equal lengths would be duplicate case labels and would not compile.
Counted counted_field(const JsonMember& m) {
    std::string scratch;
    std::string_view key = m.key;
    // The raw key is rewrapped in quotes so it can be decoded as a JSON string; `scratch` keeps
    // the decoded text alive behind the view.
    if (m.key_escaped) key = scratch = decode_json_string(fmt::format("\"{}\"", m.key));
    switch (key.size()) {
        case KIND_KEY.size(): return key == KIND_KEY ? Counted::kind : Counted::none;
        case PID_KEY.size(): return key == PID_KEY ? Counted::pid : Counted::none;
        case VERDICT_KEY.size(): return key == VERDICT_KEY ? Counted::verdict : Counted::none;
        default: return Counted::none;
    }
}

// The text of a raw string value the scanner accepted.
std::string_view string_text(std::string_view quoted, std::string& scratch) {
    // `quoted` still holds its quotes, so the first and last bytes are dropped. When decoding is
    // needed the result lives in the caller's `scratch`, which must outlive the returned view.
    const auto inner = quoted.substr(1, quoted.size() - 2);
    if (inner.find('\\') == std::string_view::npos) return inner;
    scratch = decode_json_string(quoted);
    return scratch;
}

}  // namespace

// Small pids live in a bitset of 64-bit words and pids at or above DENSE_LIMIT in a separate set.
// Example: pid 130 sets bit 2 of word 2 (130 = 2·64 + 2). In both cases count_ grows only on a
// first insertion.
void DistinctPids::insert(std::uint64_t pid) {
    if (pid >= DENSE_LIMIT) {
        count_ += sparse_.insert(pid).second ? 1 : 0;
        return;
    }
    const auto word = static_cast<std::size_t>(pid >> 6);
    const std::uint64_t bit = std::uint64_t{1} << (pid & 63);
    // The bitset grows lazily, only as far as the highest small pid seen.
    if (word >= dense_.size()) dense_.resize(word + 1);
    if (!(dense_[word] & bit)) {
        dense_[word] |= bit;
        ++count_;
    }
}

std::vector<std::uint64_t> DistinctPids::sorted() const {
    std::vector<std::uint64_t> out;
    out.reserve(count_);
    // Words are walked in order and each word's set bits from the lowest up (ctz finds it, `bits
    // &= bits - 1` clears it), so the dense pids come out ascending.
    for (std::size_t w = 0; w < dense_.size(); ++w)
        for (std::uint64_t bits = dense_[w]; bits != 0; bits &= bits - 1)
            out.push_back((std::uint64_t{w} << 6) | static_cast<std::uint64_t>(__builtin_ctzll(bits)));
    out.insert(out.end(), sparse_.begin(), sparse_.end());  // all above the dense range
    return out;
}

void LogSummarizer::add(std::string_view line) {
    // Every line counts toward the total, including lines the scanner rejects below.
    ++summary_.total;
    if (!scanner_.scan(line)) return;
    std::optional<std::string_view> kind_raw, verdict_raw;
    std::optional<std::uint64_t> pid;
    for (const JsonMember& m : scanner_.members()) {
        // A later duplicate replaces an earlier one, as a parse would keep it.
        switch (counted_field(m)) {
            case Counted::kind:
                // A kind that is not a string clears any earlier one, so that line is counted
                // under the empty kind.
                kind_raw = m.kind == JsonValueKind::string ? std::optional(m.value) : std::nullopt;
                break;
            case Counted::pid:
                // A negative, fractional or non-numeric pid gives nothing, and the line adds no
                // pid.
                pid = m.kind == JsonValueKind::number ? json_non_negative_integer(m.value) : std::nullopt;
                break;
            case Counted::verdict:
                verdict_raw = m.kind == JsonValueKind::string ? std::optional(m.value) : std::nullopt;
                break;
            case Counted::none:
                break;
        }
    }

    // The decoded kind lives in the member `kind_`, so this view stays valid only until the next
    // add.
    const std::string_view kind_text = kind_raw ? string_text(*kind_raw, kind_) : std::string_view();
    // kind_counts_ is a small cache of kinds already seen, each pointing at its count in by_kind;
    // a known kind is counted by comparing views, with no string built.
    const auto known = std::find_if(kind_counts_.begin(), kind_counts_.end(),
                                    [&](const auto& slot) { return slot.first == kind_text; });
    if (known != kind_counts_.end()) {
        ++*known->second;
    } else {
        // Map nodes stay put, so their key and count can be pointed at.
        const auto [it, added] = summary_.by_kind.emplace(std::string(kind_text), 1);
        // A kind already in the map but not yet in the cache is counted on its existing entry.
        if (!added) ++it->second;
        // The cached key is a view of the map's own key string, which stays valid as long as the
        // node does.
        kind_counts_.emplace_back(it->first, &it->second);
    }
    // Comparing with the previous line's pid skips the set insertion for consecutive lines from
    // one process.
    if (pid && *pid != last_pid_) {  // runs of one process are the norm
        summary_.pids.insert(*pid);
        last_pid_ = *pid;
    }

    if (kind_text == kind::CLIP_END) {
        std::string scratch;
        // A skip was meant: not a playback that went wrong.
        if (!verdict_raw || (string_text(*verdict_raw, scratch) != "ok" && scratch != "skipped"))
            ++summary_.not_fully_played;
    } else if (kind_text == kind::SYNTH_FAILED) {
        ++summary_.synth_failures;
    } else if (kind_text == kind::SYNTH_SHORT_BODY) {
        ++summary_.short_bodies;
    } else if (kind_text == kind::OPEN_SURFACE_FAILED) {
        ++summary_.surface_failures;
    }
}

// Poll ages from here up mean no page ever polled (the player's own "never").
constexpr std::uint64_t POLL_AGE_NEVER_MS = 999999999;

std::string format_log_row(const Json& record, std::uint64_t now_ms) {
    std::uint64_t ago = 0, pid = 0;
    std::string_view kind_text = "?";
    std::string extras;
    if (record.is_object()) {
        if (const auto it = record.find(field::TS_MS); it != record.end())
            if (const auto ts = json_value<std::uint64_t>(*it); ts && *ts <= now_ms) ago = (now_ms - *ts) / 1000;
        // A missing or non-integer pid shows as 0, and a missing kind as "?".
        if (const auto it = record.find(field::PID); it != record.end()) pid = json_value<std::uint64_t>(*it).value_or(0);
        if (const auto it = record.find(field::KIND); it != record.end() && it->is_string())
            kind_text = it->get_ref<const std::string&>();
        for (const auto& [key, value] : record.items()) {
            // The timeline is long and raw; the jsonl file keeps it for whoever needs it.
            if (key == field::PID || key == field::KIND || key == field::TS_MS || key == field::TIMELINE) continue;
            // A page that never polled has no age worth a number.
            const auto age = key == field::POLL_AGE_MS ? json_value<std::uint64_t>(value) : std::nullopt;
            if (age && *age >= POLL_AGE_NEVER_MS) {
                extras += fmt::format(" {}=never", key);
                continue;
            }
            // Every other field follows in the record's own iteration order, as compact JSON.
            extras += fmt::format(" {}={}", key, dump_compact(value));
        }
    }
    // JSON escapes C0 controls only: DEL, C1 and bidirectional controls, and
    // the kind's own text, still need escaping for the terminal.
    return fmt::format("  {:>5}s ago  pid={:<7} {}{}\n", ago, pid, terminal_text(kind_text), terminal_text(extras));
}

std::string format_log_summary(const LogSummary& s) {
    std::string out = "--- summary ---\n  by kind: {";
    bool first = true;
    for (const auto& [k, n] : s.by_kind) {
        // Kinds are shown JSON-encoded, so the empty kind of a line without one appears as "".
        out += fmt::format("{}{}: {}", first ? "" : ", ", terminal_text(dump_compact(Json(k))), n);
        first = false;
    }
    // The leading "}}" closes the by-kind braces; "{{{}}}" prints the sorted pids in braces, e.g.
    // "distinct pids: 2 {10, 42}".
    out += fmt::format("}}\n  distinct pids: {} {{{}}}\n", s.pids.size(), fmt::join(s.pids.sorted(), ", "));

    if (s.not_fully_played > 0) out += fmt::format("  ⚠ {} clip(s) did NOT fully play\n", s.not_fully_played);
    if (s.synth_failures > 0) out += fmt::format("  ⚠ {} synthesis failure(s) (service flap)\n", s.synth_failures);
    if (s.short_bodies > 0)
        out += fmt::format("  ⚠ {} suspiciously-short synth bod(ies) — possible silent clips\n", s.short_bodies);
    if (s.surface_failures > 0) out += fmt::format("  ⚠ {} surface-open failure(s)\n", s.surface_failures);

    // Each hint is appended only when its count shows the matching trouble.
    if (s.pids.size() > 1)
        out += fmt::format(
            "# hint: {} distinct processes logged here. If they're SEPARATE containers (parallel AI\n"
            "#       threads), they each run their own queue+player and can fight over the one shared\n"
            "#       Wendral 'TTS Player' tab — a real cause of 'opened but silent'. Same container = fine.\n",
            s.pids.size());
    if (s.not_fully_played > 0)
        out +=
            "# hint: re-queue the silent clip(s). Inspect a clip_end line's 'timeline' (plim-tts logs shows\n"
            "#       it in the raw jsonl) for stall/waiting/error to see exactly where playback died.\n";
    if (s.synth_failures > 0 || s.short_bodies > 0)
        out +=
            "# hint: service-tts was flapping. plim-tts already retries transient failures; if it persists,\n"
            "#       chunk long text into shorter clips. NEVER install a local TTS engine (shared-infra rule).\n";
    return out;
}

// Each line's file offset is the block's offset plus the line's position inside the block. The
// deque holds at most tail_ offsets, oldest dropped first: with tail 2 and lines at 0, 10 and 25
// it ends holding 10 and 25. With tail 0 only the summary is kept.
void LogScan::add_block(std::string_view block, std::uint64_t offset) {
    for_each_event_line(block, [&](std::string_view line) {
        summarizer_.add(line);
        if (tail_ == 0) return;
        starts_.push_back(offset + static_cast<std::uint64_t>(line.data() - block.data()));
        if (starts_.size() > tail_) starts_.pop_front();
    });
}

// Lines the reader did not read still take window slots, marked UNREAD so they are never reread.
// At most tail_ placeholders are pushed, since any more would be popped again at once.
void LogScan::add_unread(std::uint64_t lines) {
    summarizer_.add_unread(lines);
    for (std::uint64_t i = 0; i < std::min(lines, tail_); ++i) {
        starts_.push_back(UNREAD);
        if (starts_.size() > tail_) starts_.pop_front();
    }
}

// Rereading from the earliest real offset to the end of the file covers every listed line; nothing
// when the window is empty or holds only placeholders.
std::optional<std::uint64_t> LogScan::first_shown() const {
    for (const auto start : starts_)
        if (start != UNREAD) return start;
    return std::nullopt;
}

std::string format_logs(const LogSummary& summary, std::uint64_t shown, std::string_view shown_text,
                        std::uint64_t now_ms) {
    std::string out = fmt::format("=== plim-tts event log — last {} of {} events ===\n", shown, summary.total);
    for_each_event_line(shown_text, [&](std::string_view line) {
        // A line that does not parse is left out of the rows, though `shown` in the header still
        // counts it.
        if (const auto record = parse_json(line)) out += format_log_row(*record, now_ms);
    });
    out += format_log_summary(summary);
    return out;
}

// The whole text is one block at offset 0, so the kept offsets index `log_text` directly.
std::string format_logs(std::string_view log_text, std::uint64_t tail, std::uint64_t now_ms) {
    LogScan scan(tail);
    scan.add_block(log_text, 0);
    const auto first = scan.first_shown();
    return format_logs(scan.summary(), scan.shown(), first ? log_text.substr(*first) : std::string_view(), now_ms);
}

// For a typed path, the clip's name and source both come from it; otherwise the text is the name
// as typed and `src_` stays empty, which matches any source.
ClipFilter::ClipFilter(const std::string& typed) : name_(typed) {
    if (!names_a_path(typed)) return;
    name_ = clip_name(typed);
    src_ = clip_source(typed);
}

// A cheap test on the raw line before parsing: a line with any backslash may spell the name with
// escapes, so it goes on to the full check, and any other line must contain the name as a
// substring.
bool ClipFilter::may_match(std::string_view line) const {
    return line.find('\\') != std::string_view::npos || line.find(name_) != std::string_view::npos;
}

bool ClipFilter::matches(const Json& record) const {
    const auto k = json_member<std::string>(record, field::KIND).value_or("");
    // Where the record says the clip came from, when it says.
    std::optional<std::string> place;
    // synth_ok and enqueue records name their file in OUT or MP3, and the clip's name comes from
    // that path; every other kind carries CLIP and SRC fields.
    if (k == kind::SYNTH_OK || k == kind::ENQUEUE) {
        const auto path = json_member<std::string>(record, k == kind::SYNTH_OK ? field::OUT : field::MP3);
        if (!path || clip_name(*path) != name_) return false;
        place = k == kind::SYNTH_OK ? clip_source(*path) : *path;
    } else {
        if (json_member<std::string>(record, field::CLIP) != name_) return false;
        place = json_member<std::string>(record, field::SRC);
    }
    // The source decides only when both the filter and the record have one.
    return !src_ || !place || *place == *src_;
}

// Each record overwrites the stage, so the story shows the last stage in log order. A retry
// without an attempt number counts one more than before.
void ClipStory::add(const Json& record) {
    const auto k = json_member<std::string>(record, field::KIND).value_or("");
    if (k == kind::SYNTH_OK) {
        stage_ = Stage::synthesized;
    } else if (k == kind::ENQUEUE) {
        stage_ = Stage::queued;
    } else if (k == kind::CLIP_START) {
        stage_ = Stage::started;
    } else if (k == kind::CLIP_RETRY) {
        stage_ = Stage::retried;
        attempts_ = json_member<std::uint64_t>(record, field::ATTEMPT).value_or(attempts_ + 1);
    } else if (k == kind::CLIP_END) {
        stage_ = Stage::ended;
        verdict_ = json_member<std::string>(record, field::VERDICT).value_or("?");
        reached_s_ = json_member<double>(record, field::REACHED_S);
        dur_s_ = json_member<double>(record, field::DUR_S);
        err_ = json_member<std::uint64_t>(record, field::ERR).value_or(0);
    } else if (k == kind::CLIP_GAVE_UP) {
        // Logged after the last no-playback verdict: the end of this clip.
        stage_ = Stage::gave_up;
        // A gave-up record without an attempt count keeps the count the retries left.
        attempts_ = json_member<std::uint64_t>(record, field::ATTEMPTS).value_or(attempts_);
    } else if (k == kind::CLIP_CANCELLED) {
        stage_ = Stage::cancelled;
    } else if (k == kind::CLIP_SUPERSEDED) {
        stage_ = Stage::superseded;
        replaced_by_ = json_member<std::string>(record, field::BY).value_or("?");
    } else if (k == kind::CLIP_EXPIRED) {
        stage_ = Stage::expired;
    }
}

// Every stage but `ended` returns its own line and hint; `ended` falls through to the verdict
// lines below.
std::string ClipStory::format(const std::string& clip) const {
    const std::string shown = terminal_text(clip);
    std::string out = fmt::format("--- clip {} ---\n", shown);
    // Seconds print with one decimal, e.g. "12.3s"; an absent value shows "?".
    const auto seconds = [](const std::optional<double>& v) { return v ? fmt::format("{:.1f}s", *v) : "?"; };
    switch (stage_) {
        case Stage::none:
            return out + fmt::format(
                             "  ? no records of \"{}\"\n"
                             "# hint: give the --out file's name (e.g. reply.mp3) or its path; `plim-tts logs` lists\n"
                             "#       the recent events of every clip.\n",
                             shown);
        case Stage::synthesized:
            return out + "  ✓ synthesized, never queued to play\n"
                         "# hint: it was made without --play; `plim-tts play FILE` queues it.\n";
        case Stage::queued:
            return out + "  … QUEUED, not started\n"
                         "# hint: clips play one at a time; `plim-tts status` shows what plays and what waits, and\n"
                         "#       whether a player is running (the next `play` or `say --play` starts one).\n";
        case Stage::started:
            return out + "  ▶ started, no verdict yet\n"
                         "# hint: it is playing now, or the player stopped mid-clip: a new player takes it up where\n"
                         "#       the listener was (`plim-tts status` tells which).\n";
        case Stage::retried:
            return out + fmt::format("  ↻ not played, queued again (attempt {})\n"
                                     "# hint: no page reported playback; the player offers it again. Open the player "
                                     "tab\n#       (`plim-tts reopen`) if none is showing.\n",
                                     attempts_);
        case Stage::cancelled:
            return out + "  ✗ CANCELLED before it played\n"
                         "# hint: `plim-tts cancel` took it back; queue it again if it should still be heard.\n";
        case Stage::superseded:
            return out + fmt::format("  ✗ SUPERSEDED by \"{}\" before it played\n"
                                     "# hint: a newer clip of the same thread and topic replaced it while it waited;\n"
                                     "#       `plim-tts check` that one.\n",
                                     terminal_text(replaced_by_));
        case Stage::expired:
            return out + "  ✗ EXPIRED before it started\n"
                         "# hint: it waited past its --expires time (a busy queue, or a hold); queue it again if\n"
                         "#       it still matters.\n";
        case Stage::gave_up:
            return out + fmt::format("  ✗ GAVE UP after {} attempt(s): never played\n"
                                     "# hint: no player page played it: no tab or window was open, or the browser "
                                     "refused\n#       to autoplay (tap play ▶ on the page). Open it with `plim-tts "
                                     "reopen` and re-queue.\n",
                                     attempts_);
        case Stage::ended:
            break;
    }
    if (verdict_ == "ok")
        return out + fmt::format("  ✓ PLAYED fully (verdict ok, {} of {})\n", seconds(reached_s_), seconds(dur_s_));
    out += fmt::format("  ✗ NOT fully played (verdict {}, {} of {})\n", terminal_text(verdict_), seconds(reached_s_),
                       seconds(dur_s_));
    if (verdict_ == "no-playback")
        return out + "# hint: the page never reported playback: no tab or window was open, or the browser refused\n"
                     "#       to autoplay (tap play ▶ on the page). The player offers it again before giving up.\n";
    if (verdict_ == "partial")
        return out + "# hint: playback stopped before the end: the tab was closed or slept, or the clip stayed\n"
                     "#       paused past its time. Re-queue it if the human should hear all of it.\n";
    if (verdict_ == "skipped")
        return out + "# hint: it was skipped on purpose (the page's skip button or `plim-tts control skip`);\n"
                     "#       queue it again only if the human still needs to hear it.\n";
    if (verdict_ == "error")
        return out + fmt::format("# hint: the page could not play the audio (media error {}): synthesize the clip "
                                 "again.\n",
                                 err_);
    return out + "# hint: an unknown verdict; the clip_end line in events.jsonl holds the timeline.\n";
}

namespace {

// How often --follow looks for new lines.
constexpr std::chrono::milliseconds FOLLOW_POLL{250};

// Writes what has been made so far; false once standard output is gone.
bool emit(const std::string& text) {
    // Empty text writes nothing and counts as written, so callers may emit empty rows freely.
    if (text.empty()) return true;
    // Flushing every time makes followed rows appear at once and surfaces a closed output here.
    const bool ok = std::fwrite(text.data(), 1, text.size(), stdout) == text.size() && std::fflush(stdout) == 0;
    return ok;
}

// Hands every whole line appended to the log from `offset` on to `on_line`,
// until a stop signal or until it returns false. A log replaced or cut
// shorter is read again from its start.
void follow_log(std::uint64_t offset, const std::function<bool(std::string_view)>& on_line) {
    const StopSignals stop;
    const auto log = state_dir() / EVENTS_FILE;
    // The device and inode of the file last opened: a change means the log was replaced, and a
    // size below the offset means it was cut shorter; either restarts reading at 0.
    std::optional<std::pair<dev_t, ino_t>> seen;
    while (!stop.requested()) {
        const int fd = ::open(log.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat st {};
        // A log that cannot be opened keeps the offset, and the next poll tries again.
        if (fd >= 0 && ::fstat(fd, &st) == 0) {
            const std::pair<dev_t, ino_t> id{st.st_dev, st.st_ino};
            if ((seen && *seen != id) || static_cast<std::uint64_t>(st.st_size) < offset) offset = 0;
            seen = id;
            EventLogReader reader(fd, offset);
            bool more = true;
            while (more) {
                const auto block = reader.next_block();
                if (!block) break;
                // Only lines with their newline: the last may still be being written.
                const std::uint64_t whole = reader.lines_end() - reader.block_offset();
                for_each_event_line(block->substr(0, whole), [&](std::string_view line) {
                    // Once `on_line` returns false the rest of the block is skipped and following
                    // ends.
                    if (more) more = on_line(line);
                });
            }
            // The next poll resumes after the last whole line handed on.
            offset = reader.lines_end();
            if (!more) {
                ::close(fd);
                return;
            }
        }
        if (fd >= 0) ::close(fd);
        std::this_thread::sleep_for(FOLLOW_POLL);
    }
}

// Reads the whole log once, collecting the matching rows and the story. Without --follow it prints
// header, rows and story together; with it, the header and rows first, then each new matching row
// as it arrives, and the story once following stops.
void run_clip_logs(const LogsCmd& cmd) {
    const ClipFilter filter(*cmd.clip);
    EventLogReader reader;
    ClipStory story;
    std::string rows;
    std::uint64_t count = 0;
    const auto take = [&](std::string_view line) {
        if (!filter.may_match(line)) return;
        const auto record = parse_event_line(line);
        if (!record || !filter.matches(*record)) return;
        ++count;
        rows += format_log_row(*record, now_wall_ms());
        story.add(*record);
    };
    while (const auto block = reader.next_block()) for_each_event_line(*block, take);
    const std::string shown = terminal_text(*cmd.clip);
    if (!cmd.follow) {
        emit(fmt::format("=== plim-tts event log — clip {}: {} record(s) ===\n", shown, count) + rows +
             story.format(filter.name()));
        return;
    }
    if (!emit(fmt::format("=== plim-tts event log — clip {}: {} record(s), following (Ctrl-C to stop) ===\n", shown,
                          count) +
              rows))
        return;
    // Cleared so each followed line emits only the rows it added.
    rows.clear();
    // Following starts right after the last whole line already read, so no line is shown twice or
    // missed.
    follow_log(reader.lines_end(), [&](std::string_view line) {
        take(line);
        // A line that does not match leaves `rows` empty, which emits as success; only a failed
        // write ends following.
        const bool ok = emit(rows);
        rows.clear();
        return ok;
    });
    emit(story.format(filter.name()));
}

}  // namespace

void run_logs(const LogsCmd& cmd) {
    if (cmd.clip) {
        run_clip_logs(cmd);
        return;
    }
    const auto log_path = state_dir() / EVENTS_FILE;
    // One pass over the file in blocks; only the listed lines are read twice.
    EventLogReader reader;
    LogScan scan(cmd.tail);
    // `skipped_lines` is cumulative, so only the growth since the last block is added, keeping
    // placeholders in log order.
    std::uint64_t skipped = 0;  // lines over the reader's cap so far, each before the block that follows it
    auto add_skipped = [&] {
        scan.add_unread(reader.skipped_lines() - skipped);
        skipped = reader.skipped_lines();
    };
    while (const auto block = reader.next_block()) {
        add_skipped();
        scan.add_block(*block, reader.block_offset());
    }
    // Catches lines skipped after the final block.
    add_skipped();
    if (reader.not_regular()) print_event_log_not_regular(log_path);
    // With --follow an empty or unreadable log is not the end: following waits for lines to come.
    if (!cmd.follow && (!reader.ok() || scan.summary().total == 0)) {
        fmt::print("no events logged yet ({})\n", terminal_path(log_path.string()));
        return;
    }
    const auto first = scan.first_shown();
    // Reads from the earliest listed line to the end of the file.
    const std::string shown_text = first ? reader.reread(*first) : std::string();
    if (!cmd.follow) {
        const std::string out = format_logs(scan.summary(), scan.shown(), shown_text, now_wall_ms());
        std::fwrite(out.data(), 1, out.size(), stdout);
        return;
    }
    // The rows as they come, and the summary of the whole log once interrupted.
    std::string out = fmt::format("=== plim-tts event log — last {} of {} events, following (Ctrl-C to stop) ===\n",
                                  scan.shown(), scan.summary().total);
    for_each_event_line(shown_text, [&](std::string_view line) {
        if (const auto record = parse_json(line)) out += format_log_row(*record, now_wall_ms());
    });
    if (!emit(out)) return;
    // When the first read failed, following starts at the beginning of the file.
    follow_log(reader.ok() ? reader.lines_end() : 0, [&](std::string_view line) {
        // Offset 0 is meaningless for these lines, but the window is never reread; only the
        // summary matters now.
        scan.add_block(line, 0);  // the summary at the end counts it too
        const auto record = parse_event_line(line);
        // An unparsable line is passed over without ending the follow.
        return !record || emit(format_log_row(*record, now_wall_ms()));
    });
    // The closing summary covers both the initial scan and every followed line.
    emit(format_log_summary(scan.summary()));
}

}  // namespace plim
