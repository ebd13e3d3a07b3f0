/*
 * Encodes and decodes queue entries, names clips, builds the summary line and word list shown for
 * a clip, and lists the queue directory in play order. queue_entry_json writes optional members
 * only when they differ from their defaults, and read_queue_entry reads every member leniently and
 * gives those same defaults back. read_queue gathers the *.json files, reads and parses each, asks
 * entry_claimed whether the drainer holds it and sorts them; list_queue is derived from it, while
 * count_queue only counts names.
 */
#include "queue/queue.hpp"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "base/env.hpp"
#include "base/error.hpp"
#include "base/files.hpp"
#include "base/utf8.hpp"
#include "events/event_log.hpp"
#include "history/clip_meta.hpp"
#include "queue/entry_claim.hpp"

namespace fs = std::filesystem;

namespace plim {
namespace {

constexpr std::string_view META_SEPARATOR = " · ";
constexpr std::string_view PLAIN_RATE = "+0%";
constexpr std::size_t META_HASH_CHARS = 12;

constexpr const char* PRIORITY_MEMBER = "priority";
constexpr const char* TOPIC_MEMBER = "topic";
constexpr const char* EXPIRES_MEMBER = "expires_ms";

}  // namespace

// PRIORITY_NAMES is indexed by the enum's value, so its order must stay urgent, normal, low;
// read_queue also ranks by that value.
std::string_view priority_name(Priority p) { return PRIORITY_NAMES[static_cast<int>(p)]; }

std::optional<Priority> parse_priority(std::string_view word) {
    // 3 is the number of names in PRIORITY_NAMES.
    for (int i = 0; i < 3; ++i)
        if (word == PRIORITY_NAMES[i]) return static_cast<Priority>(i);
    return std::nullopt;
}

Json queue_entry_json(const QueueEntry& entry) {
    Json j = Json::object();
    j["label"] = entry.label;
    j["meta"] = entry.meta;
    j["mp3"] = entry.mp3;
    j["name"] = entry.name;
    j["snapshot"] = entry.snapshot;
    j["words"] = entry.words;
    // Written whenever it is set, zero included.
    if (entry.attempts) j["attempts"] = *entry.attempts;
    if (!entry.src.empty()) j["src"] = entry.src;
    if (entry.priority != Priority::normal) j[PRIORITY_MEMBER] = priority_name(entry.priority);
    if (!entry.topic.empty()) j[TOPIC_MEMBER] = entry.topic;
    if (entry.expires_ms) j[EXPIRES_MEMBER] = *entry.expires_ms;
    if (!entry.editor.empty()) j["editor"] = entry.editor;
    if (entry.growing) j["growing"] = true;
    return j;
}

std::string queue_entry_text(const QueueEntry& entry) { return dump_compact(queue_entry_json(entry)); }

std::optional<ReadEntry> read_queue_entry(std::string_view text) {
    auto entry = parse_json(text);
    if (!entry || !entry->is_object()) return std::nullopt;
    const auto mp3 = json_member<std::string>(*entry, "mp3");
    if (!mp3) return std::nullopt;
    ReadEntry read;
    read.mp3 = *mp3;
    read.snapshot = json_member<bool>(*entry, "snapshot").value_or(false);
    // A missing or non-string name falls back to the last path component of mp3:
    // "/tmp/x/hello.mp3" gives "hello.mp3".
    read.name = json_member<std::string>(*entry, "name").value_or(clip_name(read.mp3));
    read.label = json_member<std::string>(*entry, "label");
    read.meta = json_member<std::string>(*entry, "meta");
    // Kept whatever its JSON type; readers decide what a non-array means.
    if (const auto words = entry->find("words"); words != entry->end()) read.words = *words;
    if (const auto attempts = entry->find("attempts"); attempts != entry->end() && attempts->is_number_unsigned())
        read.attempts = attempts->get<std::uint64_t>();
    read.src = json_member<std::string>(*entry, "src");
    // Without src, a mp3 that is no staged copy is the source itself; a snapshot's place stays
    // unknown.
    if (!read.src && !read.snapshot) read.src = read.mp3;
    if (const auto p = json_member<std::string>(*entry, PRIORITY_MEMBER))
        read.priority = parse_priority(*p).value_or(Priority::normal);
    read.topic = json_member<std::string>(*entry, TOPIC_MEMBER).value_or("");
    if (const auto e = entry->find(EXPIRES_MEMBER); e != entry->end() && e->is_number_unsigned())
        read.expires_ms = e->get<std::uint64_t>();
    read.editor = json_member<std::string>(*entry, "editor");
    // An empty editor reads as none, matching the writer that leaves empty ones out.
    if (read.editor && read.editor->empty()) read.editor.reset();
    // Only our own staged copy can be growing.
    read.growing = read.snapshot && json_member<bool>(*entry, "growing").value_or(false);
    // Moved last because every lookup above reads from *entry.
    read.entry = std::move(*entry);
    return read;
}

fs::path queue_dir() { return state_dir() / QUEUE_DIR_NAME; }
fs::path clips_dir() { return state_dir() / CLIPS_DIR_NAME; }

// Zero padding makes name order equal time order: 12345 ms and pid 42 give
// "00000000000000012345-0000042".
std::string enqueue_stamp(std::uint64_t wall_ms, std::uint64_t pid) { return fmt::format("{:020}-{:07}", wall_ms, pid); }

std::string clip_name(const fs::path& path) {
    // The last real component: trailing "/" and "." do not count, ".." and the
    // root are no name at all.
    std::string last;
    // relative_path drops the root, so "/" alone yields no parts and the fallback; "a/b/" and
    // "a/b/." end in skipped parts and give "b", while "a/.." gives the fallback.
    for (const auto& part : path.relative_path()) {
        const std::string s = part.string();
        if (s.empty() || s == ".") continue;
        last = s;
    }
    if (last.empty() || last == ".." || !is_valid_utf8(last)) return CLIP_NAME_FALLBACK;
    return last;
}

std::string clip_source(const fs::path& path) {
    std::error_code ec;
    // If absolute fails the path is used as given; weakly_canonical then resolves links along the
    // existing prefix, and if it fails too the path is only normalised lexically.
    fs::path absolute = fs::absolute(path, ec);
    if (ec) absolute = path;
    const fs::path resolved = fs::weakly_canonical(absolute, ec);
    return (ec ? absolute : resolved).lexically_normal().string();
}

bool names_a_path(std::string_view clip) { return clip.find('/') != std::string_view::npos; }

std::string clip_meta_line(std::string_view voice, std::string_view rate, std::string_view tts_hash) {
    std::vector<std::string> parts;
    if (!voice.empty()) parts.emplace_back(voice);
    if (!rate.empty() && rate != PLAIN_RATE) parts.emplace_back(rate);
    if (!tts_hash.empty()) {
        std::size_t end = 0, chars = 0;
        // Valid UTF-8 is cut after 12 code points so no character is split; other text after 12
        // bytes. Voice "v1", rate "+10%", hash "0123456789abcdef" give "v1 · +10% · 0123456789ab".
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

std::vector<std::string> split_words(std::string_view text) {
    std::vector<std::string> words;
    // Text that is not valid UTF-8 yields no words at all.
    if (!is_valid_utf8(text)) return words;
    std::string word;
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t at = i;
        const char32_t c = next_scalar(text, i);
        // Runs of white space never make empty words; each word keeps its original bytes.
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
    if (!meta) return {};
    return {meta->label, clip_meta_line(meta->voice, meta->rate, meta->tts_hash), split_words(meta->text)};
}

std::vector<QueueItem> read_queue(const fs::path& dir) {
    std::vector<QueueItem> items;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return items;
    for (const auto& e : it)
        if (e.path().extension() == ".json") items.push_back({e.path(), e.path().stem().string(), {}, {}, false});
    for (auto& item : items) {
        item.text = try_read_regular_file(item.path, QUEUE_ENTRY_MAX_BYTES);
        if (item.text) item.entry = read_queue_entry(*item.text);
        // Every entry is probed for the drainer's claim, unreadable ones included.
        item.playing = entry_claimed(item.path);
    }
    // Playing ranks before waiting, then priority by enum value (urgent 0, normal 1, low 2;
    // unreadable as normal), then path, which is enqueue order. A playing low entry ranks (0,2),
    // ahead of a waiting urgent one at (1,0).
    const auto rank = [](const QueueItem& item) {
        return std::pair(item.playing ? 0 : 1,
                         static_cast<int>(item.entry ? item.entry->priority : Priority::normal));
    };
    std::sort(items.begin(), items.end(), [&](const QueueItem& a, const QueueItem& b) {
        const auto ra = rank(a), rb = rank(b);
        return ra != rb ? ra < rb : a.path < b.path;
    });
    return items;
}

std::vector<fs::path> list_queue(const fs::path& dir) {
    std::vector<fs::path> paths;
    for (auto& item : read_queue(dir)) paths.push_back(std::move(item.path));
    return paths;
}

// Counts names only, neither reading nor probing them, so unreadable entries are counted too.
std::optional<std::size_t> count_queue(const fs::path& dir) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return std::nullopt;
    std::size_t n = 0;
    for (const auto& e : it)
        if (e.path().extension() == ".json") ++n;
    return n;
}

}  // namespace plim
