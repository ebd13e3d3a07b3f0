#include "history/history.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <ctime>
#include <optional>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/crypto.hpp"
#include "base/error.hpp"
#include "base/files.hpp"
#include "base/utf8.hpp"
#include "events/event_log.hpp"
#include "history/clip_meta.hpp"

namespace plim {
namespace fs = std::filesystem;
namespace {

Error io_error(const std::error_code& ec) { return Error(os_error_text(ec)); }

fs::path mp3_path(const fs::path& dir, const std::string& id) { return dir / (id + ".mp3"); }
fs::path sidecar_path(const fs::path& dir, const std::string& id) { return dir / (id + ".json"); }

enum class IdPath { inside, absent, outside };

// What follows `prefix` in `path`, component by component as typed; nothing
// when `path` does not begin with it.
std::optional<fs::path> raw_remainder(const fs::path& path, const fs::path& prefix) {
    auto p = path.begin();
    for (const auto& q : prefix) {
        if (q.empty()) continue;  // a trailing separator of the prefix
        if (p == path.end() || *p != q) return std::nullopt;
        ++p;
    }
    fs::path rest;
    for (; p != path.end(); ++p) rest /= *p;
    return rest;
}

// Where the file `name` (an id and its extension) of the store at `dir`
// leads. Ids come from outside (page routes, the command line), so the path
// is walked as the kernel walks it, one component at a time from the store,
// and refused as soon as it leaves — by "..", as an absolute path, or through
// a symbolic link, resolved or dangling — before anything outside is looked
// at: the answer for an id that leaves never depends on what exists out
// there. "absent": a component inside the store is missing.
IdPath locate_in_store(const fs::path& dir, const fs::path& name) {
    // Lexically first: an id that plainly leaves is refused without a look at the disk.
    const fs::path rel = (dir / name).lexically_normal().lexically_relative(dir.lexically_normal());
    if (rel.empty() || rel == "." || *rel.begin() == "..") return IdPath::outside;
    const std::optional<fs::path> typed = name.is_absolute() ? raw_remainder(name, dir) : std::optional(name);
    if (!typed) return IdPath::outside;

    std::error_code ec;
    const fs::path real_dir = fs::canonical(dir, ec);
    if (ec) throw io_error(ec);
    std::vector<fs::path> at;  // where the walk stands, below real_dir
    std::deque<fs::path> pending(typed->begin(), typed->end());
    int links_left = 40;  // the kernel's own bound on links in one walk
    while (!pending.empty()) {
        const fs::path part = pending.front();
        pending.pop_front();
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (at.empty()) return IdPath::outside;
            at.pop_back();
            continue;
        }
        fs::path here = real_dir;
        for (const auto& a : at) here /= a;
        here /= part;
        const auto st = fs::symlink_status(here, ec);
        if (ec || !fs::exists(st)) return IdPath::absent;
        if (!fs::is_symlink(st)) {
            at.push_back(part);
            continue;
        }
        if (--links_left < 0) throw Error(os_error_text(ELOOP));
        fs::path target = fs::read_symlink(here, ec);
        if (ec) throw io_error(ec);
        if (target.is_absolute()) {
            auto inner = raw_remainder(target, real_dir);
            if (!inner) return IdPath::outside;
            at.clear();
            target = std::move(*inner);
        }
        pending.insert(pending.begin(), target.begin(), target.end());
    }
    return at.empty() ? IdPath::outside : IdPath::inside;
}

// The id's MP3 or sidecar path, once it is known to stay inside the store.
bool require_inside(const fs::path& dir, const fs::path& name) {
    const IdPath where = locate_in_store(dir, name);
    if (where == IdPath::outside) throw Error("clip id out of history dir");
    return where == IdPath::inside;
}

// Every entry of the store, in listing order; listing errors are returned.
std::vector<fs::path> list_entries(const fs::path& dir) {
    std::vector<fs::path> out;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) throw io_error(ec);
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) throw io_error(ec);
        out.push_back(it->path());
    }
    if (ec) throw io_error(ec);
    return out;
}

// Targets may carry bytes that are not UTF-8 (they can be paths); only valid
// text is trimmed as Unicode, the rest by ASCII white space alone.
std::string trim_target(const std::string& target) {
    if (is_valid_utf8(target)) return std::string(trim_white_space(target));
    const char* ws = " \t\n\v\f\r";
    const auto b = target.find_first_not_of(ws);
    if (b == std::string::npos) return "";
    return target.substr(b, target.find_last_not_of(ws) - b + 1);
}

}  // namespace

fs::path history_dir() {
    const fs::path dir = state_dir() / HISTORY_DIR_NAME;
    ensure_private_dir(dir);
    return dir;
}

bool looks_like_mpeg_audio(std::string_view bytes) {
    if (bytes.starts_with("ID3")) return true;
    return bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
           (static_cast<unsigned char>(bytes[1]) & 0xE0) == 0xE0;
}

void require_mpeg_audio(std::string_view bytes, std::string_view shown, std::string_view command) {
    if (!looks_like_mpeg_audio(bytes))
        throw Error(fmt::format("not MPEG audio: {}", shown),
                    {fmt::format("it starts with neither an ID3 tag nor an MPEG frame sync; {} takes MP3 files",
                                 command)});
}

std::string clip_hash(std::string_view mp3) {
    return sha256_hex(mp3).substr(0, 8);
}

std::string history_stamp(std::chrono::system_clock::time_point t) {
    return utc_text(t, "%Y%m%d-%H%M%S");
}

std::string rfc3339_utc(std::chrono::system_clock::time_point t) {
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                           t - std::chrono::floor<std::chrono::seconds>(t))
                           .count();
    std::string fraction;
    if (nanos == 0) {
    } else if (nanos % 1'000'000 == 0) {
        fraction = fmt::format(".{:03}", nanos / 1'000'000);
    } else if (nanos % 1'000 == 0) {
        fraction = fmt::format(".{:06}", nanos / 1'000);
    } else {
        fraction = fmt::format(".{:09}", nanos);
    }
    return utc_text(t, "%Y-%m-%dT%H:%M:%S") + fraction + "+00:00";
}

std::string clip_sidecar_text(const Clip& clip) {
    OrderedJson j;
    j["id"] = clip.id;
    j["text"] = clip.text;
    j["voice"] = clip.voice;
    j["rate"] = clip.rate;
    j["created_at"] = clip.created_at;
    j["size_bytes"] = clip.size_bytes;
    j["source"] = clip.source;
    if (clip.tts_hash) j["tts_hash"] = *clip.tts_hash;
    return dump_pretty(j);
}

void to_json(Json& j, const Clip& clip) {
    j = Json{{"id", clip.id},
             {"text", clip.text},
             {"voice", clip.voice},
             {"rate", clip.rate},
             {"created_at", clip.created_at},
             {"size_bytes", clip.size_bytes},
             {"source", clip.source}};
    if (clip.tts_hash) j["tts_hash"] = *clip.tts_hash;
}

std::optional<Clip> parse_clip(std::string_view text) {
    const auto j = parse_json(text);
    if (!j || !j->is_object()) return std::nullopt;
    Clip c;
    for (auto [name, slot] : {std::pair{"id", &c.id}, {"text", &c.text}, {"voice", &c.voice}, {"rate", &c.rate},
                              {"created_at", &c.created_at}, {"source", &c.source}}) {
        const auto it = j->find(name);
        if (it == j->end() || !it->is_string()) return std::nullopt;
        *slot = it->get<std::string>();
    }
    const auto size = j->find("size_bytes");
    if (size == j->end() || !size->is_number_unsigned()) return std::nullopt;
    c.size_bytes = size->get<std::uint64_t>();
    if (const auto hash = j->find("tts_hash"); hash != j->end() && !hash->is_null()) {
        if (!hash->is_string()) return std::nullopt;
        c.tts_hash = hash->get<std::string>();
    }
    return c;
}

Clip save_clip(std::string_view mp3, const std::string& text, const std::string& voice, const std::string& rate,
               const std::string& source, const std::optional<std::string>& tts_hash) {
    const fs::path dir = history_dir();
    Clip clip;
    clip.id = history_stamp(std::chrono::system_clock::now()) + "-" + clip_hash(mp3);
    write_private_file(mp3_path(dir, clip.id), mp3);
    clip.text = text;
    clip.voice = voice;
    clip.rate = rate;
    clip.source = source;
    clip.tts_hash = tts_hash;
    clip.size_bytes = mp3.size();
    clip.created_at = rfc3339_utc(std::chrono::system_clock::now());
    write_private_file(sidecar_path(dir, clip.id), clip_sidecar_text(clip));
    return clip;
}

std::vector<Clip> list_clips() {
    const fs::path dir = history_dir();
    std::vector<Clip> clips;
    for (const auto& entry : list_entries(dir)) {
        if (entry.extension() != ".json") continue;
        // Opened like a queue entry: a FIFO or device named *.json must not
        // hold up the listing.
        const auto text = try_read_regular_file(entry, CLIP_META_MAX_BYTES);
        if (!text) continue;
        auto clip = parse_clip(*text);
        if (!clip) continue;
        std::error_code ec;
        if (!fs::exists(mp3_path(dir, clip->id), ec)) continue;
        clips.push_back(std::move(*clip));
    }
    std::stable_sort(clips.begin(), clips.end(),
                     [](const Clip& a, const Clip& b) { return a.created_at > b.created_at; });
    return clips;
}

fs::path resolve_clip_id(const std::string& id) {
    const fs::path dir = history_dir();
    if (!require_inside(dir, id + ".mp3")) throw Error(fmt::format("clip not found: {}", utf8_lossy(id)));
    return mp3_path(dir, id);
}

std::optional<fs::path> latest_clip() {
    const fs::path dir = history_dir();
    std::optional<fs::path> best;
    timespec best_time{};
    for (const auto& entry : list_entries(dir)) {
        if (entry.extension() != ".mp3") continue;
        struct stat st {};
        if (::stat(entry.c_str(), &st) != 0) continue;
        const timespec t = st.st_mtim;
        if (!best || t.tv_sec > best_time.tv_sec || (t.tv_sec == best_time.tv_sec && t.tv_nsec > best_time.tv_nsec)) {
            best = entry;
            best_time = t;
        }
    }
    return best;
}

void delete_clip(const std::string& id) {
    const fs::path dir = history_dir();
    const fs::path mp3 = mp3_path(dir, id);
    const fs::path sidecar = sidecar_path(dir, id);
    // Both paths are checked before either is touched; an id naming nothing deletes nothing.
    const bool has_mp3 = require_inside(dir, id + ".mp3");
    const bool has_sidecar = require_inside(dir, id + ".json");
    std::error_code ec;
    if (has_mp3) fs::remove(mp3, ec);  // either may already be gone; that is fine
    if (has_sidecar) fs::remove(sidecar, ec);
}

fs::path resolve_play_target(const std::string& raw) {
    const std::string target = trim_target(raw);
    if (target.empty()) throw Error("empty target — pass a path, history id, or 'last'");
    if (target == "last") {
        auto latest = latest_clip();
        if (!latest) throw Error("no clips in ~/.plim/tts/history/ yet");
        return *latest;
    }
    std::error_code ec;
    if (fs::is_regular_file(target, ec)) return target;
    try {
        return resolve_clip_id(target);
    } catch (const Error&) {
        // Not a whole id: try it as a fragment of one below.
    }
    // Every clip the text could mean is gathered first: picking the first of
    // several would play a clip the caller never named.
    const fs::path dir = history_dir();
    std::set<std::string> ids;
    for (const auto& entry : list_entries(dir)) {
        if (entry.extension() != ".mp3") continue;
        if (const std::string id = entry.stem().string(); id.find(target) != std::string::npos) ids.insert(id);
    }
    for (const auto& clip : list_clips())
        if (clip.tts_hash && !clip.tts_hash->empty() && clip.tts_hash->starts_with(target)) ids.insert(clip.id);
    if (ids.size() > 1) throw AmbiguousTarget(target, {ids.begin(), ids.end()});
    if (ids.size() == 1) return mp3_path(dir, *ids.begin());
    throw Error(fmt::format("not a file, history id, or 'last': {}", utf8_lossy(target)));
}

AmbiguousTarget::AmbiguousTarget(const std::string& target, std::vector<std::string> ids)
    : Error(fmt::format("'{}' matches {} history clips; none was queued — pass more of the one you mean:",
                        utf8_lossy(target), ids.size())),
      ids_(std::move(ids)) {}

}  // namespace plim
