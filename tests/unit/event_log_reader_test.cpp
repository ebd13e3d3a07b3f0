#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>

#include "base/files.hpp"
#include "events/event_log.hpp"
#include "support/test_env.hpp"

namespace plim {
namespace {

class EventLogReading : public ::testing::Test {
protected:
    test::TestEnv env;
    test::ScopedEnv scoped_env;
    void SetUp() override { scoped_env.set("HOME", env.home); }
    void write_log(const std::string& text) const { test::write_text(env.state_dir() / EVENTS_FILE, text); }

    // The lines as the block reader yields them, with where each block began.
    static std::vector<std::string> read_in_blocks(EventLogReader& reader, std::vector<std::uint64_t>* offsets = nullptr) {
        std::vector<std::string> lines;
        while (const auto block = reader.next_block()) {
            if (offsets) offsets->push_back(reader.block_offset());
            for_each_event_line(*block, [&](std::string_view line) { lines.emplace_back(line); });
        }
        return lines;
    }
};

TEST_F(EventLogReading, BlocksSplitIntoTheSameLinesAsTheWholeText) {
    const std::string texts[] = {
        "{\"a\":1}\n{\"b\":2}\n",
        "{\"a\":1}\r\nplain text\r\n\r\n{\"b\":2}",  // no final newline
        "\n\n\nx",
        "\n",
        "é\n" + std::string(1000, 'y') + "\nz\r\n",  // a line longer than any block
    };
    for (const auto& text : texts) {
        write_log(text);
        const auto whole = read_event_lines();
        for (const std::size_t block_size : {std::size_t{1}, std::size_t{3}, std::size_t{7}, std::size_t{64},
                                             EventLogReader::DEFAULT_BLOCK}) {
            EventLogReader reader(block_size);
            std::vector<std::uint64_t> offsets;
            EXPECT_EQ(read_in_blocks(reader, &offsets), whole) << text << " in blocks of " << block_size;
            EXPECT_TRUE(reader.ok());
            // Blocks follow each other, so any block start reads back the rest of the file.
            ASSERT_FALSE(offsets.empty());
            EXPECT_EQ(reader.reread(offsets.back()), text.substr(offsets.back()));
            EXPECT_EQ(reader.reread(0), text);
        }
    }
}

TEST_F(EventLogReading, MissingLogReadsAsEmptyAndBadBytesStayInTheirLine) {
    {
        EventLogReader reader;
        EXPECT_EQ(reader.next_block(), std::nullopt);
        EXPECT_TRUE(reader.ok());
        EXPECT_EQ(reader.reread(0), "");
    }
    // The bad byte sits far past the first blocks; the lines around it are read all the same.
    const std::string text = std::string(500, '{') + "\n" + "bad \xff byte\n" + "{}\n";
    write_log(text);
    const std::vector<std::string> want{std::string(500, '{'), "bad \xff byte", "{}"};
    EXPECT_EQ(read_event_lines(), want);
    EventLogReader reader(16);
    EXPECT_EQ(read_in_blocks(reader), want);
    EXPECT_TRUE(reader.ok());

    ::unsetenv("HOME");
    EXPECT_THROW(EventLogReader{}, std::exception);
}

// Only a regular file is a log. A FIFO (whose open would wait for a writer),
// a device that never ends, a directory or a kernel file reads as no log, at
// once, and the reader can say why; a missing log is simply empty.
TEST_F(EventLogReading, OnlyARegularFileIsALog) {
    const auto log = env.state_dir() / EVENTS_FILE;
    ensure_private_dir(env.state_dir());
    struct Case {
        const char* what;
        std::function<void()> make;
        bool not_regular;
    };
    const Case cases[] = {
        {"missing", [] {}, false},
        {"regular", [&] { write_log("{\"kind\":\"x\"}\n"); }, false},
        {"FIFO", [&] { ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0); }, true},
        {"link to /dev/zero", [&] { std::filesystem::create_symlink("/dev/zero", log); }, true},
        {"directory", [&] { std::filesystem::create_directory(log); }, true},
        {"link to a kernel file", [&] { std::filesystem::create_symlink("/proc/self/status", log); }, true},
    };
    for (const auto& c : cases) {
        std::filesystem::remove_all(log);
        c.make();
        bool not_regular = !c.not_regular;
        const int fd = open_event_log(log, not_regular);
        EXPECT_EQ(not_regular, c.not_regular) << c.what;
        EXPECT_EQ(fd >= 0, std::string(c.what) == "regular") << c.what;
        if (fd >= 0) ::close(fd);

        EventLogReader reader;
        EXPECT_EQ(reader.not_regular(), c.not_regular) << c.what;
        EXPECT_EQ(read_in_blocks(reader).size(), std::string(c.what) == "regular" ? 1u : 0u) << c.what;
    }
}

// A line longer than the cap is no record: it is skipped as it streams past,
// wherever it falls against the blocks, and everything around it reads as
// before. Offsets stay those of the file.
TEST_F(EventLogReading, LinesOverTheCapAreSkipped) {
    constexpr std::size_t CAP = 16;
    const std::string at_cap(CAP, 'a');
    const std::string over(CAP + 1, 'o');
    const std::string far_over(1000, 'f');
    struct Case {
        std::string text;
        std::vector<std::string> lines;
        std::uint64_t skipped;
    };
    const Case cases[] = {
        {at_cap + "\n" + over + "\n{}\n", {at_cap, "{}"}, 1},
        {over + "\n" + far_over + "\nx\n", {"x"}, 2},
        {"x\n" + far_over, {"x"}, 1},                            // unfinished at the end: skipped too
        {"x\n" + far_over + "\r\n" + at_cap, {"x", at_cap}, 1},  // the last line, under the cap, kept
        // A "\r" before the newline counts, the newline does not.
        {at_cap.substr(1) + "\r\n" + at_cap + "\r\n", {at_cap.substr(1)}, 1},
        {"\n" + over + "\n\n", {"", ""}, 1},
    };
    for (const auto& c : cases) {
        write_log(c.text);
        std::string kept;
        for (const auto& line : c.lines) kept += line + "\n";
        for (const std::size_t block_size : {std::size_t{1}, std::size_t{5}, CAP, CAP + 1, std::size_t{64},
                                             EventLogReader::DEFAULT_BLOCK}) {
            const std::string what = c.text.substr(0, 40) + " in blocks of " + std::to_string(block_size);
            EventLogReader reader(block_size, CAP);
            std::vector<std::string> lines;
            while (const auto block = reader.next_block()) {
                // Each block is the file's bytes at its offset.
                EXPECT_EQ(*block, c.text.substr(reader.block_offset(), block->size())) << what;
                for_each_event_line(*block, [&](std::string_view line) { lines.emplace_back(line); });
            }
            EXPECT_EQ(lines, c.lines) << what;
            EXPECT_TRUE(reader.ok()) << what;
            EXPECT_EQ(reader.skipped_lines(), c.skipped) << what;
            // Read again from the start, the skipped lines stay out.
            std::string reread = reader.reread(0);
            if (!c.text.ends_with('\n') && !reread.empty() && !reread.ends_with('\n')) reread += "\n";
            if (c.text.ends_with("\r\n")) std::erase(reread, '\r');
            EXPECT_EQ(reread, kept) << what;
            // Past every newline read, skipped lines included.
            const auto last_nl = c.text.rfind('\n');
            EXPECT_EQ(reader.lines_end(), last_nl == std::string::npos ? 0 : last_nl + 1) << what;
        }
    }
}

// Handed an open log and an offset, it reads from there: how check and the
// confirmation wait read the same file.
TEST_F(EventLogReading, ReadsAnOpenLogFromAnOffset) {
    const std::string text = "{\"a\":1}\n{\"b\":2}\npartial";
    write_log(text);
    const int fd = ::open((env.state_dir() / EVENTS_FILE).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    for (const std::size_t block_size : {std::size_t{1}, std::size_t{5}, EventLogReader::DEFAULT_BLOCK}) {
        EventLogReader reader(fd, 8, block_size);
        std::vector<std::uint64_t> offsets;
        EXPECT_EQ(read_in_blocks(reader, &offsets), (std::vector<std::string>{"{\"b\":2}", "partial"}));
        ASSERT_FALSE(offsets.empty());
        EXPECT_EQ(offsets.front(), 8u);
        EXPECT_EQ(reader.reread(8), text.substr(8));
    }
    EXPECT_EQ(::close(fd), 0);  // still the caller's to close
}

}  // namespace
}  // namespace plim
