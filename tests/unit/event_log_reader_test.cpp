#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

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
