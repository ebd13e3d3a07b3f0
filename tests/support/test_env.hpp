#pragma once
// Runs the built binary in a fresh temporary HOME and working directory with a
// scrubbed environment, and captures what it prints.
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace plim::test {

struct RunResult {
    int status = -1;  // exit status; -1 when killed or timed out
    std::string out;
    std::string err;
    bool timed_out = false;
};

// The path of the plim-tts binary under test.
std::filesystem::path plim_binary();

class TestEnv {
public:
    TestEnv();
    ~TestEnv();
    TestEnv(const TestEnv&) = delete;
    TestEnv& operator=(const TestEnv&) = delete;

    std::filesystem::path root;  // everything lives under here and is removed at the end
    std::filesystem::path home;  // $HOME
    std::filesystem::path cwd;   // working directory of each run
    std::map<std::string, std::string> env;

    std::filesystem::path state_dir() const { return home / ".plim" / "tts"; }

    void set(const std::string& name, const std::string& value) { env[name] = value; }
    void unset(const std::string& name) { env.erase(name); }
    // Puts a directory first on PATH.
    void prepend_path(const std::filesystem::path& dir);

    RunResult run(const std::vector<std::string>& args, std::optional<std::string> stdin_data = std::nullopt,
                  std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;
};

// Sets and unsets variables of this process's own environment, for code under
// test that reads them in-process, and puts every variable it touched back as
// it was when it goes out of scope.
class ScopedEnv {
public:
    ScopedEnv() = default;
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

    void set(const std::string& name, const std::string& value);
    void unset(const std::string& name);
    // Puts `name` back at the end as it is now, whatever happens to it meanwhile.
    void keep(const std::string& name);

private:
    std::map<std::string, std::optional<std::string>> saved_;
};

// Writes a whole file, creating private parents (for fixtures).
void write_text(const std::filesystem::path& path, const std::string& text);
std::string read_text(const std::filesystem::path& path);

// The peak resident set in kB of the processes `run` starts (through
// TestEnv::run), measured in a child process of its own so that nothing else
// this test process ran counts; -1 when it cannot be measured. Children
// started by a large test process count its size too, as they begin as a copy
// of it: keep what the test holds small.
long peak_rss_kb_of(const std::function<void()>& run);

}  // namespace plim::test
