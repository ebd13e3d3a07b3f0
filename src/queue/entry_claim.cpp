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
    if (fd_ < 0) return;
    int rc;
    while ((rc = ::flock(fd_, LOCK_EX | (wait ? 0 : LOCK_NB))) != 0 && errno == EINTR) {
    }
    if (rc != 0) {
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
    const bool held = rc != 0 && errno == EWOULDBLOCK;
    ::close(fd);  // lets go of a shared lock we took
    return held;
}

CancelOutcome cancel_waiting_entries(const std::filesystem::path& queue_dir, const std::filesystem::path& clips_dir,
                                     std::string_view clip, const std::optional<std::string>& src) {
    CancelOutcome out;
    for (const auto& entry : list_queue(queue_dir)) {
        const auto text = try_read_regular_file(entry, QUEUE_ENTRY_MAX_BYTES);
        const auto read = text ? read_queue_entry(*text) : std::nullopt;
        if (!read || read->name != clip || (src && read->src != src)) continue;
        const EntryClaim claim(entry, false);
        if (claim.outcome() == EntryClaim::Outcome::busy) out.playing = true;
        if (claim.outcome() != EntryClaim::Outcome::claimed) continue;
        std::error_code ec;
        if (!std::filesystem::remove(entry, ec)) continue;
        if (read->snapshot) remove_staged_copy(clips_dir, read->mp3);
        ++out.removed;
    }
    return out;
}

}  // namespace plim
