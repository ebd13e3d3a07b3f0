#include "play/drain_loop.hpp"

#include <system_error>
#include <utility>

#include "base/error.hpp"
#include "base/files.hpp"
#include "play/event_log.hpp"
#include "play/queue.hpp"
#include "play/verdict.hpp"

namespace fs = std::filesystem;

namespace plim {
namespace {

void remove_quietly(const fs::path& p) {
    std::error_code ec;
    fs::remove(p, ec);
}

std::optional<std::string> string_member(const Json& j, const char* key) {
    const auto it = j.find(key);
    if (it == j.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// The file exists as far as its metadata can be read (a dangling link does not).
bool audio_exists(const fs::path& p) {
    std::error_code ec;
    const auto st = fs::status(p, ec);
    return !ec && st.type() != fs::file_type::not_found;
}

// Puts the entry back for another try, with one more attempt counted. Written
// beside it and renamed over it, so readers never see half an entry.
bool rewrite_for_retry(const fs::path& entry_path, Json entry, std::uint64_t attempts) {
    entry[field::ATTEMPTS] = attempts;
    const fs::path tmp = entry_path.parent_path() / ("." + entry_path.stem().string() + ".retry.tmp");
    try {
        write_file(tmp, dump_compact(entry), MissingParents::fail);
    } catch (const Error&) {
        remove_quietly(tmp);
        return false;
    }
    std::error_code ec;
    fs::rename(tmp, entry_path, ec);
    if (ec) remove_quietly(tmp);
    return !ec;
}

enum class IdleEnd { entry_arrived, idle_closed, superseded };

// The queue is empty: check it every IDLE_STEP until an entry arrives, the
// lock is lost, or it has stayed empty for IDLE_CLOSE.
IdleEnd idle(PlayerState& state, const Supervision& sup, const fs::path& queue_dir) {
    state.queued = 0;
    const Clock::Mono idle_start = sup.clock.mono_now();
    for (;;) {
        if (sup.clock.mono_now() - idle_start >= IDLE_CLOSE) return IdleEnd::idle_closed;
        sup.clock.sleep_for(IDLE_STEP);
        if (!sup.lock_is_ours()) return IdleEnd::superseded;
        if (count_queue(queue_dir).value_or(0) > 0) return IdleEnd::entry_arrived;
    }
}

}  // namespace

std::optional<GatheredClip> gather_clip(std::string_view entry_text) {
    auto entry = parse_json(entry_text);
    if (!entry || !entry->is_object()) return std::nullopt;
    const auto mp3 = string_member(*entry, "mp3");
    if (!mp3) return std::nullopt;

    GatheredClip clip;
    clip.mp3 = *mp3;
    const auto snapshot = entry->find("snapshot");
    clip.snapshot = snapshot != entry->end() && snapshot->is_boolean() && snapshot->get<bool>();
    clip.name = string_member(*entry, "name").value_or(clip_name(clip.mp3));

    // The sidecar is read only when the entry lacks something it could give.
    const auto label = string_member(*entry, "label");
    const auto meta = string_member(*entry, "meta");
    const auto words = entry->find("words");
    const bool has_words = words != entry->end();
    std::optional<ClipLabels> sidecar;
    if (!label || !meta || !has_words) sidecar = clip_labels(clip.mp3);
    clip.label = label ? *label : sidecar->label;
    clip.meta = meta ? *meta : sidecar->meta;
    clip.words = has_words ? dump_compact(*words) : dump_compact(Json(sidecar->words));

    const auto attempts = entry->find(field::ATTEMPTS);
    if (attempts != entry->end() && attempts->is_number_unsigned()) clip.attempts = attempts->get<std::uint64_t>();
    clip.entry = std::move(*entry);
    return clip;
}

DrainEnd drain_queue(PlayerState& state, const Supervision& sup, const DrainSettings& settings) {
    std::uint64_t next_id = 1;
    for (;;) {
        if (!sup.lock_is_ours()) {
            append_event(kind::DRAIN_SUPERSEDED);
            return DrainEnd::superseded;
        }
        const auto entries = list_queue(settings.queue_dir);
        state.queued = entries.empty() ? 0 : entries.size() - 1;
        if (entries.empty()) {
            const IdleEnd end = idle(state, sup, settings.queue_dir);
            if (end == IdleEnd::idle_closed) return DrainEnd::idle;
            if (end == IdleEnd::superseded) {
                append_event(kind::DRAIN_SUPERSEDED);
                return DrainEnd::superseded;
            }
            continue;
        }

        const fs::path entry_path = entries.front();
        const auto text = try_read_file(entry_path);
        auto clip = text ? gather_clip(*text) : std::nullopt;
        if (!clip) {
            remove_quietly(entry_path);
            continue;
        }
        if (!audio_exists(clip->mp3)) {
            if (clip->snapshot) remove_quietly(clip->mp3);
            remove_quietly(entry_path);
            continue;
        }
        // Unreadable audio plays as an empty clip: the page reports a media
        // error and the verdict says so.
        auto audio = std::make_shared<const std::string>(try_read_file(clip->mp3).value_or(""));

        if (!wait_for_audience(state, sup, settings.queue_dir)) {
            // The entry stays queued for the drainer that took over.
            append_event(kind::DRAIN_SUPERSEDED, {{field::DURING, "audience_wait"}});
            return DrainEnd::superseded;
        }

        const std::uint64_t id = next_id++;
        load_clip(state, CurrentClip{clip->name, clip->meta, clip->label, clip->words, std::move(audio), id});
        append_event(kind::CLIP_START, {{field::CLIP, clip->name},
                                        {field::PORT, settings.port},
                                        {field::SURFACE, settings.surface_word},
                                        {field::ID, id}});
        play_and_wait(state, id, sup);

        // Lost the lock mid-clip: the queue belongs to the new holder, which
        // plays this clip from its entry. Judging or removing it here would
        // race that drainer — unless the page already reported the end.
        if (!state.done.load() && !sup.lock_is_ours()) continue;

        const Verdict verdict = decide_verdict(state, clip->name);
        if (verdict == Verdict::no_playback && clip->attempts < MAX_RETRIES) {
            const std::uint64_t attempt = clip->attempts + 1;
            if (rewrite_for_retry(entry_path, std::move(clip->entry), attempt)) {
                append_event(kind::CLIP_RETRY, {{field::CLIP, clip->name}, {field::ATTEMPT, attempt}});
                continue;  // still the oldest entry: played again at once, under a new id
            }
        } else if (verdict == Verdict::no_playback) {
            append_event(kind::CLIP_GAVE_UP, {{field::CLIP, clip->name}, {field::ATTEMPTS, clip->attempts}});
        }
        if (clip->snapshot) remove_quietly(clip->mp3);
        remove_quietly(entry_path);
    }
}

}  // namespace plim
