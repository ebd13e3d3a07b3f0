/*
 * Saves, reads and removes the resume point as one compact JSON object holding the entry name, the
 * position in ms and the paused flag.
 */
#include "player/resume_point.hpp"

#include <system_error>

#include "base/error.hpp"
#include "base/files.hpp"
#include "base/json.hpp"

namespace fs = std::filesystem;

namespace plim {
namespace {

constexpr std::uint64_t RESUME_FILE_MAX_BYTES = 4096;
constexpr const char* ENTRY = "entry";
constexpr const char* AT_MS = "at_ms";
constexpr const char* PAUSED = "paused";

}  // namespace

void save_resume_point(const fs::path& file, const ResumePoint& point) {
    const Json j = {{ENTRY, point.entry}, {AT_MS, point.at_ms}, {PAUSED, point.paused}};
    try {
        // MissingParents::fail: a missing directory is not created, and the write fails instead.
        write_private_file(file, dump_compact(j), MissingParents::fail);
    } catch (const Error&) {
        // The clip plays on; only a takeover would start it from the beginning.
    }
}

std::optional<ResumePoint> read_resume_point(const fs::path& file, std::string_view entry) {
    const auto text = try_read_regular_file(file, RESUME_FILE_MAX_BYTES);
    if (!text) return std::nullopt;
    const auto j = parse_json(*text);
    // Anything other than a JSON object is rejected rather than half-read.
    if (!j || !j->is_object()) return std::nullopt;
    const auto named = json_member<std::string>(*j, ENTRY);
    const auto at = j->find(AT_MS);
    // A point for another entry, or one whose at_ms is missing, negative or not a number, is
    // ignored. A missing paused flag reads as false.
    if (!named || *named != entry || at == j->end() || !at->is_number_unsigned()) return std::nullopt;
    return ResumePoint{*named, at->get<std::uint64_t>(), json_member<bool>(*j, PAUSED).value_or(false)};
}

void clear_resume_point(const fs::path& file) {
    std::error_code ec;
    // The error_code overload reports a missing file or a failed removal without throwing.
    fs::remove(file, ec);
}

}  // namespace plim
