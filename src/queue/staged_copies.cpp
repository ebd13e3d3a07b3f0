#include "queue/staged_copies.hpp"

#include <set>
#include <string>
#include <system_error>

#include "base/error.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "queue/growing_clip.hpp"
#include "queue/queue.hpp"

namespace fs = std::filesystem;

namespace plim {
namespace {

// The audio paths the queue's entries name, as written.
std::set<std::string> queued_audio(const fs::path& queue_dir) {
    std::set<std::string> out;
    for (const auto& entry : list_queue(queue_dir)) {
        const auto text = try_read_regular_file(entry, QUEUE_ENTRY_MAX_BYTES);
        if (!text) continue;
        const auto j = parse_json(*text);
        if (!j || !j->is_object()) continue;
        const auto mp3 = j->find("mp3");
        if (mp3 != j->end() && mp3->is_string()) {
            out.insert(mp3->get<std::string>());
            out.insert(growth_path(mp3->get<std::string>()).string());
        }
    }
    return out;
}

}  // namespace

bool remove_staged_copy(const fs::path& clips_dir, const fs::path& copy) {
    const fs::path name = copy.filename();
    if (name.empty() || name == "." || name == "..") return false;
    std::error_code ec;
    const fs::path staging = fs::canonical(clips_dir, ec);
    if (ec) return false;
    // The directory it sits in, links resolved; the copy itself is not
    // followed (deleting a link deletes only the link).
    const fs::path parent = fs::canonical(copy.has_parent_path() ? copy.parent_path() : fs::path("."), ec);
    if (ec || parent != staging) return false;
    fs::remove(staging / name, ec);
    return true;
}

void remove_stale_staged_copies(const fs::path& clips_dir, const fs::path& queue_dir, fs::file_time_type now) {
    std::error_code ec;
    fs::directory_iterator it(clips_dir, ec);
    if (ec) return;
    const std::set<std::string> keep = queued_audio(queue_dir);
    for (const auto& e : it) {
        std::error_code tec;
        const auto modified = e.last_write_time(tec);
        if (tec || modified > now || now - modified <= STAGED_MAX_AGE) continue;
        if (keep.count(e.path().string())) continue;
        std::error_code rec;
        fs::remove(e.path(), rec);
    }
}

// Only what the drainer would play is staged: a FIFO, a device or a file
// under /proc (size 0 by stat, endless by read) is left where it is.
bool stage_copy(const fs::path& from, const fs::path& to) {
    try {
        copy_regular_file(from, to, MAX_CLIP_BYTES);
        return true;
    } catch (const Error&) {
        return false;  // a partial copy is already removed
    }
}

}  // namespace plim
