#pragma once
// Pronunciation overrides: a proposed entry goes into the local kestrum
// checkout's skill file when there is one, else into a local queue file for
// pasting by hand. Two front ends share it: `pron add` and the Playground's
// POST /pronunciation/propose.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/json.hpp"

namespace plim {

inline constexpr const char* KESTRUM_SKILL_FILE = "skills/tts-pronunciation/pronunciations.json";
inline constexpr const char* SHARED_KESTRUM_DIR = "/home/plim/project/kestrum";
inline constexpr const char* PROPOSAL_QUEUE_FILE = "proposed-pronunciations.json";
// Either file lists words a person added one at a time.
inline constexpr std::uint64_t PRONUNCIATIONS_MAX_BYTES = 16ull << 20;
inline constexpr const char* ENGINE_CONFIRMED = "edge-tts";
inline constexpr const char* PLAYGROUND_REASON = "Added via TTS Playground.";
inline constexpr const char* PRON_ADD_REASON = "Added via plim-tts pron add.";

// Which front end proposes: they differ in default reason, messages and
// whether a failing kestrum file falls back to the queue.
enum class PronFrontEnd { Playground, PronAdd };

struct PronProposal {
    std::string written;
    std::string narration;
    std::string reason;
};

// Where an entry went and how many entries that file holds now.
struct PronWrite {
    std::filesystem::path path;
    std::size_t total_entries = 0;
    bool already_pending = false;  // the queue held the same proposal: nothing was written
};

// The entry as written to either file; throws "written and narration are
// required" when either value is blank.
Json make_pron_entry(const PronProposal& proposal, PronFrontEnd front_end);

// The first existing skill file of the kestrum candidates: $PLIM_KESTRUM,
// `home`/project/kestrum, then the shared checkout.
std::optional<std::filesystem::path> find_kestrum_file(const std::filesystem::path& home);

// Replaces any entry with the same written form (ignoring letter case) and
// appends `entry`; stamps the file's `updated`. Throws on any failure.
PronWrite append_to_kestrum(const std::filesystem::path& file, const Json& entry, PronFrontEnd front_end);

// Appends `entry` to the queue file, unless an entry with the same written form
// and narration (each compared in lower case) is pending there already. The
// file is kept private (0600) like everything in the state directory. Content
// that is not a JSON array is first moved aside to a timestamped name beside it
// (and stderr says so), never overwritten. Throws on failure to set it aside or
// to write.
PronWrite queue_proposal(const std::filesystem::path& queue, const Json& entry, PronFrontEnd front_end);

// The proposal queue of the Playground: ~/.plim/tts/… or, without $HOME, the
// same path relative to the working directory.
std::filesystem::path playground_queue_path();

// POST /pronunciation/propose: the status and the JSON answer.
std::pair<int, Json> propose_from_playground(std::string_view body);

// GET /pronunciation/proposals.
Json list_proposals();

// Full Unicode lower-casing of valid UTF-8 (SpecialCasing's language-independent
// rules included: "İ" becomes "i\u0307", a word-final "Σ" becomes "ς").
std::string unicode_lower(std::string_view text);

}  // namespace plim
