#include "player/enqueue.hpp"

#include <unistd.h>

#include <system_error>

#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/env.hpp"
#include "base/error.hpp"
#include "base/files.hpp"
#include "base/hints.hpp"
#include "base/process.hpp"
#include "base/utf8.hpp"
#include "config/config.hpp"
#include "events/event_log.hpp"
#include "player/drainer_lock.hpp"
#include "queue/queue.hpp"
#include "queue/retire.hpp"
#include "queue/staged_copies.hpp"
#include "surfaces/env_snapshot.hpp"

namespace fs = std::filesystem;

namespace plim {

void print_accepted(std::string_view raw_name, std::size_t depth) {
    const std::string name = terminal_text(raw_name);
    if (depth >= 2)
        fmt::print(stderr,
                   "# ACCEPTED \"{}\" — position {} in the shared player ({} ahead). One player plays\n"
                   "#          all threads' clips in order, no overlap; your call returned without blocking others.\n",
                   name, depth, depth - 1);
    else
        fmt::print(stderr, "# ACCEPTED \"{}\" — next up in the shared player.\n", name);
    fmt::print(stderr,
               "# to KNOW it played: `plim-tts check {}` (non-blocking: QUEUED/PLAYING/PLAYED/FAILED), or\n"
               "#   `plim-tts status` (whole queue), or re-run `say ... --play --confirm` to BLOCK until done.\n"
               "#   Do NOT tell the human you spoke it until check says PLAYED / --confirm says CONFIRMED.\n"
               "# etiquette: clips from ALL Claude threads share this one player — START your narration with\n"
               "#   which thread you are (or pass `--thread \"<name>\"`) so the listener knows who's speaking.\n",
               name);
}

namespace {

// Where the entry stands in the play order, counting the clip that plays (1 =
// next up); nothing when it is no longer queued.
std::optional<std::size_t> queue_position_of(const fs::path& queue, const std::string& stamp) {
    const auto items = read_queue(queue);
    for (std::size_t k = 0; k < items.size(); ++k)
        if (items[k].stamp == stamp) return k + 1;
    return std::nullopt;
}

}  // namespace

std::string enqueue_clip(const fs::path& path, std::optional<Surface> surface_choice, const Placement& placement) {
    const Surface surface = resolve_surface(surface_choice, load_config());
    capture_env_snapshot();

    const fs::path queue = queue_dir();
    ensure_private_dir(queue);

    std::error_code ec;
    fs::path src = fs::canonical(path, ec);
    if (ec) src = path;

    const std::uint64_t now = now_wall_ms();
    const std::string stamp = enqueue_stamp(now, static_cast<std::uint64_t>(::getpid()));

    const fs::path staged = clips_dir() / (stamp + ".mp3");
    try {
        ensure_private_dir(staged.parent_path());
    } catch (const Error&) {
        // Shows up as a failed copy.
    }
    const bool is_staged = stage_copy(src, staged);

    const ClipLabels labels = clip_labels(path);
    QueueEntry entry;
    entry.label = labels.label;
    entry.meta = labels.meta;
    entry.mp3 = (is_staged ? staged : src).string();
    entry.name = clip_name(path);
    entry.snapshot = is_staged;
    entry.words = labels.words;
    // Only text can be matched against what `check` and `cancel` are given.
    if (std::string source = clip_source(path); is_valid_utf8(source)) entry.src = std::move(source);

    const std::size_t position = place_entry(queue, entry, stamp, now, placement, src.string());
    if (hints_enabled()) print_accepted(entry.name, position);
    ensure_drainer(surface);
    return stamp;
}

std::size_t place_entry(const fs::path& queue, QueueEntry& entry, const std::string& stamp, std::uint64_t now,
                        const Placement& placement, const std::string& logged_mp3) {
    entry.priority = placement.priority;
    entry.topic = placement.topic;
    if (placement.expires_s) entry.expires_ms = now + *placement.expires_s * 1000;
    // A drainer started from another terminal may know the editor under
    // another address; it offers the page at this one too.
    entry.editor = env_utf8(VSCODE_PROXY_URI).value_or("");

    // Readers only ever see whole entries: written beside the name they list
    // (a hidden ".tmp" file) and renamed into view.
    write_private_file(queue / (stamp + ".json"), queue_entry_text(entry), MissingParents::fail);

    const std::size_t depth = count_queue(queue).value_or(1);
    Json fields = {{field::MP3, logged_mp3}, {field::DEPTH, depth}};
    if (entry.priority != Priority::normal) fields[field::PRIORITY] = priority_name(entry.priority);
    if (!entry.topic.empty()) fields[field::TOPIC] = entry.topic;
    if (entry.expires_ms) fields[field::EXPIRES_MS] = *entry.expires_ms;
    append_event(kind::ENQUEUE, fields);
    // Only after the new clip is in view: there is never a moment when
    // neither it nor the clips it replaces are queued.
    supersede_waiting(queue, clips_dir(), entry, stamp);
    expire_waiting(queue, clips_dir(), now);
    return queue_position_of(queue, stamp).value_or(depth);
}

void ensure_drainer(Surface surface) {
    if (drainer_alive(drainer_lock_path())) return;
    spawn_drainer(surface);
}

void revive_drainer(std::optional<Surface> surface_choice) {
    if (count_queue(queue_dir()).value_or(0) == 0) return;
    if (drainer_alive(drainer_lock_path())) return;
    spawn_drainer(resolve_surface(surface_choice, load_config()));
}

void spawn_drainer(Surface surface) {
    // Resolving the link proves we can find ourselves; the spawn goes through
    // /proc/self/exe so even a binary replaced on disk starts as this build.
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) throw Error("locate current exe", {os_error_text(ec)});
    try {
        spawn_detached("/proc/self/exe",
                       {exe.string(), std::string(DRAIN_COMMAND), "--surface", std::string(surface_name(surface))});
    } catch (const Error& e) {
        throw Error::wrap("spawn detached drainer", e);
    }
}

}  // namespace plim
