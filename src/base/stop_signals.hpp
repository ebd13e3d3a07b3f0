#pragma once
// SIGINT and SIGTERM ask a command that runs until interrupted (`serve`,
// `logs --follow`) to finish the way it finishes on its own. The handler does
// only what a signal handler may: set a flag and stop a server (whose stop is
// an atomic and a write).
namespace plim {

class HttpServer;

// Installs the handlers for the life of the object and puts the previous ones
// back after it. One at a time.
class StopSignals {
public:
    explicit StopSignals(HttpServer* server = nullptr);
    ~StopSignals();
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    // A stop signal arrived since the handlers were installed.
    bool requested() const;
};

}  // namespace plim
