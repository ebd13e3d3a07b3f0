/*
 * Waits on watch_for_clip_end and turns its result into one stderr line: no verdict in time, a
 * clip taken out of the queue, a full play, or a partial play with its verdict and seconds
 * reached.
 */
#include "player/play_wait.hpp"

#include <cstdio>

#include <fmt/core.h>

#include "base/utf8.hpp"
#include "player/verdict.hpp"

namespace plim {

void wait_for_playback(const std::string& clip, std::uint64_t since, std::uint64_t limit_s, Clock& clock,
                       const std::optional<std::string>& src, std::optional<Surface> surface,
                       const std::optional<std::string>& entry) {
    const auto end = watch_for_clip_end(clip, since, limit_s, clock, src, surface, entry);
    const std::string shown = terminal_text(clip);
    // A taken-out clip is reported before any verdict is looked at, and only the exact ok verdict
    // text counts as fully played.
    if (!end)
        fmt::print(stderr, "! no verdict for \"{}\" within {}s — still queued or playing; poll `plim-tts check {}`\n",
                   shown, limit_s, shown);
    else if (end->taken_out != TakenOut::no)
        std::fputs(taken_out_wait_text(shown, *end).c_str(), stderr);
    else if (end->verdict == verdict_text(Verdict::ok))
        fmt::print(stderr, "✓ played \"{}\" fully (verdict=ok, {}/{}s)\n", shown, end->reached_s, end->dur_s);
    else
        fmt::print(stderr, "! \"{}\" did NOT fully play (verdict={}, {}/{}s) — `--confirm` makes this status 5\n",
                   shown, terminal_text(end->verdict), end->reached_s, end->dur_s);
}

}  // namespace plim
