#pragma once
// The built binary run in the background (a server, a long wait) inside a
// TestEnv: its output goes to files under the env's root, and it is always
// ended by its pid.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/test_env.hpp"

namespace plim::test {

class BackgroundProcess {
public:
    BackgroundProcess(const TestEnv& env, const std::vector<std::string>& args);
    // Another program (a stand-in, a tool) in the same environment.
    BackgroundProcess(const TestEnv& env, const std::filesystem::path& program, const std::vector<std::string>& args);
    ~BackgroundProcess();  // kills it by pid if it still runs
    BackgroundProcess(const BackgroundProcess&) = delete;
    BackgroundProcess& operator=(const BackgroundProcess&) = delete;

    pid_t pid() const { return pid_; }
    std::string out() const;
    std::string err() const;

    // Polls standard output until it holds `needle`; false when the process
    // ended first or the bound passed.
    bool wait_for_out(const std::string& needle, std::chrono::milliseconds bound = std::chrono::seconds(20));

    // The exit status once it has exited within the bound (-1 for a signal).
    std::optional<int> wait_exit(std::chrono::milliseconds bound = std::chrono::seconds(20));

    // SIGTERM, then SIGKILL if it lingers; reaps it.
    void kill();

private:
    bool reap(bool block);

    pid_t pid_ = -1;
    bool reaped_ = false;
    int status_ = -1;
    std::filesystem::path out_path_, err_path_;
};

// A process that passes for a running drainer (its command line is
// `plim-tts __drain --surface wendral`) but does nothing: for locks that must
// name a live drainer without one playing the queue.
class IdleDrainer : public BackgroundProcess {
public:
    explicit IdleDrainer(const TestEnv& env);
};

}  // namespace plim::test
