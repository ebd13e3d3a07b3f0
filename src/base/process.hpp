#pragma once
// Child processes, without a shell: start one with its streams where they
// should go, or run one to completion with its output captured and without
// deadlock on full pipes.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace plim {

// Where a child's standard stream goes: a descriptor of ours, else a file
// (created 0600 when missing), else /dev/null.
struct ChildStream {
    int fd = -1;
    std::filesystem::path file;
    bool append = false;  // write the file at its end instead of truncating it
};

struct SpawnSpec {
    std::vector<std::string> argv;
    std::optional<std::filesystem::path> program;  // nothing = argv[0], looked up on PATH
    std::optional<std::vector<std::string>> env;   // "NAME=value"; nothing = inherit ours
    std::optional<std::filesystem::path> cwd;
    ChildStream in, out, err;
    bool err_to_out = false;       // standard error joins standard output
    bool new_session = false;      // its own session and process group, led by the child
    bool close_other_fds = false;  // nothing of ours beyond the three streams
};

// Starts the child and returns its pid; the caller reaps it (or not, for a
// child meant to outlive us). Throws `Error` with the OS reason when it
// cannot be started.
pid_t spawn_process(const SpawnSpec& spec);

struct ProcessSpec {
    std::vector<std::string> argv;                    // argv[0] is looked up on PATH
    std::optional<std::vector<std::string>> env;      // "NAME=value"; nothing = inherit ours
    std::optional<std::filesystem::path> cwd;
    std::optional<std::string> stdin_data;            // nothing = /dev/null
    std::optional<std::chrono::milliseconds> timeout; // on expiry the child is killed by pid
};

struct ProcessResult {
    pid_t pid = -1;
    int exit_code = -1;  // -1 when ended by a signal
    int term_signal = 0;
    bool timed_out = false;
    std::string out;
    std::string err;
};

// Throws `Error` when the program cannot be started (the OS reason as message).
ProcessResult run_process(const ProcessSpec& spec);

// Starts `program` (a path, not looked up on PATH) to outlive us: standard
// streams on /dev/null, our environment, working directory, session and
// process group; never waited for. Returns its pid; throws `Error` with the
// OS reason when it cannot be started.
pid_t spawn_detached(const std::filesystem::path& program, const std::vector<std::string>& argv);

}  // namespace plim
