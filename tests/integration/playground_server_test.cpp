/*
 * Drives a real `plim-tts serve` process end to end over HTTP, against a scripted fake TTS service
 * and fake external tools. The Playground fixture installs the tools, points PLIM_TTS_API at the
 * fake service and starts the server on port 0. It then reads the chosen port and the access key
 * from the lines the server prints. Requests go through call(), which appends the key when
 * with_key is set. Tests that need another environment or other arguments kill the server, change
 * env or serve_args, and call start() again. TearDown then stops the server through /shutdown if
 * it still runs, and requires exit status 0 and no sanitizer report.
 */
#include <gtest/gtest.h>
#include <unistd.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <thread>

#include "base/http_client.hpp"
#include "base/json.hpp"
#include "fakes/fake_service.hpp"
#include "fakes/fake_tools.hpp"
#include "fakes/raw_service.hpp"
#include "playground/playground_server.hpp"
#include "support/background_process.hpp"
#include "support/test_env.hpp"
#include "base/version.hpp"

namespace plim::test {
namespace {

namespace fs = std::filesystem;

// The exact body every unknown route must answer with; it is compared byte for byte.
const std::string NOT_FOUND = R"({"ok":false,"error":"not found"})";

// Each test gets a fresh fake service, environment and server process; nothing is shared between
// tests.
class Playground : public ::testing::Test {
protected:
    // Held by pointer so a test can reset() it, which closes the service and makes every later
    // relay fail to connect.
    std::unique_ptr<FakeService> service = std::make_unique<FakeService>();
    TestEnv env;
    // Null until start() runs; TearDown returns early when it is null.
    std::unique_ptr<BackgroundProcess> serve;
    std::string base;

    FakeTools tools;
    // Port 0 lets the system pick a free port, which start() reads back. --no-tab keeps the server
    // from calling the tab tools, so tools.calls() stays empty unless a test replaces these
    // arguments.
    std::vector<std::string> serve_args{"serve", "--no-tab", "--port", "0"};
    // With an editor proxy configured even our own requests need the key.
    bool with_key = false;

    void SetUp() override {
        tools.install(env);
        // Fails early if a pronunciations file already exists at this fixed path, so no test can
        // write into it.
        ASSERT_FALSE(fs::exists("/home/plim/project/kestrum/skills/tts-pronunciation/pronunciations.json"));
        env.set("PLIM_TTS_API", service->url());
        // Points the checkout at a directory that is never created, so proposals go to the local
        // queue unless a test sets another value.
        env.set("PLIM_KESTRUM", (env.root / "no-checkout").string());
        // The name proposals report in their added_by field.
        env.set("USER", "tester");
        start();
    }
    // Every test ends the server through its own route: a clean stop is part
    // of the contract, and a sanitizer build reports its findings as a failed
    // exit status here.
    void TearDown() override {
        if (!serve) return;
        // A zero timeout only polls: a test that already shut the server down skips the request.
        if (!serve->wait_exit(std::chrono::milliseconds(0))) {
            try {
                // If the server cannot answer, the exception is dropped; the exit status checked
                // next shows the failure.
                post("/shutdown", "");
            } catch (const std::exception&) {
                // Asserted through the exit status below.
            }
        }
        // Blocks until the process ends; stderr is printed on failure so a crash is visible.
        EXPECT_EQ(serve->wait_exit(), 0) << serve->err();
        EXPECT_EQ(serve->err().find("Sanitizer"), std::string::npos) << serve->err();
    }

    void start() {
        serve = std::make_unique<BackgroundProcess>(env, serve_args);
        // The network line is the last of the startup lines, so once it starts appearing, the
        // listening and webview lines are complete.
        ASSERT_TRUE(serve->wait_for_out("OK: from the network: ")) << serve->err();
        // The rest of that line, printed with it.
        for (int i = 0; i < 2000 && serve->out().find('\n', serve->out().find("OK: from the network: ")) == std::string::npos; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const std::string out = serve->out();
        const std::string head = "OK: plim-tts serve listening on 0.0.0.0:";
        ASSERT_TRUE(out.starts_with(head)) << out;
        port = out.substr(head.size(), out.find('\n') - head.size());
        base = "http://127.0.0.1:" + port;
        const std::string mark = "/?key=";
        // The search starts at the network line, because with a proxy configured the webview line
        // can carry "/?key=" as well.
        const auto at = out.find(mark, out.find("OK: from the network: "));
        ASSERT_NE(at, std::string::npos) << out;
        // The key runs from after "/?key=" to the end of that same line.
        key = out.substr(at + mark.size(), out.find('\n', at) - at - mark.size());
    }
    std::string port;
    std::string key;  // as serve printed it
    // The line for another machine: this one's name, the port and the key.
    std::string network_line() const {
        // The buffer is zeroed and one byte is held back, so the name stays terminated even when
        // gethostname truncates it.
        char name[256] = {0};
        ::gethostname(name, sizeof name - 1);
        return "OK: from the network: http://" + std::string(name) + ":" + port + "/?key=" + key + "\n";
    }

    HttpResponse call(const std::string& method, const std::string& path, std::optional<std::string> body = {}) {
        // A fresh client for each request, with a 30-second timeout.
        HttpClient client(std::nullopt, std::chrono::seconds(30));
        // For example "/state" becomes "/state?key=K" and "/state?x=1" becomes "/state?x=1&key=K".
        const std::string target =
            with_key ? path + (path.find('?') == std::string::npos ? "?key=" : "&key=") + key : path;
        return client.request(method, base + target, body);
    }
    HttpResponse get(const std::string& path) { return call("GET", path); }
    HttpResponse post(const std::string& path, const std::string& body) { return call("POST", path, body); }
    // A body that does not parse becomes the string "<not json>", which equals none of the
    // expected objects.
    static Json json(const HttpResponse& r) { return parse_json(r.body).value_or(Json("<not json>")); }
};

// Only the content type is ours; the adapter adds the length.
void expect_own_headers_only(const HttpResponse& r, const std::string& content_type, const std::string& what) {
    // Only header names are collected, so order is ignored here.
    std::set<std::string> names;
    for (const auto& [k, v] : r.headers) names.insert(k);
    EXPECT_EQ(names, (std::set<std::string>{"Content-Type", "Content-Length"})) << what;
    EXPECT_EQ(r.header("Content-Type"), content_type) << what;
}

TEST_F(Playground, PageStateAndNotFoundRoutes) {
    // The expected page is the asset with every {{KEY}} placeholder replaced by the printed key.
    std::string page = read_text(fs::path(PLIM_SOURCE_DIR) / "assets" / "playground.html");
    // Each search restarts from the beginning of the page; 7 is the length of "{{KEY}}".
    for (auto at = page.find("{{KEY}}"); at != std::string::npos; at = page.find("{{KEY}}")) page.replace(at, 7, key);
    // The printed key is 32 characters long.
    ASSERT_EQ(key.size(), 32u);
    // A query string does not change which page is served.
    for (const std::string path : {"/", "/index.html", "/?x=1"}) {
        auto r = get(path);
        EXPECT_EQ(r.status, 200) << path;
        EXPECT_EQ(r.body, page) << path;
        // The document holds the key: never cached, never named in a Referer, framed only by its own origin.
        const HeaderList expected{{"Content-Type", "text/html; charset=utf-8"},
                                  {"Content-Security-Policy", "frame-ancestors 'self'"},
                                  {"Cache-Control", "no-store"},
                                  {"Referrer-Policy", "no-referrer"},
                                  {"X-Frame-Options", "SAMEORIGIN"},
                                  {"Content-Length", std::to_string(page.size())}};
        // HeaderList is compared in full and in order, unlike the name-only check in
        // expect_own_headers_only.
        EXPECT_EQ(r.headers, expected) << path;
    }

    const std::string icon = read_text(fs::path(PLIM_SOURCE_DIR) / "assets" / "icon.svg");
    // Both favicon paths serve the same SVG asset.
    for (const std::string path : {"/favicon.svg", "/favicon.ico"}) {
        auto r = get(path);
        EXPECT_EQ(r.status, 200) << path;
        EXPECT_EQ(r.body, icon) << path;
        expect_own_headers_only(r, "image/svg+xml", path);
    }

    auto state = get("/state?x=1");
    EXPECT_EQ(state.status, 200);
    // A fresh server has no clips and no synthesis yet. Keys come out in alphabetical order, and
    // the version macro is pasted in as a string literal.
    EXPECT_EQ(state.body, R"({"history_count":0,"last_synth_at":null,"ok":true,"service_url":")" + service->url() +
                              R"(","version":")" PLIM_VERSION_LITERAL R"("})");
    expect_own_headers_only(state, "application/json", "/state");

    // A wrong method on a known path, a trailing slash, or a near-miss name all count as not
    // found.
    struct Case {
        std::string method, path;
    } not_found[] = {{"HEAD", "/"},        {"PUT", "/state"},    {"POST", "/history"}, {"GET", "/nope"},
                     {"GET", "/history/"}, {"GET", "/index.htm"}, {"DELETE", "/state"}, {"GET", "/history/x.mp3"},
                     {"POST", "/health"},  {"GET", "/synth"},    {"PUT", "/shutdown"}};
    for (const auto& c : not_found) {
        auto r = call(c.method, c.path);
        EXPECT_EQ(r.status, 404) << c.method << " " << c.path;
        // A HEAD answer carries no body, so only its status and headers are checked.
        EXPECT_EQ(r.body, c.method == "HEAD" ? "" : NOT_FOUND) << c.method << " " << c.path;
        expect_own_headers_only(r, "application/json", c.path);
    }
}

TEST_F(Playground, RelaysPassTheServiceAnswerThroughWithoutAUserAgent) {
    // The service answers 503 as text/plain, with a byte that is not valid UTF-8.
    service->script("GET /health", {{503, {{"Content-Type", "text/plain"}}, "down \xff bytes"}});
    service->script("GET /tts/pronunciations", {{200, {}, R"({"entries":[{"written":"a","narration":"b"}]})"}});
    auto health = get("/health");
    EXPECT_EQ(health.status, 503);
    EXPECT_EQ(health.body, "down \xff bytes");
    // The status and bytes pass through unchanged, but the content type is always the server's own
    // application/json.
    expect_own_headers_only(health, "application/json", "/health");
    auto pron = get("/pronunciations");
    EXPECT_EQ(pron.status, 200);
    EXPECT_EQ(pron.body, R"({"entries":[{"written":"a","narration":"b"}]})");
    // Covers every request the fake service received, from both relays.
    for (const auto& req : service->requests()) EXPECT_FALSE(req.header("User-Agent")) << req.target;

    // Destroying the fake service closes its port, so each relay below fails to connect and
    // answers 502.
    service.reset();  // the service goes away
    for (const std::string path : {"/health", "/pronunciations", "/voices"}) {
        auto r = get(path);
        EXPECT_EQ(r.status, 502) << path;
        EXPECT_TRUE(json(r)["error"].get<std::string>().starts_with("service-tts unreachable: ")) << r.body;
        EXPECT_EQ(json(r)["ok"], false);
    }
}

TEST_F(Playground, VoicesAreCachedAfterTheFirstGoodAnswer) {
    // The replies are served in order: a 503, then a 200, then a 500 that a cache would never ask
    // for.
    service->script("GET /tts/voices", {{503, {}, "busy"}, {200, {}, R"([{"ShortName":"en-US-X"}])"}, {500, {}, ""}});
    auto first = get("/voices");
    EXPECT_EQ(first.status, 503);
    // Unlike /health, a failed voices answer is wrapped in the server's own error body.
    EXPECT_EQ(first.body, R"({"error":"service-tts HTTP 503","ok":false})");
    // The first pass fetches the 200 answer and the second is served from the cache, so the
    // scripted 500 is never reached.
    for (int i = 0; i < 2; ++i) {
        auto r = get("/voices");
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, R"([{"ShortName":"en-US-X"}])");
    }
    service.reset();
    // Still answered after the service is gone, which shows the cache alone serves it.
    EXPECT_EQ(get("/voices").body, R"([{"ShortName":"en-US-X"}])");
}

TEST_F(Playground, APreviewIsHeardNotKept) {
    std::vector<FakeReply> replies;
    // Six distinct bodies, so each preview can be told apart.
    for (int i = 1; i <= 6; ++i) replies.push_back({200, {{"Content-Type", "audio/mpeg"}}, "ID3-" + std::to_string(i)});
    service->script("POST /tts/say", replies);
    for (int i = 1; i <= 6; ++i) {
        // Previews are numbered p1 to p6 in the order they are made.
        auto r = post("/synth", R"({"text":"nginx","apply_pronunciations":false,"keep":false})");
        ASSERT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(r.body, R"({"ok":true,"preview":"p)" + std::to_string(i) + R"("})");
    }
    // Nothing in the history; the newest four are there to be heard, the older ones are gone.
    EXPECT_EQ(json(get("/history"))["clips"], Json::array());
    EXPECT_EQ(json(get("/state"))["last_synth_at"], nullptr);
    EXPECT_EQ(get("/preview/p6.mp3").body, "ID3-6");
    EXPECT_EQ(get("/preview/p3.mp3").body, "ID3-3");
    // p2 is the fifth newest, so it was dropped; p7 was never made.
    EXPECT_EQ(get("/preview/p2.mp3").status, 404);
    EXPECT_EQ(get("/preview/p7.mp3").status, 404);
}

TEST_F(Playground, SynthStoresAClipThatCanBeListedFetchedAndDeleted) {
    // A hash containing a tab is kept as it is; compare SynthDefaultsAndHashRules, where a
    // non-UTF-8 byte drops the hash.
    service->script("POST /tts/say", {{200, {{"Content-Type", "audio/mpeg"}, {"x-tts-hash", "h4sh\tok"}}, "ID3-one"}});
    // The unknown "extra" field is ignored, and the text keeps its surrounding spaces.
    auto r = post("/synth", R"({"text":"  Hello there ","voice":"en-GB-SoniaNeural","rate":"-10%","extra":1})");
    ASSERT_EQ(r.status, 200) << r.body;
    expect_own_headers_only(r, "application/json", "/synth");
    const Json clip = json(r)["clip"];
    EXPECT_EQ(json(r)["ok"], true);
    EXPECT_EQ(clip["text"], "  Hello there ");
    EXPECT_EQ(clip["voice"], "en-GB-SoniaNeural");
    EXPECT_EQ(clip["rate"], "-10%");
    EXPECT_EQ(clip["source"], "ui");
    EXPECT_EQ(clip["tts_hash"], "h4sh\tok");
    // The byte count of "ID3-one", which is 7.
    EXPECT_EQ(clip["size_bytes"], 7);
    const std::string id = clip["id"];

    const auto sent = service->requests_to("POST /tts/say");
    ASSERT_EQ(sent.size(), 1u);
    // Only the four known fields are forwarded, with keys sorted. apply_pronunciations defaults to
    // true, and the text is sent untrimmed.
    EXPECT_EQ(sent[0].body, R"({"apply_pronunciations":true,"rate":"-10%","text":"  Hello there ","voice":"en-GB-SoniaNeural"})");
    EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
    EXPECT_FALSE(sent[0].header("User-Agent"));

    const Json state = json(get("/state"));
    EXPECT_EQ(state["history_count"], 1);
    EXPECT_EQ(state["last_synth_at"], clip["created_at"]);
    // Each clip comes with the token of its read-only link.
    Json listed = clip;
    // The share token is derived from the printed key and the clip id by clip_share_token.
    listed["share"] = clip_share_token(key, id);
    EXPECT_EQ(json(get("/history")), (Json{{"clips", {listed}}, {"ok", true}}));

    auto mp3 = get("/history/" + id + ".mp3");
    EXPECT_EQ(mp3.status, 200);
    EXPECT_EQ(mp3.body, "ID3-one");
    expect_own_headers_only(mp3, "audio/mpeg", "mp3");
    // "/history//history/<id>.mp3.mp3" still resolves to the same clip.
    EXPECT_EQ(get("/history//history/" + id + ".mp3.mp3").body, "ID3-one");  // every repeat is stripped

    auto del = call("DELETE", "/history/" + id);
    EXPECT_EQ(del.status, 200);
    EXPECT_EQ(del.body, R"({"id":")" + id + R"(","ok":true})");
    // After deletion the mp3 route answers with the plain not-found body.
    EXPECT_EQ(get("/history/" + id + ".mp3").body, NOT_FOUND);
    EXPECT_EQ(json(get("/history"))["clips"], Json::array());

    auto again = call("DELETE", "/history/" + id);
    // Deleting a missing clip is a 500 carrying the id, not a 404.
    EXPECT_EQ(again.status, 500);
    EXPECT_EQ(again.body, R"({"error":"clip not found: )" + id + R"(","ok":false})");
    // An encoded "../env" id is refused with a 500 as well.
    auto outside = call("DELETE", "/history/..%2Fenv");
    EXPECT_EQ(outside.status, 500);
}

TEST_F(Playground, SynthDefaultsAndHashRules) {
    // The first reply's hash holds a byte that is not valid UTF-8 and is dropped; the second reply
    // carries no hash at all.
    service->script("POST /tts/say", {{200, {{"x-tts-hash", "bad\x80hash"}}, "a"}, {200, {}, "b"}});
    auto r = post("/synth", R"({"text":"x","apply_pronunciations":false})");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_FALSE(json(r)["clip"].contains("tts_hash")) << r.body;
    // A null voice is treated like a missing one and gets the default.
    r = post("/synth", R"({"text":"y","voice":null})");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_FALSE(json(r)["clip"].contains("tts_hash"));
    const auto sent = service->requests_to("POST /tts/say");
    ASSERT_EQ(sent.size(), 2u);
    // The defaults are voice en-US-AndrewNeural and rate +0%.
    EXPECT_EQ(sent[0].body, R"({"apply_pronunciations":false,"rate":"+0%","text":"x","voice":"en-US-AndrewNeural"})");
    EXPECT_EQ(sent[1].body, R"({"apply_pronunciations":true,"rate":"+0%","text":"y","voice":"en-US-AndrewNeural"})");
}

TEST_F(Playground, SynthFailures) {
    struct Case {
        std::string body;
        int service_status;  // 0: the service is not asked
        int status;
        std::string error_prefix;
    } cases[] = {
        {"", 0, 400, "bad json: "},
        {"{}", 0, 400, "bad json: missing field `text`"},
        {"[1]", 0, 400, "bad json: "},
        {R"({"text":5})", 0, 400, "bad json: "},
        {R"({"text":"a","apply_pronunciations":"yes"})", 0, 400, "bad json: "},
        {"{\"text\":\"\xff\"}", 0, 400, "bad json: "},
        {R"({"text":" \t\u00a0 "})", 0, 400, "text is empty"},
        {R"({"text":""})", 0, 400, "text is empty"},
        {R"({"text":"hi"})", 502, 502, "service-tts HTTP 502"},
        {R"({"text":"hi"})", 429, 429, "service-tts HTTP 429"},
    };
    // A reply is scripted only when the service should be asked. The request count taken before
    // and after proves that every validation failure stops before any request. The non-breaking
    // space case shows it counts as whitespace.
    for (const auto& c : cases) {
        if (c.service_status) service->script("POST /tts/say", {{c.service_status, {}, "nope"}});
        const auto before = service->requests_to("POST /tts/say").size();
        auto r = post("/synth", c.body);
        EXPECT_EQ(r.status, c.status) << c.body;
        EXPECT_EQ(json(r)["ok"], false) << c.body;
        // Only a prefix is checked, because the parser's message after "bad json: " is not fixed.
        EXPECT_TRUE(json(r)["error"].get<std::string>().starts_with(c.error_prefix)) << c.body << " → " << r.body;
        EXPECT_EQ(service->requests_to("POST /tts/say").size(), before + (c.service_status ? 1 : 0)) << c.body;
    }
    EXPECT_EQ(json(get("/history"))["clips"], Json::array());
    // No failure leaves a clip behind or sets last_synth_at.
    EXPECT_EQ(json(get("/state"))["last_synth_at"], nullptr);

    service.reset();
    auto r = post("/synth", R"({"text":"hi"})");
    EXPECT_EQ(r.status, 502);
    EXPECT_TRUE(json(r)["error"].get<std::string>().starts_with("service-tts unreachable: ")) << r.body;
}

// The service's status arrived but its body was cut off: /synth says so and
// stores nothing; the relays pass the status on with an empty body, and the
// voices list is not cached empty.
TEST_F(Playground, ABodyCutOffOnTheWay) {
    // RawService answers one connection per entry, in order. The entries go to the two synth
    // calls, then /health, /pronunciations, and the two /voices calls.
    RawService raw({cut_answer(200, "ID3", 1000), cut_answer(503, "{", 100), cut_answer(200, "{\"ok\"", 100),
                    cut_answer(404, "{", 50), cut_answer(200, "[", 50), cut_answer(200, "[]", 2)});
    // The fixture's server points at the fake service, so it is stopped and started again against
    // the raw one.
    post("/shutdown", "");
    ASSERT_EQ(serve->wait_exit(), 0) << serve->err();
    env.set("PLIM_TTS_API", raw.url());
    start();

    auto r = post("/synth", R"({"text":"hi"})");
    EXPECT_EQ(r.status, 502);
    EXPECT_TRUE(json(r)["error"].get<std::string>().starts_with("read body: ")) << r.body;
    EXPECT_EQ(json(r)["ok"], false);
    r = post("/synth", R"({"text":"hi"})");
    EXPECT_EQ(r.status, 503);  // the status decides first
    EXPECT_EQ(r.body, R"({"error":"service-tts HTTP 503","ok":false})");
    EXPECT_EQ(json(get("/history"))["clips"], Json::array());

    const struct {
        const char* path;
        int status;
    } relays[] = {{"/health", 200}, {"/pronunciations", 404}, {"/voices", 200}};
    for (const auto& c : relays) {
        r = get(c.path);
        EXPECT_EQ(r.status, c.status) << c.path;
        EXPECT_EQ(r.body, "") << c.path;
        expect_own_headers_only(r, "application/json", c.path);
    }
    r = get("/voices");  // asked again: nothing empty was kept
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "[]");
    // Exactly one connection per scripted answer: the cut-off voices answer was not cached, and
    // nothing was retried.
    EXPECT_EQ(raw.requests(), 6u);
}

TEST_F(Playground, ConsoleKeepsTheLatestFiveHundredEntries) {
    // Fills the buffer with exactly 500 entries, n = 1 to 500.
    for (int i = 1; i <= 500; ++i) ASSERT_EQ(post("/console", Json{{"n", i}}.dump()).body, R"({"ok":true})");
    // A 501st entry that is not JSON pushes out n = 1 and is stored as a log-level message holding
    // the raw text.
    ASSERT_EQ(post("/console", "not json {").status, 200);
    const Json entries = json(get("/console"))["entries"];
    ASSERT_EQ(entries.size(), 500u);
    EXPECT_EQ(entries.front(), (Json{{"n", 2}}));
    // Index 498 is the second to last, so n = 500 sits just before the non-JSON entry.
    EXPECT_EQ(entries[498], (Json{{"n", 500}}));
    EXPECT_EQ(entries.back(), (Json{{"level", "log"}, {"msg", "not json {"}}));

    EXPECT_EQ(call("DELETE", "/console").body, R"({"ok":true})");
    EXPECT_EQ(get("/console").body, R"({"entries":[],"ok":true})");
    // Bytes that are not valid UTF-8 are stored as an empty message.
    post("/console", "\xff\xfe");
    EXPECT_EQ(json(get("/console"))["entries"], (Json::array({Json{{"level", "log"}, {"msg", ""}}})));
}

TEST_F(Playground, ASlowSynthDoesNotHoldOtherRequests) {
    // The fake service holds this reply for 3 s.
    service->script("POST /tts/say", {{200, {}, "slow", std::chrono::seconds(3)}});
    std::atomic<bool> synth_done{false};
    std::thread slow([&] {
        HttpClient client(std::nullopt, std::chrono::seconds(30));
        client.post(base + "/synth", R"({"text":"slow"})");
        synth_done = true;
    });
    while (service->requests_to("POST /tts/say").empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(get("/state").status, 200);
    EXPECT_EQ(get("/console").status, 200);
    EXPECT_FALSE(synth_done.load());  // answered while the synthesis was still waiting
    slow.join();
    // The slow synthesis still stored its clip once it finished.
    EXPECT_EQ(json(get("/state"))["history_count"], 1);
}

TEST_F(Playground, ProposeQueuesLocallyWithoutACheckout) {
    // written is trimmed, and a blank reason is replaced with the default text.
    auto r = post("/pronunciation/propose", R"({"written":" Wendral ","narration":"wen drall","reason":"  "})");
    ASSERT_EQ(r.status, 200) << r.body;
    // With no checkout, proposals go to this queue file in the state directory.
    const fs::path queue = env.state_dir() / "proposed-pronunciations.json";
    const Json answer = json(r);
    EXPECT_EQ(answer["ok"], true);
    EXPECT_EQ(answer["target"], "queue");
    EXPECT_EQ(answer["total_entries"], 1);
    EXPECT_EQ(answer["path"], queue.string());
    EXPECT_EQ(answer["next_step"], "kestrum checkout not found — entry saved to " + queue.string() +
                                       ". Paste this JSON into kestrum/skills/tts-pronunciation/pronunciations.json "
                                       "> entries when you're ready.");
    EXPECT_EQ(answer["entry"]["written"], "Wendral");
    EXPECT_EQ(answer["entry"]["reason"], "Added via TTS Playground.");
    EXPECT_EQ(answer["entry"]["added_by"], "tester");
    EXPECT_EQ(answer["entry"]["engines_confirmed"], Json::array({"edge-tts"}));
    EXPECT_EQ(read_text(queue), dump_pretty(Json::array({answer["entry"]})));  // no final newline here

    // A second proposal is appended, so the total becomes 2.
    EXPECT_EQ(json(post("/pronunciation/propose", R"({"written":"a","narration":"b"})"))["total_entries"], 2);
    const Json listed = json(get("/pronunciation/proposals"));
    EXPECT_EQ(listed["ok"], true);
    EXPECT_EQ(listed["path"], queue.string());
    ASSERT_EQ(listed["proposals"].size(), 2u);
    EXPECT_EQ(listed["proposals"][0], answer["entry"]);

    // With a corrupt queue, the listing shows nothing. The next proposal starts a new array of
    // one, and the unreadable file is moved aside with a note on stderr.
    write_text(queue, "{broken");
    EXPECT_EQ(json(get("/pronunciation/proposals"))["proposals"], Json::array());
    EXPECT_EQ(json(post("/pronunciation/propose", R"({"written":"c","narration":"d"})"))["total_entries"], 1);
    EXPECT_NE(serve->err().find("is not a JSON array — moved it to " + queue.string() + ".unreadable-"),
              std::string::npos)
        << serve->err();
}

TEST_F(Playground, ProposeToTheCheckoutAndItsFallback) {
    const fs::path checkout = env.root / "kestrum";
    const fs::path file = checkout / "skills" / "tts-pronunciation" / "pronunciations.json";
    // The server reads PLIM_KESTRUM afresh, but it was started without one.
    serve->kill();
    env.set("PLIM_KESTRUM", checkout.string());
    start();

    // The existing "KESTRUM" entry differs from the proposal only in case.
    write_text(file, R"({"entries":[{"written":"KESTRUM","narration":"old"},{"written":"x","narration":"y"}]})");
    auto r = post("/pronunciation/propose", R"({"written":"kestrum","narration":"kess trum","reason":"why"})");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(json(r)["target"], "kestrum");
    // The total stays at 2: the entry written "KESTRUM" is gone, and the new "kestrum" entry goes
    // last.
    EXPECT_EQ(json(r)["total_entries"], 2);
    EXPECT_EQ(json(r)["path"], file.string());
    EXPECT_EQ(json(r)["next_step"],
              "commit + push " + file.string() + " so the service-tts container picks it up on next redeploy");
    const Json root = *parse_json(read_text(file));
    EXPECT_EQ(root["entries"][0]["written"], "x");
    EXPECT_EQ(root["entries"][1], json(r)["entry"]);
    // The checkout file ends with a newline, unlike the queue file.
    EXPECT_TRUE(read_text(file).ends_with("}\n"));

    // A top-level array is not the expected object, so the append fails, the file is left
    // untouched, and the entry falls back to the queue.
    write_text(file, "[]");
    r = post("/pronunciation/propose", R"({"written":"a","narration":"b"})");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(json(r)["target"], "queue");
    EXPECT_EQ(read_text(file), "[]");
    EXPECT_NE(serve->err().find("plim-tts: kestrum append failed (pronunciations.json is not a JSON object) — "
                                "falling back to proposal queue\n"),
              std::string::npos)
        << serve->err();
}

TEST_F(Playground, ProposeRejectsBadBodiesAndReportsAQueueThatCannotBeWritten) {
    struct Case {
        std::string body;
        std::string error_prefix;
    } cases[] = {
        {"nope", "bad json: "},
        {R"({"written":"a"})", "bad json: missing field `narration`"},
        {R"({"written":" ","narration":"b"})", "written and narration are required"},
        {R"({"written":"a","narration":"\n"})", "written and narration are required"},
    };
    // Every malformed or blank proposal is refused with a 400.
    for (const auto& c : cases) {
        auto r = post("/pronunciation/propose", c.body);
        EXPECT_EQ(r.status, 400) << c.body;
        EXPECT_TRUE(json(r)["error"].get<std::string>().starts_with(c.error_prefix)) << r.body;
    }
    // A plain file where the state directory should be makes the queue unwritable, which gives a
    // 500 prefixed "write queue: ".
    write_text(env.home / ".plim", "a file where the state directory should be");
    auto r = post("/pronunciation/propose", R"({"written":"a","narration":"b"})");
    EXPECT_EQ(r.status, 500);
    EXPECT_TRUE(json(r)["error"].get<std::string>().starts_with("write queue: ")) << r.body;
}

// The peak resident set of a process in kB, from /proc; -1 when unknown.
long peak_rss_kb(pid_t pid) {
    // The VmHWM line holds the process's peak resident memory in kB.
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
    return -1;
}

// A body from the network nested a megabyte deep is refused as bad JSON
// before it is built: the server's memory stays near its size at rest.
TEST_F(Playground, DeeplyNestedBodiesAreRefusedUnbuilt) {
    std::string objects;
    // Each opening "{\"a\":" is 5 bytes, so the body is 5 × 150000 + 1 + 150000 = 900001 bytes,
    // under 1 MiB.
    for (int i = 0; i < 150000; ++i) objects += R"({"a":)";
    objects += "1" + std::string(150000, '}');
    ASSERT_LT(objects.size(), 1u << 20);
    // The second body is 1 MiB minus 64 bytes of '[' with no closing bracket.
    const std::string bodies[] = {objects, std::string((1u << 20) - 64, '[')};
    for (const std::string route : {"/synth", "/pronunciation/propose"}) {
        for (const auto& body : bodies) {
            const auto r = post(route, body);
            EXPECT_EQ(r.status, 400) << route;
            // Both bodies hit the 64-level limit and are refused before the service is asked.
            EXPECT_EQ(json(r)["error"], "bad json: nested deeper than 64 levels") << route;
        }
    }
    // Nesting up to the limit is still a body: it reaches the service.
    EXPECT_TRUE(service->requests_to("POST /tts/say").empty());
    // The outer object plus 63 arrays is exactly 64 levels, which is still accepted and forwarded.
    post("/synth", R"({"text":"hi","x":)" + std::string(63, '[') + std::string(63, ']') + "}");
    EXPECT_EQ(service->requests_to("POST /tts/say").size(), 1u);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    const long peak = peak_rss_kb(serve->pid());
    EXPECT_GT(peak, 0);
    // 64 × 1024 kB is 64 MiB, well below what building either body in full would take.
    EXPECT_LT(peak, 64 * 1024) << "peak resident set in kB";
#endif
}

TEST_F(Playground, ShutdownAnswersThenEndsCleanly) {
    auto r = post("/shutdown", "");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"ok":true})");
    EXPECT_EQ(serve->wait_exit(), 0);
    // The full stdout of a --no-tab run: the listening, webview and network lines, then the
    // shutdown line.
    EXPECT_EQ(serve->out(), "OK: plim-tts serve listening on 0.0.0.0:" + port + "\nOK: webview url: http://127.0.0.1:" +
                                port + "/\n" + network_line() + "OK: shutdown complete\n");
    EXPECT_EQ(serve->err(), "");
    EXPECT_TRUE(tools.calls().empty());  // --no-tab: no tab opened, none removed
}

// Flattens each recorded call into {tool, args…}, so whole command lines can be compared.
std::vector<std::vector<std::string>> argvs(const FakeTools& tools) {
    std::vector<std::vector<std::string>> out;
    for (const auto& c : tools.calls()) {
        out.push_back({c.tool});
        out.back().insert(out.back().end(), c.argv.begin(), c.argv.end());
    }
    return out;
}

TEST_F(Playground, OpensItsTabBehindTheEditorProxyAndRemovesItAtShutdown) {
    serve->kill();
    tools.clear_calls();
    // The scripted answer to workspace get holds a single leaf panel, p1, which the open call then
    // targets.
    tools.script({{"plim-cli", {"wendral", "workspace", "get"}, R"({"root":{"type":"leaf","id":"p1","tabs":[]}})", "", 0, std::nullopt, 0}});
    // The server replaces {{port}} in this value with its own port.
    env.set("VSCODE_PROXY_URI", "https://editor.test/proxy/{{port}}/");
    serve_args = {"serve", "--port", "0"};
    start();
    // With the proxy configured, every request must carry the key.
    with_key = true;
    // Waits until the tab has been opened before talking to the server.
    ASSERT_TRUE(serve->wait_for_out("OK: opened"));
    EXPECT_EQ(get("/state").status, 200);
    post("/shutdown", "");
    ASSERT_EQ(serve->wait_exit(), 0);

    // The proxy's host is not loopback: the page there needs the key, so the address carries it.
    const std::string url = "https://editor.test/proxy/" + port + "/?key=" + key;
    EXPECT_EQ(serve->out(), "OK: plim-tts serve listening on 0.0.0.0:" + port + "\nOK: webview url: " + url + "\n" +
                                network_line() +
                                "OK: opened Wendral webview tab \"TTS Playground\"\nOK: shutdown complete\n");
    EXPECT_EQ(serve->err(), "");
    const auto calls = argvs(tools);
    // Four calls: workspace get, open-or-refresh, alert set, and remove-tab at shutdown.
    ASSERT_EQ(calls.size(), 4u);
    // The icon argument is compared with itself, because its value is not fixed here.
    EXPECT_EQ(calls[1], (std::vector<std::string>{"plim-cli", "wendral", "webview", "open-or-refresh", "--name",
                                                  "TTS Playground", "--url", url, "--panel-id", "p1", "--panel-type",
                                                  "plim/a1b2c3d4-0031-4000-a000-000000000031", "--display-icon",
                                                  calls[1].back()}));
    EXPECT_EQ(calls[2], (std::vector<std::string>{"plim-cli", "wendral", "alert", "set", "--name", "TTS Playground"}));
    EXPECT_EQ(calls[3],
              (std::vector<std::string>{"plim-cli", "wendral", "workspace", "remove-tab", "--name", "TTS Playground"}));
}

TEST_F(Playground, ATabThatCannotOpenLeavesAHintAndTheServerRunning) {
    serve->kill();
    tools.clear_calls();
    // workspace get fails with exit status 2 and the message "no workspace".
    tools.script({{"plim-cli", {"wendral", "workspace", "get"}, "", "no workspace", 2, std::nullopt, 0}});
    serve_args = {"serve", "--port", "0"};
    start();
    ASSERT_TRUE(serve->wait_for_out("OK: webview url"));
    EXPECT_EQ(get("/state").status, 200);
    post("/shutdown", "");
    ASSERT_EQ(serve->wait_exit(), 0);
    // stderr holds only the hint, which names the loopback address to visit instead.
    EXPECT_EQ(serve->err(), "Hint: could not open webview tab (plim-cli wendral workspace get failed) — visit "
                            "http://127.0.0.1:" + port + "/ manually\n");
    EXPECT_EQ(serve->out().find("OK: opened"), std::string::npos);
    EXPECT_TRUE(serve->out().ends_with("OK: shutdown complete\n"));
    const auto calls = argvs(tools);
    // Only the failed get and the remove-tab at shutdown were run; no open was attempted.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1],
              (std::vector<std::string>{"plim-cli", "wendral", "workspace", "remove-tab", "--name", "TTS Playground"}));
}

TEST_F(Playground, AnotherSitesPageAndRebindingNamesChangeAndReadNothing) {
    const fs::path checkout = env.root / "kestrum";
    const fs::path file = checkout / "skills" / "tts-pronunciation" / "pronunciations.json";
    serve->kill();
    env.set("PLIM_KESTRUM", checkout.string());
    env.set("VSCODE_PROXY_URI", "https://editor.test/proxy/{{port}}/");
    start();
    with_key = true;
    const std::string entries = R"({"entries":[{"written":"x","narration":"y"}]})";
    write_text(file, entries);
    // One console entry, so the test can show that a refused DELETE leaves it in place.
    post("/console", "kept");

    HttpClient client(std::nullopt, std::chrono::seconds(10));
    // A cross-site fetch marker with a text/plain body.
    const HeaderList cross{{"Sec-Fetch-Site", "cross-site"}, {"Content-Type", "text/plain"}};
    // A Host header naming a foreign name with the server's port.
    const HeaderList rebound{{"Host", "rebind.attacker.example:" + port}};
    struct Case {
        std::string method, path;
        HeaderList headers;
        std::optional<std::string> body;
    };
    const Case refused[] = {
        {"POST", "/pronunciation/propose", cross, R"({"written":"x","narration":"pwned"})"},
        {"POST", "/synth", cross, R"({"text":"added"})"},
        {"GET", "/shutdown", cross, std::nullopt},
        {"DELETE", "/console", cross, std::nullopt},
        {"GET", "/history", rebound, std::nullopt},
        {"GET", "/console", rebound, std::nullopt},
        {"GET", "/", rebound, std::nullopt},
    };
    for (const auto& c : refused) {
        // Sent directly rather than through call(), so these requests carry no key.
        const auto r = client.request(c.method, base + c.path, c.body, c.headers);
        EXPECT_EQ(r.status, 403) << c.method << " " << c.path;
        // Behind the configured proxy another site's page lacks the key; a rebinding name is not ours at all.
        EXPECT_EQ(r.body, c.headers == rebound ? R"({"error":"forbidden","ok":false})" : KEY_NEEDED_BODY)
            << c.method << " " << c.path;
    }
    // Nothing changed: the checkout file is intact, no queue was written, nothing was synthesized,
    // and the console still holds its one entry.
    EXPECT_EQ(read_text(file), entries);
    EXPECT_FALSE(fs::exists(env.state_dir() / "proposed-pronunciations.json"));
    EXPECT_TRUE(service->requests_to("POST /tts/say").empty());
    EXPECT_EQ(json(get("/console"))["entries"].size(), 1u);

    // The page still loads in another origin's frame. The editor proxy's host
    // and the LAN address are served with the key, and only with it.
    EXPECT_EQ(client.get(base + "/?key=" + key, {{"Sec-Fetch-Site", "cross-site"}}).status, 200);
    // The same cross-site page request without the key is refused.
    EXPECT_EQ(client.get(base + "/", {{"Sec-Fetch-Site", "cross-site"}}).status, 403);
    // The proxy's host with the key is accepted.
    EXPECT_EQ(client.get(base + "/state?key=" + key, {{"Host", "editor.test"}, {"Sec-Fetch-Site", "same-origin"}}).status,
              200);
    EXPECT_EQ(client.get(base + "/state?key=" + key, {{"Host", "192.168.1.20:" + port}}).status, 200);
    // Without the key, both the proxy host and a LAN address get a plain-text explanation instead
    // of the page.
    for (const std::string& host : {std::string("editor.test"), "192.168.1.20:" + port}) {
        const auto r = client.get(base + "/", {{"Host", host}});
        EXPECT_EQ(r.status, 403) << host;
        EXPECT_EQ(r.body, "forbidden: open the address `plim-tts serve` printed (it carries the key)\n");
    }
}

TEST_F(Playground, TheAddressLinesReachTheTerminalEscaped) {
    serve->kill();
    // An editor variable is outside text: raw, an escape in it would reach the terminal.
    env.set("VSCODE_PROXY_URI", "http://127.0.0.1:8080/\x1b]0;pwned\x07/{{port}}/");
    start();
    with_key = true;
    // Takes stdout up to the network line, which covers the listening and webview lines.
    const std::string first = serve->out().substr(0, serve->out().find("OK: from the network: "));
    EXPECT_EQ(first, "OK: plim-tts serve listening on 0.0.0.0:" + port + "\nOK: webview url: http://127.0.0.1:8080/" +
                         "\\u001b]0;pwned\\u0007/" + port + "/?key=" + key + "\n");
}

TEST_F(Playground, ABusyPortFailsTheBind) {
    // The port the fixture's server already holds.
    auto r = env.run({"serve", "--no-tab", "--port", port});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // The error chain ends with the bind failure; os error 98 is the Linux code for an address
    // already in use.
    EXPECT_TRUE(r.err.ends_with("\n\nCaused by:\n    bind 0.0.0.0:" + port + ": Address already in use (os error 98)\n"))
        << r.err;
}

// History files that are no files of their own — a FIFO would block open(2),
// /proc and devices never end — are skipped or refused; the listing, the
// state and the shutdown that follows (in TearDown) are not held up.
TEST_F(Playground, HistoryFilesThatAreNoFilesOfTheirOwnHoldNothingUp) {
    const fs::path history = env.state_dir() / "history";
    fs::create_directories(history);
    // Three ids whose .json metadata is not a regular file, each paired with an ordinary mp3.
    const std::string fifo_id = "20250115-093012-aaaaaaaa", proc_id = "20250115-093013-bbbbbbbb",
                      zero_id = "20250115-093014-cccccccc";
    for (const auto& id : {fifo_id, proc_id, zero_id}) write_text(history / (id + ".mp3"), "ID3");
    // A FIFO with no writer, in place of a metadata file.
    ASSERT_EQ(::mkfifo((history / (fifo_id + ".json")).c_str(), 0600), 0);
    fs::create_symlink("/proc/self/pagemap", history / (proc_id + ".json"));
    fs::create_symlink("/dev/zero", history / (zero_id + ".json"));
    const std::string fifo_mp3_id = "20250115-093015-dddddddd";
    // A FIFO in place of an mp3.
    ASSERT_EQ(::mkfifo((history / (fifo_mp3_id + ".mp3")).c_str(), 0600), 0);

    // All three clips with unusable metadata are skipped, so the listing is empty.
    EXPECT_EQ(json(get("/history")), (Json{{"clips", Json::array()}, {"ok", true}}));
    EXPECT_EQ(json(get("/state"))["history_count"], 0);
    // Reading the FIFO mp3 is refused with a 500 rather than blocking.
    EXPECT_EQ(get("/history/" + fifo_mp3_id + ".mp3").status, 500);
    // An ordinary mp3 is still served even though its metadata link points into /proc.
    EXPECT_EQ(get("/history/" + proc_id + ".mp3").body, "ID3");
}

}  // namespace
}  // namespace plim::test
