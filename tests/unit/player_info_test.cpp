#include <gtest/gtest.h>

#include "player/player_info.hpp"
#include "support/test_env.hpp"

namespace plim {
namespace {

TEST(PlayerInfo, ReadsThePortTolerantly) {
    test::TestEnv env;
    const auto state = env.state_dir();
    EXPECT_FALSE(read_player_info(state));  // no file yet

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
        EXPECT_EQ(info ? std::optional(info->port) : std::nullopt, want) << text;
    }
}

}  // namespace
}  // namespace plim
