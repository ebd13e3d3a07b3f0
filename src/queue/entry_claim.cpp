/*
 * Decides who owns a queue entry through an exclusive flock on its file, checked against the file
 * the name leads to now, and builds the taking of waiting entries on that. take_waiting_entries
 * walks the queue in play order, claims each picked entry without waiting, runs the optional
 * record while the claim is held, and only then removes the entry file and any staged copy;
 * cancel_waiting_entries is that walk with a filter on clip name and source. A claim lasts as long
 * as its EntryClaim object, since closing the descriptor drops the lock.
 */
#include "queue/entry_claim.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "base/files.hpp"
#include "queue/queue.hpp"
#include "queue/staged_copies.hpp"

namespace plim {

EntryClaim::EntryClaim(const std::filesystem::path& entry, bool wait) {
    // Non-blocking open: an entry is input, and a FIFO must not hold us up.
    fd_ = ::open(entry.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    // An entry that cannot be opened (removed already, or a symbolic link refused by O_NOFOLLOW)
    // stays gone.
    if (fd_ < 0) return;
    int rc;
    // Retried only when a signal interrupted the call; any other failure ends the loop.
    while ((rc = ::flock(fd_, LOCK_EX | (wait ? 0 : LOCK_NB))) != 0 && errno == EINTR) {
    }
    if (rc != 0) {
        // EWOULDBLOCK comes only with LOCK_NB, so a waiting claim never answers busy.
        outcome_ = errno == EWOULDBLOCK ? Outcome::busy : Outcome::gone;
        return;
    }
    // Whoever held it before us may have removed it, or a retry replaced it
    // with a new file: only the file the name still leads to counts.
    struct stat held {}, named {};
    if (::fstat(fd_, &held) != 0 || ::lstat(entry.c_str(), &named) != 0 || held.st_dev != named.st_dev ||
        held.st_ino != named.st_ino)
        return;
    outcome_ = Outcome::claimed;
}

EntryClaim::~EntryClaim() {
    if (fd_ >= 0) ::close(fd_);
}

bool entry_claimed(const std::filesystem::path& entry) {
    const int fd = ::open(entry.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    int rc;
    while ((rc = ::flock(fd, LOCK_SH | LOCK_NB)) != 0 && errno == EINTR) {
    }
    // Only EWOULDBLOCK means an exclusive holder; any other flock failure reads as not claimed.
    const bool held = rc != 0 && errno == EWOULDBLOCK;
    ::close(fd);  // lets go of a shared lock we took
    return held;
}

TakeOutcome take_waiting_entries(const std::filesystem::path& queue_dir, const std::filesystem::path& clips_dir,
                                 const std::function<bool(const QueueItem&)>& wanted,
                                 const std::function<bool(const QueueItem&)>& record) {
    TakeOutcome out;
    for (auto& item : read_queue(queue_dir)) {
        if (!item.entry || !wanted(item)) continue;
        const EntryClaim claim(item.path, false);
        // A busy entry is reported as playing and left; a gone one is skipped without a report.
        if (claim.outcome() == EntryClaim::Outcome::busy) out.playing.push_back(item);
        if (claim.outcome() != EntryClaim::Outcome::claimed) continue;
        if (record && !record(item)) continue;
        std::error_code ec;
        // When removal fails the entry stays queued, its staged copy is kept and it is not
        // reported as removed.
        if (!std::filesystem::remove(item.path, ec)) continue;
        if (item.entry->snapshot) remove_staged_copy(clips_dir, item.entry->mp3);
        out.removed.push_back(std::move(item));
    }
    return out;
}

CancelOutcome cancel_waiting_entries(const std::filesystem::path& queue_dir, const std::filesystem::path& clips_dir,
                                     std::string_view clip, const std::optional<std::string>& src) {
    const TakeOutcome took = take_waiting_entries(queue_dir, clips_dir, [&](const QueueItem& item) {
        // item.entry can be dereferenced: take_waiting_entries skips unreadable entries before it
        // calls wanted.
        return item.entry->name == clip && (!src || item.entry->src == src);
    });
    return {took.removed.size(), !took.playing.empty()};
}

}  // namespace plim
