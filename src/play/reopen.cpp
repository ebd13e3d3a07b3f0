// `reopen`: offers the player's Wendral tab again after the human closed it,
// pointing at whatever port player.json names.
#include <fmt/format.h>

#include "base/error.hpp"
#include "main/commands.hpp"
#include "play/env_snapshot.hpp"
#include "play/event_log.hpp"
#include "play/player_info.hpp"
#include "play/surfaces.hpp"

namespace plim {

void run_reopen(const ReopenCmd&) {
    capture_env_snapshot();
    const auto info = read_player_info();
    if (!info) throw Error("no live player (run `say --play` first — it spawns one)");

    // Always the Wendral tab, whatever surface is configured: that is the one
    // a human closes.
    open_webview_tab(page_url(info->port), PLAYER_TAB_TITLE);
    append_event(kind::MANUAL_REOPEN, {{field::PORT, info->port}});

    fmt::print(
        "→ re-offered the TTS Player tab (player on :{})\n"
        "# hint: check the header LED — green = the page is polling again. Buffered clips resume\n"
        "#       automatically; verify with `plim-tts status` / `plim-tts check <clip>`.\n",
        info->port);
}

}  // namespace plim
