/*
 * Reads, writes and removes the listener's hold as a small JSON object in the state directory. A
 * hold counts only while its until_ms lies past the given time, so an ended hold acts like none
 * even while its file remains.
 */
#include "player/hold.hpp"

#include <system_error>

#include "base/files.hpp"
#include "base/json.hpp"
#include "events/event_log.hpp"

namespace plim {
namespace {

constexpr std::uint64_t HOLD_FILE_MAX_BYTES = 4096;  // {"since_ms":N,"until_ms":N}
constexpr const char* SINCE_MS = "since_ms";

}  // namespace

std::optional<Hold> active_hold(const std::filesystem::path& state, std::uint64_t now_ms) {
    const auto text = try_read_regular_file(state / HOLD_FILE, HOLD_FILE_MAX_BYTES);
    const auto j = text ? parse_json(*text) : std::nullopt;
    if (!j || !j->is_object()) return std::nullopt;
    const auto until = json_member<std::uint64_t>(*j, field::UNTIL_MS);
    // Without an until_ms, or with one at or before now_ms, there is no hold: until 5000 checked
    // at now 5000 has already ended.
    if (!until || *until <= now_ms) return std::nullopt;
    return Hold{json_member<std::uint64_t>(*j, SINCE_MS).value_or(0), *until};
}

void write_hold(const std::filesystem::path& state, const Hold& hold) {
    write_private_file(state / HOLD_FILE, dump_compact(Json{{SINCE_MS, hold.since_ms}, {field::UNTIL_MS, hold.until_ms}}));
}

bool clear_hold(const std::filesystem::path& state, std::uint64_t now_ms) {
    const bool was_on = active_hold(state, now_ms).has_value();
    std::error_code ec;
    std::filesystem::remove(state / HOLD_FILE, ec);
    return was_on;
}

}  // namespace plim
