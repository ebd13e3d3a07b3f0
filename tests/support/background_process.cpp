/*
 * Starts a program as a child whose standard output and error go to numbered files under the
 * TestEnv root, then lets a test poll those files and the child's exit. reap is the one place that
 * collects the exit status, and wait_for_out, wait_exit and kill all go through it. Once reaped_
 * is set, later calls return at once without another waitpid. The destructor calls kill, so a
 * child still running when the object goes away gets SIGTERM, then SIGKILL after five seconds.
 * IdleDrainer also waits in its constructor until the child's command line shows the new program.
 */
#include "support/background_process.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "base/files.hpp"
#include "base/process.hpp"

namespace plim::test {
namespace {

constexpr auto POLL_STEP = std::chrono::milliseconds(20);

}  // namespace

BackgroundProcess::BackgroundProcess(const TestEnv& env, const std::vector<std::string>& args)
    : BackgroundProcess(env, plim_binary(), args) {}

BackgroundProcess::BackgroundProcess(const TestEnv& env, const std::filesystem::path& program,
                                     const std::vector<std::string>& args) {
    // One counter for every instance in the process, so two background processes in one env never
    // share output files. It is atomic so that constructions on several threads still get distinct
    // numbers.
    static std::atomic<int> counter{0};
    const int n = counter++;
    out_path_ = env.root / ("bg-" + std::to_string(n) + ".out");
    err_path_ = env.root / ("bg-" + std::to_string(n) + ".err");

    SpawnSpec child;
    child.argv = {program.string()};
    child.argv.insert(child.argv.end(), args.begin(), args.end());
    child.program = program;
    // The child's environment is built only from the TestEnv's map, as NAME=value strings.
    child.env.emplace();
    for (const auto& [k, v] : env.env) child.env->push_back(k + "=" + v);
    child.cwd = env.cwd;
    child.out.file = out_path_;
    child.err.file = err_path_;
    // Any failure to spawn becomes a runtime_error naming the program, so a test reports which
    // binary would not start.
    try {
        pid_ = spawn_process(child);
    } catch (const std::exception&) {
        throw std::runtime_error("cannot start " + program.string());
    }
}

BackgroundProcess::~BackgroundProcess() { kill(); }

// A missing or unreadable file reads as empty text rather than throwing, so polling before the
// child has written anything is harmless.
std::string BackgroundProcess::out() const { return try_read_file(out_path_).value_or(""); }
std::string BackgroundProcess::err() const { return try_read_file(err_path_).value_or(""); }

bool BackgroundProcess::reap(bool block) {
    if (reaped_) return true;
    int st = 0;
    // With WNOHANG, waitpid returns 0 while the child still runs. Any result other than pid_
    // leaves reaped_ false.
    const pid_t r = ::waitpid(pid_, &st, block ? 0 : WNOHANG);
    if (r != pid_) return false;
    reaped_ = true;
    // Only a normal exit yields a status; death by a signal is recorded as -1.
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return true;
}

bool BackgroundProcess::wait_for_out(const std::string& needle, std::chrono::milliseconds bound) {
    const auto end = std::chrono::steady_clock::now() + bound;
    for (;;) {
        if (out().find(needle) != std::string::npos) return true;
        // When the child has exited or the bound has passed, the output is checked once more,
        // because the child may have written the needle just before it exited.
        if (reap(false) || std::chrono::steady_clock::now() > end) return out().find(needle) != std::string::npos;
        std::this_thread::sleep_for(POLL_STEP);
    }
}

std::optional<int> BackgroundProcess::wait_exit(std::chrono::milliseconds bound) {
    const auto end = std::chrono::steady_clock::now() + bound;
    while (!reap(false)) {
        if (std::chrono::steady_clock::now() > end) return std::nullopt;
        std::this_thread::sleep_for(POLL_STEP);
    }
    return status_;
}

void BackgroundProcess::kill() {
    // Nothing to do when there is no pid or the child has already been collected.
    if (pid_ <= 0 || reap(false)) return;
    ::kill(pid_, SIGTERM);
    // wait_exit gives the child five seconds after SIGTERM, polling every 20 ms.
    if (wait_exit(std::chrono::seconds(5))) return;
    ::kill(pid_, SIGKILL);
    // After SIGKILL, a blocking waitpid collects the child so no zombie is left.
    reap(true);
}

IdleDrainer::IdleDrainer(const TestEnv& env)
    : BackgroundProcess(env, PLIM_IDLE_DRAINER_BIN, {"__drain", "--surface", "wendral"}) {
    // Until the new program runs, /proc shows the spawner's command line.
    const std::string cmdline = "/proc/" + std::to_string(pid()) + "/cmdline";
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // /proc/<pid>/cmdline separates arguments with NUL bytes, so matching "__drain" between two
    // NULs finds it only as a whole argument. The explicit length 9 (NUL, seven letters, NUL)
    // keeps the string from stopping at its first NUL. After five seconds the loop gives up
    // without an error.
    while (try_read_file(cmdline).value_or("").find(std::string("\0__drain\0", 9)) == std::string::npos &&
           std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(POLL_STEP);
}

}  // namespace plim::test
