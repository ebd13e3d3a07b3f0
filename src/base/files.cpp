#include "base/files.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "base/error.hpp"

namespace plim {
namespace {

bool read_all(int fd, std::string& out) {
    // Read straight into the string, sized from the file's length when known
    // (one spare byte so end of file shows without growing): large files are
    // neither copied twice nor reallocated on the way in.
    struct stat st {};
    std::size_t size = 65536;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) size = static_cast<std::size_t>(st.st_size) + 1;
    std::size_t len = 0;
    out.resize(size);
    for (;;) {
        if (len == out.size()) out.resize(out.size() * 2);
        const ssize_t n = ::read(fd, out.data() + len, out.size() - len);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            out.resize(len);
            errno = err;
            return false;
        }
        len += static_cast<std::size_t>(n);
    }
    out.resize(len);
    return true;
}

bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Spacing of the attempts to take a busy DirectoryLock.
constexpr std::chrono::milliseconds LOCK_RETRY_STEP{20};
// How long an appender tries for the event log's flock before it writes unchecked.
constexpr int APPEND_LOCK_TRIES = 20;
constexpr std::chrono::milliseconds APPEND_LOCK_STEP{1};
// Names tried for a temporary file before giving up (each is created exclusively).
constexpr int TEMP_NAME_TRIES = 16;

// The file a write to `path` lands in: symbolic links followed, as open(2)
// would follow them (a dangling link names the file it would create).
std::filesystem::path write_target(const std::filesystem::path& path) {
    std::error_code ec;
    if (!std::filesystem::is_symlink(std::filesystem::symlink_status(path, ec))) return path;
    const auto resolved = std::filesystem::weakly_canonical(path, ec);
    return ec ? path : resolved;
}

// Puts the finished temporary file in the target's place, so that the name
// always leads to the old file or the new one. Unflushed, an existing target
// is swapped with it and the old file, now under the temporary name, removed:
// a plain rename over a file makes ext4 push the new data out first (its guard
// for writers that never flush), the very wait Flush::no leaves out. Where
// the swap is not to be had (no target, a file system without it), a plain
// rename does the job and reports what went wrong.
bool put_in_place(const std::filesystem::path& tmp, const std::filesystem::path& target, bool swap) {
    if (swap && ::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) == 0) {
        ::unlink(tmp.c_str());  // the old file; only a failure here leaves it behind
        return true;
    }
    return ::rename(tmp.c_str(), target.c_str()) == 0;
}

// Writes in place, as a file that cannot be replaced (a device, a FIFO) must be.
void write_in_place(const std::filesystem::path& path, std::string_view data) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) throw Error(os_error_text(errno));
    const bool ok = write_all(fd, data);
    const int err = errno;
    if (::close(fd) != 0 && ok) throw Error(os_error_text(errno));
    if (!ok) throw Error(os_error_text(err));
}

}  // namespace

std::optional<std::string> try_read_file(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string out;
    const bool ok = read_all(fd, out);
    ::close(fd);
    if (!ok) return std::nullopt;
    return out;
}

std::string read_file(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw Error(os_error_text(errno));
    std::string out;
    const bool ok = read_all(fd, out);
    const int err = errno;
    ::close(fd);
    if (!ok) throw Error(os_error_text(err));
    return out;
}

void ensure_dir(const std::filesystem::path& dir) {
    if (dir.empty()) return;
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) throw Error(os_error_text(ec));
}

std::string read_regular_file(const std::filesystem::path& path, std::uint64_t max_bytes) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) throw Error(os_error_text(errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int err = errno;
        ::close(fd);
        throw Error(os_error_text(err));
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        throw Error("not a regular file");
    }
    if (static_cast<std::uint64_t>(st.st_size) > max_bytes) {
        ::close(fd);
        throw Error(fmt::format("larger than {} bytes", max_bytes));
    }
    std::string out;
    const bool ok = read_all(fd, out);
    const int err = errno;
    ::close(fd);
    if (!ok) throw Error(os_error_text(err));
    // It may have grown since the check.
    if (out.size() > max_bytes) throw Error(fmt::format("larger than {} bytes", max_bytes));
    return out;
}

std::optional<std::string> try_read_regular_file(const std::filesystem::path& path, std::uint64_t max_bytes) {
    try {
        return read_regular_file(path, max_bytes);
    } catch (const Error&) {
        return std::nullopt;
    }
}

namespace {

// `mode`: the new file's permissions, whatever the old one had; unset, a new
// file gets 0666 before the umask and a replaced one keeps its own.
void replace_file(const std::filesystem::path& path, std::string_view data, MissingParents parents, Flush flush,
                  std::optional<mode_t> mode) {
    if (parents == MissingParents::create && path.has_parent_path()) ensure_dir(path.parent_path());
    const std::filesystem::path target = write_target(path);

    struct stat old {};
    const bool replacing = ::stat(target.c_str(), &old) == 0;
    if (replacing && !S_ISREG(old.st_mode)) {
        write_in_place(target, data);
        return;
    }
    // Renaming needs no permission on the file itself: a file we may not
    // write stays refused, as writing it in place would be.
    if (replacing && ::access(target.c_str(), W_OK) != 0) throw Error(os_error_text(errno));

    // Unique per process and call: concurrent writers of one target each
    // write their own temporary file and the last rename wins whole.
    static std::atomic<std::uint64_t> serial{0};
    const std::filesystem::path dir = target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
    const std::string base = "." + target.filename().string();
    std::filesystem::path tmp;
    int fd = -1;
    for (int attempt = 0; attempt < TEMP_NAME_TRIES && fd < 0; ++attempt) {
        tmp = dir / fmt::format("{}.{}-{}.tmp", base, ::getpid(), serial++);
        fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode.value_or(0666));
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) throw Error(os_error_text(errno));

    bool ok = true;
    int err = 0;
    auto step = [&](bool done) {
        if (ok && !done) {
            ok = false;
            err = errno;
        }
    };
    if (mode)
        step(::fchmod(fd, *mode) == 0);
    else if (replacing)
        step(::fchmod(fd, old.st_mode & 07777) == 0);
    step(write_all(fd, data));
    if (flush == Flush::to_disk) step(::fsync(fd) == 0);
    step(::close(fd) == 0);
    if (ok) step(put_in_place(tmp, target, replacing && flush == Flush::no));
    if (!ok) {
        ::unlink(tmp.c_str());
        throw Error(os_error_text(err));
    }
}

}  // namespace

void write_file(const std::filesystem::path& path, std::string_view data, MissingParents parents, Flush flush) {
    replace_file(path, data, parents, flush, std::nullopt);
}

void write_private_file(const std::filesystem::path& path, std::string_view data) {
    replace_file(path, data, MissingParents::create, Flush::to_disk, 0600);
}

DirectoryLock::DirectoryLock(const std::filesystem::path& dir, std::chrono::milliseconds bound) {
    fd_ = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ < 0) return;  // the update itself reports what is wrong with the directory
    const auto end = std::chrono::steady_clock::now() + bound;
    for (;;) {
        if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) return;
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) {
            ::close(fd_);  // no flock here: go ahead unlocked
            fd_ = -1;
            return;
        }
        if (std::chrono::steady_clock::now() >= end) {
            ::close(fd_);
            fd_ = -1;
            throw Error(fmt::format("{} is busy (another update holds it)", dir.string()));
        }
        std::this_thread::sleep_for(LOCK_RETRY_STEP);
    }
}

DirectoryLock::~DirectoryLock() {
    if (fd_ >= 0) ::close(fd_);  // closing releases the flock
}

bool write_new_file(const std::filesystem::path& path, std::string_view data) {
    if (path.has_parent_path()) ensure_dir(path.parent_path());
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
        if (errno == EEXIST) return false;
        throw Error(os_error_text(errno));
    }
    bool ok = write_all(fd, data);
    int err = errno;
    if (::close(fd) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        ::unlink(path.c_str());
        throw Error(os_error_text(err));
    }
    return true;
}

bool append_whole_line(const std::filesystem::path& path, std::string_view line) {
    bool readable = true;
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (fd < 0 && errno == EACCES) {
        readable = false;  // a write-only log is still appended to, unchecked
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    }
    if (fd < 0) return false;

    // A writer that ran out of space may have left the last line unfinished;
    // appended to it, this line would be lost with it. Only appenders holding
    // the flock look: a write in progress (one that crosses a page shows its
    // new size before all its bytes) would otherwise look unfinished too. The
    // lock is tried for a moment at most; without it the line goes out unchecked.
    bool locked = false;
    for (int attempt = 0; readable && !locked && attempt < APPEND_LOCK_TRIES; ++attempt) {
        if (attempt > 0) std::this_thread::sleep_for(APPEND_LOCK_STEP);
        locked = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    }
    std::string healed;
    struct stat st {};
    if (locked && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
        char last = '\n';
        if (::pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n') {
            healed.reserve(line.size() + 1);
            healed += '\n';
            healed += line;
            line = healed;
        }
    }

    // One write: O_APPEND makes the seek-and-write atomic for regular files.
    ssize_t n;
    do {
        n = ::write(fd, line.data(), line.size());
    } while (n < 0 && errno == EINTR);
    if (n >= 0 && static_cast<std::size_t>(n) < line.size()) {
        // Cut short: end the torn line here if there is room for one byte.
        ssize_t nl;
        do {
            nl = ::write(fd, "\n", 1);
        } while (nl < 0 && errno == EINTR);
    }
    ::close(fd);  // releases the flock
    return n == static_cast<ssize_t>(line.size());
}

}  // namespace plim
