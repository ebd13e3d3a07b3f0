// Who the Playground answers, and how much its console log may hold.
#include <gtest/gtest.h>

#include "base/json.hpp"
#include "base/request_gate.hpp"
#include "playground/playground_server.hpp"

namespace plim {
namespace {

TEST(RequestGate, HostHeaders) {
    struct Case {
        const char* value;
        std::optional<HostHeader> host;
    };
    const Case cases[] = {
        {"127.0.0.1:8795", HostHeader{"127.0.0.1", 8795}},
        {"LocalHost:1", HostHeader{"localhost", 1}},
        {"devbox", HostHeader{"devbox", std::nullopt}},
        {" devbox.lan ", HostHeader{"devbox.lan", std::nullopt}},
        {"[::1]:41234", HostHeader{"[::1]", 41234}},
        {"[FE80::1]", HostHeader{"[fe80::1]", std::nullopt}},
        {"a-b_c.example:65535", HostHeader{"a-b_c.example", 65535}},
        {"", std::nullopt},
        {":80", std::nullopt},
        {"host:", std::nullopt},
        {"host:65536", std::nullopt},
        {"host:80x", std::nullopt},
        {"host:+80", std::nullopt},
        {"host:80:81", std::nullopt},
        {"::1", std::nullopt},
        {"[::1", std::nullopt},
        {"[nothost]:80", std::nullopt},
        {"[::1]x", std::nullopt},
        {"user@host", std::nullopt},
        {"host/path", std::nullopt},
        {"ho st", std::nullopt},
        {"h\xc3\xa9.example", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_host_header(c.value), c.host) << c.value;

    EXPECT_EQ(url_host("https://ide.example/proxy/8795/"), "ide.example");
    EXPECT_EQ(url_host("https://u:p@IDE.example:8443"), "ide.example");
    EXPECT_EQ(url_host("http://[::1]:3000/x?y#z"), "[::1]");
    EXPECT_EQ(url_host("./proxy/8795/"), std::nullopt);
    EXPECT_EQ(url_host("https:///x"), std::nullopt);

    for (const char* yes : {"127.0.0.1", "192.168.1.20", "[::1]", "[fe80::1]"}) EXPECT_TRUE(is_ip_literal(yes)) << yes;
    for (const char* no : {"localhost", "127.1", "0x7f.0.0.1", "1.2.3.4.nip.io", "[::1", "", "::1"})
        EXPECT_FALSE(is_ip_literal(no)) << no;
}

HttpRequest request(std::string method, std::string target, std::optional<std::string> host,
                    std::optional<std::string> site) {
    HttpRequest r;
    r.method = std::move(method);
    r.target = std::move(target);
    if (host) r.headers.emplace_back("Host", *host);
    if (site) r.headers.emplace_back("Sec-Fetch-Site", *site);
    return r;
}

TEST(PlaygroundGate, HostsAndSitesServedAndRefused) {
    const PlaygroundGate gate{{"localhost", "devbox", "ide.example"}};
    struct Case {
        const char* method;
        const char* target;
        std::optional<std::string> host;
        std::optional<std::string> site;
        bool refused;
    };
    const Case cases[] = {
        // LAN use by address, our own names, the editor proxy; plain clients send no Sec-Fetch-Site.
        {"GET", "/history", "192.168.1.20:8795", std::nullopt, false},
        {"GET", "/history", "[fe80::2]:8795", std::nullopt, false},
        {"GET", "/history", "127.0.0.1", std::nullopt, false},
        {"POST", "/synth", "localhost:8795", "same-origin", false},
        {"GET", "/console", "DevBox:8795", "same-origin", false},
        {"DELETE", "/history/x", "ide.example", "same-origin", false},
        {"GET", "/shutdown", "localhost:8795", "none", false},
        // The page and its icon load in any frame.
        {"GET", "/", "localhost:8795", "cross-site", false},
        {"GET", "/index.html?x=1", "localhost:8795", "cross-site", false},
        {"GET", "/favicon.svg", "localhost:8795", "cross-site", false},
        {"GET", "/favicon.ico", "localhost:8795", "same-site", false},
        // Another site's page may neither change nor read anything.
        {"POST", "/pronunciation/propose", "localhost:8795", "cross-site", true},
        {"POST", "/synth", "127.0.0.1:8795", "cross-site", true},
        {"GET", "/shutdown", "127.0.0.1:8795", "cross-site", true},
        {"POST", "/shutdown", "127.0.0.1:8795", "same-site", true},
        {"GET", "/history", "127.0.0.1:8795", "cross-site", true},
        {"GET", "/console", "127.0.0.1:8795", "cross-site", true},
        {"POST", "/console", "127.0.0.1:8795", "cross-site", true},
        {"DELETE", "/console", "127.0.0.1:8795", "same-site", true},
        {"GET", "/pronunciation/proposals", "127.0.0.1:8795", "cross-site", true},
        {"POST", "/", "127.0.0.1:8795", "cross-site", true},
        // Names that are not ours: a rebinding page, however it presents itself.
        {"GET", "/history", "rebind.attacker.example:8795", std::nullopt, true},
        {"GET", "/console", "rebind.attacker.example", "same-origin", true},
        {"GET", "/", "devbox.attacker.example:8795", "cross-site", true},
        {"GET", "/state", "127.0.0.1.nip.io:8795", std::nullopt, true},
        {"GET", "/state", "localhost.", std::nullopt, true},
        {"GET", "/state", std::nullopt, std::nullopt, true},
    };
    for (const auto& c : cases) {
        const auto refused = refuse_playground_request(gate, request(c.method, c.target, c.host, c.site));
        EXPECT_EQ(refused.has_value(), c.refused)
            << c.method << " " << c.target << " Host " << c.host.value_or("-") << " site " << c.site.value_or("-");
        if (refused) {
            EXPECT_EQ(refused->status, 403);
            EXPECT_EQ(refused->body, R"({"error":"forbidden","ok":false})");
        }
    }
    // Two Host headers: which one the browser meant is unknowable.
    auto two = request("GET", "/history", "localhost:8795", std::nullopt);
    two.headers.emplace_back("host", "rebind.attacker.example");
    EXPECT_TRUE(refuse_playground_request(gate, two).has_value());
}

TEST(PlaygroundGate, TheMachinesOwnNamesAreKnown) {
    const PlaygroundGate gate = playground_gate(8795);
    ASSERT_FALSE(gate.host_names.empty());
    EXPECT_EQ(gate.host_names.front(), "localhost");
    for (const auto& name : gate.host_names)
        EXPECT_FALSE(refuse_playground_request(gate, request("GET", "/history", name + ":8795", "same-origin")));
}

HttpReply send(PlaygroundState& state, const char* method, const char* target, std::string body = {}) {
    HttpRequest r;
    r.method = method;
    r.target = target;
    r.body = std::move(body);
    return handle_playground_request(state, r);
}

Json console_entries(PlaygroundState& state) {
    const HttpReply r = send(state, "GET", "/console");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.headers, (HeaderList{{"Content-Type", "application/json"}}));
    const std::string body = r.shared_body ? r.shared_body->substr(r.shared_offset, r.shared_length) : r.body;
    const auto j = parse_json(body);
    EXPECT_TRUE(j && (*j)["ok"] == true) << body.substr(0, 80);
    return j ? (*j)["entries"] : Json();
}

TEST(PlaygroundConsole, TheLogIsBoundedInBytesOldestDroppedFirst) {
    PlaygroundState state("http://127.0.0.1:1");
    const std::string pad(4000, 'a');
    for (int i = 0; i < 400; ++i)
        EXPECT_EQ(send(state, "POST", "/console", Json{{"n", i}, {"msg", pad}}.dump()).body, R"({"ok":true})");
    const Json entries = console_entries(state);
    ASSERT_TRUE(entries.is_array());
    // About 4 kB each: the byte bound, not the 500-entry one, decides.
    EXPECT_LT(entries.size(), 400u);
    EXPECT_GE(entries.size(), CONSOLE_LOG_BYTES / 4100);
    EXPECT_EQ(entries.back()["n"], 399);
    EXPECT_EQ(entries.front()["n"], 400 - static_cast<int>(entries.size()));
    EXPECT_LE(state.console_bytes, CONSOLE_LOG_BYTES);

    // A body larger than the whole bound is not kept, and drops nothing.
    EXPECT_EQ(send(state, "POST", "/console", std::string(CONSOLE_LOG_BYTES + 1, 'x')).body, R"({"ok":true})");
    EXPECT_EQ(console_entries(state), entries);

    // Readers of an unchanged log share one body, however many and slow.
    const auto first = send(state, "GET", "/console").shared_body;
    EXPECT_EQ(send(state, "GET", "/console").shared_body, first);
    send(state, "POST", "/console", "plain text");
    EXPECT_NE(send(state, "GET", "/console").shared_body, first);
    EXPECT_EQ(console_entries(state).back(), (Json{{"level", "log"}, {"msg", "plain text"}}));

    EXPECT_EQ(send(state, "DELETE", "/console").body, R"({"ok":true})");
    EXPECT_EQ(send(state, "GET", "/console").shared_body->substr(0), R"({"entries":[],"ok":true})");
    EXPECT_EQ(state.console_bytes, 0u);
}

}  // namespace
}  // namespace plim
