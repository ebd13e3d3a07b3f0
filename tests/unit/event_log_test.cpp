/*
 * Tests the append-only event log. Each append_event call writes one compact JSON line with sorted
 * keys and the fields kind, pid and ts_ms added. Reading splits the log on LF or CRLF and keeps
 * undecodable lines as raw text, and parse_event_line accepts only JSON objects. Appends from
 * several processes at once must each land as a whole line.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "base/files.hpp"
#include "events/event_log.hpp"
#include "support/test_env.hpp"

namespace plim {
namespace {

// Points HOME at a fresh directory for the duration of a test.
class EventLog : public ::testing::Test {
protected:
    test::TestEnv env;
    test::ScopedEnv scoped_env;
    void SetUp() override { scoped_env.set("HOME", env.home); }
    std::filesystem::path log() const { return env.state_dir() / EVENTS_FILE; }
};

TEST_F(EventLog, RecordIsCompactWithSortedKeysAndFloatFractions) {
    // Floats written as 5.0 must keep their fraction in the output.
    append_event(kind::CLIP_END, {{"verdict", "ok"}, {"clip", "a.mp3"}, {"dur_s", 5.0}, {"reached_s", 12.345},
                                  {"ended", true}, {"err", 0}, {"timeline", "x"}});
    const auto lines = read_event_lines();
    ASSERT_EQ(lines.size(), 1u);
    const auto& line = lines[0];
    const std::vector<std::string> order = {"\"clip\"", "\"dur_s\"", "\"ended\"", "\"err\"", "\"kind\"", "\"pid\"",
                                            "\"reached_s\"", "\"timeline\"", "\"ts_ms\"", "\"verdict\""};
    // Each search starts where the previous key was found, so the keys must appear in exactly the
    // listed order.
    std::size_t at = 0;
    for (const auto& key : order) {
        const auto found = line.find(key, at);
        ASSERT_NE(found, std::string::npos) << key << " in " << line;
        at = found;
    }
    EXPECT_NE(line.find("\"dur_s\":5.0,"), std::string::npos) << line;
    EXPECT_NE(line.find("\"reached_s\":12.345,"), std::string::npos);
    // Finding no space anywhere in the line proves the output is compact.
    EXPECT_EQ(line.find(' '), std::string::npos);
    EXPECT_EQ(test::read_text(log()).back(), '\n');
}

TEST_F(EventLog, NonObjectFieldsAddNothingAndMissingHomeIsSilent) {
    append_event(kind::DRAIN_START, Json::array({1, 2}));
    auto rec = parse_event_line(read_event_lines().at(0));
    ASSERT_TRUE(rec);
    // An array cannot add fields, so the record holds just kind, pid and ts_ms.
    EXPECT_EQ(rec->size(), 3u);
    EXPECT_EQ((*rec)["kind"], "drain_start");

    ::unsetenv("HOME");
    // Appending without HOME is silent, whereas reading without HOME throws.
    append_event(kind::DRAIN_START);  // must neither throw nor print
    EXPECT_THROW(read_event_lines(), std::exception);
}

TEST_F(EventLog, ReadingIsTolerant) {
    test::write_text(log(), "{\"a\":1}\r\nplain text\r\n\r\n{\"b\":2}");
    EXPECT_EQ(read_event_lines(), (std::vector<std::string>{"{\"a\":1}", "plain text", "", "{\"b\":2}"}));
    EXPECT_FALSE(parse_event_line("plain text"));
    EXPECT_FALSE(parse_event_line("[1]"));
    // Whitespace around an object does not stop it from parsing.
    EXPECT_TRUE(parse_event_line("  {\"a\":1}  "));

    // Bytes that are not UTF-8 spoil their own line, not the log.
    test::write_text(log(), "{\"a\":1}\n\xff\n{\"b\":\"\xe9\"}\n{\"c\":3}");
    // The invalid bytes stay in their own line, and the lines on either side still read and parse.
    EXPECT_EQ(read_event_lines(), (std::vector<std::string>{"{\"a\":1}", "\xff", "{\"b\":\"\xe9\"}", "{\"c\":3}"}));
    EXPECT_FALSE(parse_event_line("\xff"));
    EXPECT_FALSE(parse_event_line("{\"b\":\"\xe9\"}"));
    std::filesystem::remove(log());
    // A missing log reads as an empty list, not as an error.
    EXPECT_TRUE(read_event_lines().empty());
}

TEST_F(EventLog, ConcurrentAppendersNeverTearLines) {
    const int per_process = 1000;
    std::vector<pid_t> children;
    for (int p = 0; p < 2; ++p) {
        // Two forked processes append at once, so whole-line atomicity is tested across processes.
        const pid_t pid = ::fork();
        if (pid == 0) {
            const std::string pad(300, 'x');  // long lines make tearing likelier
            for (int i = 0; i < per_process; ++i) append_event(kind::ENQUEUE, {{"mp3", pad}, {"depth", i}});
            ::_exit(0);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) ::waitpid(pid, nullptr, 0);
    const auto lines = read_event_lines();
    // All 2000 lines must be present and each must parse, so no append was lost or torn.
    ASSERT_EQ(lines.size(), 2u * per_process);
    for (const auto& line : lines) ASSERT_TRUE(parse_event_line(line)) << line;
}

}  // namespace
}  // namespace plim
