#include "events/event_log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/env.hpp"
#include "base/error.hpp"
#include "base/files.hpp"
#include "base/utf8.hpp"

namespace plim {

bool append_event(std::string_view kind_name, const Json& fields) {
    const auto home = env_utf8("HOME");
    if (!home) return false;
    const auto dir = std::filesystem::path(*home) / ".plim" / "tts";
    try {
        ensure_private_dir(dir);
    } catch (const Error&) {
        // Shows up as a failed append below.
    }

    Json record = Json::object();
    record[field::TS_MS] = now_wall_ms();
    record[field::PID] = static_cast<std::uint64_t>(::getpid());
    record[field::KIND] = kind_name;
    if (fields.is_object())
        for (const auto& [k, v] : fields.items()) record[k] = v;

    // One write of the whole line: concurrent appenders never interleave.
    return append_whole_line(dir / EVENTS_FILE, dump_compact(record) + "\n");
}

std::vector<std::string> read_event_lines() {
    std::vector<std::string> lines;
    EventLogReader reader;
    while (const auto block = reader.next_block())
        for_each_event_line(*block, [&](std::string_view line) { lines.emplace_back(line); });
    if (!reader.ok()) lines.clear();  // a log that cannot be read is no log
    return lines;
}

int open_event_log(const std::filesystem::path& log, bool& not_regular) {
    not_regular = false;
    const int fd = ::open(log.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0 || is_ordinary_file(fd)) return fd;
    ::close(fd);
    not_regular = true;
    return -1;
}

void print_event_log_not_regular(const std::filesystem::path& log) {
    fmt::print(stderr, "plim-tts: {} is not a regular file — read as no event log; remove it so events are logged\n",
               terminal_path(log.string()));
    std::fflush(stderr);
}

EventLogReader::EventLogReader(std::size_t block_size, std::size_t max_line)
    : block_size_(block_size == 0 ? 1 : block_size), max_line_(max_line) {
    fd_ = open_event_log(state_dir() / EVENTS_FILE, not_regular_);
    if (fd_ < 0) eof_ = true;  // missing, unopenable or no file: empty
}

EventLogReader::EventLogReader(int fd, std::uint64_t offset, std::size_t block_size, std::size_t max_line)
    : fd_(fd),
      owned_(false),
      eof_(fd < 0),
      block_size_(block_size == 0 ? 1 : block_size),
      max_line_(max_line),
      buf_offset_(offset),
      block_offset_(offset),
      end_offset_(offset),
      read_offset_(offset),
      lines_end_(offset) {}

EventLogReader::~EventLogReader() {
    if (owned_ && fd_ >= 0) ::close(fd_);
}

void EventLogReader::drop_front(std::size_t n) {
    if (n == 0) return;
    std::memmove(buf_.get(), buf_.get() + n, used_ - n);
    used_ -= n;
    buf_offset_ += n;
}

std::optional<std::string_view> EventLogReader::next_block() {
    if (!ok_) return std::nullopt;
    // Keep what follows the last handed-out block: the start of a line.
    drop_front(handed_);
    handed_ = 0;
    // One read never holds a whole line longer than the cap, so only the line
    // carried over from earlier reads needs measuring.
    const std::size_t read_size = std::min(block_size_, max_line_ + 1);
    for (;;) {
        std::size_t cut = 0;  // the block is buf_[0, cut)
        if (eof_) {
            cut = used_;
            if (const auto nl = std::string_view(buf_.get(), cut).rfind('\n'); nl != std::string_view::npos)
                lines_end_ = buf_offset_ + nl + 1;
        } else {
            if (capacity_ < used_ + read_size) {
                // Doubled, so a long line costs a copy of itself at most twice over.
                const std::size_t want = std::max(used_ + read_size, capacity_ * 2);
                auto bigger = std::make_unique_for_overwrite<char[]>(want);
                if (used_ > 0) std::memcpy(bigger.get(), buf_.get(), used_);
                buf_ = std::move(bigger);
                capacity_ = want;
            }
            const ssize_t n = ::pread(fd_, buf_.get() + used_, read_size, static_cast<off_t>(read_offset_));
            if (n < 0) {
                if (errno == EINTR) continue;
                ok_ = false;
                return std::nullopt;
            }
            if (n == 0) {
                eof_ = true;
                continue;
            }
            read_offset_ += static_cast<std::uint64_t>(n);
            const std::size_t scanned = used_;
            used_ += static_cast<std::size_t>(n);
            const char* first_nl =
                static_cast<const char*>(std::memchr(buf_.get() + scanned, '\n', used_ - scanned));
            if (first_nl == nullptr) {
                if (skipping_ || used_ > max_line_) {
                    // Over the cap before its end: dropped as it comes, never held.
                    if (!skipping_) ++skipped_lines_;
                    skipping_ = true;
                    buf_offset_ += used_;
                    used_ = 0;
                }
                continue;  // read on to the line's end
            }
            const auto first_end = static_cast<std::size_t>(first_nl - buf_.get());
            if (skipping_ || first_end > max_line_) {
                if (!skipping_) ++skipped_lines_;
                skipping_ = false;
                drop_front(first_end + 1);
                lines_end_ = buf_offset_;
                const auto nl = std::string_view(buf_.get(), used_).rfind('\n');
                if (nl == std::string_view::npos) continue;
                cut = nl + 1;
            } else {
                cut = scanned + std::string_view(buf_.get() + scanned, used_ - scanned).rfind('\n') + 1;
            }
            lines_end_ = buf_offset_ + cut;
        }
        if (cut == 0) return std::nullopt;
        handed_ = cut;
        block_offset_ = buf_offset_;
        end_offset_ = buf_offset_ + cut;
        return std::string_view(buf_.get(), cut);
    }
}

std::string EventLogReader::reread(std::uint64_t from) const {
    std::string out;
    if (fd_ < 0 || from >= end_offset_) return out;
    // Through a reader of its own, so lines over the cap stay unread here too.
    EventLogReader again(fd_, from, block_size_, max_line_);
    while (const auto block = again.next_block()) {
        if (again.block_offset() >= end_offset_) break;
        out.append(block->substr(0, static_cast<std::size_t>(end_offset_ - again.block_offset())));
    }
    if (!again.ok()) return {};
    return out;
}

std::optional<Json> parse_event_line(std::string_view line) {
    if (!is_valid_utf8(line)) return std::nullopt;
    auto j = parse_json(line);
    if (!j || !j->is_object()) return std::nullopt;
    return j;
}

}  // namespace plim
