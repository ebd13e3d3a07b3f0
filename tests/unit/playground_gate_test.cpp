// Who the Playground answers, and how much its console log may hold.
#include <gtest/gtest.h>

#include "base/access_key.hpp"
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
                    std::optional<std::string> site, const HeaderList& more = {}, bool from_owner = true) {
    HttpRequest r;
    r.from_owner = from_owner;
    r.method = std::move(method);
    r.target = std::move(target);
    if (host) r.headers.emplace_back("Host", *host);
    if (site) r.headers.emplace_back("Sec-Fetch-Site", *site);
    r.headers.insert(r.headers.end(), more.begin(), more.end());
    return r;
}

TEST(PlaygroundGate, HostsSitesOriginsAndTheKey) {
    const PlaygroundGate gate{
        {"localhost", "devbox", "ide.example"}, "k3y", url_origin("https://ide.example/proxy/8795/"), 8795, false};
    const std::string share = "/history/20260101-000000-abcdef12.mp3?share=" +
                              clip_share_token("k3y", "20260101-000000-abcdef12");
    const std::string share_of_list = "/history?share=" + clip_share_token("k3y", "");
    // What a refused request is told: the JSON refusal, or (from the network) to open the printed address.
    enum Answer { served, refused, key_needed };
    struct Case {
        const char* method;
        const char* target;
        std::optional<std::string> host;
        std::optional<std::string> site;
        Answer answer;
        HeaderList more{};
        bool owner = true;  // the kernel says: a loopback socket of the server's own user
    };
    const Case cases[] = {
        // From the owner on loopback, plain clients (no browser markers) need no key; the page's own requests pass.
        {"GET", "/history", "127.0.0.1:8795", std::nullopt, served},
        {"GET", "/shutdown", "127.0.0.1:8795", std::nullopt, served},
        {"POST", "/synth", "localhost:8795", "same-origin", served},
        {"GET", "/shutdown", "localhost:8795", "none", served},
        {"POST", "/console", "127.0.0.1:8795", "same-origin", served, {{"Origin", "http://127.0.0.1:8795"}}},
        // The page and its icon load in any frame.
        {"GET", "/", "localhost:8795", "cross-site", served},
        {"GET", "/index.html?x=1", "localhost:8795", "cross-site", served},
        {"GET", "/favicon.svg", "localhost:8795", "cross-site", served},
        {"GET", "/favicon.ico", "localhost:8795", "same-site", served},
        // Another site's page may neither change nor read anything.
        {"POST", "/pronunciation/propose", "localhost:8795", "cross-site", refused},
        {"POST", "/synth", "127.0.0.1:8795", "cross-site", refused},
        {"GET", "/shutdown", "127.0.0.1:8795", "cross-site", refused},
        {"POST", "/shutdown", "127.0.0.1:8795", "same-site", refused},
        {"GET", "/history", "127.0.0.1:8795", "cross-site", refused},
        {"DELETE", "/console", "127.0.0.1:8795", "same-site", refused},
        {"GET", "/pronunciation/proposals", "127.0.0.1:8795", "cross-site", refused},
        {"POST", "/", "127.0.0.1:8795", "cross-site", refused},
        // A WebSocket handshake carries no Sec-Fetch-Site; nothing here speaks it.
        {"GET", "/shutdown", "127.0.0.1:8795", std::nullopt, refused, {{"Upgrade", "websocket"}, {"Origin", "http://evil.example"}}},
        {"GET", "/shutdown?key=k3y", "127.0.0.1:8795", std::nullopt, refused, {{"Upgrade", "websocket"}}},
        // Another origin, whatever else the request says.
        {"POST", "/synth", "127.0.0.1:8795", std::nullopt, refused, {{"Origin", "http://evil.example"}}},
        {"POST", "/synth?key=k3y", "devbox:8795", std::nullopt, refused, {{"Origin", "http://evil.example"}}},
        {"POST", "/synth", "127.0.0.1:8795", std::nullopt, refused, {{"Origin", "null"}}},
        // From the network (by address or name, or through the editor's proxy) a
        // browser sends no fetch metadata: every route needs the key, the page too.
        {"GET", "/history", "192.168.1.20:8795", std::nullopt, key_needed},
        {"GET", "/", "devbox:8795", std::nullopt, key_needed},
        {"GET", "/shutdown", "DevBox:8795", "same-origin", key_needed},
        {"POST", "/pronunciation/propose", "ide.example", std::nullopt, key_needed},
        {"GET", "/history?key=k3", "192.168.1.20:8795", std::nullopt, key_needed},
        {"GET", "/history?key=", "192.168.1.20:8795", std::nullopt, key_needed},
        {"GET", "/history?key=k3y", "192.168.1.20:8795", std::nullopt, served},
        {"GET", "/history?key=k3y", "[fe80::2]:8795", std::nullopt, served},
        {"GET", "/?key=k3y", "devbox:8795", std::nullopt, served},
        {"POST", "/synth?key=k3y", "devbox:8795", std::nullopt, served, {{"Origin", "http://devbox:8795"}}},
        {"DELETE", "/history/x?key=k3y", "ide.example", "same-origin", served, {{"Origin", "https://ide.example"}}},
        // Names that are not ours: a rebinding page, however it presents itself.
        {"GET", "/history", "rebind.attacker.example:8795", std::nullopt, refused},
        {"GET", "/console?key=k3y", "rebind.attacker.example", "same-origin", refused},
        {"GET", "/", "devbox.attacker.example:8795", "cross-site", refused},
        {"GET", "/state", "127.0.0.1.nip.io:8795", std::nullopt, refused},
        {"GET", "/state", "localhost.", std::nullopt, refused},
        {"GET", "/state", std::nullopt, std::nullopt, refused},
        // Loopback is where the connection comes from, never what Host says: from the
        // network, or another user on this machine, "localhost" opens nothing without the key.
        {"GET", "/history", "localhost:8795", std::nullopt, key_needed, {}, false},
        {"GET", "/shutdown", "127.0.0.1:8795", std::nullopt, key_needed, {}, false},
        {"GET", "/", "localhost:8795", "none", key_needed, {}, false},
        {"GET", "/history?key=k3y", "localhost:8795", std::nullopt, served, {}, false},
        // The owner's own proxy (another port, a path prefix, forwarding headers) may carry any page.
        {"GET", "/history", "127.0.0.1:9000", std::nullopt, key_needed},
        {"GET", "/history", "127.0.0.1", std::nullopt, key_needed},
        {"GET", "/proxy/8795/history", "127.0.0.1:8795", std::nullopt, key_needed},
        {"GET", "/history", "127.0.0.1:8795", std::nullopt, key_needed, {{"X-Forwarded-For", "127.0.0.1"}}},
        {"GET", "/", "127.0.0.1:8795", std::nullopt, key_needed, {{"Via", "1.1 proxy"}}},
        // A clip's share link opens that clip's MP3 and nothing else.
        {"GET", share.c_str(), "192.168.1.20:8795", std::nullopt, served, {}, false},
        {"DELETE", share.c_str(), "192.168.1.20:8795", std::nullopt, key_needed, {}, false},
        {"GET", "/history/20260101-000000-abcdef13.mp3?share=0", "192.168.1.20:8795", std::nullopt, key_needed, {}, false},
        {"GET", share_of_list.c_str(), "192.168.1.20:8795", std::nullopt, key_needed, {}, false},
    };
    for (const auto& c : cases) {
        const auto answer =
            refuse_playground_request(gate, request(c.method, c.target, c.host, c.site, c.more, c.owner));
        const std::string what = std::string(c.method) + " " + c.target + " Host " + c.host.value_or("-");
        ASSERT_EQ(answer.has_value(), c.answer != served) << what;
        if (!answer) continue;
        EXPECT_EQ(answer->status, 403) << what;
        EXPECT_EQ(answer->body, c.answer == refused ? R"({"error":"forbidden","ok":false})" : KEY_NEEDED_BODY) << what;
    }
    // Two Host headers: which one the browser meant is unknowable.
    auto two = request("GET", "/history", "localhost:8795", std::nullopt);
    two.headers.emplace_back("host", "rebind.attacker.example");
    EXPECT_TRUE(refuse_playground_request(gate, two).has_value());
}

TEST(PlaygroundGate, BehindAConfiguredProxyEveryRequestNeedsTheKey) {
    // A proxy that names us as 127.0.0.1:PORT looks exactly like the owner asking directly.
    PlaygroundGate gate{{"localhost"}, "k3y", url_origin("http://127.0.0.1:8080/proxy/8795/"), 8795, true};
    for (const char* target : {"/", "/history", "/shutdown"})
        EXPECT_EQ(refuse_playground_request(gate, request("GET", target, "127.0.0.1:8795", std::nullopt))->body,
                  KEY_NEEDED_BODY)
            << target;
    EXPECT_FALSE(refuse_playground_request(gate, request("GET", "/history?key=k3y", "127.0.0.1:8795", std::nullopt)));
    EXPECT_NE(clip_share_token("k3y", "a"), clip_share_token("k3y", "b"));
    EXPECT_NE(clip_share_token("k3y", "a"), clip_share_token("k3z", "a"));
}

TEST(PlaygroundGate, TheMachinesOwnNamesAreKnown) {
    const PlaygroundGate gate = playground_gate(8795, "k3y");
    ASSERT_FALSE(gate.host_names.empty());
    EXPECT_EQ(gate.host_names.front(), "localhost");
    for (const auto& name : gate.host_names)
        EXPECT_FALSE(refuse_playground_request(gate, request("GET", "/history?key=k3y", name + ":8795", "same-origin")));
}

TEST(RequestGate, OriginsLoopbackNamesAndKeys) {
    EXPECT_EQ(url_origin("http://Devbox:8080/proxy/8795/"), (WebOrigin{"http", "devbox", 8080}));
    EXPECT_EQ(url_origin("HTTPS://ide.example"), (WebOrigin{"https", "ide.example", 443}));
    EXPECT_EQ(url_origin("http://[::1]"), (WebOrigin{"http", "[::1]", 80}));
    for (const char* no : {"null", "", "file:///x", "ws://h", "http://", "http://u@h", "http://h:99999"})
        EXPECT_EQ(url_origin(no), std::nullopt) << no;

    for (const char* yes : {"127.0.0.1", "127.255.0.9", "localhost", "[::1]"}) EXPECT_TRUE(is_loopback_name(yes)) << yes;
    for (const char* no : {"128.0.0.1", "0.0.0.0", "devbox", "localhost.example", "[::2]", "127.1", ""})
        EXPECT_FALSE(is_loopback_name(no)) << no;

    const std::string key = make_access_key();
    EXPECT_EQ(key.size(), 32u);
    EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos) << key;
    EXPECT_NE(make_access_key(), key);
    EXPECT_TRUE(access_key_matches(key, key));
    for (const auto& other : {std::string(), key.substr(1), key + "0", std::string(32, '0')})
        EXPECT_FALSE(access_key_matches(key, other)) << other;
    EXPECT_FALSE(access_key_matches(key, std::nullopt));
    EXPECT_FALSE(access_key_matches("", ""));  // a server without a key lets nobody in by one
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
