// The player protocol's pure parts: target and query parsing, byte ranges, and
// each route's effect on the shared state (no sockets here).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <thread>

#include "base/json.hpp"
#include "player/player_server.hpp"
#include "base/version.hpp"

namespace plim {
namespace {

constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();

TEST(PlayerProtocol, TargetSplitAndProxyPrefix) {
    struct Case {
        const char* target;
        const char* path;   // after the proxy prefix is dropped
        const char* query;
    };
    const Case cases[] = {
        {"/poll", "/poll", ""},
        {"/poll?id=1&t=2", "/poll", "id=1&t=2"},
        {"/poll?", "/poll", ""},
        {"/ev?a=1?b=2", "/ev", "a=1"},  // the query ends at the next "?"
        {"/proxy/8123/state", "/state", ""},
        {"/proxy/8123/poll?id=3", "/poll", "id=3"},
        {"/proxy//state", "/state", ""},                 // an empty digit run is allowed
        {"/proxy/8123/", "/", ""},
        {"/proxy/abc/state", "/proxy/abc/state", ""},   // not digits: unchanged
        {"/proxy/81a/state", "/proxy/81a/state", ""},
        {"/proxy/8123", "/proxy/8123", ""},             // no "/" after the digits
        {"/x/proxy/1/state", "/x/proxy/1/state", ""},
        {"/proxy/1/proxy/2/state", "/proxy/2/state", ""},  // only one prefix is dropped
        {"", "", ""},
    };
    for (const auto& c : cases) {
        const auto t = split_target(c.target);
        EXPECT_EQ(strip_proxy_prefix(t.path), c.path) << c.target;
        EXPECT_EQ(t.query, c.query) << c.target;
    }
}

TEST(PlayerProtocol, QueryParameters) {
    // The first pair with the key decides, even when its value does not parse.
    EXPECT_EQ(query_value("a=1&b=2&a=3", "a"), "1");
    EXPECT_EQ(query_value("a&a=5", "a"), "5");  // a pair without "=" is ignored
    EXPECT_EQ(query_value("cmd=", "cmd"), "");
    EXPECT_EQ(query_value("cmd=a=b", "cmd"), "a=b");  // split at the first "="
    EXPECT_EQ(query_value("Id=1", "id"), std::nullopt);  // case-sensitive
    EXPECT_EQ(query_value("", "id"), std::nullopt);
    EXPECT_EQ(query_value("&&id=4&", "id"), "4");
    EXPECT_EQ(query_value("cmd=say%20hi", "cmd"), "say%20hi");  // never decoded
    EXPECT_EQ(query_uint("t=x&t=5", "t"), std::nullopt);

    struct Case {
        const char* value;
        std::optional<std::uint64_t> ms;  // seconds → ms
        std::optional<std::uint64_t> as_int;
    };
    const Case cases[] = {
        {"2.5", 2500, 2},
        {"+2.5", 2500, 2},
        {"0", 0, 0},
        {"9", 9000, 9},
        {".5", 500, 0},
        {"5.", 5000, 5},
        {"1e3", 1000000, 1000},
        {"-3", 0, 0},          // negative → 0
        {"-0.4", 0, 0},
        {"nan", 0, 0},
        {"inf", U64_MAX, U64_MAX},
        {"1e300", U64_MAX, U64_MAX},
        {"1e999", U64_MAX, U64_MAX},  // beyond double: still a (huge) number
        {"1e-999", 0, 0},
        {"18446744073709551616", U64_MAX, U64_MAX},
        {"3.999", 3999, 3},    // truncation toward zero
        {"", std::nullopt, std::nullopt},
        {"abc", std::nullopt, std::nullopt},
        {"2.5s", std::nullopt, std::nullopt},
        {" 2", std::nullopt, std::nullopt},
        {"0x10", std::nullopt, std::nullopt},
        {"+-1", std::nullopt, std::nullopt},
        {"+", std::nullopt, std::nullopt},
        {"1,5", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        const std::string q = std::string("x=") + c.value;
        EXPECT_EQ(query_ms(q, "x"), c.ms) << c.value;
        EXPECT_EQ(query_uint(q, "x"), c.as_int) << c.value;
    }
}

TEST(PlayerProtocol, ByteRanges) {
    struct Case {
        const char* value;
        std::uint64_t len;
        std::optional<ByteRange> range;  // nothing = the whole file
    };
    const Case cases[] = {
        {"bytes=0-", 10000, ByteRange{0, 9999}},
        {"bytes=-500", 10000, ByteRange{9500, 9999}},
        {"bytes=9000-20000", 10000, ByteRange{9000, 20000}},  // the end is clamped when sent
        {"bytes=0-0", 10000, ByteRange{0, 0}},
        {"bytes=9999-", 10000, ByteRange{9999, 9999}},
        {"bytes=-20000", 10000, ByteRange{0, 9999}},          // a suffix longer than the file
        {"  bytes= 10 - 20 ", 10000, ByteRange{10, 20}},      // white space trimmed
        {"bytes=+5-+6", 10000, ByteRange{5, 6}},
        {"bytes=20000-", 10000, std::nullopt},                // starts past the end
        {"bytes=10000-10001", 10000, std::nullopt},
        {"bytes=0-1,5-6", 10000, std::nullopt},               // several ranges
        {"bytes=5-4", 10000, std::nullopt},                   // end before start
        {"bytes=-0", 10000, std::nullopt},
        {"bytes=-", 10000, std::nullopt},
        {"bytes=", 10000, std::nullopt},
        {"bytes=5", 10000, std::nullopt},                     // no "-"
        {"bytes=1-2-3", 10000, std::nullopt},
        {"bytes=a-5", 10000, std::nullopt},
        {"bytes=5-b", 10000, std::nullopt},
        {"bytes=-5x", 10000, std::nullopt},
        {"bytes=0x10-", 10000, std::nullopt},
        {"bytes=-+", 10000, std::nullopt},
        {"bytes=18446744073709551616-", 10000, std::nullopt},  // overflow
        {"bytes=0-18446744073709551616", 10000, std::nullopt},
        {"bytes=0-18446744073709551615", 10000, ByteRange{0, U64_MAX}},
        {"Bytes=0-", 10000, std::nullopt},                    // the unit is case-sensitive
        {"items=0-", 10000, std::nullopt},
        {"bytes 0-5", 10000, std::nullopt},
        {"", 10000, std::nullopt},
        {"bytes=0-", 0, std::nullopt},
        {"bytes=\xff-5", 10000, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_byte_range(c.value, c.len), c.range) << c.value;
}

HttpReply get(PlayerState& state, const std::string& target, std::uint64_t now_ms = 1000) {
    static const auto page = std::make_shared<const std::string>("<p>page</p>");
    HttpRequest req;
    req.method = "GET";
    req.target = target;
    return handle_player_request(state, page, req, now_ms);
}

void load(PlayerState& state, std::uint64_t id, std::string name = "clip.mp3") {
    CurrentClip clip;
    clip.id = id;
    clip.name = std::move(name);
    clip.audio = std::make_shared<const std::string>(10, 'x');
    load_clip(state, std::move(clip));
}

TEST(PlayerProtocol, PollAppliesTelemetryOnlyForTheCurrentNamedClip) {
    PlayerState s;
    load(s, 3);

    get(s, "/poll?id=0&t=5&dur=9&done=1", 1111);
    EXPECT_EQ(s.last_poll_ms.load(), 1111u);
    EXPECT_EQ(s.reached_ms.load(), 0u);
    EXPECT_EQ(s.dur_ms.load(), 0u);
    EXPECT_FALSE(s.done.load());

    get(s, "/poll?t=5&dur=9&done=1", 1200);  // no id at all: also only the poll time
    EXPECT_EQ(s.last_poll_ms.load(), 1200u);
    EXPECT_EQ(s.reached_ms.load(), 0u);

    get(s, "/poll?id=2&t=5&dur=9&done=1", 1300);  // another clip
    EXPECT_EQ(s.reached_ms.load(), 0u);
    EXPECT_FALSE(s.done.load());

    get(s, "/poll?id=3&t=5&dur=9&done=1", 1400);
    EXPECT_EQ(s.dur_ms.load(), 9000u);
    EXPECT_EQ(s.reached_ms.load(), 9000u);  // raised to the duration by done
    EXPECT_EQ(s.last_ms.load(), 5000u);
    EXPECT_TRUE(s.done.load());

    // t=0 and dur=0 change nothing; done below 1 is not the end.
    load(s, 4);
    get(s, "/poll?id=4&t=2&dur=6");
    get(s, "/poll?id=4&t=0&dur=0&done=0.5");
    EXPECT_EQ(s.last_ms.load(), 2000u);
    EXPECT_EQ(s.reached_ms.load(), 2000u);
    EXPECT_EQ(s.dur_ms.load(), 6000u);
    EXPECT_FALSE(s.done.load());
    get(s, "/poll?id=4&t=1");
    EXPECT_EQ(s.last_ms.load(), 1000u);
    EXPECT_EQ(s.reached_ms.load(), 2000u);
}

// Each poll of the current clip says anew whether the page holds it paused;
// the state shows that, and shows the player idle from the verdict until the
// next clip loads.
TEST(PlayerProtocol, PausedAndIdleAsThePageAndTheVerdictTellThem) {
    PlayerState s;
    const auto state_of = [&] { return parse_json(get(s, "/state").body).value(); };
    EXPECT_EQ(state_of()["idle"], true);  // nothing loaded yet
    load(s, 3);
    EXPECT_EQ(state_of()["idle"], false);

    struct Case {
        const char* poll;
        bool paused;
    };
    const Case cases[] = {
        {"/poll?id=3&t=5&paused=1", true},
        {"/poll?id=2&t=5&paused=0", true},  // another clip's poll changes nothing
        {"/poll?id=0&paused=0", true},
        {"/poll?id=3&t=5", false},          // a page that does not say is not paused
        {"/poll?id=3&t=5&paused=2", true},
        {"/poll?id=3&t=5&paused=0.5", false},
        {"/poll?id=3&t=5&paused=1", true},
    };
    for (const auto& c : cases) {
        get(s, c.poll);
        EXPECT_EQ(s.paused.load(), c.paused) << c.poll;
        EXPECT_EQ(state_of()["paused"], c.paused) << c.poll;
    }

    s.decided_id = 3;  // what decide_verdict records
    EXPECT_EQ(state_of()["idle"], true);
    EXPECT_EQ(state_of()["clip"], "clip.mp3");  // still loaded, no longer playing
    load(s, 4);
    EXPECT_EQ(state_of()["idle"], false);
    EXPECT_EQ(state_of()["paused"], false);
}

// Two open pages: the first to poll plays, across clips; the other is told the
// clip plays elsewhere and reports nothing, until the playing page has been
// quiet for 2.5 s and it takes the clip over.
TEST(PlayerProtocol, OnlyThePlayingPageReportsAndAnotherTakesOverWhenItGoesQuiet) {
    PlayerState s;
    load(s, 3);
    const auto poll = [&](const std::string& query, std::uint64_t now) {
        return parse_json(get(s, "/poll?" + query, now).body).value();
    };
    EXPECT_EQ(poll("pg=a&id=3&t=2&dur=9", 10000)["elsewhere"], false);
    EXPECT_EQ(poll("pg=b&id=0", 10100)["elsewhere"], true);
    EXPECT_EQ(s.last_poll_ms.load(), 10100u);  // the audience is alive either way

    // Whatever the other page says of the clip counts for nothing.
    poll("pg=b&id=3&t=8&dur=20&done=1&paused=1", 10200);
    get(s, "/progress?pg=b&id=3&t=8.5", 10200);
    get(s, "/done?pg=b&id=3", 10200);
    get(s, "/err?pg=b&id=3&code=4", 10200);
    get(s, "/meta?pg=b&id=3&dur=30", 10200);
    get(s, "/ev?pg=b&id=3&n=playing", 10200);
    EXPECT_EQ(s.reached_ms.load(), 2000u);
    EXPECT_EQ(s.dur_ms.load(), 9000u);
    EXPECT_FALSE(s.done.load());
    EXPECT_FALSE(s.paused.load());
    EXPECT_EQ(s.err.load(), 0u);
    EXPECT_TRUE(s.timeline().empty());

    get(s, "/ev?pg=a&id=3&n=playing&key=k", 10300);
    EXPECT_EQ(s.timeline(), std::vector<std::string>{"id=3&n=playing"});

    // The playing page keeps the role into the next clip while it polls.
    poll("pg=a&id=3&t=4", 12000);
    load(s, 4);
    EXPECT_EQ(poll("pg=b&id=0", 14400)["elsewhere"], true);  // a polled 2.4 s ago
    const Json taken = poll("pg=b&id=0", 14500);             // 2.5 s of quiet
    EXPECT_EQ(taken["elsewhere"], false);
    EXPECT_EQ(taken["id"], 4);
    poll("pg=b&id=4&t=1", 14600);
    EXPECT_EQ(s.reached_ms.load(), 1000u);
    EXPECT_EQ(poll("pg=a&id=4&t=3", 14700)["elsewhere"], true);  // back, but no longer the one
    EXPECT_EQ(s.reached_ms.load(), 1000u);

    // Over is over for every page, and no page is told it plays elsewhere.
    s.decided_id = 4;
    const Json over = poll("pg=a&id=0", 14800);
    EXPECT_EQ(over["ended"], true);
    EXPECT_EQ(over["elsewhere"], false);
}

TEST(PlayerProtocol, BeaconsHonourTheClipIdAndNeverLowerReached) {
    PlayerState s;
    load(s, 3);
    const struct {
        const char* target;
        std::uint64_t dur, reached, last, err;
        bool done;
    } steps[] = {
        {"/progress?t=2.5", 0, 2500, 2500, 0, false},        // no id: taken
        {"/progress?id=2&t=9", 0, 2500, 2500, 0, false},     // another clip: ignored
        {"progress?id=3&t=1", 0, 2500, 1000, 0, false},      // without "/"; last lowers, reached stays
        {"/progress?id=3", 0, 2500, 1000, 0, false},         // no t
        {"/progress?id=3&t=junk", 0, 2500, 1000, 0, false},
        {"/meta?id=2&dur=60", 0, 2500, 1000, 0, false},
        {"/meta?id=3&dur=4", 4000, 2500, 1000, 0, false},
        {"/meta?dur=-1", 0, 2500, 1000, 0, false},           // any present dur is taken, negative → 0
        {"/meta?id=3&dur=6", 6000, 2500, 1000, 0, false},
        {"/err?id=2&code=4", 6000, 2500, 1000, 0, false},
        {"/err?id=3", 6000, 2500, 1000, 0, false},
        {"/err?id=3&code=3.7", 6000, 2500, 1000, 3, false},  // an integer, not milliseconds
        {"/done?id=9", 6000, 2500, 1000, 3, false},
        {"/done?id=3", 6000, 6000, 1000, 3, true},
        {"/proxy/4242/progress?id=3&t=7", 6000, 7000, 7000, 3, true},
    };
    for (const auto& st : steps) {
        const auto r = get(s, st.target);
        EXPECT_EQ(r.status, 200) << st.target;
        EXPECT_EQ(r.body, R"({"ok":true})") << st.target;
        EXPECT_EQ(s.dur_ms.load(), st.dur) << st.target;
        EXPECT_EQ(s.reached_ms.load(), st.reached) << st.target;
        EXPECT_EQ(s.last_ms.load(), st.last) << st.target;
        EXPECT_EQ(s.err.load(), st.err) << st.target;
        EXPECT_EQ(s.done.load(), st.done) << st.target;
    }
    EXPECT_EQ(s.last_poll_ms.load(), 0u);  // only /poll counts as a poll
}

TEST(PlayerProtocol, EventsInjectionAndPollObject) {
    PlayerState s;
    for (int i = 1; i <= 61; ++i) get(s, "/ev?n=" + std::to_string(i) + "&e=play");
    auto t = s.timeline();
    ASSERT_EQ(t.size(), 60u);
    EXPECT_EQ(t.front(), "n=2&e=play");
    EXPECT_EQ(t.back(), "n=61&e=play");

    auto before = parse_json(get(s, "/poll").body).value();
    EXPECT_EQ(before, Json::parse(R"({"bytes":0,"cmd":"","elsewhere":false,"ended":false,"growing":false,"id":0,"label":"","meta":"","paused":false,"queued":0,"resume_s":0,)"
                                  R"("seq":0,"title":"","words":[]})"));

    get(s, "/inject?cmd=replay");
    get(s, "/inject?cmd");  // no "=": not a command
    EXPECT_EQ(s.seq.load(), 1u);
    get(s, "/inject?cmd=replay");
    EXPECT_EQ(s.seq.load(), 2u);
    get(s, "/inject?x=1&cmd=say%20hi&cmd=other");
    EXPECT_EQ(s.seq.load(), 3u);

    CurrentClip clip;
    clip.id = 8;
    clip.name = "reply.mp3";
    clip.label = "thread-a";
    clip.meta = "en-US-AndrewNeural";
    clip.words = R"(["hello","there"])";
    load_clip(s, clip);
    s.queued = 2;
    const auto r = get(s, "/poll");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.headers, (HeaderList{{"Content-Type", "application/json"}}));
    EXPECT_EQ(r.body,
              R"({"bytes":0,"cmd":"say%20hi","elsewhere":false,"ended":false,"growing":false,"id":8,"label":"thread-a","meta":"en-US-AndrewNeural","paused":false,"queued":2,)"
              R"("resume_s":0.0,"seq":3,"title":"reply.mp3","words":["hello","there"]})");

    // Mid-clip, a page that meets the clip afresh is told where the listener
    // last was (not the furthest point: they may have gone back) and whether
    // they had paused it; once its verdict is decided, that it is over.
    s.raise_reached(20500);
    s.last_ms = 6200;
    s.paused = true;
    auto poll = parse_json(get(s, "/poll").body).value();
    EXPECT_EQ(poll["resume_s"], 6.2);
    EXPECT_EQ(poll["paused"], true);
    EXPECT_EQ(poll["ended"], false);
    s.decided_id = 8;
    poll = parse_json(get(s, "/poll").body).value();
    EXPECT_EQ(poll["ended"], true);
    EXPECT_EQ(poll["resume_s"], 0.0);
    EXPECT_EQ(poll["id"], 8);

    clip.words = "not json";
    load_clip(s, clip);
    EXPECT_EQ(parse_json(get(s, "/poll").body).value()["words"], Json::array());
}

TEST(PlayerProtocol, OneBeaconCannotFillTheTimeline) {
    PlayerState s;
    get(s, "/ev?n=ended&pad=" + std::string(1 << 20, 'x'));
    get(s, "/ev?n=short");
    const auto t = s.timeline();
    ASSERT_EQ(t.size(), 2u);
    EXPECT_EQ(t[0].size(), TIMELINE_ENTRY_MAX);
    EXPECT_TRUE(t[0].starts_with("n=ended&pad=xxx"));
    EXPECT_EQ(t[1], "n=short");
}

TEST(PlayerProtocol, APollNeverPairsACommandWithAnothersSeq) {
    // Injections race with polls; each poll must show the command that its seq
    // numbers ("c7" with seq 7), or the page would mark the wrong one done.
    PlayerState s;
    std::atomic<bool> stop{false};
    std::thread injector([&] {
        for (std::uint64_t n = 1; !stop.load(); ++n) s.inject("c" + std::to_string(n));
    });
    int mismatches = 0, polls = 0;
    // Enough polls to meet the gap often; bounded in time for slow (sanitizer) builds.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    for (; polls < 20000 && std::chrono::steady_clock::now() < until; ++polls) {
        const Json poll = parse_json(render_poll(s)).value();
        const std::uint64_t seq = poll["seq"];
        const std::string expected = seq == 0 ? "" : "c" + std::to_string(seq);
        if (poll["cmd"] != expected) ++mismatches;
    }
    stop = true;
    injector.join();
    EXPECT_EQ(mismatches, 0) << "of " << polls;
}

TEST(PlayerProtocol, StateTemplate) {
    PlayerState s;
    EXPECT_EQ(get(s, "/state", 5000).body,
              R"({"dur_ms":0,"reached_ms":0,"last_ms":0,"done":false,"err":0,"clip":"","served":0,"queued":0,)"
              R"("poll_age_ms":999999999,"timeline":"","paused":false,"idle":true})");

    load(s, 1, "say \"hi\"\\now.mp3");
    get(s, "/poll?id=1&t=1.5&dur=3", 5000);
    get(s, "/ev?e=\"play\"");
    get(s, "/ev?e=tab%09x");
    get(s, "/err?code=2");
    s.served = 4;
    s.queued = 1;
    const std::string body = get(s, "/state", 5250).body;
    EXPECT_EQ(body,
              R"({"dur_ms":3000,"reached_ms":1500,"last_ms":1500,"done":false,"err":2,"clip":"say 'hi'\\now.mp3",)"
              R"("served":4,"queued":1,"poll_age_ms":250,"timeline":"e='play' | e=tab%09x","paused":false,)"
              R"("idle":false})");
    EXPECT_TRUE(parse_json(body).has_value());

    // Control characters and stray bytes cannot break the JSON.
    load(s, 2, std::string("a\x01\n\xff"));
    const std::string odd = get(s, "/state", 5250).body;
    const auto parsed = parse_json(odd);
    ASSERT_TRUE(parsed.has_value()) << odd;
    EXPECT_EQ((*parsed)["clip"], "a\x01\n\xEF\xBF\xBD");

    // A poll age beyond the cap, or a clock behind the last poll.
    EXPECT_NE(get(s, "/state", 5000 + 999999999 + 1).body.find(R"("poll_age_ms":999999999,)"), std::string::npos);
    EXPECT_NE(get(s, "/state", 10).body.find(R"("poll_age_ms":0,)"), std::string::npos);
}

TEST(PlayerProtocol, PageRoutesAndUnknownPaths) {
    PlayerState s;
    for (const char* target : {"/", "", "/index.html", "/?x=1", "/proxy/8123/", "/proxy/8123/index.html"}) {
        const auto r = get(s, target);
        EXPECT_EQ(r.status, 200) << target;
        ASSERT_NE(r.shared_body, nullptr) << target;
        EXPECT_EQ(*r.shared_body, "<p>page</p>");
        EXPECT_EQ(r.headers, (HeaderList{{"Content-Type", "text/html; charset=utf-8"}}));
    }
    for (const char* target : {"index.html", "/nope", "/pollx", "//poll", "/proxy/abc/state", "/State", "/poll/"}) {
        const auto r = get(s, target);
        EXPECT_EQ(r.status, 404) << target;
        EXPECT_EQ(r.body, "not found");
        EXPECT_EQ(r.headers, (HeaderList{{"Content-Type", "text/plain"}}));
    }
    EXPECT_EQ(get(s, "state").status, 200);
    EXPECT_EQ(get(s, "/proxy/8123/state").status, 200);

    HttpRequest post;
    post.method = "POST";
    post.target = "/poll";
    EXPECT_EQ(handle_player_request(s, std::make_shared<const std::string>(""), post, 1).status, 404);
    EXPECT_EQ(s.last_poll_ms.load(), 0u);
}

TEST(PlayerProtocol, PageTextCarriesTheVersion) {
    EXPECT_EQ(build_page_text("<title>v{{VERSION}}</title>{{VERSION}}{{VERSION"),
              "<title>v" PLIM_VERSION_LITERAL "</title>" PLIM_VERSION_LITERAL "{{VERSION");
    EXPECT_EQ(build_page_text(""), "");
    EXPECT_EQ(build_page_text("{{KEY}}|{{VERSION}}|{{KEY}}", "abc"), "abc|" PLIM_VERSION_LITERAL "|abc");
}

TEST(PlayerProtocol, TheTimelineKeepsNoKeyAndNoPage) {
    const std::pair<const char*, const char*> cases[] = {
        {"id=1&n=playing&key=abc", "id=1&n=playing"},
        {"id=1&n=playing&key=abc&pg=0a1b", "id=1&n=playing"},
        {"key=abc&id=1", "id=1"},
        {"id=1&key=abc&t=2&key=def", "id=1&t=2"},
        {"key=abc", ""},
        {"id=1&keys=1&akey=2&key", "id=1&keys=1&akey=2&key"},  // other names, and a pair without "="
        {"", ""},
    };
    for (const auto& [query, kept] : cases) EXPECT_EQ(timeline_entry(query), kept) << query;
}

}  // namespace
}  // namespace plim
