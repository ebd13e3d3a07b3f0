#pragma once
// Whole-file reads and writes, and the one-write append the event log relies on.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace plim {

// The whole file, or nothing when it does not exist or cannot be read.
std::optional<std::string> try_read_file(const std::filesystem::path& path);

// The whole file; throws `Error` carrying the OS reason.
std::string read_file(const std::filesystem::path& path);

enum class MissingParents { create, fail };

// Writes the whole file (0666 before the umask), creating missing parents
// unless told not to. Throws `Error` carrying the OS reason.
void write_file(const std::filesystem::path& path, std::string_view data,
                MissingParents parents = MissingParents::create);

// Creates the file with `data` only when nothing (not even a dangling link)
// is at `path` yet, atomically with that test: returns false and leaves the
// existing entry alone otherwise. Creates missing parents; throws `Error`
// carrying the OS reason, removing a half-written file first.
bool write_new_file(const std::filesystem::path& path, std::string_view data);

// Creates the directory and its missing parents; throws `Error` on failure.
void ensure_dir(const std::filesystem::path& dir);

// Appends `line` (which must carry its own newline) with a single write(2) on
// an O_APPEND descriptor, so concurrent appenders never interleave. Returns
// false on any failure.
bool append_whole_line(const std::filesystem::path& path, std::string_view line);

// The OS reason for errno, as strerror words it, with the code:
// "Permission denied (os error 13)".
std::string os_error_text(int err);

}  // namespace plim
