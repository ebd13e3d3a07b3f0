/*
 * Gives each test a private temporary directory that the fake tools read their rules from and
 * append their calls to. script() writes script.json and a fresh uses.json, and calls() parses
 * calls.jsonl line by line. install() points PATH and PLIM_FAKE_TOOLS_DIR at the fakes.
 */
#include "fakes/fake_tools.hpp"

#include <stdlib.h>

#include <stdexcept>

#include "base/files.hpp"
#include "support/test_env.hpp"

namespace plim::test {

FakeTools::FakeTools() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "plim-fake-tools-XXXXXX").string();
    // mkdtemp replaces the trailing XXXXXX in place, so tmpl then names the created directory.
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir = tmpl;
    // Starts with no rules, so both files exist before any tool runs.
    script({});
}

FakeTools::~FakeTools() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

std::filesystem::path FakeTools::bin_dir() { return PLIM_FAKE_TOOLS_BIN; }

void FakeTools::script(const std::vector<ToolRule>& rules) const {
    Json list = Json::array();
    for (const auto& r : rules) {
        Json j = {{"tool", r.tool}, {"args", r.args}, {"stdout", r.out}, {"stderr", r.err},
                  {"exit", r.exit}, {"sleep_ms", r.sleep_ms}};
        // times is left out when unset rather than written as null.
        if (r.times) j["times"] = *r.times;
        list.push_back(j);
    }
    write_file(dir / "script.json", dump_compact(list));
    write_file(dir / "uses.json", "{}");
}

std::vector<ToolCall> FakeTools::calls() const {
    std::vector<ToolCall> out;
    const auto text = try_read_file(dir / "calls.jsonl").value_or("");
    std::size_t at = 0;
    while (at < text.size()) {
        auto nl = text.find('\n', at);
        if (nl == std::string::npos) nl = text.size();
        // Lines that do not parse are skipped; a missing file reads as empty and gives no calls.
        if (auto j = parse_json(std::string_view(text).substr(at, nl - at))) {
            out.push_back({(*j)["tool"], (*j)["argv"].get<std::vector<std::string>>(), (*j)["env"],
                           (*j)["ts_ms"].get<std::uint64_t>()});
        }
        at = nl + 1;
    }
    return out;
}

void FakeTools::clear_calls() const { write_file(dir / "calls.jsonl", ""); }

void FakeTools::install(TestEnv& env) const {
    // Prepended so the fakes are found before any real tool of the same name.
    env.prepend_path(bin_dir());
    env.set("PLIM_FAKE_TOOLS_DIR", dir.string());
}

}  // namespace plim::test
