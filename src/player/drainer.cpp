#include "player/drainer.hpp"

#include <memory>
#include <set>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "base/access_key.hpp"
#include "base/clock.hpp"
#include "base/env.hpp"
#include "base/error.hpp"
#include "base/files.hpp"
#include "base/version.hpp"
#include "config/config.hpp"
#include "events/event_log.hpp"
#include "player/drain_loop.hpp"
#include "player/drain_stop.hpp"
#include "player/drainer_lock.hpp"
#include "player/player_info.hpp"
#include "player/player_server.hpp"
#include "player/player_state.hpp"
#include "player/resume_point.hpp"
#include "player/supervision.hpp"
#include "plim_assets.hpp"
#include "queue/queue.hpp"
#include "queue/staged_copies.hpp"
#include "surfaces/env_snapshot.hpp"
#include "surfaces/surfaces.hpp"

namespace fs = std::filesystem;

namespace plim {

void drain_player(std::optional<Surface> surface_choice, Clock& clock) {
    adopt_env_snapshot();  // before any thread starts: it changes the environment
    const DrainStopHandlers stop_handlers;
    const PlayConfig config = load_config();
    const Surface surface = resolve_surface(surface_choice, config);

    const fs::path lock = drainer_lock_path();
    const LockAcquisition got = acquire_drainer_lock(lock);
    if (got.outcome == LockOutcome::kept_by_other) {
        append_event(kind::DRAIN_SKIP, {{field::REASON, "another drainer holds the lock"}});
        return;
    }
    // From here on the lock is ours to release, however the drainer ends —
    // errors included — but only while it still names us.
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
    remove_stale_staged_copies(clips_dir(), queue);

    auto state = std::make_shared<PlayerState>();
    // Fresh at every start: a page of an earlier drainer, or a page that
    // guessed an old key, has no say over this one.
    const std::string key = make_access_key();
    std::unique_ptr<PlayerServer> started;
    try {
        // Its threads that hold polls start with it; the serving thread at start().
        started = std::make_unique<PlayerServer>(
            state, build_page_text(assets::player_html, key, editor_frame_origins()), key, served_users(config));
        started->start();
    } catch (const std::system_error&) {
        // The OS reason (EAGAIN and the like) tells an agent nothing it can act on.
        throw Error("failed to spawn thread");
    }
    PlayerServer& server = *started;
    try {
        write_player_info(state_dir(), server.port(), key);
    } catch (const Error&) {
        // Readers of a missing or stale player.json simply find no player.
    }
    const std::string url = keyed_page_url(server.port(), key);
    auto offer_surface = [&] { open_surface(surface, url, config.kite_session, config.kite_profile); };
    offer_surface();
    const Clock::Mono opened_at = clock.mono_now();

    // A stop signal ends every wait as a lost lock would; the loop tells them apart.
    const Supervision sup{clock, [&] { return !drain_stop_requested() && lock_is_ours(lock); }, offer_surface,
                          opened_at};
    // A clip queued from a terminal that knows the editor under another
    // address (another host name, another proxy): the page is served and
    // offered there too, once per address for the drainer's life.
    std::set<std::string> offered_at;
    if (const auto own = env_utf8(VSCODE_PROXY_URI)) offered_at.insert(*own);
    auto offer_at_editor = [&](const std::string& proxy) {
        if (!offered_at.insert(proxy).second) return;
        server.add_editor_address(proxy, [&](const std::vector<std::string>& frame_origins) {
            return build_page_text(assets::player_html, key, frame_origins);
        });
        open_surface(surface, keyed_proxied_page_url(proxy, server.port(), key), config.kite_session,
                     config.kite_profile);
    };
    const DrainSettings settings{queue, std::string(surface_name(surface)), server.port(), state_dir() / RESUME_FILE,
                                 offer_at_editor};
    const DrainEnd end = drain_queue(*state, sup, settings);
    const bool superseded = end == DrainEnd::superseded;

    append_event(kind::DRAIN_IDLE_CLOSE, {{field::KEPT_OPEN, keep_open}, {field::SUPERSEDED, superseded}});
    server.stop();
    // Stopped from outside: nobody is left to answer on that port.
    if (end == DrainEnd::stopped) remove_player_info(state_dir(), server.port());
    // A superseded drainer leaves the page to its successor, which reuses it.
    if (superseded || keep_open) return;
    if (surface == Surface::Kite) {
        close_kite_window(config.kite_session);
    } else {
        try {
            close_player_tab();
        } catch (const Error&) {
            // Nothing to close, or the workspace is gone: either way we are done.
        }
    }
}

}  // namespace plim
