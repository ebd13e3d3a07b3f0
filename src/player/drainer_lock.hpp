#pragma once
// drainer.lock: the one inter-process lock. It names the drainer that plays the
// queue ("<pid>\n<version>") and is checked, never held open: the holder
// re-reads it and gives way as soon as it names another process.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace plim {

inline constexpr const char* DRAINER_LOCK_FILE = "drainer.lock";
inline constexpr std::string_view DRAIN_COMMAND = "__drain";  // the hidden command a drainer runs as
inline constexpr std::uint64_t LOCK_MAX_BYTES = 4096;          // a lock is a pid and a version
inline constexpr int LOCK_TRIES = 3;
// /proc/<pid>/stat and cmdline: a drainer's are short; a longer one is not a drainer's.
inline constexpr std::uint64_t PROC_FILE_MAX_BYTES = 64 * 1024;

struct DrainerLock {
    std::uint32_t pid = 0;
    std::string version;  // "" when the second line is missing

    bool operator==(const DrainerLock&) const = default;
};

// ~/.plim/tts/drainer.lock, or "no $HOME".
std::filesystem::path drainer_lock_path();

// "{pid}\n{version}" with this program's version.
std::string drainer_lock_text(std::uint32_t pid);

// Lines split at "\n" (a "\r" before it dropped) and trimmed; the first must be
// a decimal u32 (optional "+"), the second is the version. Nothing otherwise.
std::optional<DrainerLock> parse_drainer_lock(std::string_view text);

// The lock file read and parsed; nothing when it is missing or unreadable.
std::optional<DrainerLock> read_drainer_lock(const std::filesystem::path& lock_path);

// A process is alive while /proc/<pid> exists and it is not a zombie: a
// killed drainer whose parent has not reaped it yet (an orphan waits for
// init, which in a container may take seconds) holds nothing any more.
bool pid_alive(std::uint32_t pid);

// The pid runs this program's drainer: a live process whose command line is
// `<program> __drain …`. A pid in the lock is only a number in a file: after a
// reboot or a crash it may name any other process (pid 1, a shell), which
// holds nothing.
bool is_drainer_process(std::uint32_t pid);

// The lock, when the process it names is a running drainer (of any version).
std::optional<DrainerLock> live_drainer_lock(const std::filesystem::path& lock_path);

// A running drainer of this very version holds the lock (what decides whether
// a new one is started).
bool drainer_alive(const std::filesystem::path& lock_path);

// The drainer's side of the protocol.
enum class LockOutcome {
    acquired,      // created, or already naming this process
    taken_over,    // a live drainer of another version held it; now ours
    kept_by_other, // a running drainer of this version holds it, or it could not be created
};
struct LockAcquisition {
    LockOutcome outcome = LockOutcome::kept_by_other;
    DrainerLock previous;  // the holder taken over from (taken_over only)
};

// Creates the lock exclusively, taking over from other versions and clearing
// unreadable locks and locks whose pid is not a running drainer, in up to
// LOCK_TRIES attempts. Throws `Error` with
// the OS reason when the directory or the lock cannot be written.
LockAcquisition acquire_drainer_lock(const std::filesystem::path& lock_path);

// The lock still names this process (the version is not compared).
bool lock_is_ours(const std::filesystem::path& lock_path);

// Deletes the lock if it still names this process; failures are ignored.
void release_drainer_lock(const std::filesystem::path& lock_path);

}  // namespace plim
