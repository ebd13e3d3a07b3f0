/*
 * Finds the state directory under $HOME and appends one compact JSON record per event to
 * events.jsonl, then reads the log back as whole text, split lines or parsed objects. append_event
 * builds the directory from HOME itself and drops the event when HOME is unset, while the readers
 * go through state_dir.
 */
#include "play/event_log.hpp"

#include <unistd.h>

#include "base/clock.hpp"
#include "base/env.hpp"
#include "base/files.hpp"
#include "base/utf8.hpp"

namespace plim {

std::filesystem::path state_dir() { return home_dir() / ".plim" / "tts"; }

void append_event(std::string_view kind_name, const Json& fields) {
    const auto home = env_utf8("HOME");
    if (!home) return;
    const auto dir = std::filesystem::path(*home) / ".plim" / "tts";
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);  // a failure shows up as a failed open below

    Json record = Json::object();
    record[field::TS_MS] = now_wall_ms();
    record[field::PID] = static_cast<std::uint64_t>(::getpid());
    record[field::KIND] = kind_name;
    // Caller fields are copied after ts_ms, pid and kind, so a field with one of those keys
    // replaces it; a non-object is ignored.
    if (fields.is_object())
        for (const auto& [k, v] : fields.items()) record[k] = v;

    // One write of the whole line: concurrent appenders never interleave.
    append_whole_line(dir / EVENTS_FILE, dump_compact(record) + "\n");
}

std::string read_event_text() {
    auto text = try_read_file(state_dir() / EVENTS_FILE);
    // One invalid byte anywhere discards the whole log, not just its line.
    if (!text || !is_valid_utf8(*text)) return {};
    return std::move(*text);
}

std::vector<std::string> read_event_lines() {
    std::vector<std::string> lines;
    for_each_event_line(read_event_text(), [&](std::string_view line) { lines.emplace_back(line); });
    return lines;
}

std::optional<Json> parse_event_line(std::string_view line) {
    auto j = parse_json(line);
    if (!j || !j->is_object()) return std::nullopt;
    return j;
}

}  // namespace plim
