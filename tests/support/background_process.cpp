#include "support/background_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "base/files.hpp"

namespace plim::test {
namespace {

constexpr auto POLL_STEP = std::chrono::milliseconds(20);

}  // namespace

BackgroundProcess::BackgroundProcess(const TestEnv& env, const std::vector<std::string>& args)
    : BackgroundProcess(env, plim_binary(), args) {}

BackgroundProcess::BackgroundProcess(const TestEnv& env, const std::filesystem::path& program,
                                     const std::vector<std::string>& args) {
    static std::atomic<int> counter{0};
    const int n = counter++;
    out_path_ = env.root / ("bg-" + std::to_string(n) + ".out");
    err_path_ = env.root / ("bg-" + std::to_string(n) + ".err");

    std::vector<std::string> argv_s{program.string()};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_s;
    for (const auto& [k, v] : env.env) env_s.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addchdir_np(&fa, env.cwd.c_str());
    const int rc = ::posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) throw std::runtime_error("cannot start " + argv_s[0]);
}

BackgroundProcess::~BackgroundProcess() { kill(); }

std::string BackgroundProcess::out() const { return try_read_file(out_path_).value_or(""); }
std::string BackgroundProcess::err() const { return try_read_file(err_path_).value_or(""); }

bool BackgroundProcess::reap(bool block) {
    if (reaped_) return true;
    int st = 0;
    const pid_t r = ::waitpid(pid_, &st, block ? 0 : WNOHANG);
    if (r != pid_) return false;
    reaped_ = true;
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return true;
}

bool BackgroundProcess::wait_for_out(const std::string& needle, std::chrono::milliseconds bound) {
    const auto end = std::chrono::steady_clock::now() + bound;
    for (;;) {
        if (out().find(needle) != std::string::npos) return true;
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
    if (pid_ <= 0 || reap(false)) return;
    ::kill(pid_, SIGTERM);
    if (wait_exit(std::chrono::seconds(5))) return;
    ::kill(pid_, SIGKILL);
    reap(true);
}

IdleDrainer::IdleDrainer(const TestEnv& env)
    : BackgroundProcess(env, PLIM_IDLE_DRAINER_BIN, {"__drain", "--surface", "wendral"}) {
    // Until the new program runs, /proc shows the spawner's command line.
    const std::string cmdline = "/proc/" + std::to_string(pid()) + "/cmdline";
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (try_read_file(cmdline).value_or("").find(std::string("\0__drain\0", 9)) == std::string::npos &&
           std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(POLL_STEP);
}

}  // namespace plim::test
