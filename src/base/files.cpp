#include "base/files.hpp"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "base/error.hpp"

namespace plim {
namespace {

// The first read of a file whose length stat cannot tell, and the unit reads grow by.
constexpr std::uint64_t READ_FIRST_STEP = 64 * 1024;
constexpr std::uint64_t READ_ALIGN = 4096;
// One read and write of a copy.
constexpr std::size_t COPY_STEP = 128 * 1024;
// Kernel file systems <linux/magic.h> does not name.
constexpr std::uint64_t CONFIGFS_MAGIC = 0x62656570;
constexpr std::uint64_t FUSECTL_MAGIC = 0x65735543;

// Reads to the end of the file, but never more than `max_bytes`: the
// length stat reports is only a first guess (files under /proc report 0
// and go on for gigabytes, a file may grow while it is read). Sized from
// that guess when there is one (one spare byte so end of file shows without
// growing), else grown by doubling, so large files are neither copied twice
// nor reallocated often. Reads past the first are whole pages: some kernel
// files refuse reads of other sizes. Throws `Error`: the OS reason or
// "larger than N bytes".
std::string read_capped(int fd, std::uint64_t max_bytes) {
    // Room for one byte more than allowed shows a file that is too large.
    const std::uint64_t room = (std::min<std::uint64_t>(max_bytes, UINT64_MAX / 2) / READ_ALIGN + 1) * READ_ALIGN;
    struct stat st {};
    std::uint64_t size = READ_FIRST_STEP;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) size = static_cast<std::uint64_t>(st.st_size) + 1;
    std::string out;
    std::size_t len = 0;
    out.resize(static_cast<std::size_t>(std::min(size, room)));
    for (;;) {
        if (len > max_bytes) throw Error(fmt::format("larger than {} bytes", max_bytes));
        if (len == out.size()) out.resize(static_cast<std::size_t>(std::min<std::uint64_t>(room, std::uint64_t{len} * 2)));
        const ssize_t n = ::read(fd, out.data() + len, out.size() - len);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            throw Error(os_error_text(errno));
        }
        len += static_cast<std::size_t>(n);
    }
    out.resize(len);
    return out;
}

// File systems whose files are views of the kernel, not stored data: their
// sizes mean nothing and reading some of them has effects or never ends.
bool is_kernel_file_system(int fd) {
    struct statfs fs {};
    if (::fstatfs(fd, &fs) != 0) return false;
    switch (static_cast<std::uint64_t>(fs.f_type)) {
        case PROC_SUPER_MAGIC: case SYSFS_MAGIC: case DEBUGFS_MAGIC: case TRACEFS_MAGIC:
        case SECURITYFS_MAGIC: case SELINUX_MAGIC: case SMACK_MAGIC: case CGROUP_SUPER_MAGIC:
        case CGROUP2_SUPER_MAGIC: case PSTOREFS_MAGIC: case EFIVARFS_MAGIC: case BPF_FS_MAGIC:
        case BINFMTFS_MAGIC: case DEVPTS_SUPER_MAGIC: case NSFS_MAGIC: case CONFIGFS_MAGIC: case FUSECTL_MAGIC:
            return true;
        default:
            return false;
    }
}

// Input is opened without waiting (a FIFO without a writer would block
// open(2)) and without becoming our terminal.
constexpr int INPUT_OPEN_FLAGS = O_RDONLY | O_NONBLOCK | O_NOCTTY;

// Throws unless the open file is a regular file of at most `max_bytes` on an
// ordinary file system.
void check_input_file(int fd, std::uint64_t max_bytes) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) throw Error(os_error_text(errno));
    if (!S_ISREG(st.st_mode)) throw Error("not a regular file");
    if (is_kernel_file_system(fd)) throw Error("not on an ordinary file system");
    if (static_cast<std::uint64_t>(st.st_size) > max_bytes) throw Error(fmt::format("larger than {} bytes", max_bytes));
}

// The file at `path` read whole through an open descriptor, closed on every way out.
template <class Check>
std::string open_and_read(const std::filesystem::path& path, int flags, std::uint64_t max_bytes, Check&& check) {
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
    if (fd < 0) throw Error(os_error_text(errno));
    try {
        check(fd);
        std::string out = read_capped(fd, max_bytes);
        ::close(fd);
        return out;
    } catch (...) {
        ::close(fd);
        throw;
    }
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

std::string read_file(const std::filesystem::path& path, std::uint64_t max_bytes) {
    return open_and_read(path, O_RDONLY, max_bytes, [](int) {});
}

std::optional<std::string> try_read_file(const std::filesystem::path& path, std::uint64_t max_bytes) {
    try {
        return read_file(path, max_bytes);
    } catch (const Error&) {
        return std::nullopt;
    }
}

void ensure_dir(const std::filesystem::path& dir) {
    if (dir.empty()) return;
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) throw Error(os_error_text(ec));
}

void ensure_private_dir(const std::filesystem::path& dir) {
    if (dir.empty()) return;
    // 0 when the directory is there now, else the reason.
    const auto make = [&] {
        if (::mkdir(dir.c_str(), 0700) == 0) return 0;
        const int err = errno;
        struct stat st {};
        if (err == EEXIST) return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
        return err;
    };
    int err = make();
    if (const std::filesystem::path parent = dir.parent_path(); err == ENOENT && !parent.empty() && parent != dir) {
        ensure_private_dir(parent);
        err = make();
    }
    if (err != 0) throw Error(os_error_text(err));
}

bool is_ordinary_file(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && !is_kernel_file_system(fd);
}

std::string read_regular_file(const std::filesystem::path& path, std::uint64_t max_bytes) {
    return open_and_read(path, INPUT_OPEN_FLAGS, max_bytes, [&](int fd) { check_input_file(fd, max_bytes); });
}

std::string read_regular_file_head(const std::filesystem::path& path, std::size_t n) {
    const int fd = ::open(path.c_str(), INPUT_OPEN_FLAGS | O_CLOEXEC);
    if (fd < 0) throw Error(os_error_text(errno));
    std::string out(n, '\0');
    std::size_t len = 0;
    try {
        check_input_file(fd, UINT64_MAX);
        while (len < n) {
            const ssize_t got = ::read(fd, out.data() + len, n - len);
            if (got == 0) break;
            if (got < 0) {
                if (errno == EINTR) continue;
                throw Error(os_error_text(errno));
            }
            len += static_cast<std::size_t>(got);
        }
    } catch (...) {
        ::close(fd);
        throw;
    }
    ::close(fd);
    out.resize(len);
    return out;
}

void copy_regular_file(const std::filesystem::path& from, const std::filesystem::path& to, std::uint64_t max_bytes) {
    const int in = ::open(from.c_str(), INPUT_OPEN_FLAGS | O_CLOEXEC);
    if (in < 0) throw Error(os_error_text(errno));
    int out = -1;
    bool opened = false;  // only a file we wrote to is removed on failure
    try {
        check_input_file(in, max_bytes);
        out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (out < 0) throw Error(os_error_text(errno));
        opened = true;
        if (::fchmod(out, 0600) != 0) throw Error(os_error_text(errno));
        std::string buf(COPY_STEP, '\0');
        std::uint64_t copied = 0;
        for (;;) {
            const ssize_t n = ::read(in, buf.data(), buf.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) throw Error(os_error_text(errno));
            if (n == 0) break;
            copied += static_cast<std::uint64_t>(n);
            if (copied > max_bytes) throw Error(fmt::format("larger than {} bytes", max_bytes));
            if (!write_all(out, std::string_view(buf.data(), static_cast<std::size_t>(n))))
                throw Error(os_error_text(errno));
        }
        const int closed = ::close(out);
        out = -1;
        if (closed != 0) throw Error(os_error_text(errno));
        ::close(in);
    } catch (...) {
        if (out >= 0) ::close(out);
        ::close(in);
        if (opened) ::unlink(to.c_str());
        throw;
    }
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
                  Target how, std::optional<mode_t> mode) {
    if (parents == MissingParents::create && path.has_parent_path()) {
        if (mode)
            ensure_private_dir(path.parent_path());
        else
            ensure_dir(path.parent_path());
    }
    const bool follow = how == Target::follow;
    const std::filesystem::path target = follow ? write_target(path) : path;

    struct stat old {};
    const bool exists = (follow ? ::stat(target.c_str(), &old) : ::lstat(target.c_str(), &old)) == 0;
    const bool replacing = exists && S_ISREG(old.st_mode);
    if (exists && !replacing && follow) {
        write_in_place(target, data);
        return;
    }
    // Only a link gives way: a directory is no file, and nothing is written
    // to a FIFO, socket or device that may be someone else's.
    if (exists && !replacing && !S_ISLNK(old.st_mode)) throw Error("not a regular file");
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
        fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode.value_or(0666));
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
    if (ok) step(put_in_place(tmp, target, exists && flush == Flush::no));
    if (!ok) {
        ::unlink(tmp.c_str());
        throw Error(os_error_text(err));
    }
}

}  // namespace

void write_file(const std::filesystem::path& path, std::string_view data, MissingParents parents, Flush flush,
                Target target) {
    replace_file(path, data, parents, flush, target, std::nullopt);
}

void write_private_file(const std::filesystem::path& path, std::string_view data, MissingParents parents) {
    replace_file(path, data, parents, Flush::to_disk, Target::follow, 0600);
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

bool write_new_file(const std::filesystem::path& path, std::string_view data, mode_t mode) {
    if (path.has_parent_path()) ensure_dir(path.parent_path());
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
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
    // Opened without waiting (a FIFO without a reader would block open(2))
    // and checked before anything is written.
    constexpr int flags = O_CREAT | O_APPEND | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    bool readable = true;
    int fd = ::open(path.c_str(), O_RDWR | flags, 0600);
    if (fd < 0 && errno == EACCES) {
        readable = false;  // a write-only log is still appended to, unchecked
        fd = ::open(path.c_str(), O_WRONLY | flags, 0600);
    }
    if (fd < 0) return false;
    if (struct stat kind {}; ::fstat(fd, &kind) != 0 || !S_ISREG(kind.st_mode)) {
        ::close(fd);
        return false;
    }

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
        // Cut short (the disk is full). Holding the lock, and with nothing
        // appended after it, the torn piece is taken back whole: the log keeps
        // only lines that parse.
        struct stat now {};
        if (locked && ::fstat(fd, &now) == 0 && now.st_size == st.st_size + n && ::ftruncate(fd, st.st_size) == 0) {
            ::close(fd);
            return false;
        }
        // Otherwise end the torn line here if there is room for one byte.
        ssize_t nl;
        do {
            nl = ::write(fd, "\n", 1);
        } while (nl < 0 && errno == EINTR);
    }
    ::close(fd);  // releases the flock
    return n == static_cast<ssize_t>(line.size());
}

}  // namespace plim
