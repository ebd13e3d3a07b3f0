// `reopen`: offers the player's Wendral tab again after the human closed it,
// pointing at whatever port player.json names.
#include <fmt/format.h>

#include "base/error.hpp"
#include "commands/commands.hpp"
#include "events/event_log.hpp"
#include "player/player_info.hpp"
#include "surfaces/env_snapshot.hpp"
#include "surfaces/surfaces.hpp"

namespace plim {

void run_reopen(const ReopenCmd&) {
    capture_env_snapshot();
    const auto info = read_player_info();
    if (!info) throw Error("no live player (run `say --play` first — it spawns one)");

    // Always the Wendral tab, whatever surface is configured: that is the one
    // a human closes.
    open_webview_tab(keyed_page_url(info->port, info->key), PLAYER_TAB_TITLE);
    append_event(kind::MANUAL_REOPEN, {{field::PORT, info->port}});

    fmt::print(
        "→ re-offered the TTS Player tab (player on :{})\n"
        "# hint: check the header LED — green = the page is polling again. Buffered clips resume\n"
        "#       automatically; verify with `plim-tts status` / `plim-tts check <clip>`.\n",
        info->port);
}

}  // namespace plim
