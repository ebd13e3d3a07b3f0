/*
 * TestEnv makes a unique temporary root with home and work directories and a small fixed
 * environment map. It runs the binary through run_process with that map, its working directory and
 * optional stdin, and copies the outcome into a RunResult. Its destructor removes the whole root.
 * ScopedEnv changes this process's own environment and restores the first saved value of each
 * variable it touched. peak_rss_kb_of forks a child, so the peak memory it reports is only that of
 * the processes run starts.
 */
#include "support/test_env.hpp"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "base/files.hpp"
#include "base/process.hpp"

namespace plim::test {

std::filesystem::path plim_binary() { return PLIM_TTS_BIN; }

TestEnv::TestEnv() {
    // mkdtemp rewrites the XXXXXX in place, so it needs the string's writable buffer.
    std::string tmpl = (std::filesystem::temp_directory_path() / "plim-test-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root = tmpl;
    home = root / "home";
    cwd = root / "work";
    std::filesystem::create_directories(home);
    std::filesystem::create_directories(cwd);
    env["HOME"] = home.string();
    env["PATH"] = "/usr/local/bin:/usr/bin:/bin";
    env["LANG"] = "C.UTF-8";
    // Never reach a real service from a test by accident.
    env["PLIM_TTS_API"] = "http://127.0.0.1:9";
}

TestEnv::~TestEnv() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of a destructor.
    std::filesystem::remove_all(root, ec);
}

// For example, prepending "/tmp/x/bin" gives "/tmp/x/bin:/usr/local/bin:/usr/bin:/bin".
void TestEnv::prepend_path(const std::filesystem::path& dir) { env["PATH"] = dir.string() + ":" + env["PATH"]; }

RunResult TestEnv::run(const std::vector<std::string>& args, std::optional<std::string> stdin_data,
                       std::chrono::milliseconds timeout) const {
    ProcessSpec spec;
    spec.argv.push_back(plim_binary().string());
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    // The map is passed as NAME=value strings in name order, because std::map iterates sorted.
    std::vector<std::string> envv;
    for (const auto& [k, v] : env) envv.push_back(k + "=" + v);
    spec.env = envv;
    spec.cwd = cwd;
    spec.stdin_data = std::move(stdin_data);
    spec.timeout = timeout;
    const ProcessResult p = run_process(spec);
    RunResult r;
    r.status = p.exit_code;
    r.out = p.out;
    r.err = p.err;
    r.timed_out = p.timed_out;
    return r;
}

void write_text(const std::filesystem::path& path, const std::string& text) {
    // Parents made as the program makes them: a state directory open to
    // others would be tightened, and said so, by the first run.
    if (path.has_parent_path()) ensure_private_dir(path.parent_path());
    write_file(path, text, MissingParents::fail);
}

std::string read_text(const std::filesystem::path& path) { return read_file(path); }

long peak_rss_kb_of(const std::function<void()>& run) {
    int fds[2];
    if (::pipe(fds) != 0) return -1;
    const pid_t pid = ::fork();
    // In the child, run executes, and getrusage with RUSAGE_CHILDREN reports the largest maximum
    // resident set among descendants that have ended and been waited for. On Linux this is given
    // in kilobytes. _exit skips the atexit handlers and stdio flushing inherited from the test
    // process.
    if (pid == 0) {
        ::close(fds[0]);
        run();
        rusage usage{};
        ::getrusage(RUSAGE_CHILDREN, &usage);
        (void)!::write(fds[1], &usage.ru_maxrss, sizeof usage.ru_maxrss);
        ::_exit(0);
    }
    ::close(fds[1]);
    long kb = -1;
    // A failed fork, or a child that died before writing the whole value, gives -1.
    if (pid < 0 || ::read(fds[0], &kb, sizeof kb) != static_cast<ssize_t>(sizeof kb)) kb = -1;
    ::close(fds[0]);
    if (pid > 0) ::waitpid(pid, nullptr, 0);
    return kb;
}

ScopedEnv::~ScopedEnv() {
    for (const auto& [name, value] : saved_) {
        if (value)
            ::setenv(name.c_str(), value->c_str(), 1);
        else
            ::unsetenv(name.c_str());
    }
}

void ScopedEnv::keep(const std::string& name) {
    // Only the first keep of a name records a value, so the value restored is the one from before
    // the first change, however many sets follow.
    if (saved_.contains(name)) return;
    const char* v = std::getenv(name.c_str());
    // A variable that was absent is stored as nullopt and is unset again at the end, not set to an
    // empty value.
    saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
}

void ScopedEnv::set(const std::string& name, const std::string& value) {
    keep(name);
    ::setenv(name.c_str(), value.c_str(), 1);
}

void ScopedEnv::unset(const std::string& name) {
    keep(name);
    ::unsetenv(name.c_str());
}

}  // namespace plim::test
