// `check <clip>`: did my clip play? Answers at once from the queue and the
// event log; status 5 when the clip is not known to have played.
#include <unistd.h>

#include <fmt/format.h>

#include <cstdio>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "base/utf8.hpp"
#include "commands/commands.hpp"
#include "events/clip_records.hpp"
#include "base/clock.hpp"
#include "events/event_log.hpp"
#include "player/hold.hpp"
#include "queue/queue.hpp"

namespace plim {

namespace {

// What check looks for: every clip of a name, or with a path the one clip
// from that place.
struct ClipRef {
    std::string name;
    std::optional<std::string> src;

    explicit ClipRef(const std::string& typed) : name(typed) {
        if (!names_a_path(typed)) return;
        name = clip_name(typed);
        src = clip_source(typed);
    }
    // A record of the log: its `clip` is the name already.
    bool matches_record(const Json& record) const {
        return !src || json_member<std::string>(record, field::SRC) == src;
    }
};

struct QueuedAt {
    std::size_t position;  // 0 = playing now or next
    bool held;             // at the front, but the listener's hold keeps it from starting
    bool playing;          // at the front and taken up by the drainer
};

// The clip's place in the queue's play order, when it is queued; an entry
// that cannot be read is no match. A clip at the front is playing only once
// the drainer holds it: until a page plays it, it is next up.
std::optional<QueuedAt> queue_position(const std::filesystem::path& dir, const ClipRef& clip) {
    const auto items = read_queue(dir);
    for (std::size_t pos = 0; pos < items.size(); ++pos) {
        const auto& read = items[pos].entry;
        if (!read || read->name != clip.name || (clip.src && read->src != clip.src)) continue;
        const bool held = pos == 0 && !items[pos].playing && read->priority != Priority::urgent &&
                          active_hold(state_dir(), now_wall_ms());
        return QueuedAt{pos, held, pos == 0 && items[pos].playing};
    }
    return std::nullopt;
}

struct LoggedOutcome {
    bool started = false;
    // The newest word on the clip took it out of the queue: "cancelled",
    // "superseded" or "expired"; "" otherwise.
    std::string taken_out;
    std::string replaced_by;             // superseded: by which clip
    std::optional<std::string> verdict;  // of the newest "clip_end"
    Json end = Json::object();           // that record
};

LoggedOutcome logged_outcome(const std::filesystem::path& log, const ClipRef& clip) {
    LoggedOutcome out;
    bool not_regular = false;
    const int fd = open_event_log(log, not_regular);
    if (not_regular) print_event_log_not_regular(log);
    if (fd < 0) return out;  // no log yet: nothing happened
    scan_clip_records(fd, 0, clip.name, [&](const Json& record) {
        if (!clip.matches_record(record)) return true;
        const auto k = json_member<std::string>(record, field::KIND);
        if (k == kind::CLIP_START) {
            out.started = true;
            out.taken_out.clear();
        } else if (k == kind::CLIP_END) {
            out.verdict = json_member<std::string>(record, field::VERDICT).value_or("?");
            out.end = record;
            out.taken_out.clear();
        } else if (k == kind::CLIP_CANCELLED) {
            out = LoggedOutcome{};
            out.taken_out = "cancelled";
        } else if (k == kind::CLIP_SUPERSEDED) {
            out = LoggedOutcome{};
            out.taken_out = "superseded";
            out.replaced_by = json_member<std::string>(record, field::BY).value_or("?");
        } else if (k == kind::CLIP_EXPIRED) {
            out = LoggedOutcome{};
            out.taken_out = "expired";
        }
        return true;
    });
    ::close(fd);
    return out;
}

// What check concludes, for people and for programs alike.
struct CheckAnswer {
    // queued, playing, played, failed, skipped, cancelled, superseded, expired, unknown
    std::string state;
    int status = 0;
    std::optional<std::size_t> position;  // in the queue, 0 = at the front
    bool held = false;                    // at the front, held by the listener
    LoggedOutcome logged;
};

CheckAnswer decide(const ClipRef& clip) {
    CheckAnswer a;
    // A clip queued again reports its place even if an earlier run has a
    // verdict; and while it is queued the log need not be read at all.
    if (const auto queued = queue_position(queue_dir(), clip)) {
        a.position = queued->position;
        a.held = queued->held;
        a.state = queued->playing ? "playing" : "queued";
        return a;
    }
    a.logged = logged_outcome(state_dir() / EVENTS_FILE, clip);
    if (!a.logged.taken_out.empty()) {
        a.state = a.logged.taken_out;
        a.status = 5;
    } else if (!a.logged.verdict) {
        a.state = a.logged.started ? "playing" : "unknown";
        a.status = a.logged.started ? 0 : 5;
    } else {
        a.state = *a.logged.verdict == "ok" ? "played" : *a.logged.verdict == "skipped" ? "skipped" : "failed";
        a.status = *a.logged.verdict == "ok" ? 0 : 5;
    }
    return a;
}

// One object, keys ascending: the fields the README documents.
Json answer_json(const std::string& clip, const CheckAnswer& a) {
    const auto number = [&](const char* key) {
        const auto v = json_member<double>(a.logged.end, key);
        return v ? Json(*v) : Json();
    };
    return Json{{"clip", clip},
                {"state", a.state},
                {"queue_position", a.position ? Json(*a.position) : Json()},
                {"verdict", a.logged.verdict ? Json(*a.logged.verdict) : Json()},
                {"reached_s", number(field::REACHED_S)},
                {"dur_s", number(field::DUR_S)}};
}

void print_answer(const std::string& clip, const CheckAnswer& a) {
    const std::string shown = terminal_text(clip);
    if (a.position) {
        if (a.held)
            fmt::print(stdout,
                       "… QUEUED — \"{}\" is next, but the shared player is ON HOLD (only urgent clips start until "
                       "it ends).\n",
                       shown);
        else if (a.state == "playing")
            fmt::print(stdout, "▶ PLAYING — \"{}\" is at the front of the shared player now.\n", shown);
        else if (*a.position == 0)
            fmt::print(stdout, "… QUEUED — \"{}\" is next up in the shared player; no player page plays it yet.\n",
                       shown);
        else
            fmt::print(stdout, "… QUEUED — \"{}\" has {} clip(s) ahead of it in the shared player.\n", shown,
                       *a.position);
        fmt::print(stdout,
                   "# hint: not done yet. Poll `plim-tts check {}` again, or next time pass `--confirm`\n"
                   "#       to BLOCK until it plays. Do NOT tell the human it played until this says PLAYED.\n",
                   shown);
    } else if (a.state == "cancelled") {
        fmt::print(stdout,
                   "✗ CANCELLED — \"{}\" was taken out of the shared player before it played.\n"
                   "# hint: do NOT tell the human it played. Queue it again if it should still be heard.\n",
                   shown);
    } else if (a.state == "superseded") {
        fmt::print(stdout,
                   "✗ SUPERSEDED — \"{}\" was replaced in the shared player by \"{}\" (same thread and topic) "
                   "before it played.\n"
                   "# hint: do NOT tell the human it played. `plim-tts check {}` tells whether its replacement did.\n",
                   shown, terminal_text(a.logged.replaced_by), terminal_text(a.logged.replaced_by));
    } else if (a.state == "expired") {
        fmt::print(stdout,
                   "✗ EXPIRED — \"{}\" was not started before its --expires time and was taken out of the shared "
                   "player.\n"
                   "# hint: do NOT tell the human it played. Queue it again (with a later --expires) if it still "
                   "matters.\n",
                   shown);
    } else if (a.state == "skipped") {
        fmt::print(stdout,
                   "✗ SKIPPED — \"{}\" was skipped while it played; the human did NOT hear it to the end.\n"
                   "# hint: do NOT tell the human it played. It was ended on purpose: queue it again only if it "
                   "still matters.\n",
                   shown);
    } else if (a.state == "playing") {
        fmt::print(stdout,
                   "▶ PLAYING — \"{}\" has started but no completion is logged yet.\n"
                   "# hint: poll `plim-tts check {}` again in a few seconds.\n",
                   shown, shown);
    } else if (a.state == "unknown") {
        fmt::print(stdout,
                   "? UNKNOWN — no record of \"{}\". Did you `say --play` it? The name must match --out.\n"
                   "# hint: run `plim-tts status` to see the live queue, or `plim-tts logs` for recent events.\n",
                   shown);
    } else if (a.state == "played") {
        fmt::print(stdout, "✓ PLAYED — \"{}\" played fully to the human. Safe to tell them you spoke it.\n", shown);
    } else {
        fmt::print(stdout,
                   "✗ FAILED — \"{}\" did NOT fully play (verdict={}).\n"
                   "# hint: do NOT tell the human it played. Re-queue it, or run `plim-tts logs` to see where\n"
                   "#       playback died. NEVER install a local TTS fallback — report the outage instead.\n",
                   shown, terminal_text(*a.logged.verdict));
    }
}

}  // namespace

void run_check(const CheckCmd& cmd) {
    const CheckAnswer answer = decide(ClipRef(cmd.clip));
    if (cmd.json)
        fmt::print(stdout, "{}\n", dump_compact(answer_json(cmd.clip, answer)));
    else
        print_answer(cmd.clip, answer);
    if (answer.status != 0) throw Exit{answer.status};
}

}  // namespace plim
