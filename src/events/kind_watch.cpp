/*
 * Scans the event log incrementally for records of one kind, parsing only lines whose raw text
 * contains the compact `"kind":"…"` needle and keeping those stamped at or after `since`. Each
 * look opens the log afresh, starts at the offset the previous look left and moves it to the
 * reader's lines_end. last_record_of_kind runs the same walk over only the log's tail and keeps
 * the newest match.
 */
#include "events/kind_watch.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "events/event_log.hpp"

namespace plim {

std::optional<Json> last_record_of_kind(const std::filesystem::path& log, const std::string& kind,
                                        std::uint64_t since, std::uint64_t tail_bytes) {
    KindWatch watch(log, kind, since);
    std::error_code ec;
    const auto size = std::filesystem::file_size(log, ec);
    // With a 10,000-byte log and tail_bytes 4096 the walk starts at byte 5904; if file_size fails,
    // the offset stays 0 and the whole log is read.
    if (!ec && size > tail_bytes) watch.offset_ = size - tail_bytes;  // a cut first line does not parse
    auto found = watch.look();
    if (found.empty()) return std::nullopt;
    return found.back();
}

KindWatch::KindWatch(std::filesystem::path log, std::string kind, std::uint64_t since)
    : log_(std::move(log)), kind_(std::move(kind)), needle_("\"kind\":\"" + kind_ + "\""), since_(since) {}

std::vector<Json> KindWatch::look() {
    std::vector<Json> found;
    bool not_regular = false;
    const int fd = open_event_log(log_, not_regular);
    if (fd < 0) return found;
    struct stat st {};
    // A log replaced by a shorter one is read from its start.
    if (::fstat(fd, &st) == 0 && static_cast<std::uint64_t>(st.st_size) < offset_) offset_ = 0;
    {
        EventLogReader reader(fd, offset_);
        while (const auto block = reader.next_block()) {
            // Only lines that name the kind are parsed.
            if (::memmem(block->data(), block->size(), needle_.data(), needle_.size()) == nullptr) continue;
            for_each_event_line(*block, [&](std::string_view line) {
                if (line.find(needle_) == std::string_view::npos) return;
                const auto record = parse_event_line(line);
                if (!record) return;
                const auto kind = record->find(field::KIND);
                const auto ts = record->find(field::TS_MS);
                if (kind == record->end() || *kind != kind_) return;
                if (ts == record->end() || !ts->is_number_unsigned() || ts->get<std::uint64_t>() < since_) return;
                found.push_back(*record);
            });
        }
        // lines_end stops just past the last newline, so a line still being written is read whole
        // on the next look instead of being lost or half-parsed.
        offset_ = reader.lines_end();
    }
    ::close(fd);
    return found;
}

}  // namespace plim
