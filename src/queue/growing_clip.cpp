/*
 * Reads and writes the small JSON file kept beside a staged clip while it is being synthesized.
 * The writer replaces the file whole with compact JSON of every Growth field; the reader takes
 * what it can, each member falling back to its default on its own, so a partly odd file still
 * yields the members that are well formed.
 */
#include "queue/growing_clip.hpp"

#include "base/error.hpp"
#include "base/files.hpp"
#include "base/json.hpp"

namespace fs = std::filesystem;

namespace plim {
namespace {

std::string_view state_word(GrowthState s) {
    switch (s) {
        case GrowthState::growing: return "growing";
        case GrowthState::complete: return "complete";
        // failed shares the final return, so any value outside the three names also writes as
        // "failed".
        case GrowthState::failed: break;
    }
    return "failed";
}

}  // namespace

fs::path growth_path(const fs::path& staged_audio) {
    fs::path p = staged_audio;
    // Appending keeps the audio's full name: "a.mp3" gives "a.mp3.growth", not a replaced
    // extension.
    p += ".growth";
    return p;
}

std::string growth_text(const Growth& growth) {
    return dump_compact(Json{{"bytes", growth.bytes},
                             {"meta", growth.meta},
                             {"pid", growth.pid},
                             {"state", state_word(growth.state)},
                             {"words", growth.words}});
}

Growth read_growth(const fs::path& staged_audio) {
    Growth g;
    const auto text = try_read_regular_file(growth_path(staged_audio), GROWTH_MAX_BYTES);
    const auto j = text ? parse_json(*text) : std::nullopt;
    if (!j || !j->is_object()) return g;
    // Any state word other than "growing" or "complete", or none at all, leaves the default
    // failed.
    const auto state = json_member<std::string>(*j, "state").value_or("");
    if (state == "growing") g.state = GrowthState::growing;
    else if (state == "complete") g.state = GrowthState::complete;
    // Counts must be unsigned JSON integers; a negative or fractional value leaves 0.
    if (const auto b = j->find("bytes"); b != j->end() && b->is_number_unsigned()) g.bytes = b->get<std::uint64_t>();
    if (const auto p = j->find("pid"); p != j->end() && p->is_number_unsigned()) g.pid = p->get<std::uint64_t>();
    g.meta = json_member<std::string>(*j, "meta").value_or("");
    if (const auto w = j->find("words"); w != j->end() && w->is_array())
        for (const auto& word : *w)
            if (word.is_string()) g.words.push_back(word.get<std::string>());
    return g;
}

void write_growth(const fs::path& staged_audio, const Growth& growth) {
    write_private_file(growth_path(staged_audio), growth_text(growth), MissingParents::fail);
}

}  // namespace plim
