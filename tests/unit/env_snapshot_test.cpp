/*
 * Tests saving and restoring the editor's proxy and IPC variables through a JSON snapshot file in
 * the state directory. Capture writes the variables only when the proxy address is usable. Adopt
 * sets only those editor variables still unset, returns their names in key order and logs an
 * env_adopted event, plus a drain_env_missing event when the proxy address is not obtained.
 * Without HOME, neither call writes a file or an event.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

#include "base/files.hpp"
#include "events/event_log.hpp"
#include "support/test_env.hpp"
#include "surfaces/env_snapshot.hpp"

namespace plim {
namespace {

// A fresh HOME and a controlled editor environment for each test.
class EnvSnapshotTest : public ::testing::Test {
protected:
    test::TestEnv env;
    test::ScopedEnv scoped_env;

    // Both editor variables start unset, so each test decides alone what the environment holds.
    void SetUp() override {
        scoped_env.set("HOME", env.home);
        scoped_env.unset(VSCODE_PROXY_URI);
        scoped_env.unset(VSCODE_IPC_HOOK_CLI);
        scoped_env.keep("PATH");
    }
    std::filesystem::path file() const { return env.state_dir() / ENV_SNAPSHOT_FILE; }
    // An empty optional unsets the variable, and a value overwrites any existing one.
    static void set(const char* name, const std::optional<std::string>& v) {
        if (v) ::setenv(name, v->c_str(), 1);
        else ::unsetenv(name);
    }
    // Lines that fail to parse as records are dropped, so only well-formed events are returned.
    std::vector<Json> events() const {
        std::vector<Json> out;
        for (const auto& line : read_event_lines())
            if (auto j = parse_event_line(line)) out.push_back(*j);
        return out;
    }
};

// The cases run in order on one file, so each expectation depends on the snapshot left by the case
// before. Keys come out sorted, and an empty IPC value is left out.
TEST_F(EnvSnapshotTest, CaptureWritesOnlyWithTheProxyAddress) {
    struct Case {
        std::optional<std::string> proxy;
        std::optional<std::string> ipc;
        std::string expected;  // file content afterwards
    } cases[] = {
        {"https://ed.example/proxy/{{port}}/", "/tmp/vscode-ipc.sock",
         R"({"VSCODE_IPC_HOOK_CLI":"/tmp/vscode-ipc.sock","VSCODE_PROXY_URI":"https://ed.example/proxy/{{port}}/"})"},
        {"https://b/{{port}}", "", R"({"VSCODE_PROXY_URI":"https://b/{{port}}"})"},
        {"https://c/", std::nullopt, R"({"VSCODE_PROXY_URI":"https://c/"})"},
        // Without a usable proxy address the earlier snapshot stays.
        {std::nullopt, "/tmp/other.sock", R"({"VSCODE_PROXY_URI":"https://c/"})"},
        {"", "/tmp/other.sock", R"({"VSCODE_PROXY_URI":"https://c/"})"},
        {"\xff", std::nullopt, R"({"VSCODE_PROXY_URI":"https://c/"})"},
    };
    for (const auto& c : cases) {
        set(VSCODE_PROXY_URI, c.proxy);
        set(VSCODE_IPC_HOOK_CLI, c.ipc);
        capture_env_snapshot();
        EXPECT_EQ(test::read_text(file()), c.expected) << c.proxy.value_or("(unset)");
    }
}

TEST_F(EnvSnapshotTest, CaptureWithoutHomeWritesNothing) {
    ::setenv(VSCODE_PROXY_URI, "https://a/", 1);
    ::unsetenv("HOME");
    // The snapshot path is under HOME, so with HOME gone there is nowhere to write.
    capture_env_snapshot();
    EXPECT_FALSE(std::filesystem::exists(file()));
}

TEST_F(EnvSnapshotTest, AdoptTakesOnlyUnsetEditorVariables) {
    // The PATH key in the file must be ignored, because only the two editor variables are ever
    // adopted.
    test::write_text(file(), R"({"PATH":"/evil","VSCODE_IPC_HOOK_CLI":"/tmp/ipc.sock","VSCODE_PROXY_URI":"https://p/{{port}}/"})");
    ::setenv(VSCODE_IPC_HOOK_CLI, "/tmp/mine.sock", 1);
    const std::string path_before = std::getenv("PATH");

    // The IPC variable is already set, so only the proxy address is taken from the file.
    EXPECT_EQ(adopt_env_snapshot(), std::vector<std::string>{VSCODE_PROXY_URI});
    EXPECT_STREQ(std::getenv(VSCODE_PROXY_URI), "https://p/{{port}}/");
    EXPECT_STREQ(std::getenv(VSCODE_IPC_HOOK_CLI), "/tmp/mine.sock");
    EXPECT_EQ(std::getenv("PATH"), path_before);

    const auto ev = events();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0]["kind"], "env_adopted");
    EXPECT_EQ(ev[0]["vars"], Json::array({"VSCODE_PROXY_URI"}));
}

// In the "both" case the file lists the proxy first, yet the returned names follow sorted key
// order, with IPC first.
TEST_F(EnvSnapshotTest, AdoptSetsBothInKeyOrderAndReportsAMissingProxy) {
    struct Case {
        std::string name;
        std::optional<std::string> content;
        std::vector<std::string> adopted;
        std::vector<std::string> kinds;
    } cases[] = {
        {"both", R"({"VSCODE_PROXY_URI":"https://p/","VSCODE_IPC_HOOK_CLI":"/s"})",
         {VSCODE_IPC_HOOK_CLI, VSCODE_PROXY_URI}, {"env_adopted"}},
        {"ipc only", R"({"VSCODE_IPC_HOOK_CLI":"/s"})", {VSCODE_IPC_HOOK_CLI}, {"env_adopted", "drain_env_missing"}},
        {"not a string", R"({"VSCODE_PROXY_URI":42})", {}, {"drain_env_missing"}},
        {"not JSON", "{\"VSCODE_PROXY_URI\":", {}, {"drain_env_missing"}},
        {"not an object", R"(["VSCODE_PROXY_URI"])", {}, {"drain_env_missing"}},
        {"missing file", std::nullopt, {}, {"drain_env_missing"}},
    };
    for (const auto& c : cases) {
        // Removing the whole state directory clears both the snapshot and the event log, so each
        // case sees only its own events.
        std::filesystem::remove_all(env.state_dir());
        ::unsetenv(VSCODE_PROXY_URI);
        ::unsetenv(VSCODE_IPC_HOOK_CLI);
        if (c.content) test::write_text(file(), *c.content);
        EXPECT_EQ(adopt_env_snapshot(), c.adopted) << c.name;
        std::vector<std::string> kinds;
        for (const auto& e : events()) kinds.push_back(e["kind"]);
        EXPECT_EQ(kinds, c.kinds) << c.name;
        // Every case that ends in drain_env_missing names the proxy variable as the one missing.
        if (!c.kinds.empty() && c.kinds.back() == "drain_env_missing") {
            EXPECT_EQ(events().back()["var"], "VSCODE_PROXY_URI") << c.name;
        }
        if (!c.adopted.empty()) {
            EXPECT_EQ(events().front()["vars"], Json(c.adopted)) << c.name;
        }
    }
}

// Adopting without HOME must return nothing and write no event.
TEST_F(EnvSnapshotTest, AdoptWithoutHomeDoesNothing) {
    ::unsetenv("HOME");
    EXPECT_TRUE(adopt_env_snapshot().empty());
    ::setenv("HOME", env.home.c_str(), 1);
    EXPECT_TRUE(events().empty());
}

}  // namespace
}  // namespace plim
