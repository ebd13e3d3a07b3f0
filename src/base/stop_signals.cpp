/*
 * Turns SIGTERM and SIGINT into a stop request while a StopSignals object lives. The handler sets
 * a shared flag and, when a server was given, calls its stop. The destructor puts the previous
 * handlers back.
 */
#include "base/stop_signals.hpp"

#include <signal.h>

#include <atomic>

#include "base/http_server.hpp"

namespace plim {
namespace {

// These are process-wide, so the one handler serves whichever StopSignals object installed it.
std::atomic<bool> stop_requested{false};
std::atomic<HttpServer*> server_to_stop{nullptr};
static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<HttpServer*>::is_always_lock_free,
              "used from a signal handler");

struct sigaction previous_term {}, previous_int {};

void on_stop_signal(int) {
    stop_requested.store(true);
    if (HttpServer* server = server_to_stop.load()) server->stop();
}

}  // namespace

StopSignals::StopSignals(HttpServer* server) {
    // Reset so that a request seen by an earlier instance does not end this one at once.
    stop_requested.store(false);
    server_to_stop.store(server);
    struct sigaction sa {};
    sa.sa_handler = on_stop_signal;
    ::sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;  // the waits that look at the flag are bounded sleeps
    ::sigaction(SIGTERM, &sa, &previous_term);
    ::sigaction(SIGINT, &sa, &previous_int);
}

StopSignals::~StopSignals() {
    ::sigaction(SIGTERM, &previous_term, nullptr);
    ::sigaction(SIGINT, &previous_int, nullptr);
    server_to_stop.store(nullptr);
}

bool StopSignals::requested() const { return stop_requested.load(); }

}  // namespace plim
