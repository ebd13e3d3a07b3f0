#pragma once
// Browsers for the plim-cli and plim-desktop stand-ins: each named browser is
// one Chromium with its own fresh profile, started in its own session and
// remembered by pid, so closing it ends exactly that browser and its helpers.
//
// State lives in $PLIM_STANDIN_DIR, else $XDG_RUNTIME_DIR/plim-standin, else
// /tmp/plim-standin-<uid>. Chromium is $PLIM_STANDIN_CHROMIUM or `chromium`.
// Without $DISPLAY it runs headless with autoplay allowed.
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace standin {

std::filesystem::path state_root();

// Holds the stand-ins' lock (flock on <root>/lock) for its lifetime; every
// change of stand-in state happens under it.
class StateLock {
public:
    StateLock();
    ~StateLock();
    StateLock(const StateLock&) = delete;
    StateLock& operator=(const StateLock&) = delete;

private:
    int fd_ = -1;
};

// Opens `url` in the browser named `name`, ending an earlier browser of that
// name first. Only http and https addresses are opened. Returns the pid;
// throws std::runtime_error. Call with the StateLock held.
pid_t open_browser(const std::string& name, const std::string& url);

// Ends the browser named `name` (if any) and removes its profile. Returns
// whether one was running. Call with the StateLock held.
bool close_browser(const std::string& name);

// Ends every browser the stand-ins started. Call with the StateLock held.
void close_all_browsers();

// Appends one line to <root>/standin.log.
void log_line(const std::string& line);

}  // namespace standin
