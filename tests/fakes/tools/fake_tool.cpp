// A scriptable stand-in for plim-cli or plim-desktop (built once under each
// name). Every run appends {"argv","env","tool","ts_ms"} as one line to
// $PLIM_FAKE_TOOLS_DIR/calls.jsonl and answers from the first matching rule of
// $PLIM_FAKE_TOOLS_DIR/script.json:
//   [{"tool":"plim-cli","args":["wendral","workspace","get"],
//     "stdout":"…","stderr":"…","exit":0,"times":1,"sleep_ms":0}, …]
// `args` matches a prefix of the arguments; a rule with `times` is used that
// many times (counted in uses.json). No matching rule: exit 0, no output.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#ifndef FAKE_TOOL_NAME
#error "FAKE_TOOL_NAME must name the tool this build stands in for"
#endif

namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void spill(const fs::path& p, const std::string& text) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
}

std::string dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

bool matches(const Json& rule, const std::vector<std::string>& args) {
    if (rule.value("tool", "") != FAKE_TOOL_NAME) return false;
    const Json want = rule.value("args", Json::array());
    if (!want.is_array() || want.size() > args.size()) return false;
    for (std::size_t i = 0; i < want.size(); ++i)
        if (!want[i].is_string() || want[i].get<std::string>() != args[i]) return false;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const char* dir_env = std::getenv("PLIM_FAKE_TOOLS_DIR");
    if (dir_env == nullptr) {
        std::fprintf(stderr, "%s (fake): PLIM_FAKE_TOOLS_DIR is not set\n", FAKE_TOOL_NAME);
        return 97;
    }
    const fs::path dir = dir_env;
    const std::vector<std::string> args(argv + 1, argv + argc);

    // One run at a time: the record, the rule choice and its use count stay consistent.
    const int lock = ::open((dir / "lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (lock < 0 || ::flock(lock, LOCK_EX) != 0) {
        std::perror("fake tool lock");
        return 98;
    }

    Json env = Json::object();
    for (const char* name : {"VSCODE_PROXY_URI", "VSCODE_IPC_HOOK_CLI"})
        if (const char* v = std::getenv(name)) env[name] = v;
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    const Json call = {{"tool", FAKE_TOOL_NAME}, {"argv", args}, {"env", env}, {"ts_ms", now}};
    {
        std::ofstream out(dir / "calls.jsonl", std::ios::binary | std::ios::app);
        out << dump(call) << "\n";
    }

    Json script = Json::parse(slurp(dir / "script.json"), nullptr, false);
    if (!script.is_array()) script = Json::array();
    Json uses = Json::parse(slurp(dir / "uses.json"), nullptr, false);
    if (!uses.is_object()) uses = Json::object();

    Json chosen = Json::object();
    for (std::size_t i = 0; i < script.size(); ++i) {
        const Json& rule = script[i];
        if (!rule.is_object() || !matches(rule, args)) continue;
        const std::string key = std::to_string(i);
        const long used = uses.value(key, 0L);
        if (rule.contains("times") && used >= rule["times"].get<long>()) continue;
        uses[key] = used + 1;
        chosen = rule;
        break;
    }
    spill(dir / "uses.json", dump(uses));
    ::close(lock);

    if (const long ms = chosen.value("sleep_ms", 0L); ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    const std::string out = chosen.value("stdout", "");
    const std::string err = chosen.value("stderr", "");
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fwrite(err.data(), 1, err.size(), stderr);
    return chosen.value("exit", 0);
}
