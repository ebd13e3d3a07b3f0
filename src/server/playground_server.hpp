#pragma once
// The TTS Playground: the embedded page and the small JSON API behind it,
// served on all interfaces until GET or POST /shutdown.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "base/http_server.hpp"
#include "base/json.hpp"

namespace plim {

inline constexpr const char* PLAYGROUND_ADDRESS = "0.0.0.0";
inline constexpr auto HEALTH_RELAY_TIMEOUT = std::chrono::seconds(5);
inline constexpr auto VOICES_RELAY_TIMEOUT = std::chrono::seconds(15);
inline constexpr auto PRONUNCIATIONS_RELAY_TIMEOUT = std::chrono::seconds(10);
inline constexpr auto PLAYGROUND_SYNTH_TIMEOUT = std::chrono::seconds(60);
inline constexpr std::size_t CONSOLE_LOG_LIMIT = 500;
// Requests are answered by a bounded pool: an unbounded thread per request
// would let any client on the network exhaust the process.
inline constexpr unsigned PLAYGROUND_WORKERS = 32;
// Bodies are small JSON; the cap also bounds what the console ring can hold.
inline constexpr std::size_t PLAYGROUND_BODY_LIMIT = 1u << 20;
// Written verbatim, unlike every other body, which is built and sorted.
inline constexpr const char* NOT_FOUND_BODY = R"({"ok":false,"error":"not found"})";

// What every request of one server shares. Each guarded field has its own
// lock, held only while that field is read or changed.
struct PlaygroundState {
    explicit PlaygroundState(std::string service_url) : service_url(std::move(service_url)) {}

    const std::string service_url;  // resolved once at start

    std::mutex last_synth_mu;
    std::optional<std::string> last_synth_at;

    std::mutex voices_mu;
    std::optional<std::string> voices_cache;

    std::mutex console_mu;
    std::deque<Json> console_log;

    std::atomic<bool> stop{false};
    // Wakes the accept loop once /shutdown has answered; set before serving.
    std::function<void()> wake;
};

// Routes one request and builds its answer.
HttpReply handle_playground_request(PlaygroundState& state, const HttpRequest& request);

}  // namespace plim
