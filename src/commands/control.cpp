/*
 * Hands one typed action to the live player: `run_control` finds the player from its saved info,
 * sends the action percent-encoded as the `cmd` query of the player's `inject` route through a
 * direct-only client with a capped reply, logs a control event with the outcome, and prints one
 * result line. A skip is answered differently: the player ends the clip at once and its JSON reply
 * names it, or names nothing when nothing plays. The word checks compare the typed text against
 * the known lowercase words without regard to ASCII case.
 */
#include "commands/control.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/hints.hpp"
#include "base/http_client.hpp"
#include "base/json.hpp"
#include "base/utf8.hpp"
#include "commands/commands.hpp"
#include "events/event_log.hpp"
#include "player/player_info.hpp"

namespace plim {

namespace {

// Only the typed side is lowercased, so the known words must be lowercase; the four-iterator
// `std::equal` also requires equal lengths, so "SKIP" matches "skip" while "skipp" does not.
bool same_word(std::string_view typed, std::string_view known) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return std::equal(typed.begin(), typed.end(), known.begin(), known.end(),
                      [&](char a, char b) { return lower(a) == b; });
}

}  // namespace

bool is_control_action(std::string_view action) {
    for (const std::string_view known : CONTROL_ACTIONS)
        if (same_word(action, known)) return true;
    return false;
}

bool is_skip_action(std::string_view action) { return same_word(action, SKIP_ACTION); }

// Worked example: "a b#" travels as "a%20b%23"; a multibyte UTF-8 character is encoded byte by
// byte, one %XX for each byte.
std::string action_query_text(std::string_view action) {
    std::string out;
    out.reserve(action.size());
    for (const char ch : action) {
        const auto c = static_cast<unsigned char>(ch);
        // Left raw, any of these would end the target, split the request line
        // or cut the query at a fragment.
        if (c <= 0x20 || c == '#' || c >= 0x7F)
            out += fmt::format("%{:02X}", c);
        else
            out += ch;
    }
    return out;
}

void run_control(const ControlCmd& cmd) {
    const auto info = read_player_info();
    // Without the player's saved info there is no port to send to, so this fails before any
    // request is made.
    if (!info) throw Error("no live player (run `plim-tts play …` or `say --play` first)");
    const auto port = info->port;

    HttpClient client(std::nullopt, CONTROL_TIMEOUT);
    client.direct_only();
    client.max_body(PLAYER_REPLY_MAX_BYTES);
    HttpResponse response;
    try {
        response = client.get(player_request_url(*info, "inject", "cmd=" + action_query_text(cmd.action)));
    } catch (const TransportError& e) {
        // Only transport failures land here; a reply with any HTTP status is judged below.
        throw Error(fmt::format("player not reachable on :{} ({}) — it may have closed", port, e.what()));
    }

    const bool ok = response.status >= 200 && response.status <= 299;
    // The event is logged before a non-2xx status throws, so failed attempts are recorded too.
    append_event(kind::CONTROL, {{field::ACTION, cmd.action}, {field::PORT, port}, {field::OK, ok}});
    if (!ok) throw Error(fmt::format("player returned HTTP {} {}", response.status, reason_phrase(response.status)));

    if (is_skip_action(cmd.action)) {
        // The player ends the clip itself, at once: the reply names it.
        const auto reply = parse_json(response.body);
        // A body that is not JSON, or a missing or non-string "skipped" member, is reported as
        // nothing playing.
        const auto skipped = reply ? json_member<std::string>(*reply, "skipped") : std::nullopt;
        if (skipped)
            fmt::print("→ skipped \"{}\" on the live player on :{}\n", terminal_text(*skipped), port);
        else
            fmt::print("→ nothing is playing on :{} — nothing to skip\n", port);
        if (skipped && hints_enabled())
            fmt::print(
                "# hint: it counts as NOT heard (verdict=skipped: `check` and `--confirm` answer 5); the next\n"
                "#       clip starts as usual.\n");
        return;
    }
    // The action is the user's raw text, so it is escaped before it reaches the terminal.
    fmt::print("→ sent '{}' to live player on :{}\n", terminal_text(cmd.action), port);
    if (hints_enabled())
        fmt::print(
            "# hint: this only queues the command — the page runs it on its next poll (<1s). See the\n"
            "#       result with `plim-tts status` (live position) or `plim-tts logs` (event beacons).\n");
}

}  // namespace plim
