// events.jsonl as check, the confirmation wait and logs read it: the clip
// scan that parses only lines that can concern the clip, the watch that reads
// only what was appended since its last look, the block reader, and the
// summary that validates lines without building them. Each must see exactly
// what parsing every line of the whole file sees.
//
// Input: the clip name, NUL, the log text.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/files.hpp"
#include "base/json.hpp"
#include "commands/logs.hpp"
#include "events/clip_records.hpp"
#include "events/event_log.hpp"
#include "fuzz_support.hpp"

using namespace plim;

namespace {

std::filesystem::path g_home;

std::vector<Json> records_of(std::string_view text, std::string_view clip) {
    std::vector<Json> out;
    for_each_event_line(text, [&](std::string_view line) {
        const auto r = parse_event_line(line);
        if (!r) return;
        const auto it = r->find(field::CLIP);
        if (it != r->end() && it->is_string() && it->get_ref<const std::string&>() == clip) out.push_back(*r);
    });
    return out;
}

std::optional<Json> first_end(const std::vector<Json>& records, std::uint64_t since) {
    for (const auto& r : records) {
        const auto k = r.find(field::KIND);
        if (k == r.end() || !k->is_string() || *k != kind::CLIP_END) continue;
        const auto ts = r.find(field::TS_MS);
        const std::uint64_t t = ts != r.end() && ts->is_number_unsigned() ? ts->get<std::uint64_t>() : 0;
        if (t >= since) return r;
    }
    return std::nullopt;
}

LogSummary summary_of(std::string_view text) {
    LogSummary s;
    for_each_event_line(text, [&](std::string_view line) {
        ++s.total;
        const auto j = parse_json(line);
        if (!j) return;
        std::string k;
        if (j->is_object())
            if (const auto it = j->find(field::KIND); it != j->end() && it->is_string()) k = it->get<std::string>();
        ++s.by_kind[k];
        if (j->is_object())
            if (const auto it = j->find(field::PID); it != j->end()) {
                if (it->is_number_unsigned()) s.pids.insert(it->get<std::uint64_t>());
                else if (it->is_number_integer() && it->get<std::int64_t>() >= 0) s.pids.insert(it->get<std::uint64_t>());
            }
        if (k == kind::CLIP_END) {
            const auto v = j->find(field::VERDICT);
            if (v == j->end() || !v->is_string() || *v != "ok") ++s.not_fully_played;
        }
        s.synth_failures += k == kind::SYNTH_FAILED;
        s.short_bodies += k == kind::SYNTH_SHORT_BODY;
        s.surface_failures += k == kind::OPEN_SURFACE_FAILED;
    });
    return s;
}

void write_log(std::string_view text) { write_file(g_home / ".plim" / "tts" / EVENTS_FILE, text); }

// The rest of the log arriving as it is, mid-line or not (append_whole_line
// would start a fresh line after a torn one).
void append_raw(const std::filesystem::path& log, std::string_view rest) {
    const int fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    FUZZ_CHECK(fd >= 0);
    while (!rest.empty()) {
        const ssize_t n = ::write(fd, rest.data(), rest.size());
        FUZZ_CHECK(n > 0);
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    ::close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    g_home = fuzz::private_home("event-lines");
    std::atexit([] { std::filesystem::remove_all(g_home); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto [clip_name, text] = fuzz::split_at_nul(data, size);
    const std::string clip(clip_name.empty() ? "r.mp3" : clip_name);
    const auto expected = records_of(text, clip);

    // check: every record of the clip, in order.
    write_log(text);
    const auto log = g_home / ".plim" / "tts" / EVENTS_FILE;
    {
        const int fd = ::open(log.c_str(), O_RDONLY | O_CLOEXEC);
        FUZZ_CHECK(fd >= 0);
        std::vector<Json> seen;
        scan_clip_records(fd, 0, clip, [&](const Json& r) {
            seen.push_back(r);
            return true;
        });
        ::close(fd);
        FUZZ_CHECK(seen == expected);
    }

    // The confirmation wait: a first look at part of the log, then the rest appended.
    const std::uint64_t since = clip.size() * 100;
    const std::size_t cut = text.size() / 2;
    write_log(text.substr(0, cut));
    ClipEndWatch watch(log, clip, since);
    const auto early = watch.look();
    if (early) {
        FUZZ_CHECK(early == first_end(records_of(text.substr(0, cut), clip), since));
    } else {
        append_raw(log, text.substr(cut));
        FUZZ_CHECK(watch.look() == first_end(expected, since));
    }

    // logs: the blocks hold exactly the text, whatever bytes it holds.
    write_log(text);
    EventLogReader reader(1 + clip.size() % 64);
    LogScan scan(clip.size() % 8);
    std::string joined;
    while (const auto block = reader.next_block()) {
        joined += *block;
        scan.add_block(*block, reader.block_offset());
    }
    FUZZ_CHECK(reader.ok());
    FUZZ_CHECK(joined == text);

    const LogSummary want = summary_of(text);
    const LogSummary& got = scan.summary();
    FUZZ_CHECK(got.total == want.total);
    FUZZ_CHECK(got.by_kind == want.by_kind);
    FUZZ_CHECK(got.pids.sorted() == want.pids.sorted());
    FUZZ_CHECK(got.not_fully_played == want.not_fully_played);
    FUZZ_CHECK(got.synth_failures == want.synth_failures);
    FUZZ_CHECK(got.short_bodies == want.short_bodies);
    FUZZ_CHECK(got.surface_failures == want.surface_failures);
    const std::string report = format_logs(text, clip.size() % 8, 1'700'000'000'000);
    FUZZ_CHECK(report.starts_with("=== plim-tts event log — last "));
    return 0;
}
