/*
 * Starts child processes through posix_spawn, turning a SpawnSpec's stream, directory, environment
 * and session choices into spawn file actions and attributes. run_process builds on spawn_process:
 * it connects the child's stdout and stderr, and stdin when data is given, to pipes. It then polls
 * all of them in one loop until both output pipes reach end of file or the timeout fires, and
 * reaps the child with waitpid.
 */
#include "base/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "base/error.hpp"
#include "base/files.hpp"

extern char** environ;

namespace plim {
namespace {

// Owns both ends of a close-on-exec pipe: fd[0] reads and fd[1] writes. An end already closed is
// marked -1, so close_end and the destructor can run in any order.
struct Pipe {
    int fd[2] = {-1, -1};
    Pipe() {
        if (::pipe2(fd, O_CLOEXEC) != 0) throw Error(os_error_text(errno));
    }
    ~Pipe() {
        for (int f : fd)
            if (f >= 0) ::close(f);
    }
    void close_end(int i) {
        if (fd[i] >= 0) ::close(fd[i]);
        fd[i] = -1;
    }
};

// Points into the strings of v, so v must outlive the result and must not be resized. It takes v
// by non-const reference because std::string::data gives a writable char* only on a non-const
// string.
std::vector<char*> c_strings(std::vector<std::string>& v) {
    std::vector<char*> out;
    out.reserve(v.size() + 1);
    for (auto& s : v) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

// Chooses in this order: our descriptor duplicated onto target, then a file (read-only for stdin,
// created 0600 for output), then /dev/null.
void add_stream(posix_spawn_file_actions_t& fa, int target, const ChildStream& stream) {
    if (stream.fd >= 0) {
        posix_spawn_file_actions_adddup2(&fa, stream.fd, target);
    } else if (!stream.file.empty()) {
        const int flags = target == 0 ? O_RDONLY : O_WRONLY | O_CREAT | (stream.append ? O_APPEND : O_TRUNC);
        posix_spawn_file_actions_addopen(&fa, target, stream.file.c_str(), flags, 0600);
    } else {
        posix_spawn_file_actions_addopen(&fa, target, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY, 0);
    }
}

}  // namespace

pid_t spawn_process(const SpawnSpec& spec) {
    if (spec.argv.empty()) throw Error("no program to run");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    add_stream(fa, 0, spec.in);
    add_stream(fa, 1, spec.out);
    // File actions run in order, so this copy of descriptor 1 gets whatever stdout was just set
    // to.
    if (spec.err_to_out)
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
    else
        add_stream(fa, 2, spec.err);
    if (spec.close_other_fds) posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    if (spec.cwd) posix_spawn_file_actions_addchdir_np(&fa, spec.cwd->c_str());
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    if (spec.new_session) posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);

    // Copied because spec is const and c_strings needs mutable strings.
    auto argv_copy = spec.argv;
    auto argv = c_strings(argv_copy);
    std::vector<std::string> env_copy;
    std::vector<char*> envp;
    if (spec.env) {
        env_copy = *spec.env;
        envp = c_strings(env_copy);
    }
    char** const child_env = spec.env ? envp.data() : environ;
    pid_t pid = -1;
    const int rc = spec.program
                       ? ::posix_spawn(&pid, spec.program->c_str(), &fa, &attr, argv.data(), child_env)
                       : ::posix_spawnp(&pid, argv[0], &fa, &attr, argv.data(), child_env);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) throw Error(os_error_text(rc));
    return pid;
}

ProcessResult run_process(const ProcessSpec& spec) {
    if (spec.argv.empty()) throw Error("no program to run");
    Pipe out, err, in;
    SpawnSpec child;
    child.argv = spec.argv;
    child.env = spec.env;
    child.cwd = spec.cwd;
    if (spec.stdin_data) child.in.fd = in.fd[0];
    child.out.fd = out.fd[1];
    child.err.fd = err.fd[1];
    const pid_t pid = spawn_process(child);

    // We must close our copies of the child's ends. While we hold the write ends, read never sees
    // end of file and the loop below never stops.
    out.close_end(1);
    err.close_end(1);
    in.close_end(0);

    ProcessResult result;
    result.pid = pid;

    // Feed stdin and drain both output pipes together so none of them can fill up.
    std::string_view to_write = spec.stdin_data ? std::string_view(*spec.stdin_data) : std::string_view();
    if (to_write.empty()) in.close_end(1);
    // Non-blocking, so a write larger than the pipe's free space returns partly done instead of
    // stalling while the child waits for us to drain its output.
    if (in.fd[1] >= 0) ::fcntl(in.fd[1], F_SETFL, O_NONBLOCK);

    const auto deadline = spec.timeout ? std::optional(std::chrono::steady_clock::now() + *spec.timeout)
                                       : std::nullopt;
    char buf[65536];
    while (out.fd[0] >= 0 || err.fd[0] >= 0) {
        pollfd fds[3];
        int n = 0;
        int idx_out = -1, idx_err = -1, idx_in = -1;
        if (out.fd[0] >= 0) { idx_out = n; fds[n++] = {out.fd[0], POLLIN, 0}; }
        if (err.fd[0] >= 0) { idx_err = n; fds[n++] = {err.fd[0], POLLIN, 0}; }
        if (in.fd[1] >= 0) { idx_in = n; fds[n++] = {in.fd[1], POLLOUT, 0}; }
        int wait_ms = -1;
        if (deadline) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                *deadline - std::chrono::steady_clock::now());
            wait_ms = static_cast<int>(std::max<long long>(0, left.count()));
        }
        const int pr = ::poll(fds, static_cast<nfds_t>(n), wait_ms);
        if (pr < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (pr == 0) {
            result.timed_out = true;
            ::kill(pid, SIGKILL);
            break;
        }
        auto drain = [&](int idx, Pipe& p, std::string& sink) {
            // POLLHUP and POLLERR also trigger a read. It returns whatever is left in the pipe,
            // then 0, and the 0 closes the end.
            if (idx < 0 || !(fds[idx].revents & (POLLIN | POLLHUP | POLLERR))) return;
            const ssize_t r = ::read(p.fd[0], buf, sizeof buf);
            if (r > 0) sink.append(buf, static_cast<std::size_t>(r));
            else if (r == 0 || errno != EINTR) p.close_end(0);
        };
        drain(idx_out, out, result.out);
        drain(idx_err, err, result.err);
        if (idx_in >= 0 && (fds[idx_in].revents & (POLLOUT | POLLERR | POLLHUP))) {
            const ssize_t w = ::write(in.fd[1], to_write.data(), to_write.size());
            if (w > 0) to_write.remove_prefix(static_cast<std::size_t>(w));
            // Closing the write end once everything is written is what lets the child see end of
            // file on stdin.
            if ((w < 0 && errno != EAGAIN && errno != EINTR) || to_write.empty()) in.close_end(1);
        }
    }
    in.close_end(1);

    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A child ended by a signal leaves exit_code at -1 and sets term_signal instead.
    if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.term_signal = WTERMSIG(status);
    return result;
}

// Every ChildStream keeps its default, so all three streams go to /dev/null. Because program is
// set, argv[0] is not looked up on PATH.
pid_t spawn_detached(const std::filesystem::path& program, const std::vector<std::string>& argv) {
    SpawnSpec child;
    child.argv = argv;
    child.program = program;
    return spawn_process(child);
}

}  // namespace plim
