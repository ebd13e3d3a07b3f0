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
    if (fields.is_object())
        for (const auto& [k, v] : fields.items()) record[k] = v;

    // One write of the whole line: concurrent appenders never interleave.
    append_whole_line(dir / EVENTS_FILE, dump_compact(record) + "\n");
}

std::vector<std::string> read_event_lines() {
    const auto text = try_read_file(state_dir() / EVENTS_FILE);
    std::vector<std::string> lines;
    if (!text || !is_valid_utf8(*text)) return lines;
    std::string_view rest = *text;
    while (!rest.empty()) {
        const auto nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.emplace_back(line);
        if (nl == std::string_view::npos) break;
        rest.remove_prefix(nl + 1);
    }
    return lines;
}

std::optional<Json> parse_event_line(std::string_view line) {
    auto j = parse_json(line);
    if (!j || !j->is_object()) return std::nullopt;
    return j;
}

}  // namespace plim
