/*
 * Runs shell snippets as OTHER_UID by wrapping them in setpriv, which sets the real and effective
 * uid and gid and clears supplementary groups. Any socket the snippet opens to a loopback port
 * therefore belongs to that user. raw_exchange_as_other_user sends one request through bash's
 * /dev/tcp and collects the reply. hold_connections_as_other_user spawns a holder that keeps
 * several connections open and signals readiness through a file.
 */
#include "support/other_user.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/process.hpp"

namespace plim::test {
namespace {

std::vector<std::string> as_other_user(const std::string& script, std::uint16_t port) {
    const std::string id = std::to_string(OTHER_UID);
    // The port reaches the script as $1, after the $0 name "other-user", so the script text itself
    // holds no port.
    return {"setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups", "bash", "-c", script, "other-user",
            std::to_string(port)};
}

}  // namespace

bool can_act_as_other_user() { return ::geteuid() == 0; }

std::string raw_exchange_as_other_user(std::uint16_t port, const std::string& request,
                                       std::chrono::milliseconds bound) {
    ProcessSpec spec;
    // bash's /dev/tcp: the socket is the other user's own.
    spec.argv = as_other_user("exec 3<>/dev/tcp/127.0.0.1/$1 || exit 3; cat >&3; cat <&3", port);
    spec.stdin_data = request;
    spec.timeout = bound;
    return run_process(spec).out;
}

pid_t hold_connections_as_other_user(std::uint16_t port, int count) {
    const auto ready = std::filesystem::temp_directory_path() / ("plim-hold-" + std::to_string(::getpid()) + "-" +
                                                                 std::to_string(port));
    // Clears a stale readiness file left by an earlier call with the same pid and port before the
    // holder writes to it.
    std::filesystem::remove(ready);
    SpawnSpec spec;
    spec.argv = as_other_user("for i in $(seq " + std::to_string(count) +
                                  "); do exec {fd}<>/dev/tcp/127.0.0.1/$1 || exit 3; done; echo open; exec sleep 60",
                              port);
    spec.out.file = ready;
    const pid_t pid = spawn_process(spec);
    bool open = false;
    // Polls up to 200 times, 50 ms apart, which is about ten seconds. The holder prints "open"
    // only after every connection is open, because a failed one exits with status 3 first.
    for (int i = 0; i < 200 && !open; ++i) {
        std::ifstream in(ready);
        std::string word;
        open = in >> word && word == "open";
        if (!open) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::filesystem::remove(ready);
    // On success the running holder is handed to the caller. Otherwise it is killed and reaped
    // before -1 is returned.
    if (open) return pid;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return -1;
}

}  // namespace plim::test
