/*
 * One process-wide flag is set by the SIGTERM and SIGINT handlers that DrainStopHandlers installs
 * while it lives, and read by drain_stop_requested.
 */
#include "player/drain_stop.hpp"

#include <signal.h>

#include <atomic>

namespace plim {
namespace {

std::atomic<bool> stop_requested{false};
// A handler may only touch a lock-free atomic.
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");

struct sigaction previous_term {}, previous_int {};

void on_stop_signal(int) { stop_requested.store(true); }

}  // namespace

DrainStopHandlers::DrainStopHandlers() {
    // Reset so that a stop left over from an earlier object or test does not end this drainer at
    // once.
    stop_requested.store(false);
    struct sigaction sa {};
    sa.sa_handler = on_stop_signal;
    ::sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;  // waits are bounded sleeps: nothing needs interrupting
    ::sigaction(SIGTERM, &sa, &previous_term);
    ::sigaction(SIGINT, &sa, &previous_int);
}

DrainStopHandlers::~DrainStopHandlers() {
    ::sigaction(SIGTERM, &previous_term, nullptr);
    ::sigaction(SIGINT, &previous_int, nullptr);
}

bool drain_stop_requested() { return stop_requested.load(); }
void request_drain_stop() { stop_requested.store(true); }
void clear_drain_stop() { stop_requested.store(false); }

}  // namespace plim
