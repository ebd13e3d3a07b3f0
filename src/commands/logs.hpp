#pragma once
// `logs`: the last records of the event log, and a summary of the whole log
// with the warnings and hints an agent needs to diagnose silent clips.
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/json_scan.hpp"

namespace plim {

// The distinct process ids of a log, which grows by one for nearly every
// command ever run: a bit per pid in the range Linux hands out, a tree only
// for larger ones.
class DistinctPids {
public:
    void insert(std::uint64_t pid);
    std::size_t size() const { return count_; }
    std::vector<std::uint64_t> sorted() const;

private:
    static constexpr std::uint64_t DENSE_LIMIT = std::uint64_t{1} << 22;  // the largest pid_max
    std::vector<std::uint64_t> dense_;  // grown on demand
    std::set<std::uint64_t> sparse_;
    std::size_t count_ = 0;
};

// What the whole log adds up to. Lines that are not JSON count only in `total`.
struct LogSummary {
    std::uint64_t total = 0;
    std::map<std::string, std::uint64_t, std::less<>> by_kind;  // "" for records without a string kind
    DistinctPids pids;
    std::uint64_t not_fully_played = 0;  // clip_end without verdict "ok"
    std::uint64_t synth_failures = 0;
    std::uint64_t short_bodies = 0;
    std::uint64_t surface_failures = 0;
};

// Adds lines to a summary one at a time. Reads only the few fields it counts,
// without building each record.
class LogSummarizer {
public:
    LogSummarizer() = default;
    // kind_counts_ points into summary_: a copy would count into the original.
    LogSummarizer(const LogSummarizer&) = delete;
    LogSummarizer& operator=(const LogSummarizer&) = delete;

    void add(std::string_view line);
    // Lines the reader skipped unread (over its length cap): counted like any
    // other line that is not JSON.
    void add_unread(std::uint64_t lines) { summary_.total += lines; }
    const LogSummary& summary() const { return summary_; }

private:
    JsonScanner scanner_;
    LogSummary summary_;
    std::string kind_;  // reused per line
    // The counters of the kinds met so far, searched before the map: a log
    // holds a couple of dozen kinds, most of them differing in length.
    std::vector<std::pair<std::string_view, std::uint64_t*>> kind_counts_;
    std::optional<std::uint64_t> last_pid_;
};

// The summary of every line, and where the last `tail` lines start, from the
// log handed over in blocks of whole lines.
class LogScan {
public:
    explicit LogScan(std::uint64_t tail) : tail_(tail) {}
    void add_block(std::string_view block, std::uint64_t offset);
    // Lines the reader skipped unread, where they stand between the blocks:
    // counted, and in the listing's window, though they show no row.
    void add_unread(std::uint64_t lines);
    const LogSummary& summary() const { return summarizer_.summary(); }
    // How many lines the listing covers, and the offset of the first.
    std::uint64_t shown() const { return starts_.size(); }
    std::optional<std::uint64_t> first_shown() const;

private:
    std::uint64_t tail_;
    LogSummarizer summarizer_;
    static constexpr std::uint64_t UNREAD = UINT64_MAX;  // a line in the window without a start to read from
    std::deque<std::uint64_t> starts_;
};

// One listing row for a parsed line: "  {ago:>5}s ago  pid={:<7} {kind}{extras}\n".
std::string format_log_row(const Json& record, std::uint64_t now_ms);

// "--- summary ---", the kind and pid lines, then the warnings and hints.
std::string format_log_summary(const LogSummary& summary);

// The report: header, a row for each parseable line of `shown_text` (the last
// `shown` lines of the log), summary.
std::string format_logs(const LogSummary& summary, std::uint64_t shown, std::string_view shown_text,
                        std::uint64_t now_ms);

// The same report from the log's whole text (at least one line).
std::string format_logs(std::string_view log_text, std::uint64_t tail, std::uint64_t now_ms);

// One clip's records, as `logs --clip` picks them: a bare name means every
// clip of that name, a path (anything with a "/") that file's clip only.
class ClipFilter {
public:
    explicit ClipFilter(const std::string& typed);
    const std::string& name() const { return name_; }
    // Whether a line may hold one of the clip's records, before parsing it:
    // a line without a backslash carries the name verbatim.
    bool may_match(std::string_view line) const;
    // Its "synth_ok" (by `out`), "enqueue" (by `mp3`) and every record whose
    // `clip` is the name; with a path, none that names another place.
    bool matches(const Json& record) const;

private:
    std::string name_;
    std::optional<std::string> src_;
};

// Where one clip's story stands after its records so far.
class ClipStory {
public:
    void add(const Json& record);
    // The closing block: "--- clip NAME ---", one line on where it stands, and
    // the hint that explains it.
    std::string format(const std::string& clip) const;

private:
    enum class Stage { none, synthesized, queued, started, retried, ended, cancelled, superseded, expired, gave_up };
    Stage stage_ = Stage::none;
    std::string verdict_;
    std::string replaced_by_;
    std::optional<double> reached_s_, dur_s_;
    std::uint64_t err_ = 0;
    std::uint64_t attempts_ = 0;
};

}  // namespace plim
