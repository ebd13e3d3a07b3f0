// `cancel`: take back a clip that is still waiting in the shared player, or
// every waiting clip (`--all`), or every waiting clip of one thread
// (`--thread`).
#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/files.hpp"
#include "base/utf8.hpp"
#include "commands/commands.hpp"
#include "events/event_log.hpp"
#include "queue/entry_claim.hpp"
#include "queue/queue.hpp"

namespace plim {
namespace {

// The places the queued clips of `name` come from (nothing: an entry that
// does not say), in byte order.
std::set<std::optional<std::string>> queued_places(const std::filesystem::path& dir, const std::string& name) {
    std::set<std::optional<std::string>> places;
    for (const auto& entry : list_queue(dir)) {
        const auto text = try_read_regular_file(entry, QUEUE_ENTRY_MAX_BYTES);
        const auto read = text ? read_queue_entry(*text) : std::nullopt;
        if (read && read->name == name) places.insert(read->src);
    }
    return places;
}

// `--all` and `--thread`: every waiting clip (of the thread), one
// "clip_cancelled" record per clip as `cancel CLIP` writes it. The playing
// clip is never among them.
void cancel_many(const CancelCmd& cmd) {
    const auto of_thread = [&](const QueueItem& item) {
        return !cmd.thread || item.entry->label.value_or("") == *cmd.thread;
    };
    const TakeOutcome took = take_waiting_entries(queue_dir(), clips_dir(), of_thread);
    // One record per clip (a name from one place), its entries counted, in queue order.
    std::vector<std::pair<std::string, std::optional<std::string>>> clips;
    std::map<std::pair<std::string, std::optional<std::string>>, std::size_t> entries;
    for (const auto& item : took.removed) {
        const auto key = std::pair(item.entry->name, item.entry->src);
        if (entries[key]++ == 0) clips.push_back(key);
    }
    for (const auto& key : clips) {
        Json fields = {{field::CLIP, key.first}, {field::ENTRIES, entries[key]}};
        if (key.second) fields[field::SRC] = *key.second;
        append_event(kind::CLIP_CANCELLED, fields);
    }
    const std::string whose = cmd.thread ? fmt::format(" of thread \"{}\"", terminal_text(*cmd.thread)) : "";
    if (!took.removed.empty()) {
        fmt::print(stdout, "✓ CANCELLED — {} waiting clip(s){} removed from the shared player; they will not play:\n",
                   took.removed.size(), whose);
        for (const auto& item : took.removed) fmt::print(stdout, "  {}\n", terminal_text(item.entry->name));
    } else {
        fmt::print(stdout, "✓ nothing waiting — no clip{} is waiting in the shared player.\n", whose);
    }
    for (const auto& item : took.playing)
        fmt::print(stdout,
                   "▶ ALREADY PLAYING — \"{}\" is playing now and was not interrupted.\n"
                   "# hint: `plim-tts control skip` ends it now (it then counts as not heard).\n",
                   terminal_text(item.entry->name));
}

}  // namespace

void run_cancel(const CancelCmd& cmd) {
    if (cmd.all || cmd.thread) return cancel_many(cmd);
    const std::string shown = terminal_text(cmd.clip);
    std::string name = cmd.clip;
    std::optional<std::string> src;
    if (names_a_path(cmd.clip)) {
        name = clip_name(cmd.clip);
        src = clip_source(cmd.clip);
    } else {
        // Another thread's clip may share the name: a bare name that could
        // mean clips from different places takes back none of them.
        const auto places = queued_places(queue_dir(), name);
        if (places.size() > 1) {
            fmt::print(stdout, "? AMBIGUOUS — \"{}\" matches queued clips from {} places; none was cancelled:\n", shown,
                       places.size());
            for (const auto& place : places)
                fmt::print(stdout, "  {}\n", place ? terminal_text(*place) : "(place not recorded)");
            // At most one place is unknown, so the last one is a path.
            fmt::print(stdout, "# hint: pass your clip's path instead, e.g. `plim-tts cancel {}`.\n",
                       terminal_text(places.rbegin()->value_or(name)));
            throw Exit{2};
        }
        if (places.size() == 1) src = *places.begin();
    }

    const CancelOutcome got = cancel_waiting_entries(queue_dir(), clips_dir(), name, src);
    if (got.removed > 0) {
        Json fields = {{field::CLIP, name}, {field::ENTRIES, got.removed}};
        if (src) fields[field::SRC] = *src;
        append_event(kind::CLIP_CANCELLED, fields);
        fmt::print(stdout, "✓ CANCELLED — \"{}\": {} waiting entr{} removed from the shared player; it will not play.\n",
                   shown, got.removed, got.removed == 1 ? "y" : "ies");
    }
    if (got.playing) {
        fmt::print(stdout,
                   "▶ ALREADY PLAYING — \"{}\" is playing now and was not interrupted.\n"
                   "# hint: `plim-tts control pause` pauses the shared player.\n",
                   shown);
        if (got.removed == 0) throw Exit{1};
        return;
    }
    if (got.removed == 0) {
        fmt::print(stdout,
                   "? NOT QUEUED — \"{}\" is not waiting in the shared player.\n"
                   "# hint: `plim-tts check {}` tells whether it played; `plim-tts status` lists the queue.\n",
                   shown, shown);
        throw Exit{5};
    }
}

}  // namespace plim
