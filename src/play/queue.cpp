/*
 * Feeds the shared player's queue and starts its drainer. enqueue_clip copies the clip into the
 * clips directory and writes a JSON entry into the queue directory, both named by the same stamp,
 * logs the enqueue with the queue depth, and then makes sure a drainer runs, spawning a detached
 * one if none is alive. Stamps sort in time order, so list_queue returns the oldest entry first,
 * which is the one the drain loop plays. The label, meta line and words stored in an entry come
 * from the clip's sidecar, and clip_labels is also what the drainer falls back on when an entry
 * lacks them.
 */
#include "play/queue.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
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
#include "history/history.hpp"
#include "main/clip_meta.hpp"
#include "main/commands.hpp"
#include "play/drainer_lock.hpp"
#include "play/env_snapshot.hpp"
#include "play/event_log.hpp"
#include "play/play_wait.hpp"
#include "play/verdict.hpp"

namespace fs = std::filesystem;

namespace plim {
namespace {

// Joins the voice, rate and hash parts of a meta line.
constexpr std::string_view META_SEPARATOR = " · ";
// The default rate, left out of the meta line because it says nothing.
constexpr std::string_view PLAIN_RATE = "+0%";
constexpr std::size_t META_HASH_CHARS = 12;

std::string os_error_of(const std::error_code& ec) { return fmt::format("{} (os error {})", ec.message(), ec.value()); }

// Copies contents and permission bits; a partial copy is removed again.
bool stage_copy(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
    if (!ec) {
        // ec is reused, so a failure reading the source's permissions or setting them on the copy
        // also counts as a failed stage.
        const auto perms = fs::status(from, ec).permissions();
        if (!ec) fs::permissions(to, perms, fs::perm_options::replace, ec);
    }
    // Removing the partial copy leaves no orphan in the clips directory; the caller then queues
    // the source path instead.
    if (ec) {
        std::error_code ignored;
        fs::remove(to, ignored);
        return false;
    }
    return true;
}

// depth includes the new entry: depth 3 prints "position 3 (2 ahead)", while depth 1 prints "next
// up".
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

}  // namespace

Json queue_entry_json(const QueueEntry& entry) {
    Json j = Json::object();
    j["label"] = entry.label;
    j["meta"] = entry.meta;
    j["mp3"] = entry.mp3;
    j["name"] = entry.name;
    j["snapshot"] = entry.snapshot;
    j["words"] = entry.words;
    // Left out when unset; the drain loop reads a missing attempts field as the default count.
    if (entry.attempts) j["attempts"] = *entry.attempts;
    return j;
}

std::string queue_entry_text(const QueueEntry& entry) { return dump_compact(queue_entry_json(entry)); }

fs::path queue_dir() { return state_dir() / QUEUE_DIR_NAME; }
fs::path clips_dir() { return state_dir() / CLIPS_DIR_NAME; }

// Zero-padding makes byte order match time order: wall_ms 1700000000123 with pid 4242 gives
// "00000001700000000123-0004242". The widths are minimums, so nothing gets cut.
std::string enqueue_stamp(std::uint64_t wall_ms, std::uint64_t pid) { return fmt::format("{:020}-{:07}", wall_ms, pid); }

std::string clip_name(const fs::path& path) {
    // The last real component: trailing "/" and "." do not count, ".." and the
    // root are no name at all.
    std::string last;
    for (const auto& part : path.relative_path()) {
        const std::string s = part.string();
        if (s.empty() || s == ".") continue;
        last = s;
    }
    // For example, "/tmp/a/b.mp3/" gives "b.mp3", while "/" and "x/.." fall back.
    if (last.empty() || last == ".." || !is_valid_utf8(last)) return CLIP_NAME_FALLBACK;
    return last;
}

// Empty parts are skipped, so no separator is ever doubled: voice "v", rate "+10%" and hash
// "abcdef0123456789" give "v · +10% · abcdef012345".
std::string clip_meta_line(std::string_view voice, std::string_view rate, std::string_view tts_hash) {
    std::vector<std::string> parts;
    if (!voice.empty()) parts.emplace_back(voice);
    if (!rate.empty() && rate != PLAIN_RATE) parts.emplace_back(rate);
    if (!tts_hash.empty()) {
        std::size_t end = 0, chars = 0;
        // The cut counts code points on valid UTF-8, so a multi-byte character is never split;
        // invalid text is cut at 12 bytes.
        if (is_valid_utf8(tts_hash))
            while (end < tts_hash.size() && chars < META_HASH_CHARS) {
                next_scalar(tts_hash, end);
                ++chars;
            }
        else
            end = std::min(tts_hash.size(), META_HASH_CHARS);
        parts.emplace_back(tts_hash.substr(0, end));
    }
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out += META_SEPARATOR;
        out += parts[i];
    }
    return out;
}

// Runs of white space act as one break, so "  a  b " gives ["a", "b"]; invalid UTF-8 gives no
// words at all.
std::vector<std::string> split_words(std::string_view text) {
    std::vector<std::string> words;
    if (!is_valid_utf8(text)) return words;
    std::string word;
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t at = i;
        const char32_t c = next_scalar(text, i);
        if (is_white_space(c)) {
            if (!word.empty()) words.push_back(std::move(word));
            word.clear();
        } else {
            word.append(text.substr(at, i - at));
        }
    }
    if (!word.empty()) words.push_back(std::move(word));
    return words;
}

ClipLabels clip_labels(const fs::path& mp3) {
    const auto meta = read_clip_meta(clip_meta_path(mp3));
    // Without a readable sidecar, the labels stay default.
    if (!meta) return {};
    return {meta->label, clip_meta_line(meta->voice, meta->rate, meta->tts_hash), split_words(meta->text)};
}

std::vector<fs::path> list_queue(const fs::path& dir) {
    std::vector<fs::path> entries;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return entries;
    // Only ".json" names count, so the hidden ".tmp" files that writers rename into view are never
    // listed.
    for (const auto& e : it)
        if (e.path().extension() == ".json") entries.push_back(e.path());
    // Sorting by path puts the oldest stamp first; an unreadable directory reads as an empty
    // queue.
    std::sort(entries.begin(), entries.end());
    return entries;
}

std::optional<std::size_t> count_queue(const fs::path& dir) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    // nullopt tells an unreadable directory apart from an empty one; callers pick their own
    // fallback with value_or.
    if (ec) return std::nullopt;
    std::size_t n = 0;
    for (const auto& e : it)
        if (e.path().extension() == ".json") ++n;
    return n;
}

void enqueue_clip(const fs::path& path, std::optional<Surface> surface_choice) {
    const Surface surface = resolve_surface(surface_choice, load_config());
    // run_drain adopts this snapshot at start, so a spawned drainer sees the caller's environment.
    capture_env_snapshot();

    const fs::path queue = queue_dir();
    ensure_dir(queue);

    std::error_code ec;
    fs::path src = fs::canonical(path, ec);
    // If the path cannot be resolved, it is used as given.
    if (ec) src = path;

    const std::string stamp = enqueue_stamp(now_wall_ms(), static_cast<std::uint64_t>(::getpid()));

    const fs::path staged = clips_dir() / (stamp + ".mp3");
    fs::create_directories(staged.parent_path(), ec);  // a failure shows up as a failed copy
    // The snapshot flag tells the drainer to delete this copy once the entry is finished, so later
    // changes to the source do not reach the queued clip.
    const bool is_staged = stage_copy(src, staged);

    // Read beside the original path, not the staged copy, because the sidecar sits next to the
    // original.
    const ClipLabels labels = clip_labels(path);
    QueueEntry entry;
    entry.label = labels.label;
    entry.meta = labels.meta;
    entry.mp3 = (is_staged ? staged : src).string();
    entry.name = clip_name(path);
    entry.snapshot = is_staged;
    entry.words = labels.words;

    // Readers only ever see whole entries: written beside the name they list
    // (a hidden ".tmp" file) and renamed into view.
    write_file(queue / (stamp + ".json"), queue_entry_text(entry), MissingParents::fail);

    // Counted after the write, so the new entry is included; an unreadable directory counts as 1.
    const std::size_t depth = count_queue(queue).value_or(1);
    append_event(kind::ENQUEUE, {{field::MP3, src.string()}, {field::DEPTH, depth}});

    if (hints_enabled()) print_accepted(entry.name, depth);
    // Runs after the entry exists, so a freshly spawned drainer finds it.
    ensure_drainer(surface);
}

void ensure_drainer(Surface surface) {
    // Two enqueuers may both spawn here; the second drainer then finds the lock kept and logs
    // drain_skip.
    if (drainer_alive(drainer_lock_path())) return;
    spawn_drainer(surface);
}

void spawn_drainer(Surface surface) {
    // Resolving the link proves we can find ourselves; the spawn goes through
    // /proc/self/exe so even a binary replaced on disk starts as this build.
    std::error_code ec;
    // The resolved path becomes argv[0] of the child.
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) throw Error("locate current exe", {os_error_of(ec)});
    try {
        spawn_detached("/proc/self/exe",
                       {exe.string(), std::string(DRAIN_COMMAND), "--surface", std::string(surface_name(surface))});
    } catch (const Error& e) {
        throw Error::wrap("spawn detached drainer", e);
    }
}

void run_play(const PlayCmd& cmd) {
    // Taken before the enqueue, so every event this clip produces carries a later timestamp.
    const std::uint64_t since = now_wall_ms();
    const fs::path target = resolve_play_target(cmd.target);
    enqueue_clip(target, cmd.surface);
    // The wait matches by clip_name, the same name that enqueue_clip stores in the entry.
    if (cmd.wait) wait_for_playback(clip_name(target), since, confirm_timeout(target));
}

}  // namespace plim
