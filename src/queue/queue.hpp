#pragma once
// The shared play queue: ~/.plim/tts/queue/ holds one small JSON file per
// queued clip, named by a fixed-width stamp so that file-name order is enqueue
// order. Any number of processes add entries at once (each writes its own file
// and renames it into view); exactly one drainer takes them out: the clip it
// plays first, then the most urgent waiting clip, oldest first within a
// priority (`read_queue`, the one order everybody shows and plays).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace plim {

inline constexpr const char* QUEUE_DIR_NAME = "queue";
inline constexpr const char* CLIPS_DIR_NAME = "clips";
inline constexpr const char* CLIP_NAME_FALLBACK = "clip";

// Entries and the audio they name are input: read only when they are regular
// files no larger than these. An entry is a few labels and the clip's words;
// an hour of speech at 128 kbit/s is about 58 MB.
inline constexpr std::uint64_t QUEUE_ENTRY_MAX_BYTES = 16ull << 20;
inline constexpr std::uint64_t MAX_CLIP_BYTES = 256ull << 20;

// How much a clip should cut ahead of others. Only the waiting order changes:
// nothing ever cuts into the clip that is playing.
enum class Priority { urgent, normal, low };

inline constexpr const char* PRIORITY_NAMES[] = {"urgent", "normal", "low"};

// "urgent", "normal", "low".
std::string_view priority_name(Priority p);
// The priority a word names; nothing for any other text.
std::optional<Priority> parse_priority(std::string_view word);

// How a new clip takes its place in the queue beyond its audio: its priority,
// the topic it replaces earlier clips of (with the same thread label), and
// how long it may wait before it is too old to be worth playing.
struct Placement {
    Priority priority = Priority::normal;
    std::string topic;                      // "" = none
    std::optional<std::uint64_t> expires_s;  // from the moment it is queued
};

struct QueueEntry {
    std::string label;
    std::string meta;
    std::string mp3;      // the audio to play: the staged copy, else the source
    std::string name;     // the clip's name everywhere (check, events)
    bool snapshot = false;  // mp3 is our staged copy, to be deleted after playing
    std::vector<std::string> words;
    std::optional<std::uint64_t> attempts;  // written only by the drainer on a retry
    // Where the clip came from (clip_source of the path queued): tells apart
    // clips of the same name from different places. Not written when empty.
    std::string src;
    // Written only when they say something: an entry queued without them is
    // the entry it always was.
    Priority priority = Priority::normal;    // `priority`, only when not normal
    std::string topic;                       // `topic`, only when not empty
    std::optional<std::uint64_t> expires_ms;  // `expires_ms`: wall ms after which it is not started
    // The editor address (a proxy URL template) of the terminal that queued
    // it: the player page is offered there too. Not written when empty.
    std::string editor{};
    // The audio is still being synthesized: its growth file (growing_clip)
    // says how far it has come. Written only when true.
    bool growing = false;

    bool operator==(const QueueEntry&) const = default;
};

// One entry as every reader takes it — the drainer, `check`, `status` — with
// the one rule for the clip's name: `name` when it is a string, else
// clip_name(mp3). Members of the wrong type count as missing.
struct ReadEntry {
    Json entry;  // the whole entry as read
    std::string mp3;
    bool snapshot = false;
    std::string name;
    std::optional<std::string> label;
    std::optional<std::string> meta;
    std::optional<Json> words;  // as it stands, whatever its type
    std::uint64_t attempts = 0;
    // `src` when it is a string; else `mp3` when that is no staged copy (it
    // is then the source itself); nothing when the place is not known.
    std::optional<std::string> src;
    Priority priority = Priority::normal;  // normal unless `priority` names another
    std::string topic;                     // "" when none
    std::optional<std::uint64_t> expires_ms;
    std::optional<std::string> editor;  // non-empty when given
    bool growing = false;  // `growing` is true: the audio is a staged copy still being synthesized
};

// Nothing when the text is not a JSON object with a string `mp3`: such an
// entry names nothing to play.
std::optional<ReadEntry> read_queue_entry(std::string_view text);

// Compact, keys ascending; `attempts` only when set.
Json queue_entry_json(const QueueEntry& entry);
std::string queue_entry_text(const QueueEntry& entry);

// ~/.plim/tts/queue/ and ~/.plim/tts/clips/ (not created here); "no $HOME".
std::filesystem::path queue_dir();
std::filesystem::path clips_dir();

// "{:020}-{:07}": wall-clock ms, then pid; fixed width so names sort by time.
std::string enqueue_stamp(std::uint64_t wall_ms, std::uint64_t pid);

// The last component of the path; "clip" when it has none or it is not UTF-8.
std::string clip_name(const std::filesystem::path& path);

// The absolute, normalised path a clip is known by: symbolic links resolved as
// far as the path exists, "." and ".." gone. The same file gives the same text
// whichever way it was named.
std::string clip_source(const std::filesystem::path& path);

// A clip named with a "/" is meant by its path (its source); a bare name
// means every clip of that name.
bool names_a_path(std::string_view clip);

// What the sidecar beside an MP3 says about it (label, summary line, words);
// all empty when there is no usable sidecar.
struct ClipLabels {
    std::string label;
    std::string meta;
    std::vector<std::string> words;
};
ClipLabels clip_labels(const std::filesystem::path& mp3);

// "voice · rate · hash12" from the parts present (rate omitted when "+0%").
std::string clip_meta_line(std::string_view voice, std::string_view rate, std::string_view tts_hash);

// The text split at Unicode white space.
std::vector<std::string> split_words(std::string_view text);

// One entry of the queue as `read_queue` found it.
struct QueueItem {
    std::filesystem::path path;
    std::string stamp;                // the file name without ".json": the entry's id
    std::optional<std::string> text;  // nothing when it could not be read
    std::optional<ReadEntry> entry;   // nothing when it could not be read or parsed
    bool playing = false;             // the drainer holds its claim: it is playing now
};

// The queue's entries (*.json) in the one order the drainer plays them and
// `status` and `check` count them: the entry the drainer holds first (nothing
// cuts into a playing clip), then by priority (urgent, normal, low; an entry
// that cannot be read counts as normal), oldest first within a priority (file
// name order). None when the directory cannot be listed.
std::vector<QueueItem> read_queue(const std::filesystem::path& dir);

// The paths of `read_queue`, in its order.
std::vector<std::filesystem::path> list_queue(const std::filesystem::path& dir);

// How many *.json entries the directory holds; nothing when it cannot be listed.
std::optional<std::size_t> count_queue(const std::filesystem::path& dir);

}  // namespace plim
