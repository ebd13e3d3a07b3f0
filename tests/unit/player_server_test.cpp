// The player server over real loopback HTTP: what a browser and the commands
// actually receive.
#include <gtest/gtest.h>

#include <future>

#include <sys/wait.h>

#include <csignal>
#include <thread>
#include <vector>

#include "base/access_key.hpp"
#include "base/http_client.hpp"
#include "base/json.hpp"
#include "events/event_log.hpp"
#include "player/player_server.hpp"
#include "player/verdict.hpp"
#include "surfaces/surfaces.hpp"
#include "support/other_user.hpp"
#include "support/slow_clients.hpp"
#include "support/test_env.hpp"
#include "base/version.hpp"

namespace plim {
namespace {

class PlayerServerTest : public ::testing::Test {
protected:
    std::shared_ptr<PlayerState> state = std::make_shared<PlayerState>();
    const std::string key = make_access_key();
    PlayerServer server{state, build_page_text("<html>player {{VERSION}} {{KEY}}</html>", key), key};
    HttpClient client{std::nullopt, std::chrono::seconds(5)};
    std::string base;

    void SetUp() override {
        server.start();
        base = "http://127.0.0.1:" + std::to_string(server.port());
    }
    // As the page asks: with the key its document carries.
    std::string keyed(const std::string& target) const {
        return target + (target.find('?') == std::string::npos ? "?" : "&") + "key=" + key;
    }
    HttpResponse get(const std::string& target, const HeaderList& headers = {}) {
        return client.get(base + keyed(target), headers);
    }
    HttpResponse get_without_key(const std::string& target, const HeaderList& headers = {}) {
        return client.get(base + target, headers);
    }
    void load_audio(std::uint64_t id, std::size_t bytes) {
        std::string audio(bytes, '\0');
        for (std::size_t i = 0; i < bytes; ++i) audio[i] = static_cast<char>(i % 251);
        CurrentClip clip;
        clip.id = id;
        clip.name = "reply.mp3";
        clip.audio = std::make_shared<const std::string>(std::move(audio));
        load_clip(*state, std::move(clip));
    }
    std::string slice(std::size_t from, std::size_t to_inclusive) {
        return state->current().audio->substr(from, to_inclusive - from + 1);
    }
};

TEST_F(PlayerServerTest, BeforeTheFirstClip) {
    ASSERT_NE(server.port(), 0);
    auto page = get_without_key("/");
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.body, "<html>player " PLIM_VERSION_LITERAL " " + key + "</html>");
    EXPECT_EQ(page.header("Content-Type"), "text/html; charset=utf-8");

    auto state_reply = get("/state");
    EXPECT_EQ(state_reply.status, 200);
    EXPECT_EQ(state_reply.header("Content-Type"), "application/json");
    EXPECT_EQ(state_reply.body,
              R"({"dur_ms":0,"reached_ms":0,"last_ms":0,"done":false,"err":0,"clip":"","served":0,"queued":0,)"
              R"("poll_age_ms":999999999,"timeline":"","paused":false,"idle":true})");

    auto poll = get("/poll");
    EXPECT_EQ(poll.status, 200);
    EXPECT_EQ(poll.body, R"({"bytes":0,"cmd":"","elsewhere":false,"ended":false,"growing":false,"id":0,"label":"","meta":"","paused":false,"queued":0,"resume_s":0.0,"seq":0,)"
                         R"("title":"","words":[]})");
    EXPECT_NE(state->last_poll_ms.load(), 0u);
    EXPECT_EQ(get("/state").body.find("999999999"), std::string::npos);  // it has polled now

    auto audio = get("/audio");
    EXPECT_EQ(audio.status, 409);
    EXPECT_EQ(audio.body, "stale clip");
    EXPECT_EQ(audio.header("Content-Type"), "text/plain");
}

TEST_F(PlayerServerTest, AudioWholeFileAndRanges) {
    load_audio(8, 10000);
    auto whole = get("/audio");
    EXPECT_EQ(whole.status, 200);
    EXPECT_EQ(whole.body, *state->current().audio);
    EXPECT_EQ(whole.header("Content-Type"), "audio/mpeg");
    EXPECT_EQ(whole.header("Accept-Ranges"), "bytes");
    EXPECT_EQ(whole.header("Content-Length"), "10000");
    EXPECT_EQ(whole.header("Cache-Control"), "no-store");
    EXPECT_FALSE(whole.header("Content-Range").has_value());

    struct Case {
        const char* header;
        const char* range;
        int status;
        const char* content_range;
        std::size_t from, to;
    };
    const Case cases[] = {
        {"Range", "bytes=0-", 206, "bytes 0-9999/10000", 0, 9999},
        {"Range", "bytes=-500", 206, "bytes 9500-9999/10000", 9500, 9999},
        {"Range", "bytes=9000-20000", 206, "bytes 9000-9999/10000", 9000, 9999},
        {"RANGE", "bytes=100-199", 206, "bytes 100-199/10000", 100, 199},
        {"Range", "bytes=20000-", 200, nullptr, 0, 9999},
        {"Range", "bytes=0-1,5-6", 200, nullptr, 0, 9999},
        {"range", "bytes=5-4", 200, nullptr, 0, 9999},
        {"Range", "garbage", 200, nullptr, 0, 9999},
    };
    for (const auto& c : cases) {
        auto r = get("/audio?id=8", {{c.header, c.range}});
        EXPECT_EQ(r.status, c.status) << c.range;
        EXPECT_EQ(r.body, slice(c.from, c.to)) << c.range;
        EXPECT_EQ(r.header("Content-Length"), std::to_string(c.to - c.from + 1)) << c.range;
        EXPECT_EQ(r.header("Content-Type"), "audio/mpeg");
        EXPECT_EQ(r.header("Accept-Ranges"), "bytes");
        EXPECT_EQ(r.header("Cache-Control"), "no-store");
        if (c.content_range)
            EXPECT_EQ(r.header("Content-Range"), c.content_range) << c.range;
        else
            EXPECT_FALSE(r.header("Content-Range").has_value()) << c.range;
    }

    auto stale = get("/audio?id=7");
    EXPECT_EQ(stale.status, 409);
    EXPECT_EQ(stale.body, "stale clip");
    EXPECT_EQ(get("/proxy/8123/audio?id=8").status, 200);

    load_audio(9, 0);  // an empty clip: the whole (empty) file whatever the Range
    auto empty = get("/audio", {{"Range", "bytes=0-"}});
    EXPECT_EQ(empty.status, 200);
    EXPECT_EQ(empty.body, "");
    EXPECT_EQ(empty.header("Content-Length"), "0");
}

TEST_F(PlayerServerTest, TelemetryCommandsAndRouting) {
    load_audio(3, 10);
    EXPECT_EQ(get("/progress?t=2.5").body, R"({"ok":true})");
    EXPECT_EQ(get("/progress?id=2&t=9").body, R"({"ok":true})");
    EXPECT_EQ(get("/proxy/8123/meta?id=3&dur=4").status, 200);
    EXPECT_EQ(get("/inject?cmd=replay").status, 200);
    EXPECT_EQ(get("/inject?cmd=replay").status, 200);
    EXPECT_EQ(get("/ev?e=play&t=0").status, 200);

    auto poll = parse_json(get("/poll?id=3&t=1").body).value();
    EXPECT_EQ(poll["cmd"], "replay");
    EXPECT_EQ(poll["seq"], 2);
    EXPECT_EQ(poll["id"], 3);
    EXPECT_EQ(state->last_ms.load(), 1000u);
    EXPECT_EQ(state->reached_ms.load(), 2500u);

    auto s = get("/proxy/8123/state");
    EXPECT_EQ(s.status, 200);
    const auto parsed = parse_json(s.body).value();
    EXPECT_EQ(parsed["dur_ms"], 4000);
    EXPECT_EQ(parsed["clip"], "reply.mp3");
    EXPECT_EQ(parsed["timeline"], "e=play&t=0");

    for (const char* target : {"/proxy/abc/state", "/nope", "/index.htm"}) {
        auto r = get(target);
        EXPECT_EQ(r.status, 404) << target;
        EXPECT_EQ(r.body, "not found");
        EXPECT_EQ(r.header("Content-Type"), "text/plain");
    }
    for (const char* method : {"POST", "PUT", "DELETE"}) {
        auto r = client.request(method, base + keyed("/poll"), std::string_view("x"));
        EXPECT_EQ(r.status, 404) << method;
        EXPECT_EQ(r.body, "not found");
    }
    EXPECT_EQ(client.request("HEAD", base + keyed("/state"), std::nullopt).status, 404);
}

// A page with nothing to play asks to be held: it hears of the next clip as
// the drainer loads it, whole (the previous clip's position and pause gone),
// and a command too. With a clip it does not have yet, or without asking,
// the poll answers at once; while one page is held, another is served.
TEST_F(PlayerServerTest, AWaitingPageHearsOfTheNextClipAtOnce) {
    load_audio(1, 64);
    state->last_ms = 2600;
    state->paused = true;
    auto held = std::async(std::launch::async, [&] {
        HttpClient c(std::nullopt, std::chrono::seconds(5));
        return parse_json(c.get(base + keyed("/poll?id=1&t=2.6&dur=2.6&done=1&hold=1")).body).value_or(Json());
    });
    // Held: not answered while nothing changes.
    EXPECT_EQ(held.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    load_audio(2, 64);
    const Json reply = held.get();
    EXPECT_EQ(reply.at("id"), 2);
    EXPECT_EQ(reply.at("resume_s"), 0.0);
    EXPECT_EQ(reply.at("paused"), false);

    held = std::async(std::launch::async, [&] {
        HttpClient c(std::nullopt, std::chrono::seconds(5));
        return parse_json(c.get(base + keyed("/poll?id=2&hold=1")).body).value_or(Json());
    });
    EXPECT_EQ(held.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    // Others are answered meanwhile.
    EXPECT_EQ(parse_json(get("/poll?id=2").body)->at("id"), 2);
    state->inject("pause");
    EXPECT_EQ(held.get().at("cmd"), "pause");

    // No clip of its own yet: answered with the new one, not held.
    EXPECT_EQ(parse_json(get("/poll?id=1&hold=1").body)->at("id"), 2);
}

// A skip, from the page's button (its clip's id) or `control skip` (the
// clip playing now): only the clip the player plays and has not judged, and
// never as a page command a page opened later would run on its own clip.
TEST_F(PlayerServerTest, SkipsEndOnlyThePlayingClipAndThePollSaysSoWithTheHold) {
    EXPECT_EQ(get("/inject?cmd=skip").body, R"({"ok":true,"skipped":null})");
    load_audio(3, 10);
    EXPECT_EQ(get("/skip?id=2").body, R"({"ok":true,"skipped":null})");
    EXPECT_EQ(state->skip_id.load(), 0u);
    EXPECT_EQ(parse_json(get("/poll?id=3").body).value().contains("skipped"), false);
    EXPECT_EQ(get("/skip?id=3").body, R"({"ok":true,"skipped":"reply.mp3"})");
    EXPECT_EQ(state->skip_id.load(), 3u);
    EXPECT_EQ(parse_json(get("/poll?id=3").body).value()["skipped"], true);

    load_audio(4, 10);
    EXPECT_EQ(get("/inject?cmd=Skip").body, R"({"ok":true,"skipped":"reply.mp3"})");
    EXPECT_EQ(state->skip_id.load(), 4u);
    EXPECT_EQ(state->seq.load(), 0u);
    state->decided_id = 4;
    load_audio(4, 10);
    state->skip_id = 0;
    EXPECT_EQ(get("/skip?id=4").body, R"({"ok":true,"skipped":null})");  // judged already
    EXPECT_EQ(get_without_key("/skip?id=4").status, 403);                // the key, as for every route

    EXPECT_FALSE(parse_json(get("/poll").body).value().contains("hold_until_ms"));
    state->hold_until_ms = 1733904121337;
    EXPECT_EQ(parse_json(get("/poll").body).value()["hold_until_ms"], 1733904121337u);
}

TEST_F(PlayerServerTest, ConcurrentPollersWhileClipsChange) {
    // Pollers, beacons and clip loads at once: every reply stays well-formed
    // (and TSan watches the sharing).
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0}, replies{0};
    std::vector<std::thread> pollers;
    for (int i = 0; i < 4; ++i)
        pollers.emplace_back([&, i] {
            HttpClient c(std::nullopt, std::chrono::seconds(5));
            int t = 1;
            while (!stop.load()) {
                auto r = c.get(base + keyed(i % 2 ? "/poll?id=1&t=" + std::to_string(t++) : std::string("/state")));
                if (r.status != 200 || !parse_json(r.body)) ++bad;
                ++replies;
            }
        });
    // At least 20 loads, and on until the pollers have had some answers
    // between them (a busy machine may start the threads late).
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (std::uint64_t id = 1; id <= 20 || (replies.load() < 20 && std::chrono::steady_clock::now() < until); ++id) {
        load_audio(id % 2 ? 1 : 2, 64);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    stop = true;
    for (auto& t : pollers) t.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_GT(replies.load(), 0);
}

TEST_F(PlayerServerTest, OnlyOurOwnHostsAndTheSameOriginAreServed) {
    load_audio(1, 100);
    const std::string port = std::to_string(server.port());
    struct Case {
        std::string target;
        std::string host;
        const char* site;  // Sec-Fetch-Site; nullptr = not sent (curl, the commands)
        int status;
        HeaderList more{};
        bool with_key = true;
    };
    const std::string own = "http://127.0.0.1:" + port;
    const Case cases[] = {
        {"/state", "127.0.0.1:" + port, nullptr, 200},
        {"/state", "localhost:" + port, nullptr, 200},
        {"/state", "LocalHost:" + port, nullptr, 200},
        {"/state", "[::1]:" + port, nullptr, 200},
        {"/state", "127.0.0.1:" + port, "same-origin", 200},
        {"/audio?id=1", "127.0.0.1:" + port, "same-origin", 200},
        {"/state", "127.0.0.1:" + port, "none", 200},
        // The page itself may load in another origin's frame.
        {"/", "127.0.0.1:" + port, "cross-site", 200},
        {"/index.html", "127.0.0.1:" + port, "same-site", 200},
        {"/proxy/" + port + "/", "127.0.0.1:" + port, "cross-site", 200},
        // Everything else asked by another site's page is refused.
        {"/poll?id=0", "127.0.0.1:" + port, "cross-site", 403},
        {"/meta?dur=2", "127.0.0.1:" + port, "cross-site", 403},
        {"/progress?t=2", "127.0.0.1:" + port, "same-site", 403},
        {"/done", "127.0.0.1:" + port, "cross-site", 403},
        {"/inject?cmd=pause", "127.0.0.1:" + port, "cross-site", 403},
        {"/ev?e=x", "localhost:" + port, "cross-site", 403},
        {"/audio", "127.0.0.1:" + port, "cross-site", 403},
        {"/proxy/" + port + "/poll", "127.0.0.1:" + port, "cross-site", 403},
        {"/nope", "127.0.0.1:" + port, "cross-site", 403},
        // Names that are not ours, even with our port: a rebinding page.
        {"/poll?id=0", "rebind.attacker.example:" + port, nullptr, 403},
        {"/audio", "rebind.attacker.example:" + port, "same-origin", 403},
        {"/", "localhost.attacker.example:" + port, nullptr, 403},
        {"/state", "127.0.0.1.nip.io:" + port, nullptr, 403},
        {"/state", "127.0.0.1", nullptr, 403},
        {"/state", "127.0.0.1:1", nullptr, 403},
        {"/state", "127.0.0.1:" + port + "x", nullptr, 403},
        {"/state", "0.0.0.0:" + port, nullptr, 403},
        // Without the page's key only the page itself is served, whatever the
        // headers say: a name that is not loopback gets no fetch metadata.
        {"/", "127.0.0.1:" + port, nullptr, 200, {}, false},
        {"/state", "127.0.0.1:" + port, nullptr, 403, {}, false},
        {"/poll?id=0", "127.0.0.1:" + port, "same-origin", 403, {}, false},
        {"/done?id=1", "127.0.0.1:" + port, nullptr, 403, {}, false},
        {"/inject?cmd=pause", "localhost:" + port, nullptr, 403, {}, false},
        {"/audio?id=1", "127.0.0.1:" + port, nullptr, 403, {}, false},
        {"/ev?n=ended&key=0123456789abcdef0123456789abcdef", "127.0.0.1:" + port, nullptr, 403, {}, false},
        {"/poll?id=1&key=", "127.0.0.1:" + port, nullptr, 403, {}, false},
        // The page holds the key, so it too needs the key unless asked for straight from
        // loopback: through a proxy, every page under the proxy's origin could read it.
        {"/proxy/" + port + "/", "127.0.0.1:" + port, nullptr, 403, {}, false},
        {"/", "127.0.0.1:" + port, nullptr, 403, {{"X-Forwarded-For", "127.0.0.1"}}, false},
        {"/", "127.0.0.1:" + port, nullptr, 403, {{"Forwarded", "for=127.0.0.1"}}, false},
        {"/proxy/" + port + "/", "127.0.0.1:" + port, nullptr, 200, {{"X-Forwarded-For", "127.0.0.1"}}},
        // No route speaks WebSocket: a handshake is refused, key or not.
        {"/done?id=1", "127.0.0.1:" + port, nullptr, 403, {{"Upgrade", "websocket"}, {"Connection", "Upgrade"}}},
        {"/", "127.0.0.1:" + port, nullptr, 403, {{"Upgrade", "websocket"}}, false},
        // Another origin is refused; the page's own origin is not.
        {"/poll?id=0", "127.0.0.1:" + port, nullptr, 403, {{"Origin", "http://evil.example"}}},
        {"/", "127.0.0.1:" + port, nullptr, 403, {{"Origin", "http://evil.example"}}, false},
        {"/poll?id=0", "127.0.0.1:" + port, nullptr, 403, {{"Origin", "null"}}},
        {"/poll?id=0", "127.0.0.1:" + port, nullptr, 403, {{"Origin", "http://127.0.0.1:1"}}},
        {"/state", "127.0.0.1:" + port, "same-origin", 200, {{"Origin", own}}},
        {"/state", "localhost:" + port, nullptr, 200, {{"Origin", "http://LOCALHOST:" + port}}},
    };
    for (const auto& c : cases) {
        HeaderList headers{{"Host", c.host}};
        if (c.site) headers.emplace_back("Sec-Fetch-Site", c.site);
        headers.insert(headers.end(), c.more.begin(), c.more.end());
        const auto r = c.with_key ? get(c.target, headers) : get_without_key(c.target, headers);
        EXPECT_EQ(r.status, c.status) << c.target << " Host " << c.host << " site " << (c.site ? c.site : "-");
        if (c.status == 403) {
            // A page document refused for its address or a missing key is a page telling where
            // to go instead (a handshake or another origin is just refused); it names no key.
            const std::string path(strip_proxy_prefix(split_target(c.target).path));
            const bool knocks = find_header(c.more, "Upgrade") || find_header(c.more, "Origin");
            if ((path == "/" || path == "/index.html") && !knocks)
                EXPECT_NE(r.body.find("<h1>Not this address</h1>"), std::string::npos) << c.target << " " << r.body;
            else
                EXPECT_EQ(r.body, "forbidden");
            EXPECT_EQ(r.body.find(key), std::string::npos);
        }
    }
    // Refused requests changed nothing: no poll, no position, no command, no event.
    EXPECT_EQ(state->last_poll_ms.load(), 0u);
    EXPECT_EQ(state->reached_ms.load(), 0u);
    EXPECT_EQ(state->dur_ms.load(), 0u);
    EXPECT_FALSE(state->done.load());
    EXPECT_EQ(state->seq.load(), 0u);
    EXPECT_TRUE(state->timeline().empty());

    // Without a Host at all (an HTTP/1.0 request), nothing is served.
    EXPECT_EQ(test::raw_status(test::raw_exchange(server.port(), "GET /state HTTP/1.0\r\n\r\n")), 403);
}

TEST(PlayerServerGate, TheEditorProxysHostIsOursToo) {
    test::ScopedEnv env;
    env.set("VSCODE_PROXY_URI", "https://{{port}}-ws.ide.example/");
    auto state = std::make_shared<PlayerState>();
    const std::string key = make_access_key();
    PlayerServer server(state, "page", key);
    server.start();
    const std::string port = std::to_string(server.port());
    HttpClient client(std::nullopt, std::chrono::seconds(5));
    const std::string url = "http://127.0.0.1:" + port + "/state?key=" + key;
    EXPECT_EQ(client.get(url, {{"Host", port + "-ws.ide.example"}}).status, 200);
    EXPECT_EQ(client.get(url, {{"Host", port + "-WS.ide.example:443"}, {"Sec-Fetch-Site", "same-origin"}}).status, 200);
    // The proxied page's own origin may call; no other.
    EXPECT_EQ(client.get(url, {{"Host", port + "-ws.ide.example"}, {"Origin", "https://" + port + "-ws.ide.example"}}).status,
              200);
    EXPECT_EQ(client.get(url, {{"Host", port + "-ws.ide.example"}, {"Origin", "https://ide.example"}}).status, 403);
    // A name that is not loopback gets no fetch metadata from a browser: the key is all there is.
    EXPECT_EQ(client.get("http://127.0.0.1:" + port + "/state", {{"Host", port + "-ws.ide.example"}}).status, 403);
    EXPECT_EQ(client.get(url, {{"Host", "1-ws.ide.example"}}).status, 403);
    EXPECT_EQ(client.get(url, {{"Host", "ide.example"}}).status, 403);
    EXPECT_EQ(client.get(url, {{"Host", "127.0.0.1:" + port}}).status, 200);

    // With a proxy configured, even a request naming 127.0.0.1 may have come through
    // one that rewrites Host: the page needs the key, and only the editor may frame it.
    const std::string page = "http://127.0.0.1:" + port + "/";
    EXPECT_EQ(client.get(page).status, 403);
    const auto keyed = client.get(page + "?key=" + key);
    EXPECT_EQ(keyed.status, 200);
    EXPECT_EQ(keyed.header("Content-Security-Policy"), "frame-ancestors 'self' https://ide.example");
    EXPECT_EQ(keyed.header("X-Frame-Options"), std::nullopt);
}

// The drainer was started from a terminal that names the editor one way; a
// clip queued from another names it another way. Once that address is added,
// its host is served the page (with the key), its origin may call and frame
// it, and the page itself lists it; the first address still works.
TEST(PlayerServerGate, AnEditorAddressAddedLaterIsServedToo) {
    test::ScopedEnv env;
    env.set("VSCODE_PROXY_URI", "http://127.0.0.1:8080/proxy/{{port}}/");
    auto state = std::make_shared<PlayerState>();
    const std::string key = make_access_key();
    const auto page_text = [&](const std::vector<std::string>& frames) {
        return build_page_text("<html>{{FRAME_ORIGINS}}</html>", key, frames);
    };
    PlayerServer server(state, page_text(editor_frame_origins()), key);
    server.start();
    const std::string port = std::to_string(server.port());
    HttpClient client(std::nullopt, std::chrono::seconds(5));
    const std::string page = "http://127.0.0.1:" + port + "/proxy/" + port + "/?key=" + key;
    const std::string state_url = "http://127.0.0.1:" + port + "/proxy/" + port + "/state?key=" + key;
    const HeaderList as_localhost = {{"Host", "localhost:8080"}, {"Origin", "http://localhost:8080"}};

    EXPECT_EQ(client.get(page, {{"Host", "localhost:8080"}}).status, 403);
    EXPECT_EQ(client.get(state_url, as_localhost).status, 403);

    EXPECT_TRUE(server.add_editor_address("http://localhost:8080/proxy/{{port}}/", page_text));
    EXPECT_FALSE(server.add_editor_address("http://LOCALHOST:8080/other/{{port}}/", page_text));
    const auto served = client.get(page, {{"Host", "localhost:8080"}});
    EXPECT_EQ(served.status, 200);
    EXPECT_EQ(served.header("Content-Security-Policy"),
              "frame-ancestors 'self' http://127.0.0.1:8080 http://localhost:8080");
    EXPECT_NE(served.body.find(R"(["http://127.0.0.1:8080","http://localhost:8080"])"), std::string::npos) << served.body;
    EXPECT_EQ(client.get(state_url, as_localhost).status, 200);
    EXPECT_EQ(client.get(state_url, {{"Host", "127.0.0.1:8080"}, {"Origin", "http://127.0.0.1:8080"}}).status, 200);
    // Still nobody else's: another name, another origin, or no key.
    EXPECT_EQ(client.get(state_url, {{"Host", "evil.example:8080"}}).status, 403);
    EXPECT_EQ(client.get(state_url, {{"Host", "localhost:8080"}, {"Origin", "http://evil.example"}}).status, 403);
    EXPECT_EQ(client.get("http://127.0.0.1:" + port + "/proxy/" + port + "/", {{"Host", "localhost:8080"}}).status, 403);
}

TEST_F(PlayerServerTest, ThePageIsNeitherCachedNorNamedNorFramedByOthers) {
    const auto page = get_without_key("/");
    ASSERT_EQ(page.status, 200);
    EXPECT_EQ(page.header("Cache-Control"), "no-store");
    EXPECT_EQ(page.header("Referrer-Policy"), "no-referrer");
    EXPECT_EQ(page.header("Content-Security-Policy"), "frame-ancestors 'self'");
    EXPECT_EQ(page.header("X-Frame-Options"), "SAMEORIGIN");
}

TEST_F(PlayerServerTest, AnotherLocalUserGetsNothingAndHoldsNoSlot) {
    if (!test::can_act_as_other_user()) GTEST_SKIP() << test::OTHER_USER_SKIP;
    load_audio(1, 100);
    const std::string port = std::to_string(server.port());
    const std::string host = "Host: 127.0.0.1:" + port + "\r\n";
    // The page (it carries the key), a forged end of play with a stolen key, a pause.
    for (const std::string& target : {std::string("/"), "/done?id=1&key=" + key, "/inject?cmd=pause&key=" + key}) {
        const std::string reply =
            test::raw_exchange_as_other_user(server.port(), "GET " + target + " HTTP/1.1\r\n" + host + "\r\n");
        EXPECT_EQ(test::raw_status(reply), 403) << target << ": " << reply.substr(0, 200);
        EXPECT_EQ(reply.find(key), std::string::npos) << target;
    }
    EXPECT_FALSE(state->done.load());
    EXPECT_EQ(state->seq.load(), 0u);

    // Far more connections than the server has slots, held open: ours are still served.
    const pid_t holder = test::hold_connections_as_other_user(server.port(), 300);
    ASSERT_GT(holder, 0);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(get("/state").status, 200);
    EXPECT_EQ(get_without_key("/").status, 200);
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
}

TEST_F(PlayerServerTest, ForgedTelemetryWithoutTheAudioIsNotPlayback) {
    // Every beacon a page sends for a full play, but nobody fetched /audio:
    // the verdict is "no-playback". Once the audio is served, the same
    // beacons make it "ok".
    test::TestEnv env;
    test::ScopedEnv scoped;
    scoped.set("HOME", env.home.string());
    scoped.set("PLIM_TTS_NO_HINTS", "");
    const char* beacons[] = {"/poll?id=1&t=2&dur=2", "/meta?id=1&dur=2", "/progress?id=1&t=2", "/done?id=1"};

    load_audio(1, 100);
    for (const char* b : beacons) EXPECT_EQ(get(b).status, 200) << b;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(decide_verdict(*state, "forged.mp3"), Verdict::no_playback);
    ::testing::internal::GetCapturedStderr();

    load_audio(2, 100);
    EXPECT_EQ(get("/audio?id=1").status, 409);  // the old clip's audio is not this one's
    for (const char* b : beacons) get(std::string(b).replace(std::string(b).find("id=1"), 4, "id=2"));
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(decide_verdict(*state, "forged.mp3"), Verdict::no_playback);
    ::testing::internal::GetCapturedStderr();

    load_audio(3, 100);
    EXPECT_EQ(get("/audio?id=3", {{"Range", "bytes=0-9"}}).status, 206);
    for (const char* b : beacons) get(std::string(b).replace(std::string(b).find("id=1"), 4, "id=3"));
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(decide_verdict(*state, "played.mp3"), Verdict::ok);
    ::testing::internal::GetCapturedStderr();

    std::vector<std::string> verdicts;
    for (const auto& line : read_event_lines()) verdicts.push_back((*parse_event_line(line))["verdict"]);
    EXPECT_EQ(verdicts, (std::vector<std::string>{"no-playback", "no-playback", "ok"}));
}

TEST_F(PlayerServerTest, TricklingClientsDoNotCostThePagesPolls) {
    test::Tricklers slow(server.port(), 48);
    ASSERT_EQ(slow.connected(), 48u);
    for (int i = 0; i < 3; ++i) {
        slow.tick();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(slow.open(), 48u);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(get("/poll?id=0").status, 200);
}

TEST(PlayerServerStop, StopEndsServingAndIsIdempotent) {
    auto state = std::make_shared<PlayerState>();
    PlayerServer server(state, "page", "k");
    server.start();
    const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/state?key=k";
    HttpClient client(std::nullopt, std::chrono::seconds(2));
    EXPECT_EQ(client.get(url).status, 200);
    server.stop();
    server.stop();
    HttpClient after(std::nullopt, std::chrono::seconds(2));
    EXPECT_THROW(after.get(url), TransportError);
}

}  // namespace
}  // namespace plim
