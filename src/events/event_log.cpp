#include "events/event_log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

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
    std::vector<std::string> lines;
    EventLogReader reader;
    while (const auto block = reader.next_block())
        for_each_event_line(*block, [&](std::string_view line) { lines.emplace_back(line); });
    if (!reader.ok()) lines.clear();  // a log that cannot be read is no log
    return lines;
}

EventLogReader::EventLogReader(std::size_t block_size) : block_size_(block_size == 0 ? 1 : block_size) {
    fd_ = ::open((state_dir() / EVENTS_FILE).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) eof_ = true;  // missing or unopenable: empty
}

EventLogReader::EventLogReader(int fd, std::uint64_t offset, std::size_t block_size)
    : fd_(fd),
      owned_(false),
      eof_(fd < 0),
      block_size_(block_size == 0 ? 1 : block_size),
      block_offset_(offset),
      end_offset_(offset),
      read_offset_(offset) {}

EventLogReader::~EventLogReader() {
    if (owned_ && fd_ >= 0) ::close(fd_);
}

std::optional<std::string_view> EventLogReader::next_block() {
    if (!ok_) return std::nullopt;
    // Keep what follows the last handed-out block: the start of a line.
    if (handed_ > 0) std::memmove(buf_.get(), buf_.get() + handed_, used_ - handed_);
    used_ -= handed_;
    handed_ = 0;
    for (;;) {
        std::size_t cut = 0;  // the block is buf_[0, cut)
        if (eof_) {
            cut = used_;
        } else {
            if (capacity_ < used_ + block_size_) {
                auto bigger = std::make_unique_for_overwrite<char[]>(used_ + block_size_);
                if (used_ > 0) std::memcpy(bigger.get(), buf_.get(), used_);
                buf_ = std::move(bigger);
                capacity_ = used_ + block_size_;
            }
            const ssize_t n =
                ::pread(fd_, buf_.get() + used_, capacity_ - used_, static_cast<off_t>(read_offset_));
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
            const auto nl = std::string_view(buf_.get() + scanned, used_ - scanned).rfind('\n');
            if (nl == std::string_view::npos) continue;  // a line longer than what we have: read on
            cut = scanned + nl + 1;
        }
        if (cut == 0) return std::nullopt;
        handed_ = cut;
        block_offset_ = end_offset_;
        end_offset_ += cut;
        return std::string_view(buf_.get(), cut);
    }
}

std::string EventLogReader::reread(std::uint64_t from) const {
    std::string out;
    if (fd_ < 0 || from >= end_offset_) return out;
    out.resize(static_cast<std::size_t>(end_offset_ - from));
    std::size_t got = 0;
    while (got < out.size()) {
        const ssize_t n = ::pread(fd_, out.data() + got, out.size() - got, static_cast<off_t>(from + got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return {};
        got += static_cast<std::size_t>(n);
    }
    return out;
}

std::optional<Json> parse_event_line(std::string_view line) {
    if (!is_valid_utf8(line)) return std::nullopt;
    auto j = parse_json(line);
    if (!j || !j->is_object()) return std::nullopt;
    return j;
}

}  // namespace plim
