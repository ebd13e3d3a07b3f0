#include "standin_browser.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/crypto.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "base/process.hpp"

extern char** environ;

namespace standin {
namespace {

namespace fs = std::filesystem;
using plim::Json;

// How long a closing browser gets to end by itself before it is killed.
constexpr std::chrono::milliseconds CLOSE_GRACE{5000};
constexpr std::chrono::milliseconds KILL_GRACE{3000};
// A browser that dies this soon after starting did not start.
constexpr std::chrono::milliseconds START_CHECK{400};
constexpr std::chrono::milliseconds POLL_STEP{50};

fs::path browsers_dir() { return state_root() / "browsers"; }

// Names come from the callers (session ids, tab titles): hashed, so no name
// can reach outside the state directory.
fs::path browser_dir(const std::string& name) { return browsers_dir() / plim::sha256_hex(name).substr(0, 24); }

std::string read_cmdline(pid_t pid) {
    auto raw = plim::try_read_file(fs::path("/proc") / std::to_string(pid) / "cmdline").value_or("");
    for (auto& c : raw)
        if (c == '\0') c = ' ';
    return raw;
}

// Every live process of ours whose command line names `dir`: the browser,
// its helpers and its crash handlers (whose database we put under `dir`).
std::vector<pid_t> processes_naming(const fs::path& dir) {
    std::vector<pid_t> pids;
    const std::string needle = dir.string() + "/";
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return pids;
    while (const dirent* e = ::readdir(proc)) {
        char* end = nullptr;
        const long pid = std::strtol(e->d_name, &end, 10);
        if (end == e->d_name || *end != '\0' || pid <= 0 || pid == ::getpid()) continue;
        if (read_cmdline(static_cast<pid_t>(pid)).find(needle) != std::string::npos)
            pids.push_back(static_cast<pid_t>(pid));
    }
    ::closedir(proc);
    return pids;
}

bool wait_until_gone(const fs::path& dir, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!processes_naming(dir).empty()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(POLL_STEP);
    }
    return true;
}

void end_browser_in(const fs::path& dir) {
    const auto record = plim::parse_json(plim::try_read_file(dir / "browser.json").value_or(""));
    const pid_t pid = record && record->is_object() ? record->value("pid", 0) : 0;
    // Signal the recorded pid's group only while that pid is still our browser
    // (its command line names our directory): a reused pid is left alone.
    if (pid > 0 && read_cmdline(pid).find(dir.string() + "/") != std::string::npos) ::kill(-pid, SIGTERM);
    for (pid_t p : processes_naming(dir)) ::kill(p, SIGTERM);
    if (!wait_until_gone(dir, CLOSE_GRACE)) {
        for (pid_t p : processes_naming(dir)) ::kill(p, SIGKILL);
        wait_until_gone(dir, KILL_GRACE);
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
}

// A window only where there is a desktop to show it on, X11 or Wayland.
bool headless() {
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
        const char* display = std::getenv(name);
        if (display != nullptr && *display != '\0') return false;
    }
    return true;
}

std::vector<std::string> browser_argv(const fs::path& dir, const std::string& url) {
    const char* chromium = std::getenv("PLIM_STANDIN_CHROMIUM");
    std::vector<std::string> argv{chromium && *chromium ? chromium : "chromium"};
    const std::string profile = "--user-data-dir=" + (dir / "profile").string();
    if (headless()) {
        for (const char* flag : {"--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                                 "--disable-background-networking", "--disable-component-update", "--disable-sync"})
            argv.emplace_back(flag);
        argv.push_back(profile);
        argv.emplace_back("--autoplay-policy=no-user-gesture-required");
    } else {
        argv.emplace_back("--no-first-run");
        argv.emplace_back("--no-default-browser-check");
        argv.push_back(profile);
        // The player plays as each clip arrives, as the real surfaces allow it
        // to; Wayland is used where it is the desktop.
        argv.emplace_back("--autoplay-policy=no-user-gesture-required");
        argv.emplace_back("--ozone-platform-hint=auto");
        argv.emplace_back("--new-window");
    }
    argv.push_back(url);
    return argv;
}

}  // namespace

fs::path state_root() {
    if (const char* d = std::getenv("PLIM_STANDIN_DIR"); d && *d) return d;
    if (const char* r = std::getenv("XDG_RUNTIME_DIR"); r && *r) return fs::path(r) / "plim-standin";
    return fs::path("/tmp") / fmt::format("plim-standin-{}", ::getuid());
}

StateLock::StateLock() {
    const auto root = state_root();
    std::error_code ec;
    fs::create_directories(root, ec);
    fd_ = ::open((root / "lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0 || ::flock(fd_, LOCK_EX) != 0)
        throw std::runtime_error(fmt::format("cannot lock {}: {}", (root / "lock").string(), std::strerror(errno)));
}

StateLock::~StateLock() {
    if (fd_ >= 0) ::close(fd_);
}

void log_line(const std::string& line) {
    plim::append_whole_line(state_root() / "standin.log", line + "\n");
}

pid_t open_browser(const std::string& name, const std::string& url) {
    if (url.rfind("http://", 0) != 0 && url.rfind("https://", 0) != 0)
        throw std::runtime_error("only http and https addresses are opened: " + url);
    const fs::path dir = browser_dir(name);
    if (fs::exists(dir)) end_browser_in(dir);
    fs::create_directories(dir / "profile");

    plim::SpawnSpec child;
    child.argv = browser_argv(dir, url);

    // Everything the browser writes stays in its directory, removed on close.
    // Its crash handlers keep their database under XDG_CONFIG_HOME, which
    // also makes them findable when closing. HOME moves only when headless:
    // a desktop session may find its X authority through it.
    std::map<std::string, std::string> moved = {{"XDG_CONFIG_HOME", (dir / "config").string()},
                                                {"XDG_CACHE_HOME", (dir / "cache").string()}};
    if (headless()) moved["HOME"] = (dir / "home").string();
    std::vector<std::string> env_s;
    for (char** e = environ; *e; ++e) {
        const std::string_view entry(*e);
        if (!moved.count(std::string(entry.substr(0, entry.find('='))))) env_s.emplace_back(entry);
    }
    for (const auto& [name, path] : moved) {
        fs::create_directories(path);
        env_s.push_back(name + "=" + path);
    }
    child.env = std::move(env_s);
    // Never the caller's pipes: whoever runs us reads our output to its end.
    const fs::path log = dir / "browser.log";
    child.out = {-1, log, true};
    child.err_to_out = true;
    child.close_other_fds = true;
    // Its own session and process group, led by the pid we record.
    child.new_session = true;
    pid_t pid = -1;
    try {
        pid = plim::spawn_process(child);
    } catch (const std::exception& e) {
        throw std::runtime_error(fmt::format("cannot start {}: {}", child.argv[0], e.what()));
    }

    const Json record = {{"name", name}, {"pid", pid}, {"url", url}, {"started_ms", plim::now_wall_ms()}};
    plim::write_file(dir / "browser.json", plim::dump_compact(record));

    const auto deadline = std::chrono::steady_clock::now() + START_CHECK;
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            std::error_code ec;
            const auto tail = plim::try_read_file(log).value_or("");
            fs::remove_all(dir, ec);
            throw std::runtime_error(fmt::format("{} exited at once: {}", child.argv[0], tail.substr(0, 2000)));
        }
        std::this_thread::sleep_for(POLL_STEP);
    }
    return pid;
}

bool close_browser(const std::string& name) {
    const fs::path dir = browser_dir(name);
    if (!fs::exists(dir)) return false;
    end_browser_in(dir);
    return true;
}

void close_all_browsers() {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(browsers_dir(), ec)) end_browser_in(entry.path());
}

}  // namespace standin
