#include "commands/logs.hpp"

#include <algorithm>
#include <cstdio>

#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/utf8.hpp"
#include "commands/commands.hpp"
#include "events/event_log.hpp"

namespace plim {
namespace {

constexpr std::string_view KIND_KEY{field::KIND};
constexpr std::string_view PID_KEY{field::PID};
constexpr std::string_view VERDICT_KEY{field::VERDICT};

// Which of the counted fields a member is. Keys are compared raw unless they
// carry escapes (rare), so the common case builds nothing.
enum class Counted { none, kind, pid, verdict };

Counted counted_field(const JsonMember& m) {
    std::string scratch;
    std::string_view key = m.key;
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
    const auto inner = quoted.substr(1, quoted.size() - 2);
    if (inner.find('\\') == std::string_view::npos) return inner;
    scratch = decode_json_string(quoted);
    return scratch;
}

}  // namespace

void DistinctPids::insert(std::uint64_t pid) {
    if (pid >= DENSE_LIMIT) {
        count_ += sparse_.insert(pid).second ? 1 : 0;
        return;
    }
    const auto word = static_cast<std::size_t>(pid >> 6);
    const std::uint64_t bit = std::uint64_t{1} << (pid & 63);
    if (word >= dense_.size()) dense_.resize(word + 1);
    if (!(dense_[word] & bit)) {
        dense_[word] |= bit;
        ++count_;
    }
}

std::vector<std::uint64_t> DistinctPids::sorted() const {
    std::vector<std::uint64_t> out;
    out.reserve(count_);
    for (std::size_t w = 0; w < dense_.size(); ++w)
        for (std::uint64_t bits = dense_[w]; bits != 0; bits &= bits - 1)
            out.push_back((std::uint64_t{w} << 6) | static_cast<std::uint64_t>(__builtin_ctzll(bits)));
    out.insert(out.end(), sparse_.begin(), sparse_.end());  // all above the dense range
    return out;
}

void LogSummarizer::add(std::string_view line) {
    ++summary_.total;
    if (!scanner_.scan(line)) return;
    std::optional<std::string_view> kind_raw, verdict_raw;
    std::optional<std::uint64_t> pid;
    for (const JsonMember& m : scanner_.members()) {
        // A later duplicate replaces an earlier one, as a parse would keep it.
        switch (counted_field(m)) {
            case Counted::kind:
                kind_raw = m.kind == JsonValueKind::string ? std::optional(m.value) : std::nullopt;
                break;
            case Counted::pid:
                pid = m.kind == JsonValueKind::number ? json_non_negative_integer(m.value) : std::nullopt;
                break;
            case Counted::verdict:
                verdict_raw = m.kind == JsonValueKind::string ? std::optional(m.value) : std::nullopt;
                break;
            case Counted::none:
                break;
        }
    }

    const std::string_view kind_text = kind_raw ? string_text(*kind_raw, kind_) : std::string_view();
    const auto known = std::find_if(kind_counts_.begin(), kind_counts_.end(),
                                    [&](const auto& slot) { return slot.first == kind_text; });
    if (known != kind_counts_.end()) {
        ++*known->second;
    } else {
        // Map nodes stay put, so their key and count can be pointed at.
        const auto [it, added] = summary_.by_kind.emplace(std::string(kind_text), 1);
        if (!added) ++it->second;
        kind_counts_.emplace_back(it->first, &it->second);
    }
    if (pid && *pid != last_pid_) {  // runs of one process are the norm
        summary_.pids.insert(*pid);
        last_pid_ = *pid;
    }

    if (kind_text == kind::CLIP_END) {
        std::string scratch;
        if (!verdict_raw || string_text(*verdict_raw, scratch) != "ok") ++summary_.not_fully_played;
    } else if (kind_text == kind::SYNTH_FAILED) {
        ++summary_.synth_failures;
    } else if (kind_text == kind::SYNTH_SHORT_BODY) {
        ++summary_.short_bodies;
    } else if (kind_text == kind::OPEN_SURFACE_FAILED) {
        ++summary_.surface_failures;
    }
}

std::string format_log_row(const Json& record, std::uint64_t now_ms) {
    std::uint64_t ago = 0, pid = 0;
    std::string_view kind_text = "?";
    std::string extras;
    if (record.is_object()) {
        if (const auto it = record.find(field::TS_MS); it != record.end())
            if (const auto ts = json_value<std::uint64_t>(*it); ts && *ts <= now_ms) ago = (now_ms - *ts) / 1000;
        if (const auto it = record.find(field::PID); it != record.end()) pid = json_value<std::uint64_t>(*it).value_or(0);
        if (const auto it = record.find(field::KIND); it != record.end() && it->is_string())
            kind_text = it->get_ref<const std::string&>();
        for (const auto& [key, value] : record.items()) {
            // The timeline is long and raw; the jsonl file keeps it for whoever needs it.
            if (key == field::PID || key == field::KIND || key == field::TS_MS || key == field::TIMELINE) continue;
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
        out += fmt::format("{}{}: {}", first ? "" : ", ", terminal_text(dump_compact(Json(k))), n);
        first = false;
    }
    out += fmt::format("}}\n  distinct pids: {} {{{}}}\n", s.pids.size(), fmt::join(s.pids.sorted(), ", "));

    if (s.not_fully_played > 0) out += fmt::format("  ⚠ {} clip(s) did NOT fully play\n", s.not_fully_played);
    if (s.synth_failures > 0) out += fmt::format("  ⚠ {} synthesis failure(s) (service flap)\n", s.synth_failures);
    if (s.short_bodies > 0)
        out += fmt::format("  ⚠ {} suspiciously-short synth bod(ies) — possible silent clips\n", s.short_bodies);
    if (s.surface_failures > 0) out += fmt::format("  ⚠ {} surface-open failure(s)\n", s.surface_failures);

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

void LogScan::add_block(std::string_view block, std::uint64_t offset) {
    for_each_event_line(block, [&](std::string_view line) {
        summarizer_.add(line);
        if (tail_ == 0) return;
        starts_.push_back(offset + static_cast<std::uint64_t>(line.data() - block.data()));
        if (starts_.size() > tail_) starts_.pop_front();
    });
}

void LogScan::add_unread(std::uint64_t lines) {
    summarizer_.add_unread(lines);
    for (std::uint64_t i = 0; i < std::min(lines, tail_); ++i) {
        starts_.push_back(UNREAD);
        if (starts_.size() > tail_) starts_.pop_front();
    }
}

std::optional<std::uint64_t> LogScan::first_shown() const {
    for (const auto start : starts_)
        if (start != UNREAD) return start;
    return std::nullopt;
}

std::string format_logs(const LogSummary& summary, std::uint64_t shown, std::string_view shown_text,
                        std::uint64_t now_ms) {
    std::string out = fmt::format("=== plim-tts event log — last {} of {} events ===\n", shown, summary.total);
    for_each_event_line(shown_text, [&](std::string_view line) {
        if (const auto record = parse_json(line)) out += format_log_row(*record, now_ms);
    });
    out += format_log_summary(summary);
    return out;
}

std::string format_logs(std::string_view log_text, std::uint64_t tail, std::uint64_t now_ms) {
    LogScan scan(tail);
    scan.add_block(log_text, 0);
    const auto first = scan.first_shown();
    return format_logs(scan.summary(), scan.shown(), first ? log_text.substr(*first) : std::string_view(), now_ms);
}

void run_logs(const LogsCmd& cmd) {
    const auto log_path = state_dir() / EVENTS_FILE;
    // One pass over the file in blocks; only the listed lines are read twice.
    EventLogReader reader;
    LogScan scan(cmd.tail);
    std::uint64_t skipped = 0;  // lines over the reader's cap so far, each before the block that follows it
    auto add_skipped = [&] {
        scan.add_unread(reader.skipped_lines() - skipped);
        skipped = reader.skipped_lines();
    };
    while (const auto block = reader.next_block()) {
        add_skipped();
        scan.add_block(*block, reader.block_offset());
    }
    add_skipped();
    if (reader.not_regular()) print_event_log_not_regular(log_path);
    if (!reader.ok() || scan.summary().total == 0) {
        fmt::print("no events logged yet ({})\n", terminal_path(log_path.string()));
        return;
    }
    const auto first = scan.first_shown();
    const std::string shown_text = first ? reader.reread(*first) : std::string();
    const std::string out = format_logs(scan.summary(), scan.shown(), shown_text, now_wall_ms());
    std::fwrite(out.data(), 1, out.size(), stdout);
}

}  // namespace plim
