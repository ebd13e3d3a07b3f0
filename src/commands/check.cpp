// `check <clip>`: did my clip play? Answers at once from the queue and the
// event log; status 5 when the clip is not known to have played.
#include <fcntl.h>
#include <unistd.h>

#include <fmt/core.h>

#include <cstdio>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "base/files.hpp"
#include "base/utf8.hpp"
#include "commands/commands.hpp"
#include "events/clip_records.hpp"
#include "events/event_log.hpp"
#include "queue/queue.hpp"

namespace plim {

namespace {

// The name a queue entry plays under; nothing when it cannot be read.
std::optional<std::string> queued_name(const std::filesystem::path& entry) {
    const auto text = try_read_regular_file(entry, QUEUE_ENTRY_MAX_BYTES);
    if (!text) return std::nullopt;
    const auto read = read_queue_entry(*text);
    if (!read) return std::nullopt;
    return read->name;
}

// The clip's place in the queue (0 = playing now), when it is queued.
std::optional<std::size_t> queue_position(const std::filesystem::path& dir, const std::string& clip) {
    const auto entries = list_queue(dir);
    for (std::size_t pos = 0; pos < entries.size(); ++pos)
        if (queued_name(entries[pos]) == clip) return pos;
    return std::nullopt;
}

struct LoggedOutcome {
    bool started = false;
    std::optional<std::string> verdict;  // of the newest "clip_end"
};

LoggedOutcome logged_outcome(const std::filesystem::path& log, const std::string& clip) {
    LoggedOutcome out;
    const int fd = ::open(log.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return out;  // no log yet: nothing happened
    scan_clip_records(fd, 0, clip, [&](const Json& record) {
        const auto kind_it = record.find(field::KIND);
        if (kind_it == record.end() || !kind_it->is_string()) return true;
        const auto& k = kind_it->get_ref<const std::string&>();
        if (k == kind::CLIP_START) {
            out.started = true;
        } else if (k == kind::CLIP_END) {
            const auto v = record.find(field::VERDICT);
            out.verdict = v != record.end() && v->is_string() ? v->get<std::string>() : "?";
        }
        return true;
    });
    ::close(fd);
    return out;
}

}  // namespace

void run_check(const CheckCmd& cmd) {
    const std::string& clip = cmd.clip;
    const std::string shown = terminal_text(clip);
    const std::filesystem::path dir = state_dir();

    // A clip queued again reports its place even if an earlier run has a
    // verdict; and while it is queued the log need not be read at all.
    if (const auto pos = queue_position(queue_dir(), clip)) {
        if (*pos == 0)
            fmt::print(stdout, "▶ PLAYING — \"{}\" is at the front of the shared player now.\n", shown);
        else
            fmt::print(stdout, "… QUEUED — \"{}\" has {} clip(s) ahead of it in the shared player.\n", shown, *pos);
        fmt::print(stdout,
                   "# hint: not done yet. Poll `plim-tts check {}` again, or next time pass `--confirm`\n"
                   "#       to BLOCK until it plays. Do NOT tell the human it played until this says PLAYED.\n",
                   shown);
        return;
    }

    const LoggedOutcome logged = logged_outcome(dir / EVENTS_FILE, clip);
    if (!logged.verdict) {
        if (logged.started) {
            fmt::print(stdout,
                       "▶ PLAYING — \"{}\" has started but no completion is logged yet.\n"
                       "# hint: poll `plim-tts check {}` again in a few seconds.\n",
                       shown, shown);
            return;
        }
        fmt::print(stdout,
                   "? UNKNOWN — no record of \"{}\". Did you `say --play` it? The name must match --out.\n"
                   "# hint: run `plim-tts status` to see the live queue, or `plim-tts logs` for recent events.\n",
                   shown);
        throw Exit{5};
    }
    if (*logged.verdict == "ok") {
        fmt::print(stdout, "✓ PLAYED — \"{}\" played fully to the human. Safe to tell them you spoke it.\n", shown);
        return;
    }
    fmt::print(stdout,
               "✗ FAILED — \"{}\" did NOT fully play (verdict={}).\n"
               "# hint: do NOT tell the human it played. Re-queue it, or run `plim-tts logs` to see where\n"
               "#       playback died. NEVER install a local TTS fallback — report the outage instead.\n",
               shown, terminal_text(*logged.verdict));
    throw Exit{5};
}

}  // namespace plim
