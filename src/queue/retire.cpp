#include "queue/retire.hpp"

#include "events/event_log.hpp"
#include "queue/entry_claim.hpp"

namespace plim {
namespace {

// The fields every record of a clip taken out carries: which clip, from where,
// and which entry of it (a clip queued again under the same name is another).
// Written while the entry is claimed and before it goes: a record that cannot
// be written (a full disk) leaves the clip queued for the next look.
Json taken_fields(const QueueItem& item) {
    Json fields = {{field::CLIP, item.entry->name}, {field::ENTRY, item.stamp}};
    if (item.entry->src) fields[field::SRC] = *item.entry->src;
    return fields;
}

}  // namespace

std::size_t supersede_waiting(const std::filesystem::path& queue_dir, const std::filesystem::path& clips_dir,
                              const QueueEntry& by, std::string_view by_stamp) {
    if (by.topic.empty()) return 0;
    const auto same_thread_and_topic = [&](const QueueItem& item) {
        const std::string label = item.entry->label.value_or("");
        return item.stamp != by_stamp && item.entry->topic == by.topic && label == by.label;
    };
    const auto record = [&](const QueueItem& item) {
        Json fields = taken_fields(item);
        fields[field::TOPIC] = by.topic;
        fields[field::BY] = by.name;
        if (!by.src.empty()) fields[field::BY_SRC] = by.src;
        return append_event(kind::CLIP_SUPERSEDED, fields);
    };
    return take_waiting_entries(queue_dir, clips_dir, same_thread_and_topic, record).removed.size();
}

std::size_t expire_waiting(const std::filesystem::path& queue_dir, const std::filesystem::path& clips_dir,
                           std::uint64_t now_ms) {
    const auto expired = [&](const QueueItem& item) {
        return item.entry->expires_ms && *item.entry->expires_ms <= now_ms;
    };
    const auto record = [&](const QueueItem& item) {
        Json fields = taken_fields(item);
        fields[field::EXPIRES_MS] = *item.entry->expires_ms;
        return append_event(kind::CLIP_EXPIRED, fields);
    };
    return take_waiting_entries(queue_dir, clips_dir, expired, record).removed.size();
}

}  // namespace plim
