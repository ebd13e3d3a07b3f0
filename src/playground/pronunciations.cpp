/*
 * Turns a pronunciation proposal into a dated entry and files it, either into the kestrum
 * pronunciations.json or, failing that, into a private proposal queue under HOME. Both writers
 * take a DirectoryLock on the file's directory, read the whole file, change it in memory and write
 * it back whole, so concurrent writers are serialised. unicode_lower gives the case-insensitive
 * comparison both writers use to spot the same words. propose_from_playground is the Playground's
 * entry point: it parses the request body, builds the entry, tries kestrum first and falls back to
 * the queue, returning an HTTP status with a JSON body; list_proposals reads the queue back.
 */
#include "playground/pronunciations.hpp"

#include <utf8proc.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/env.hpp"
#include "base/error.hpp"
#include "base/files.hpp"
#include "base/utf8.hpp"
#include "events/event_log.hpp"
#include "playground/request_body.hpp"

namespace plim {
namespace {

namespace fs = std::filesystem;

std::string utc_now_formatted(std::string_view pattern) {
    // now_wall_ms gives milliseconds since the epoch; the pattern is applied in UTC, so the text
    // does not depend on the machine's time zone.
    return utc_text(std::chrono::system_clock::time_point(std::chrono::milliseconds(now_wall_ms())), pattern);
}

// Used for both an entry's added_date and the file's "updated" member.
std::string today_utc() { return utc_now_formatted("%Y-%m-%d"); }

// PLIM_USER takes precedence over USER; "unknown" when neither is set.
std::string added_by() {
    if (auto v = env_utf8("PLIM_USER")) return *v;
    if (auto v = env_utf8("USER")) return *v;
    return "unknown";
}

// A name beside `file` that nothing holds yet: file.unreadable-<UTC stamp>[-n].
fs::path set_aside_name(const fs::path& file) {
    const std::string base = file.string() + ".unreadable-" + utc_now_formatted("%Y%m%d-%H%M%S");
    fs::path candidate = base;
    std::error_code ec;
    // symlink_status makes a dangling link count as taken; the loop tries -2, -3 and so on until a
    // name is free, and an error from the check ends it with that candidate.
    for (int n = 2; fs::exists(fs::symlink_status(candidate, ec)); ++n) candidate = fmt::format("{}-{}", base, n);
    return candidate;
}

std::string written_file(const Json& root, bool final_newline) {
    // The kestrum file always gets a final newline; the queue gets one only when written by `pron
    // add`.
    std::string text = dump_pretty(root);
    if (final_newline) text += '\n';
    return text;
}

}  // namespace

namespace {

// Cased (Unicode 3.13): letters with a case, and those that change under case mapping.
bool is_cased(char32_t c) {
    const auto cp = static_cast<utf8proc_int32_t>(c);
    // Cased if the general category is Lu, Ll or Lt, or if simple upper- or lower-casing changes
    // the character.
    const auto cat = utf8proc_category(cp);
    return cat == UTF8PROC_CATEGORY_LU || cat == UTF8PROC_CATEGORY_LL || cat == UTF8PROC_CATEGORY_LT ||
           utf8proc_tolower(cp) != cp || utf8proc_toupper(cp) != cp;
}

// Case_Ignorable: marks, format characters, modifiers, and the apostrophes and
// dots that may sit inside a word (Word_Break MidLetter, MidNumLet, Single_Quote).
bool is_case_ignorable(char32_t c) {
    switch (c) {
        case 0x0027: case 0x002E: case 0x003A: case 0x00B7: case 0x0387: case 0x055F: case 0x05F4:
        case 0x2018: case 0x2019: case 0x2024: case 0x2027: case 0xFE13: case 0xFE52: case 0xFE55:
        case 0xFF07: case 0xFF0E: case 0xFF1A:
            return true;
        default:
            break;
    }
    // Beyond the listed punctuation: nonspacing and enclosing marks, format characters, modifier
    // letters and modifier symbols.
    const auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(c));
    return cat == UTF8PROC_CATEGORY_MN || cat == UTF8PROC_CATEGORY_ME || cat == UTF8PROC_CATEGORY_CF ||
           cat == UTF8PROC_CATEGORY_LM || cat == UTF8PROC_CATEGORY_SK;
}

constexpr char32_t CAPITAL_SIGMA = 0x03A3;
constexpr char32_t FINAL_SIGMA = 0x03C2;
constexpr char32_t CAPITAL_I_WITH_DOT = 0x0130;

// Final_Sigma: a cased letter before (case-ignorables between), none after.
bool ends_a_word(const std::vector<char32_t>& s, std::size_t at) {
    // Scans back past case-ignorables and lets the first other character decide, then forward the
    // same way. For "ΟΔΟΣ" at index 3 an "Ο" precedes it and nothing follows, so the result is
    // true; for "ΣΑ" at index 0 nothing precedes it, so the result is false.
    bool cased_before = false;
    for (std::size_t i = at; i-- > 0;) {
        if (is_case_ignorable(s[i])) continue;
        cased_before = is_cased(s[i]);
        break;
    }
    if (!cased_before) return false;
    for (std::size_t i = at + 1; i < s.size(); ++i) {
        if (is_case_ignorable(s[i])) continue;
        return !is_cased(s[i]);
    }
    return true;
}

void append_scalar(std::string& out, char32_t c) {
    utf8proc_uint8_t buf[4];
    // utf8proc_encode_char returns the byte count written, from 1 to 4, so only those bytes are
    // appended.
    const auto n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(c), buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
}

}  // namespace

std::string unicode_lower(std::string_view text) {
    std::vector<char32_t> scalars;
    // The whole text is decoded first because the final-sigma test needs the characters on both
    // sides of each position.
    for (std::size_t i = 0; i < text.size();) scalars.push_back(next_scalar(text, i));
    std::string out;
    // Only a size hint: the output can be longer, since "İ" takes two UTF-8 bytes and becomes
    // three.
    out.reserve(text.size());
    for (std::size_t i = 0; i < scalars.size(); ++i) {
        const char32_t c = scalars[i];
        // The two language-independent mappings of SpecialCasing that simple
        // lower-casing gets wrong: "İ" keeps its dot, and a word-final "Σ" is "ς".
        if (c == CAPITAL_I_WITH_DOT) {
            out += "i\xCC\x87";  // U+0069 U+0307
        } else if (c == CAPITAL_SIGMA && ends_a_word(scalars, i)) {
            append_scalar(out, FINAL_SIGMA);
        } else {
            append_scalar(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c))));
        }
    }
    return out;
}

Json make_pron_entry(const PronProposal& proposal, PronFrontEnd front_end) {
    // Both fields are trimmed before the emptiness check, so whitespace-only input is rejected the
    // same as empty input; the thrown Error becomes a 400 in propose_from_playground.
    const auto written = trim_white_space(proposal.written);
    const auto narration = trim_white_space(proposal.narration);
    if (written.empty() || narration.empty()) throw Error("written and narration are required");
    std::string reason(trim_white_space(proposal.reason));
    // An empty reason gets a default chosen by front end, so each stored entry carries a non-empty
    // reason.
    if (reason.empty()) reason = front_end == PronFrontEnd::Playground ? PLAYGROUND_REASON : PRON_ADD_REASON;
    Json entry = Json::object();
    entry["added_by"] = added_by();
    entry["added_date"] = today_utc();
    entry["engines_confirmed"] = Json::array({ENGINE_CONFIRMED});
    entry["narration"] = std::string(narration);
    entry["reason"] = reason;
    entry["written"] = std::string(written);
    return entry;
}

std::optional<fs::path> find_kestrum_file(const fs::path& home) {
    std::vector<fs::path> candidates;
    // Candidates in order: PLIM_KESTRUM, then HOME/project/kestrum, then SHARED_KESTRUM_DIR. The
    // first directory holding the skill file wins, and an error while checking counts as absent.
    // An empty home gives "/project/kestrum".
    if (auto dir = env_utf8("PLIM_KESTRUM")) candidates.emplace_back(*dir);
    candidates.emplace_back(home.string() + "/project/kestrum");
    candidates.emplace_back(SHARED_KESTRUM_DIR);
    for (const auto& dir : candidates) {
        const fs::path file = dir / KESTRUM_SKILL_FILE;
        std::error_code ec;
        if (fs::exists(file, ec)) return file;
    }
    return std::nullopt;
}

PronWrite append_to_kestrum(const fs::path& file, const Json& entry, PronFrontEnd front_end) {
    // Read, changed and replaced whole under one lock: two writers at once
    // (`pron add`, the Playground) never lose each other's entry.
    const DirectoryLock lock(file.parent_path());
    std::string text;
    try {
        // Reading is capped at PRONUNCIATIONS_MAX_BYTES, and failures are rethrown with the path
        // added.
        text = read_regular_file(file, PRONUNCIATIONS_MAX_BYTES);
    } catch (const Error& e) {
        throw Error::wrap(fmt::format("read {}", file.string()), e);
    }
    std::optional<Json> root;
    try {
        root = Json::parse(text);
    } catch (const Json::exception& e) {
        throw Error(fmt::format("parse {}: {}", file.string(), parser_message(e)));
    }
    if (!root->is_object())
        throw Error(front_end == PronFrontEnd::Playground ? "pronunciations.json is not a JSON object"
                                                          : "not an object");
    (*root)["updated"] = today_utc();
    auto entries = root->find("entries");
    // Any throw here happens before the write, so the file stays as it was even though "updated"
    // has already been set in memory.
    if (entries == root->end() || !entries->is_array()) throw Error("no entries array");

    // Any earlier entry whose written form matches case-insensitively is dropped, and the new
    // entry is appended last. With "Nginx" stored and "NGINX" proposed, the old entry goes and the
    // count stays the same. Non-object entries are kept untouched.
    const std::string key = unicode_lower(entry.at("written").get<std::string>());
    Json kept = Json::array();
    for (auto& e : *entries) {
        const auto w = e.is_object() ? e.find("written") : e.end();
        const bool same = e.is_object() && w != e.end() && w->is_string() && unicode_lower(w->get<std::string>()) == key;
        if (!same) kept.push_back(std::move(e));
    }
    kept.push_back(entry);
    *entries = std::move(kept);

    try {
        write_file(file, written_file(*root, true));
    } catch (const Error& e) {
        throw Error::wrap(fmt::format("write {}", file.string()), e);
    }
    // The count is taken after the replacement, so it is the file's real number of entries.
    return {file, entries->size()};
}

PronWrite queue_proposal(const fs::path& queue, const Json& entry, PronFrontEnd front_end) {
    Json proposals = Json::array();
    std::error_code ec;
    try {
        // A failure here is ignored on purpose; the write below reports it.
        ensure_private_dir(queue.parent_path());
    } catch (const Error&) {
        // Shows up when the queue is written.
    }
    const DirectoryLock lock(queue.parent_path());
    // The lock is already held here, so the existence check, the read and the write all happen
    // under one lock.
    if (fs::exists(fs::symlink_status(queue, ec))) {
        std::string text;
        try {
            text = read_regular_file(queue, PRONUNCIATIONS_MAX_BYTES);
        } catch (const Error& e) {
            // Unreadable is not empty: writing over it could lose what it holds.
            throw Error::wrap(fmt::format("read {}", queue.string()), e);
        }
        // Invalid UTF-8, bad JSON, or JSON that is not an array is moved aside and replaced by a
        // fresh list. A read failure instead throws, above.
        auto parsed = is_valid_utf8(text) ? parse_json(text) : std::nullopt;
        if (parsed && parsed->is_array()) {
            proposals = std::move(*parsed);
        } else {
            const fs::path aside = set_aside_name(queue);
            fs::rename(queue, aside, ec);
            // If the move fails, nothing is written, so the old file is never overwritten.
            if (ec)
                throw Error(fmt::format("move aside {}: {}", queue.string(), os_error_text(ec)));
            fmt::print(stderr, "plim-tts: {} is not a JSON array — moved it to {}\n", terminal_path(queue.string()),
                       terminal_path(aside.string()));
            std::fflush(stderr);
        }
    }
    // The same words proposed again are one proposal for whoever reviews the queue.
    const auto same_words = [&](const Json& e) {
        // Both written and narration must be strings in both entries and match case-insensitively;
        // a missing member means the entries differ.
        for (const char* key : {"written", "narration"}) {
            const auto a = json_member<std::string>(e, key), b = json_member<std::string>(entry, key);
            if (!a || !b || unicode_lower(*a) != unicode_lower(*b)) return false;
        }
        return true;
    };
    for (const Json& e : proposals)
        if (same_words(e)) return {queue, proposals.size(), true};
    proposals.push_back(entry);
    try {
        write_private_file(queue, written_file(proposals, front_end == PronFrontEnd::PronAdd));
    } catch (const Error& e) {
        throw Error::wrap(fmt::format("write {}", queue.string()), e);
    }
    return {queue, proposals.size()};
}

fs::path playground_queue_path() {
    const std::string home = env_utf8("HOME").value_or("");
    const fs::path rel = fs::path(".plim") / "tts" / PROPOSAL_QUEUE_FILE;
    // With HOME unset or empty, the queue path is relative to the working directory.
    return home.empty() ? rel : fs::path(home) / rel;
}

std::pair<int, Json> propose_from_playground(std::string_view body) {
    // Every failure body has ok false and an error text; 400 means a bad request and 500 means the
    // queue could not be written.
    auto failure = [](int status, std::string text) {
        return std::pair<int, Json>{status, Json{{"error", std::move(text)}, {"ok", false}}};
    };
    PronProposal proposal;
    try {
        const Json j = parse_body_object(body);
        proposal.written = *string_member(j, "written", true);
        proposal.narration = *string_member(j, "narration", true);
        // written and narration are required members; a missing reason becomes empty, so the
        // front-end default applies.
        proposal.reason = string_member(j, "reason", false).value_or("");
    } catch (const BadJson& e) {
        return failure(400, std::string("bad json: ") + e.what());
    }
    Json entry;
    try {
        entry = make_pron_entry(proposal, PronFrontEnd::Playground);
    } catch (const Error& e) {
        return failure(400, e.what());
    }

    const std::string home = env_utf8("HOME").value_or("");
    // Any exception while appending to kestrum, not just Error, is logged to stderr and falls
    // through to the queue, so a broken kestrum file still lets the proposal be saved.
    if (const auto kestrum = find_kestrum_file(home)) {
        try {
            const PronWrite w = append_to_kestrum(*kestrum, entry, PronFrontEnd::Playground);
            return {200, Json{{"entry", entry},
                              {"next_step", fmt::format("commit + push {} so the service-tts container picks it up "
                                                        "on next redeploy",
                                                        w.path.string())},
                              {"ok", true},
                              {"path", w.path.string()},
                              {"target", "kestrum"},
                              {"total_entries", w.total_entries}}};
        } catch (const std::exception& e) {
            fmt::print(stderr, "plim-tts: kestrum append failed ({}) — falling back to proposal queue\n",
                       terminal_text(error_text(e)));
            std::fflush(stderr);
        }
    }

    const fs::path queue = playground_queue_path();
    try {
        ensure_private_dir(queue.parent_path());
    } catch (const Error&) {
        // The write below reports the real trouble.
    }
    try {
        const PronWrite w = queue_proposal(queue, entry, PronFrontEnd::Playground);
        return {200, Json{{"entry", entry},
                          {"next_step", fmt::format("kestrum checkout not found — entry saved to {}. Paste this JSON "
                                                    "into kestrum/skills/tts-pronunciation/pronunciations.json > "
                                                    "entries when you're ready.",
                                                    w.path.string())},
                          {"ok", true},
                          {"path", w.path.string()},
                          {"target", "queue"},
                          {"total_entries", w.total_entries}}};
    } catch (const std::exception& e) {
        // The only 500: both the kestrum append (if tried) and the queue write have failed.
        return failure(500, "write queue: " + error_text(e));
    }
}

Json list_proposals() {
    const fs::path queue = playground_queue_path();
    Json proposals = Json::array();
    // A missing, unreadable or invalid-UTF-8 queue, or one that is not an array, gives an empty
    // list with ok true. This read takes no lock.
    if (auto text = try_read_regular_file(queue, PRONUNCIATIONS_MAX_BYTES); text && is_valid_utf8(*text)) {
        if (auto parsed = parse_json(*text); parsed && parsed->is_array()) proposals = std::move(*parsed);
    }
    return Json{{"ok", true}, {"path", queue.string()}, {"proposals", std::move(proposals)}};
}

}  // namespace plim
