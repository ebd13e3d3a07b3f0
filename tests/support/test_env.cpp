#include "support/test_env.hpp"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "base/files.hpp"
#include "base/process.hpp"

namespace plim::test {

std::filesystem::path plim_binary() { return PLIM_TTS_BIN; }

TestEnv::TestEnv() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "plim-test-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root = tmpl;
    home = root / "home";
    cwd = root / "work";
    std::filesystem::create_directories(home);
    std::filesystem::create_directories(cwd);
    env["HOME"] = home.string();
    env["PATH"] = "/usr/local/bin:/usr/bin:/bin";
    env["LANG"] = "C.UTF-8";
    // Never reach a real service from a test by accident.
    env["PLIM_TTS_API"] = "http://127.0.0.1:9";
}

TestEnv::~TestEnv() {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
}

void TestEnv::prepend_path(const std::filesystem::path& dir) { env["PATH"] = dir.string() + ":" + env["PATH"]; }

RunResult TestEnv::run(const std::vector<std::string>& args, std::optional<std::string> stdin_data,
                       std::chrono::milliseconds timeout) const {
    ProcessSpec spec;
    spec.argv.push_back(plim_binary().string());
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    std::vector<std::string> envv;
    for (const auto& [k, v] : env) envv.push_back(k + "=" + v);
    spec.env = envv;
    spec.cwd = cwd;
    spec.stdin_data = std::move(stdin_data);
    spec.timeout = timeout;
    const ProcessResult p = run_process(spec);
    RunResult r;
    r.status = p.exit_code;
    r.out = p.out;
    r.err = p.err;
    r.timed_out = p.timed_out;
    return r;
}

void write_text(const std::filesystem::path& path, const std::string& text) { write_file(path, text); }

std::string read_text(const std::filesystem::path& path) { return read_file(path); }

ScopedEnv::~ScopedEnv() {
    for (const auto& [name, value] : saved_) {
        if (value)
            ::setenv(name.c_str(), value->c_str(), 1);
        else
            ::unsetenv(name.c_str());
    }
}

void ScopedEnv::keep(const std::string& name) {
    if (saved_.contains(name)) return;
    const char* v = std::getenv(name.c_str());
    saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
}

void ScopedEnv::set(const std::string& name, const std::string& value) {
    keep(name);
    ::setenv(name.c_str(), value.c_str(), 1);
}

void ScopedEnv::unset(const std::string& name) {
    keep(name);
    ::unsetenv(name.c_str());
}

}  // namespace plim::test
