#include "player/drainer_lock.hpp"

#include <unistd.h>

#include <charconv>
#include <vector>

#include <fmt/format.h>

#include "base/files.hpp"
#include "base/utf8.hpp"
#include "base/version.hpp"
#include "events/event_log.hpp"

namespace plim {

std::filesystem::path drainer_lock_path() { return state_dir() / DRAINER_LOCK_FILE; }

std::string drainer_lock_text(std::uint32_t pid) { return fmt::format("{}\n{}", pid, VERSION); }

std::optional<DrainerLock> parse_drainer_lock(std::string_view text) {
    if (!is_valid_utf8(text)) return std::nullopt;
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(trim_white_space(line));
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    if (lines.empty()) return std::nullopt;

    std::string_view digits = lines[0];
    if (digits.starts_with('+')) digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    DrainerLock lock;
    const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), lock.pid, 10);
    if (ec != std::errc() || ptr != digits.data() + digits.size()) return std::nullopt;
    if (lines.size() > 1) lock.version = std::string(lines[1]);
    return lock;
}

std::optional<DrainerLock> read_drainer_lock(const std::filesystem::path& lock_path) {
    const auto text = try_read_regular_file(lock_path, LOCK_MAX_BYTES);
    if (!text) return std::nullopt;
    return parse_drainer_lock(*text);
}

bool pid_alive(std::uint32_t pid) {
    // /proc/<pid>/stat is "pid (comm) S ...": the state letter follows the
    // last ")" (comm may hold anything, parentheses included).
    const auto stat = try_read_file(fmt::format("/proc/{}/stat", pid), PROC_FILE_MAX_BYTES);
    if (!stat) return false;
    const auto close = stat->rfind(')');
    if (close == std::string::npos || close + 2 >= stat->size()) return true;  // exists; state unknown
    const char state = (*stat)[close + 2];
    return state != 'Z' && state != 'X';
}

bool is_drainer_process(std::uint32_t pid) {
    if (pid == 0 || !pid_alive(pid)) return false;
    // argv, each argument ended by a NUL: the drainer is started as
    // `<exe> __drain --surface <surface>`.
    const auto cmdline = try_read_file(fmt::format("/proc/{}/cmdline", pid), PROC_FILE_MAX_BYTES);
    if (!cmdline) return false;
    const auto first_end = cmdline->find('\0');
    if (first_end == std::string::npos) return false;
    const std::string_view rest = std::string_view(*cmdline).substr(first_end + 1);
    return rest.substr(0, rest.find('\0')) == DRAIN_COMMAND;
}

std::optional<DrainerLock> live_drainer_lock(const std::filesystem::path& lock_path) {
    auto lock = read_drainer_lock(lock_path);
    if (!lock || !is_drainer_process(lock->pid)) return std::nullopt;
    return lock;
}

bool drainer_alive(const std::filesystem::path& lock_path) {
    const auto lock = live_drainer_lock(lock_path);
    return lock && lock->version == VERSION;
}

LockAcquisition acquire_drainer_lock(const std::filesystem::path& lock_path) {
    ensure_private_dir(lock_path.parent_path());
    // Drainers started together settle the lock one at a time. Unserialized,
    // one could find another's lock created but not yet written, take it for
    // garbage and remove it, and both would start (both publishing a
    // player.json, the loser's last, naming a server that is gone).
    const DirectoryLock settling(lock_path.parent_path());
    const auto self = static_cast<std::uint32_t>(::getpid());
    for (int attempt = 1; attempt <= LOCK_TRIES; ++attempt) {
        if (write_new_file(lock_path, drainer_lock_text(self), 0600)) return {LockOutcome::acquired, {}};
        const auto held = read_drainer_lock(lock_path);
        if (held && held->pid == self) return {LockOutcome::acquired, {}};
        if (held && is_drainer_process(held->pid)) {
            if (held->version == VERSION) return {LockOutcome::kept_by_other, {}};
            // An older (or newer) build still runs: this version takes over and
            // the holder notices at its next check.
            write_private_file(lock_path, drainer_lock_text(self));
            return {LockOutcome::taken_over, *held};
        }
        // Unreadable, or what it names is no drainer: clear it and try again.
        std::error_code ec;
        std::filesystem::remove(lock_path, ec);
    }
    return {LockOutcome::kept_by_other, {}};
}

bool lock_is_ours(const std::filesystem::path& lock_path) {
    const auto lock = read_drainer_lock(lock_path);
    return lock && lock->pid == static_cast<std::uint32_t>(::getpid());
}

void release_drainer_lock(const std::filesystem::path& lock_path) {
    if (!lock_is_ours(lock_path)) return;
    std::error_code ec;
    std::filesystem::remove(lock_path, ec);
}

}  // namespace plim
