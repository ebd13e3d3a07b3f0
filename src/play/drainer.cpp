// The drainer as far as it goes today: it takes the lock, serves the player
// page and keeps its port published, but it does not play the queue yet —
// entries stay queued (and `check` keeps saying so) until playback lands.
#include "play/drainer.hpp"

#include <cstdio>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include "base/env.hpp"
#include "base/error.hpp"
#include "base/files.hpp"
#include "config/config.hpp"
#include "main/cli.hpp"
#include "main/commands.hpp"
#include "play/drainer_lock.hpp"
#include "play/env_snapshot.hpp"
#include "play/event_log.hpp"
#include "play/player_server.hpp"
#include "play/player_state.hpp"
#include "play/queue.hpp"
#include "plim_assets.hpp"

namespace fs = std::filesystem;

namespace plim {

void write_player_info(const fs::path& state, std::uint16_t port) {
    write_file(state / PLAYER_INFO_FILE, fmt::format("{{\"port\":{}}}", port));
}

void run_drain(const DrainCmd& cmd) {
    adopt_env_snapshot();  // before any thread starts: it changes the environment
    const Surface surface = resolve_surface(cmd.surface, load_config());

    const fs::path lock = drainer_lock_path();
    const LockAcquisition got = acquire_drainer_lock(lock);
    if (got.outcome == LockOutcome::kept_by_other) {
        append_event(kind::DRAIN_SKIP, {{field::REASON, "another drainer holds the lock"}});
        return;
    }
    // From here on the lock is ours to release, however the drainer ends.
    struct Release {
        fs::path lock;
        ~Release() { release_drainer_lock(lock); }
    } release{lock};
    if (got.outcome == LockOutcome::taken_over)
        append_event(kind::DRAIN_TAKEOVER, {{field::FROM_PID, got.previous.pid},
                                            {field::FROM_VER, got.previous.version},
                                            {field::TO_VER, VERSION}});
    append_event(kind::DRAIN_START, {{field::SURFACE, surface_name(surface)}});

    const fs::path queue = queue_dir();
    const bool keep_open = env_utf8("PLIM_TTS_KEEP_OPEN").has_value();

    auto state = std::make_shared<PlayerState>();
    PlayerServer server(state, build_page_text(assets::player_html));
    server.start();
    try {
        write_player_info(state_dir(), server.port());
    } catch (const Error&) {
        // Readers of a missing or stale player.json simply find no player.
    }
    fmt::print(stderr, "plim-tts: player on 127.0.0.1:{}; playback is not available yet\n", server.port());

    bool superseded = false;
    const auto idle_start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - idle_start < IDLE_CLOSE) {
        const std::size_t waiting = count_queue(queue).value_or(0);
        state->queued = waiting;
        std::this_thread::sleep_for(IDLE_STEP);
        if (!lock_is_ours(lock)) {
            append_event(kind::DRAIN_SUPERSEDED);
            superseded = true;
            break;
        }
    }
    append_event(kind::DRAIN_IDLE_CLOSE, {{field::KEPT_OPEN, keep_open}, {field::SUPERSEDED, superseded}});
    server.stop();
}

}  // namespace plim
