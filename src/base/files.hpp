#pragma once
// Whole-file reads and writes, and the one-write append the event log relies on.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace plim {

// Every read stops at its cap while reading, whatever stat says: files under
// /proc report size 0 and go on for gigabytes, and a file may grow while it is
// read. Each caller names the cap that fits what it reads; the default only
// keeps a file that never ends from exhausting memory.
inline constexpr std::uint64_t READ_MAX_BYTES = 1ull << 30;

// The whole file, at most `max_bytes` of it; throws `Error` carrying the OS
// reason, or "larger than N bytes". Any kind of file, opened as open(2) would
// (a FIFO waits for its writer): for paths a person named.
std::string read_file(const std::filesystem::path& path, std::uint64_t max_bytes = READ_MAX_BYTES);

// The same, or nothing whatever the reason.
std::optional<std::string> try_read_file(const std::filesystem::path& path,
                                         std::uint64_t max_bytes = READ_MAX_BYTES);

// The whole file, only when it is a regular file of at most `max_bytes` on an
// ordinary file system (not /proc, /sys or another view of the kernel). It is
// opened without blocking and checked before anything is read, so a FIFO, a
// device or a huge file named by some input never stalls or floods the
// reader. Throws `Error`: the OS reason, "not a regular file", "not on an
// ordinary file system" or "larger than N bytes".
std::string read_regular_file(const std::filesystem::path& path, std::uint64_t max_bytes);

// The same, or nothing whatever the reason.
std::optional<std::string> try_read_regular_file(const std::filesystem::path& path, std::uint64_t max_bytes);

// At most the first `n` bytes of a file that passes the same checks, whatever
// its size: enough to tell what kind of file it is. Throws as it does.
std::string read_regular_file_head(const std::filesystem::path& path, std::size_t n);

// Whether the open file is a regular file on an ordinary file system: what
// `read_regular_file` accepts, whatever its size.
bool is_ordinary_file(int fd);

// Copies `from`, which must pass the same checks, to `to` (created or
// truncated), stopping at `max_bytes` however long the file turns out. The
// copy is the user's alone (0600), whatever the source allows: copies are
// kept in the private state directory. Throws `Error` as `read_regular_file`
// does; a failed copy is removed.
void copy_regular_file(const std::filesystem::path& from, const std::filesystem::path& to, std::uint64_t max_bytes);

enum class MissingParents { create, fail };

// Whether a replacement waits for its data to reach the disk before it takes
// the old file's name. State that later runs read back does: a crash right
// after the rename must not leave an empty file where the old one was. An
// output its command can simply make again (the clip at `say --out` and its
// sidecar) does not: the wait, a journal commit per file, would cost more than
// the write itself, and readers still see the old file or the new one whole.
// (A crash soon after such a write may leave the file empty.)
enum class Flush { to_disk, no };

// What a write makes of a name that is no plain file. `follow`, for paths in
// the user's own directories, where such a name is the user's doing: a
// symbolic link is written through to the file it names, and a device or
// FIFO is written in place. `name_only`, for a path a person named in a
// directory others may write to (`say --out /tmp/…`), where a link or a FIFO
// may be another user's trap: the name itself is replaced, so a link gives
// way to the new file and what it named is left alone, and a FIFO, socket or
// device is refused ("not a regular file") before anything is written.
enum class Target { follow, name_only };

// Replaces the whole file: the data goes to a temporary file beside the target
// (created exclusively, never through a link), which is flushed to disk
// unless told not to and renamed over it, so readers and a failure at any
// point see the old file or the new one, never a part. A failed write removes
// the temporary file. A new file gets 0666 before the umask, a replaced one
// keeps its mode. Creates missing parents unless told not to. Throws `Error`
// carrying the OS reason.
void write_file(const std::filesystem::path& path, std::string_view data,
                MissingParents parents = MissingParents::create, Flush flush = Flush::to_disk,
                Target target = Target::follow);

// write_file for the state directory's files and secrets: the file is left
// with mode 0600 whatever it had, and is never readable by others on its way
// there; missing parents are made private too.
void write_private_file(const std::filesystem::path& path, std::string_view data,
                        MissingParents parents = MissingParents::create);

// Holds an exclusive flock(2) on a directory for its life. Writers that read a
// file in it, change it and replace it take this first, so that two of them
// never both start from the same old text and lose one update. Waits at most
// `bound` for another holder (then throws `Error` "<dir> is busy"); where the
// file system has no flock the update goes ahead unlocked.
class DirectoryLock {
public:
    explicit DirectoryLock(const std::filesystem::path& dir,
                           std::chrono::milliseconds bound = std::chrono::seconds(10));
    ~DirectoryLock();
    DirectoryLock(const DirectoryLock&) = delete;
    DirectoryLock& operator=(const DirectoryLock&) = delete;

private:
    int fd_ = -1;
};

// Creates the file with `data` only when nothing (not even a dangling link)
// is at `path` yet, atomically with that test: returns false and leaves the
// existing entry alone otherwise. The file gets `mode` before the umask.
// Creates missing parents; throws `Error` carrying the OS reason, removing a
// half-written file first.
bool write_new_file(const std::filesystem::path& path, std::string_view data, mode_t mode = 0666);

// Creates the directory and its missing parents; throws `Error` on failure.
void ensure_dir(const std::filesystem::path& dir);

// ensure_dir for the state directory: each directory it creates is the
// user's alone (0700). One already there is left as it is.
void ensure_private_dir(const std::filesystem::path& dir);

// Appends `line` (which must carry its own newline) with a single write(2) on
// an O_APPEND descriptor, so concurrent appenders never interleave. A write
// cut short (a full disk) is followed by a newline where one still fits, and
// a file that ends inside a line gets one before `line`: a torn record never
// swallows the next. Appenders take a brief flock on the file for that check
// (never waiting more than a few milliseconds for it). A new file is the
// user's alone (0600). Only a regular file is appended to: a FIFO would block
// the writer and a device swallow the line. Returns false on any failure.
bool append_whole_line(const std::filesystem::path& path, std::string_view line);

}  // namespace plim
