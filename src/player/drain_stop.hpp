#pragma once
// SIGTERM and SIGINT ask the drainer to stop. The handler only sets a flag;
// the drainer reads it with every lock check, and every wait between checks
// is bounded, so it ends within a second or so: lock released, player info
// removed, surface closed as at idle.
namespace plim {

// Installs the handlers for the life of the object and puts the previous ones
// back after it.
class DrainStopHandlers {
public:
    DrainStopHandlers();
    ~DrainStopHandlers();
    DrainStopHandlers(const DrainStopHandlers&) = delete;
    DrainStopHandlers& operator=(const DrainStopHandlers&) = delete;
};

// A stop signal arrived since the handlers were installed.
bool drain_stop_requested();

// What the handler does (for tests that stop a loop without a signal).
void request_drain_stop();
void clear_drain_stop();

}  // namespace plim
