#include "events/clip_records.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "events/event_log.hpp"

namespace plim {

namespace {

// Bytes remembered before the read offset to notice a log rewritten in place.
constexpr std::size_t TAIL_BYTES = 64;

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

ssize_t pread_retry(int fd, char* buf, std::size_t n, std::uint64_t offset) {
    for (;;) {
        const ssize_t got = ::pread(fd, buf, n, static_cast<off_t>(offset));
        if (got >= 0 || errno != EINTR) return got;
    }
}

// Parses one candidate line; false when `visit` asked to stop.
bool visit_line(std::string_view line, std::string_view clip, const std::function<bool(const Json&)>& visit) {
    const auto record = parse_event_line(line);
    if (!record) return true;
    const auto it = record->find(field::CLIP);
    if (it == record->end() || !it->is_string() || it->get_ref<const std::string&>() != clip) return true;
    return visit(*record);
}

// Visits the lines of data[0, n) that contain the name or a backslash, in
// order. The text holds whole lines; the last one may lack its newline.
bool scan_lines(const char* data, std::size_t n, std::string_view clip,
                const std::function<bool(const Json&)>& visit) {
    const char* const end = data + n;
    const char* pos = data;
    // The next hit of each search, kept until the scan passes it, so that
    // frequent hits of one never make the other rescan the same bytes.
    const char* name_hit = nullptr;
    const char* slash_hit = nullptr;
    bool name_done = false;
    bool slash_done = false;
    while (pos < end) {
        if (!name_done && (name_hit == nullptr || name_hit < pos)) {
            name_hit = static_cast<const char*>(::memmem(pos, end - pos, clip.data(), clip.size()));
            name_done = name_hit == nullptr;
        }
        if (!slash_done && (slash_hit == nullptr || slash_hit < pos)) {
            slash_hit = static_cast<const char*>(std::memchr(pos, '\\', end - pos));
            slash_done = slash_hit == nullptr;
        }
        const char* hit = name_done ? slash_hit : slash_done ? name_hit : std::min(name_hit, slash_hit);
        if (hit == nullptr) return true;
        const char* nl_before = static_cast<const char*>(::memrchr(pos, '\n', hit - pos));
        const char* line_start = nl_before ? nl_before + 1 : pos;
        const char* nl_after = static_cast<const char*>(std::memchr(hit, '\n', end - hit));
        const char* line_end = nl_after ? nl_after : end;
        if (!visit_line(std::string_view(line_start, line_end - line_start), clip, visit)) return false;
        pos = nl_after ? nl_after + 1 : end;
    }
    return true;
}

std::uint64_t record_ts(const Json& record) {
    const auto it = record.find(field::TS_MS);
    return it != record.end() && it->is_number_unsigned() ? it->get<std::uint64_t>() : 0;
}

bool is_kind(const Json& record, std::string_view kind_name) {
    const auto it = record.find(field::KIND);
    return it != record.end() && it->is_string() && it->get_ref<const std::string&>() == kind_name;
}

}  // namespace

ClipScan scan_clip_records(int fd, std::uint64_t offset, std::string_view clip,
                           const std::function<bool(const Json&)>& visit) {
    ClipScan result{offset, false};
    EventLogReader reader(fd, offset);  // a read error ends the log there
    while (const auto block = reader.next_block()) {
        const bool go_on = scan_lines(block->data(), block->size(), clip, visit);
        // Only whole lines count as read: the last one may still be being written.
        result.next_offset = reader.lines_end();
        if (!go_on) {
            result.stopped = true;
            return result;
        }
    }
    result.next_offset = reader.lines_end();  // a line skipped for its length after the last block
    return result;
}

ClipEndWatch::ClipEndWatch(std::filesystem::path log, std::string clip, std::uint64_t since,
                           std::optional<std::string> src, std::optional<std::string> entry)
    : log_(std::move(log)), clip_(std::move(clip)), since_(since), src_(std::move(src)), entry_(std::move(entry)) {}

std::optional<Json> ClipEndWatch::look() {
    bool not_regular = false;  // the wait says so once, before it starts
    const Fd fd(open_event_log(log_, not_regular));
    struct stat st {};
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0) return std::nullopt;

    bool restart = st.st_dev != dev_ || st.st_ino != ino_ || static_cast<std::uint64_t>(st.st_size) < offset_;
    if (!restart && !tail_.empty()) {
        std::string now(tail_.size(), '\0');
        const ssize_t got = pread_retry(fd.get(), now.data(), now.size(), offset_ - tail_.size());
        restart = got != static_cast<ssize_t>(now.size()) || now != tail_;
    }
    if (restart) {
        offset_ = 0;
        tail_.clear();
        pending_.reset();
        dev_ = st.st_dev;
        ino_ = st.st_ino;
    }

    std::optional<Json> found;
    const ClipScan scan = scan_clip_records(fd.get(), offset_, clip_, [&](const Json& record) {
        if (record_ts(record) < since_) return true;
        if (const auto it = record.find(field::SRC); src_ && it != record.end() && it->is_string() && *it != *src_)
            return true;
        if (is_kind(record, kind::CLIP_END)) {
            const auto verdict = record.find(field::VERDICT);
            // The drainer says next whether it tries again.
            if (verdict != record.end() && *verdict == "no-playback") {
                pending_ = record;
                return true;
            }
            found = record;
        } else if (is_kind(record, kind::CLIP_RETRY)) {
            pending_.reset();
            return true;
        } else if (is_kind(record, kind::CLIP_GAVE_UP)) {
            found = pending_ ? *pending_ : record;
        } else if (is_kind(record, kind::CLIP_CANCELLED)) {
            found = record;
        } else if (is_kind(record, kind::CLIP_SUPERSEDED) || is_kind(record, kind::CLIP_EXPIRED)) {
            if (const auto it = record.find(field::ENTRY);
                entry_ && it != record.end() && it->is_string() && *it != *entry_)
                return true;
            found = record;
        } else {
            return true;
        }
        return false;
    });
    if (found) return found;

    offset_ = scan.next_offset;
    tail_.assign(std::min<std::uint64_t>(offset_, TAIL_BYTES), '\0');
    if (!tail_.empty() && pread_retry(fd.get(), tail_.data(), tail_.size(), offset_ - tail_.size()) !=
                              static_cast<ssize_t>(tail_.size()))
        tail_.clear();
    return std::nullopt;
}

}  // namespace plim
