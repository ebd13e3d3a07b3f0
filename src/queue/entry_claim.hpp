#pragma once
// Who may take a queue entry: the drainer, to play it, or `cancel`, to remove
// it. Each holds an exclusive flock on the entry file while it decides, and
// only an entry still in the queue under its name counts; so a clip is either
// played or cancelled, never both, and neither side waits long on the other.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

#include "queue/queue.hpp"
#include <string>
#include <string_view>

namespace plim {

class EntryClaim {
public:
    enum class Outcome {
        claimed,  // ours until the claim ends
        busy,     // someone else holds it (only when not waiting)
        gone,     // no longer in the queue under this name
    };

    // `wait`: block until another holder lets go, instead of answering busy.
    EntryClaim(const std::filesystem::path& entry, bool wait);
    ~EntryClaim();
    EntryClaim(const EntryClaim&) = delete;
    EntryClaim& operator=(const EntryClaim&) = delete;

    Outcome outcome() const { return outcome_; }

private:
    int fd_ = -1;
    Outcome outcome_ = Outcome::gone;
};

// Whether someone holds the entry's claim right now: for the front entry,
// that the drainer has taken it up to play. Only looks (a shared lock tried
// and let go at once), so it never holds the drainer up beyond that instant.
bool entry_claimed(const std::filesystem::path& entry);

// What `take_waiting_entries` did.
struct TakeOutcome {
    std::vector<QueueItem> removed;  // the entries taken out, in queue order
    std::vector<QueueItem> playing;  // matching entries the drainer holds: left alone
};

// Takes every waiting entry of `queue_dir` that `wanted` picks out of the
// queue, in queue order, each with its staged copy in `clips_dir`. Each is
// claimed first without waiting: one the drainer holds (it plays it) stays and
// is reported as playing; one gone meanwhile is skipped. So a clip is either
// played or taken out, never both. An entry that cannot be read is never
// picked. `record`, when given, runs while the entry is claimed, before it is
// removed: an entry it answers false for (its record could not be written)
// stays queued, so no clip is ever taken out without its record.
TakeOutcome take_waiting_entries(const std::filesystem::path& queue_dir, const std::filesystem::path& clips_dir,
                                 const std::function<bool(const QueueItem&)>& wanted,
                                 const std::function<bool(const QueueItem&)>& record = {});

struct CancelOutcome {
    std::size_t removed = 0;  // waiting entries taken out
    bool playing = false;     // an entry of the clip is held by the drainer
};

// Takes the waiting entries of `clip` (named as read_queue_entry names them;
// with `src`, only those from that place) out of `queue_dir`, oldest first,
// each with its staged copy in `clips_dir`. An entry the drainer holds stays
// and is reported as playing.
CancelOutcome cancel_waiting_entries(const std::filesystem::path& queue_dir, const std::filesystem::path& clips_dir,
                                     std::string_view clip, const std::optional<std::string>& src = std::nullopt);

}  // namespace plim
