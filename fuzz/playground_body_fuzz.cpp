// The Playground API's request bodies and history ids, as any client on the
// network may send them: POST /synth, /console, /pronunciation/propose, and
// GET/DELETE of /history/<id>. The service address refuses connections, so a
// well-formed synth request ends in the 502 answer without leaving the host.
//
// Route 5 sends the body as the Host header of each route through the gate
// the server puts in front of them.
//
// Input: one route byte, then the body (or the id, or the Host).
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "base/files.hpp"
#include "base/http_server.hpp"
#include "base/json.hpp"
#include "base/request_gate.hpp"
#include "fuzz_support.hpp"
#include "history/history.hpp"
#include "playground/playground_server.hpp"
#include "playground/pronunciations.hpp"

namespace fs = std::filesystem;
using namespace plim;

namespace {

constexpr std::uint16_t GATE_PORT = 8795;

fs::path g_home;
std::string g_service;  // a bound port nobody listens on
std::vector<fs::path> g_sentinels;

// A loopback port that refuses connections for as long as the fuzzer runs.
std::string refusing_service() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        std::abort();
    return fmt::format("http://127.0.0.1:{}", ntohs(addr.sin_port));
}

HttpReply send(PlaygroundState& state, const char* method, std::string target, std::string_view body) {
    HttpRequest r;
    r.method = method;
    r.target = std::move(target);
    r.body = std::string(body);
    return handle_playground_request(state, r);
}

void check_reply(const HttpReply& r) {
    FUZZ_CHECK(r.status == 200 || r.status == 400 || r.status == 404 || r.status == 500 || r.status == 502);
    const auto type = find_header(r.headers, "Content-Type");
    const std::string body = r.shared_body ? r.shared_body->substr(r.shared_offset, r.shared_length) : r.body;
    if (type == "application/json") FUZZ_CHECK(parse_json(body).has_value());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    g_home = fuzz::private_home("playground-body");
    std::atexit([] { fs::remove_all(g_home); });
    ::setenv("PLIM_KESTRUM", (g_home / "no-kestrum").c_str(), 1);
    g_service = refusing_service();
    // A stored clip, and files beside and above the history that no id may reach.
    save_clip("ID3 fake audio", "hello", "v", "+0%", "ui", std::nullopt);
    for (const fs::path& p : {g_home / ".plim" / "tts" / "env.json", g_home / ".plim" / "tts" / "x.mp3",
                             g_home / ".plim" / "tts" / "x.json", g_home / "secret.mp3"}) {
        write_file(p, "keep");
        g_sentinels.push_back(p);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
    PlaygroundState state(g_service);
    switch (data[0] % 6) {
        case 0:
            check_reply(send(state, "POST", "/synth", body));
            break;
        case 1:
            check_reply(send(state, "POST", "/console", body));
            check_reply(send(state, "GET", "/console", ""));
            break;
        case 2:
            check_reply(send(state, "POST", "/pronunciation/propose", body));
            check_reply(send(state, "GET", "/pronunciation/proposals", ""));
            fs::remove(playground_queue_path());
            break;
        case 3:
            check_reply(send(state, "GET", "/history/" + std::string(body) + ".mp3", ""));
            break;
        case 4:
            check_reply(send(state, "DELETE", "/history/" + std::string(body), ""));
            break;
        case 5: {
            const PlaygroundGate gate{{"localhost", "devbox"}, "k", std::nullopt, GATE_PORT, false};
            const auto host = parse_host_header(body);
            const bool ours = host && (is_ip_literal(host->name) || host->name == "localhost" || host->name == "devbox");
            const bool loopback = ours && is_loopback_name(host->name);
            for (const std::string path : {"/", "/history", "/console", "/shutdown"}) {
                for (const bool keyed : {false, true}) {
                    for (const bool owner : {false, true}) {
                        HttpRequest r;
                        r.method = "GET";
                        r.target = keyed ? path + "?key=k" : path;
                        r.headers.emplace_back("Host", std::string(body));
                        r.from_owner = owner;
                        // Only the owner asking straight on loopback (our port named) needs no key; from
                        // anywhere else, whatever Host says, only the key lets a request in.
                        const bool direct = owner && loopback && host->port == GATE_PORT;
                        const auto refused = refuse_playground_request(gate, r);
                        FUZZ_CHECK(refused.has_value() == !(direct || (ours && keyed)));
                        if (refused)
                            FUZZ_CHECK(refused->status == 403 &&
                                       (parse_json(refused->body).has_value() || refused->body == KEY_NEEDED_BODY));
                        r.headers.emplace_back("Sec-Fetch-Site", "cross-site");
                        // Another site's page gets the page document at most, unless it holds the key.
                        const bool page = path == "/";
                        const bool served = direct ? page : (ours && keyed);
                        FUZZ_CHECK(refuse_playground_request(gate, r).has_value() == !served);
                    }
                }
            }
            break;
        }
    }
    // Whatever the id, nothing outside the history directory is touched.
    for (const auto& p : g_sentinels) FUZZ_CHECK(try_read_file(p) == "keep");
    if (list_clips().empty()) save_clip("ID3 fake audio", "hello", "v", "+0%", "ui", std::nullopt);
    return 0;
}
