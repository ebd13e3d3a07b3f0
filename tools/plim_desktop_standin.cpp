// A stand-in for plim-desktop, the desktop application's command-line front,
// so the kite surface works on a bare machine. Each session id gets its own
// Chromium (see standin_browser.hpp).
//
//   plim-desktop browser_open_window '{"profile":P,"sessionId":S,"url":URL}'
//   plim-desktop browser_eval '{"expr":JS,"sessionId":S}'      (logged only)
//   plim-desktop browser_close_window '{"sessionId":S}'
//   plim-desktop standin_close_all                               (ends every stand-in browser)
#include <cstdio>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

#include "base/json.hpp"
#include "standin_browser.hpp"

namespace {

using plim::Json;

const char* const USAGE =
    "usage: plim-desktop browser_open_window|browser_eval|browser_close_window '<json>'\n"
    "       plim-desktop standin_close_all\n";

std::string session_key(const std::string& session) { return "kite:" + session; }

std::string member(const Json& arg, const char* name) {
    const auto it = arg.find(name);
    if (it == arg.end() || !it->is_string()) throw std::invalid_argument(fmt::format("missing string \"{}\"", name));
    return it->get<std::string>();
}

int run(int argc, char** argv) {
    if (argc == 2 && std::string(argv[1]) == "standin_close_all") {
        standin::StateLock lock;
        standin::log_line("plim-desktop standin_close_all");
        standin::close_all_browsers();
        return 0;
    }
    if (argc != 3) {
        std::fputs(USAGE, stderr);
        return 2;
    }
    const std::string command = argv[1];
    const auto arg = plim::parse_json(argv[2]);
    if (!arg || !arg->is_object()) {
        std::fprintf(stderr, "plim-desktop: the argument is not a JSON object\n");
        return 2;
    }
    standin::StateLock lock;
    standin::log_line(plim::dump_compact(Json{{"tool", "plim-desktop"}, {"command", command}, {"arg", *arg}}));
    if (command == "browser_open_window") {
        const std::string session = member(*arg, "sessionId");
        const pid_t pid = standin::open_browser(session_key(session), member(*arg, "url"));
        fmt::print("opened session {} in browser pid {}\n", session, pid);
        return 0;
    }
    if (command == "browser_eval") {
        // No remote control of the stand-in browser: the page's own autoplay
        // (allowed in headless runs) does what the kick would.
        member(*arg, "sessionId");
        return 0;
    }
    if (command == "browser_close_window") {
        const std::string session = member(*arg, "sessionId");
        if (standin::close_browser(session_key(session))) fmt::print("closed session {}\n", session);
        return 0;
    }
    std::fputs(USAGE, stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "plim-desktop: %s\n", e.what());
        return 1;
    }
}
