#pragma once
// Scriptable fake plim-cli and plim-desktop: put bin_dir() first on PATH and
// PLIM_FAKE_TOOLS_DIR=dir in the environment (install() does both for a
// TestEnv); script() says how they answer, calls() what they were asked.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"

namespace plim::test {

class TestEnv;

struct ToolRule {
    std::string tool;               // "plim-cli" or "plim-desktop"
    std::vector<std::string> args;  // a prefix of the arguments
    std::string out;
    std::string err;
    int exit = 0;
    std::optional<int> times;  // nothing = every time
    int sleep_ms = 0;
};

struct ToolCall {
    std::string tool;
    std::vector<std::string> argv;  // the arguments after the program name
    Json env;                       // the editor variables the tool saw
    std::uint64_t ts_ms = 0;
};

class FakeTools {
public:
    FakeTools();
    ~FakeTools();
    FakeTools(const FakeTools&) = delete;
    FakeTools& operator=(const FakeTools&) = delete;

    std::filesystem::path dir;
    static std::filesystem::path bin_dir();

    void script(const std::vector<ToolRule>& rules) const;
    std::vector<ToolCall> calls() const;
    void clear_calls() const;
    void install(TestEnv& env) const;
};

}  // namespace plim::test
