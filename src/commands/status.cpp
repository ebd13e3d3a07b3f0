/*
 * Builds the `status` report without changing any of the state it reads. run_status gathers a
 * StatusView from the queue directory, the drainer lock, the listener's hold and the recorded
 * player, whose /state reply it asks for once. format_status turns that view into the text report,
 * and status_json turns it into one JSON object; both take the same /state body, and each parses
 * it again. The last surface failure is looked up in the event log only while a live drainer holds
 * an unplayed front clip.
 */
#include "commands/status.hpp"

#include <charconv>
#include <filesystem>

#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/duration.hpp"
#include "base/files.hpp"
#include "base/http_client.hpp"
#include "base/json.hpp"
#include "base/utf8.hpp"
#include "commands/commands.hpp"
#include "events/event_log.hpp"
#include "events/kind_watch.hpp"
#include "player/hold.hpp"
#include "player/player_info.hpp"
#include "queue/entry_claim.hpp"
#include "queue/queue.hpp"

namespace plim {
namespace {

// How much of the log's end status reads for the drainer's last surface
// failure: it tries again every few seconds while nobody listens.
constexpr std::uint64_t SURFACE_FAILURE_TAIL_BYTES = 256 * 1024;

// The members of the player's /state reply read here.
constexpr const char* STATE_CLIP = "clip";
constexpr const char* STATE_LAST_MS = "last_ms";
constexpr const char* STATE_DUR_MS = "dur_ms";
constexpr const char* STATE_IDLE = "idle";
constexpr const char* STATE_PAUSED = "paused";

// The player answers but plays nothing: no clip loaded yet, or the current
// one's verdict is decided (it stays loaded until the next clip).
bool player_idle(const Json& body) { return json_member<bool>(body, STATE_IDLE).value_or(false); }

// The player's own view of what it plays; nothing when it does not answer
// within STATE_TIMEOUT.
std::optional<std::string> fetch_state(const PlayerInfo& player) {
    try {
        HttpClient client(std::nullopt, STATE_TIMEOUT);
        client.direct_only();
        client.max_body(PLAYER_REPLY_MAX_BYTES);
        // The body is returned whatever the HTTP status is; callers judge it only by the JSON it
        // holds.
        return client.get(player_request_url(player, "state")).body;
    } catch (const TransportError&) {
        return std::nullopt;  // a dead or slow player leaves the idle line
    }
}

}  // namespace

std::string seconds_text(double ms) {
    const double s = ms / 1000;
    if (s == 0) return "0";  // never "-0"
    // Fixed notation without a precision: the shortest digits that read back
    // to the same double, never an exponent.
    char buf[400];
    // For example, 1234 ms gives s = 1.234, written as "1.234", and 10000 ms gives "10".
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, s, std::chars_format::fixed);
    // Should to_chars fail, fmt's default formatting of the double is used instead.
    if (ec != std::errc()) return fmt::format("{}", s);
    return std::string(buf, end);
}

std::string now_playing_line(std::string_view state_body, std::uint16_t port) {
    const auto body = parse_json(state_body);
    // A reply without an "idle" member counts as not idle, so it still gets a now-playing line.
    if (!body || player_idle(*body)) return IDLE_NOW_PLAYING;
    const std::string clip = json_member<std::string>(*body, STATE_CLIP).value_or("");
    // An absent or empty clip name drops the quoted part, giving a line such as "▶ now playing on
    // :8080 — 0s / 0s".
    const std::string shown = clip.empty() ? "" : " \"" + terminal_text(clip) + "\"";
    const bool paused = json_member<bool>(*body, STATE_PAUSED).value_or(false);
    // A missing "last_ms" or "dur_ms" reads as 0, shown as "0s".
    return fmt::format("  {}{} on :{} — {}s / {}s", paused ? "⏸ paused" : "▶ now playing", shown, port,
                       seconds_text(json_member<double>(*body, STATE_LAST_MS).value_or(0)),
                       seconds_text(json_member<double>(*body, STATE_DUR_MS).value_or(0)));
}

std::string queue_entry_line(std::size_t k, const std::optional<std::string>& entry_text) {
    std::string name = "?", label_part;
    if (const auto entry = entry_text ? read_queue_entry(*entry_text) : std::nullopt) {
        name = entry->name;
        if (entry->label && !entry->label->empty()) label_part = "  [" + terminal_text(*entry->label) + "]";
        // Only an urgent or low clip gets this note; a normal one shows just its label.
        if (entry->priority != Priority::normal) label_part += fmt::format("  · {}", priority_name(entry->priority));
    }
    // For example, k = 2 gives "  2. name  (waiting #2)".
    const std::string where = k == 0 ? "next up" : fmt::format("waiting #{}", k);
    return fmt::format("  {}. {}{}  ({})\n", k, terminal_text(name), label_part, where);
}

std::string status_json(const StatusView& view, const std::optional<std::string>& state_body, std::uint16_t port) {
    Json out = Json::object();
    // Null when no live process holds the drainer lock.
    out["drainer"] = view.live_drainer ? Json{{"pid", view.live_drainer->pid}, {"version", view.live_drainer->version}}
                                       : Json();
    out["hold"] = view.hold_until_ms ? Json(*view.hold_until_ms) : Json();
    out["now_playing"] = Json();
    // A missing reply, or one that is not a JSON object, leaves "now_playing" null; an idle reply
    // gives a null clip, 0 seconds and paused false.
    if (const auto body = state_body ? parse_json(*state_body) : std::nullopt; body && body->is_object()) {
        const bool idle = player_idle(*body);
        const auto clip = idle ? std::nullopt : json_member<std::string>(*body, STATE_CLIP);
        const auto seconds = [&](const char* key) {
            return idle ? 0.0 : json_member<double>(*body, key).value_or(0) / 1000;
        };
        out["now_playing"] = Json{{"clip", clip && !clip->empty() ? Json(*clip) : Json()},
                                  {"port", port},
                                  {"position_s", seconds(STATE_LAST_MS)},
                                  {"duration_s", seconds(STATE_DUR_MS)},
                                  {"paused", !idle && json_member<bool>(*body, STATE_PAUSED).value_or(false)}};
    }
    Json queue = Json::array();
    // When the front clip is playing it is skipped, but the positions keep their queue index: with
    // three entries and a playing front, positions 1 and 2 are listed.
    for (std::size_t k = view.front_playing ? 1 : 0; k < view.entries.size(); ++k) {
        const auto& text = view.entries[k];
        const auto entry = text ? read_queue_entry(*text) : std::nullopt;
        queue.push_back({{"position", k},
                         {"name", entry ? Json(entry->name) : Json()},
                         {"label", entry && entry->label && !entry->label->empty() ? Json(*entry->label) : Json()},
                         {"path", entry && entry->src ? Json(*entry->src) : Json()}});
    }
    out["queue"] = std::move(queue);
    // The newline ends the single compact line.
    return dump_compact(out) + "\n";
}

std::string format_status(const StatusView& view) {
    std::string out = "=== plim-tts shared player status ===\n";
    if (view.live_drainer)
        out += fmt::format("  player/drainer: ACTIVE (pid {}, v{})\n", view.live_drainer->pid,
                           terminal_text(view.live_drainer->version));
    else
        out += "  player/drainer: idle (next clip will start one)\n";
    // A clip at the front that no page plays yet is not an idle player —
    // unless the hold keeps it from starting.
    const auto front = !view.entries.empty() && view.entries.front() ? read_queue_entry(*view.entries.front())
                                                                     : std::nullopt;
    // Under a hold, the front counts as held unless it reads as urgent, so an unreadable front
    // entry also counts as held.
    const bool front_held = view.hold_until_ms && !(front && front->priority == Priority::urgent);
    if (view.hold_until_ms) {
        // Clamped to 0 once the hold's end has passed, so the subtraction cannot wrap.
        const std::uint64_t left_ms = *view.hold_until_ms > view.now_ms ? *view.hold_until_ms - view.now_ms : 0;
        // Rounded up to whole seconds: 1500 ms left shows as 2 seconds, and 1 ms left shows as 1
        // second.
        out += fmt::format("  ⏸ ON HOLD for {} more — only urgent clips start (`plim-tts release` ends it)\n",
                           duration_text((left_ms + 999) / 1000));
    }
    // The waiting line replaces the now-playing line only when a drainer lives, the front clip is
    // neither claimed nor held, and the player gave no playing line, because it is absent, silent,
    // not JSON or idle.
    const bool waiting_for_listener = view.live_drainer && !view.front_playing && !view.entries.empty() &&
                                      !front_held && view.now_playing == IDLE_NOW_PLAYING;
    out += (waiting_for_listener ? "  ◌ waiting for a listener — the clip at the front plays once a player page is open"
                                 : view.now_playing) +
           "\n";
    if (waiting_for_listener && view.surface_failure)
        out += fmt::format("  ! the player could not open its page: {}\n", terminal_text(*view.surface_failure));
    // With three entries and a playing front this prints "2 clip(s) waiting"; with an empty queue
    // it prints 0.
    const std::size_t first_waiting = view.front_playing && !view.entries.empty() ? 1 : 0;
    out += fmt::format("  queue: {} clip(s) waiting\n", view.entries.size() - first_waiting);
    for (std::size_t k = first_waiting; k < view.entries.size(); ++k) out += queue_entry_line(k, view.entries[k]);

    if (!view.entries.empty()) {
        out +=
            "# hint: clips play oldest-first in one shared player. Your `say --play` already appended and\n"
            "#       returned — you don't block others. Poll `plim-tts status` to watch it drain, verify\n"
            "#       YOURS with `plim-tts check <clip.mp3>`, or use `--confirm` to block until it's heard.\n";
        // This can happen after a drainer exits or dies with entries still queued.
        if (!view.live_drainer)
            out +=
                "# hint: clips are waiting but NO drainer is alive — run any `say --play` (or `plim-tts play\n"
                "#       <file>`) to start one; it will drain this whole queue in order.\n";
        if (view.hold_until_ms)
            out +=
                "# hint: ON HOLD: the waiting clips keep their places (and still expire) until the hold ends;\n"
                "#       only `--priority urgent` clips play meanwhile. `plim-tts release` ends it now.\n";
    } else {
        out +=
            "# hint: queue is empty — a new `say ... --play` starts within ~1s. To VERIFY a clip you already\n"
            "#       sent was heard: `plim-tts check <clip.mp3>` (PLAYED = heard; FAILED = re-queue it), or\n"
            "#       use `say ... --play --confirm` next time to block until the human actually hears it.\n";
    }
    return out;
}

void run_status(const StatusCmd& cmd) {
    const auto state = state_dir();
    StatusView view;
    const auto queue = read_queue(state / QUEUE_DIR_NAME);
    for (const auto& item : queue) view.entries.push_back(item.text);
    // Only the front item's claim matters; other items' playing flags are not read.
    view.front_playing = !queue.empty() && queue.front().playing;
    view.live_drainer = live_drainer_lock(state / DRAINER_LOCK_FILE);
    view.now_ms = now_wall_ms();
    // active_hold is asked with the same now_ms that format_status later uses for the time left.
    if (const auto hold = active_hold(state, view.now_ms)) view.hold_until_ms = hold->until_ms;
    std::optional<std::string> body;
    std::uint16_t port = 0;
    // With no recorded player, port stays 0 and body empty, so the text keeps the idle line and
    // the JSON has "now_playing" null.
    if (const auto info = read_player_info(state)) {
        port = info->port;
        body = fetch_state(*info);
        // A reply that came but is not JSON still yields the idle line here, while status_json
        // reads the same body on its own.
        if (body) view.now_playing = now_playing_line(*body, port);
    }
    // Only the last 256 KiB of the event log are searched, and only its last record of this kind.
    if (view.live_drainer && !view.front_playing && !queue.empty())
        if (const auto failure =
                last_record_of_kind(state / EVENTS_FILE, kind::OPEN_SURFACE_FAILED, 0, SURFACE_FAILURE_TAIL_BYTES);
            failure && json_member<std::uint64_t>(*failure, field::PID) == view.live_drainer->pid) {
            const auto surface = json_member<std::string>(*failure, field::SURFACE).value_or("?");
            const auto error = json_member<std::string>(*failure, field::ERROR).value_or("?");
            view.surface_failure = fmt::format("{} surface ({})", surface, error);
        }
    const std::string out = cmd.json ? status_json(view, body, port) : format_status(view);
    // Written as raw bytes, so the report reaches stdout unchanged.
    std::fwrite(out.data(), 1, out.size(), stdout);
}

}  // namespace plim
