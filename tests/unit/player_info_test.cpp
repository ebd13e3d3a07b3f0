/*
 * Tests how the player records where it listens. read_player_info accepts only an exact integer
 * from 0 to 65535 under the lowercase "port" key. write_player_info writes the port and the access
 * key to two files that only their owner may read or write. remove_player_info deletes both files
 * only when given the port they hold.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "player/player_info.hpp"
#include "support/test_env.hpp"

namespace plim {
namespace {

TEST(PlayerInfo, ReadsThePortTolerantly) {
    test::TestEnv env;
    const auto state = env.state_dir();
    EXPECT_FALSE(read_player_info(state));  // no file yet

    // Each case pairs file text with the expected port, or nullopt when the read must fail; outer
    // whitespace and extra fields such as pid are accepted.
    const std::pair<std::string, std::optional<std::uint16_t>> cases[] = {
        {R"({"port":40123})", 40123},
        {" {\"port\": 8795, \"pid\": 7}\n", 8795},
        {R"({"port":0})", 0},
        {R"({"port":65535})", 65535},
        {R"({"port":65536})", std::nullopt},  // names no TCP port: never aim at port 0 instead
        {R"({"port":-1})", std::nullopt},
        {R"({"port":40123.0})", std::nullopt},
        {R"({"port":"40123"})", std::nullopt},
        {R"({"Port":40123})", std::nullopt},
        {R"([40123])", std::nullopt},
        {R"({"port":401)", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [text, want] : cases) {
        test::write_text(state / "player.json", text);
        const auto info = read_player_info(state);
        // Only the port is compared, so a failed read matches a wanted nullopt.
        EXPECT_EQ(info ? std::optional(info->port) : std::nullopt, want) << text;
    }
}

TEST(PlayerInfo, TheKeyIsPrivateBesideThePortAndGoesWithIt) {
    test::TestEnv env;
    const auto state = env.state_dir();
    // Older files a reader could have seen, left world-readable.
    for (const char* name : {PLAYER_KEY_FILE, PLAYER_INFO_FILE}) {
        // Files left at 0644 check that the write tightens the mode of the files it replaces.
        test::write_text(state / name, "old");
        ::chmod((state / name).c_str(), 0644);
    }

    write_player_info(state, 40123, "0123456789abcdef0123456789abcdef");
    EXPECT_EQ(test::read_text(state / PLAYER_INFO_FILE), R"({"port":40123})");
    EXPECT_EQ(test::read_text(state / PLAYER_KEY_FILE), "0123456789abcdef0123456789abcdef");
    for (const char* name : {PLAYER_KEY_FILE, PLAYER_INFO_FILE}) {
        struct stat st {};
        ASSERT_EQ(::stat((state / name).c_str(), &st), 0);
        // Masking with 07777 drops the file-type bits and keeps permission, setuid, setgid and
        // sticky bits.
        EXPECT_EQ(st.st_mode & 07777, 0600u) << name;
    }

    const auto info = read_player_info(state);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->key, "0123456789abcdef0123456789abcdef");
    // The key is joined with "&" after a given query, or after "?" when none is given.
    EXPECT_EQ(player_request_url(*info, "inject", "cmd=pause"),
              "http://127.0.0.1:40123/inject?cmd=pause&key=0123456789abcdef0123456789abcdef");
    EXPECT_EQ(player_request_url(*info, "state"), "http://127.0.0.1:40123/state?key=0123456789abcdef0123456789abcdef");

    // Another drainer's port: both files stay; ours: both go.
    remove_player_info(state, 1);
    // Port 1 is not the recorded 40123, so neither file is removed.
    EXPECT_TRUE(std::filesystem::exists(state / PLAYER_KEY_FILE));
    remove_player_info(state, 40123);
    EXPECT_FALSE(std::filesystem::exists(state / PLAYER_INFO_FILE));
    EXPECT_FALSE(std::filesystem::exists(state / PLAYER_KEY_FILE));
}

}  // namespace
}  // namespace plim
