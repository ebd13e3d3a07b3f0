// `serve`: the Playground, in the foreground until its /shutdown route or a
// stop signal.
#include <cerrno>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/http_client.hpp"
#include "base/json.hpp"
#include "commands/commands.hpp"
#include "playground/playground_server.hpp"

namespace plim {
namespace {

// Long enough for a live Playground on this machine to answer from memory.
constexpr auto PROBE_TIMEOUT = std::chrono::seconds(2);

// Whether what listens on the port answers as a Playground does: GET /state
// from loopback needs no key and names the history count.
bool playground_answers(std::uint16_t port) {
    try {
        HttpClient client(std::nullopt, PROBE_TIMEOUT);
        client.direct_only();
        client.max_body(64 * 1024);
        const auto r = client.get(fmt::format("http://127.0.0.1:{}/state", port));
        const auto state = parse_json(r.body);
        return r.status == 200 && state && state->is_object() && state->contains("history_count");
    } catch (const TransportError&) {
        return false;
    }
}

}  // namespace

void run_serve(const ServeCmd& cmd) {
    try {
        serve_playground(cmd.port, !cmd.no_tab);
    } catch (const Error& e) {
        // A port in use: say who holds it and how to go on.
        if (cmd.port == 0 || !std::string_view(e.what()).ends_with(fmt::format("(os error {})", EADDRINUSE))) throw;
        if (playground_answers(cmd.port))
            throw Error::wrap(fmt::format("a Playground is already running on port {}: open http://127.0.0.1:{}/, "
                                          "stop it (`curl http://127.0.0.1:{}/shutdown`), or serve another with "
                                          "`plim-tts serve --port <PORT>`",
                                          cmd.port, cmd.port, cmd.port),
                              e);
        throw Error::wrap(fmt::format("port {} is in use by another program: pick a free one with "
                                      "`plim-tts serve --port <PORT>`",
                                      cmd.port),
                          e);
    }
}

}  // namespace plim
