/*
 * Exercises `say`. The text goes to a FakeService standing in for the speech service, the returned
 * audio is written to --out with a JSON sidecar beside it, and stderr carries hints, retry lines
 * and failure hints whose exact wording the tests pin. The Say fixture points PLIM_TTS_API at the
 * fake, reads its requests through says() and reads events.jsonl through events(). SaySynthesis
 * repeats the synthesis cases with one and with four requests in flight, so both must give the
 * same files, output and events. Further tests cover voices, Markdown, history, output-path
 * failures, links and FIFOs, and queueing for the player.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <regex>
#include <thread>

#include <fmt/format.h>

#include "base/crypto.hpp"
#include "base/json.hpp"
#include "fakes/fake_service.hpp"
#include "queue/growing_clip.hpp"
#include "queue/queue.hpp"
#include "speech/synthesis.hpp"
#include "support/background_process.hpp"
#include "support/test_env.hpp"
#include "base/version.hpp"

namespace plim::test {
namespace {

namespace fs = std::filesystem;

// Expected only when no --thread is passed; with a thread these lines are left out.
const std::string THREAD_HINTS =
    "# hint: clips from ALL your Claude threads play through ONE shared player. Begin your\n"
    "#       narration by saying which thread you are (e.g. \"This is the <thread> thread —\"),\n"
    "#       and pass `--thread \"<name>\"` so the player shows the label too.\n";

// Expected after a clip is written without --play; it names the clip's own path.
std::string play_hints(const std::string& out) {
    return "# hint: pass --play to auto-play this clip in a Wendral tab or kite window\n"
           "# hint: or run `plim-tts play " +
           out +
           "` separately (same effect)\n"
           "# hint: don't author a custom autoplay HTML or create a port mapping —\n"
           "#       plim-tts ships the auto-player. silence: PLIM_TTS_NO_HINTS=1\n";
}

// Expected after the service answers with a failing status, even when hints are silenced.
const std::string FAIL_HINT =
    "# hint: service-tts failing — retry later. Long text is already auto-chunked; do NOT install a local TTS "
    "engine.\n";
// Expected after the service could not be reached at all.
const std::string DOWN_HINT =
    "# hint: service-tts down/flapping — retry later. Do NOT install a local TTS engine (shared-infra rule).\n";

// Builds a 200 audio/mpeg reply with a cache header. The hash header is added only when a hash is
// given, so tests can model a service that sends none.
FakeReply audio(std::string body, std::string hash = "", std::string cache = "miss") {
    FakeReply r;
    r.headers = {{"Content-Type", "audio/mpeg"}, {"x-tts-cache", cache}};
    if (!hash.empty()) r.headers.emplace_back("x-tts-hash", hash);
    r.body = std::move(body);
    return r;
}

// Each test gets its own fake service and TestEnv; PLIM_TTS_API is set before any run.
class Say : public ::testing::Test {
protected:
    // Before the service: its reply threads may read it until the service is gone.
    const std::string mp3 = "ID3" + std::string(700, '\x01');
    FakeService service;
    TestEnv env;
    void SetUp() override { env.set("PLIM_TTS_API", service.url()); }

    // Only the synthesis requests, in the order the fake recorded them.
    std::vector<RecordedRequest> says() const { return service.requests_to("POST /tts/say"); }

    // The log's records without their time and pid: what a reader relies on.
    std::vector<Json> events() const {
        // Returns an empty list when nothing has been logged yet, so tests can compare before the
        // log file exists.
        std::vector<Json> out;
        const fs::path log = env.state_dir() / "events.jsonl";
        if (!fs::exists(log)) return out;
        std::istringstream lines(read_text(log));
        for (std::string line; std::getline(lines, line);) {
            Json j = Json::parse(line);
            // Time and pid vary from run to run, so they are checked for type and then erased to
            // leave fields that can be compared exactly.
            EXPECT_TRUE(j["ts_ms"].is_number_unsigned());
            EXPECT_TRUE(j["pid"].is_number_unsigned());
            j.erase("ts_ms");
            j.erase("pid");
            out.push_back(j);
        }
        return out;
    }
};

// The synthesis tests, once with the chunks requested one after another and
// once with four in flight: what the call says, logs and writes is the same.
class SaySynthesis : public Say, public ::testing::WithParamInterface<unsigned> {
protected:
    // PLIM_TTS_SYNTH_PARALLEL is set to the parameter, 1 or 4, after the base setup has pointed
    // the command at the fake.
    void SetUp() override {
        Say::SetUp();
        env.set("PLIM_TTS_SYNTH_PARALLEL", std::to_string(GetParam()));
    }
    bool one_at_a_time() const { return GetParam() == 1; }

    // Each chunk's reply by its place in the text, whatever order the
    // requests arrive in.
    void reply_by_chunk(const std::string& text, std::vector<FakeReply> replies) {
        // The chunks are computed with the same split_text the command uses, so each request's
        // text can be matched to its position.
        const auto chunks = split_text(text);
        service.respond("POST /tts/say", [chunks, replies](const RecordedRequest& req) {
            const std::string sent = Json::parse(req.body)["text"];
            // A text matching no chunk gives chunks.size(). Any index past the last reply takes
            // the last one, so with three chunks and replies {a, b} the third chunk also gets b.
            const auto at = std::find(chunks.begin(), chunks.end(), sent) - chunks.begin();
            return replies.at(std::min<std::size_t>(static_cast<std::size_t>(at), replies.size() - 1));
        });
    }
};

// Names the instances InFlight1 and InFlight4.
INSTANTIATE_TEST_SUITE_P(InFlight, SaySynthesis, ::testing::Values(1u, 4u),
                         [](const auto& info) { return "InFlight" + std::to_string(info.param); });

// A 40-character hash is shown cut to its first 12 characters; 703 bytes is "ID3" plus 700 bytes.
// The request body's keys are expected in alphabetical order, and the sidecar's label is empty
// because no --thread was given.
TEST_F(Say, WritesClipAndSidecarAndPrintsResult) {
    const std::string hash(40, 'a');
    service.script("POST /tts/say", {audio(mp3, hash, "hit")});
    const auto r = env.run({"say", "Build finished.", "--out", "done.mp3"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "→ done.mp3 (703 bytes, cache=hit, hash=aaaaaaaaaaaa)\n");
    EXPECT_EQ(r.err, THREAD_HINTS + play_hints("done.mp3"));

    ASSERT_EQ(says().size(), 1u);
    EXPECT_EQ(says()[0].body,
              R"({"apply_pronunciations":true,"rate":"+0%","text":"Build finished.","voice":"en-US-AndrewNeural"})");
    EXPECT_EQ(says()[0].header("Content-Type"), "application/json");
    EXPECT_EQ(says()[0].header("User-Agent"), "plim-tts/" PLIM_VERSION_LITERAL);

    EXPECT_EQ(read_text(env.cwd / "done.mp3"), mp3);
    EXPECT_EQ(read_text(env.cwd / "done.json"), "{\n  \"label\": \"\",\n  \"rate\": \"+0%\",\n  \"text\": \"Build "
                                                "finished.\",\n  \"tts_hash\": \"" +
                                                    hash + "\",\n  \"voice\": \"en-US-AndrewNeural\"\n}");
    EXPECT_EQ(events(), (std::vector<Json>{
                            {{"kind", "synth_ok"}, {"out", "done.mp3"}, {"bytes", 703}, {"cache", "hit"}, {"chunks", 1}},
                        }));
}

// The text is sent exactly as passed, padding included. An --out with no extension still gets
// "clip.json". PLIM_TTS_NO_HINTS silences hints even when it is set to an empty string.
TEST_F(Say, OptionsReachTheRequestAndSidecarAndHintsCanBeSilenced) {
    service.script("POST /tts/say", {audio(mp3)});
    env.set("PLIM_TTS_NO_HINTS", "");
    const auto r = env.run({"say", "  Hi there  ", "--out", "clip", "--voice", "en-GB-SoniaNeural", "--rate=-5%",
                            "--no-pronunciations", "--thread", "docs"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "→ clip (703 bytes, cache=miss, hash=)\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(says().at(0).body,
              R"({"apply_pronunciations":false,"rate":"-5%","text":"  Hi there  ","voice":"en-GB-SoniaNeural"})");
    EXPECT_EQ(Json::parse(read_text(env.cwd / "clip.json")),
              (Json{{"label", "docs"}, {"rate", "-5%"}, {"text", "  Hi there  "}, {"tts_hash", ""},
                    {"voice", "en-GB-SoniaNeural"}}));

    // With a thread but hints on, only the thread hints are left out.
    env.unset("PLIM_TTS_NO_HINTS");
    // Only the last extension is replaced, so "a.b.mp3" gets "a.b.json".
    const auto again = env.run({"say", "Hi", "--out", "a.b.mp3", "--thread", "docs"});
    EXPECT_EQ(again.err, play_hints("a.b.mp3"));
    EXPECT_TRUE(fs::exists(env.cwd / "a.b.json"));
}

// Twenty sentences split into three chunks of at most 360 characters. The first reply is delayed
// 300 ms, yet the file must join the chunks in text order. 306 + 307 + 5 = 618 bytes. The cache
// value is taken from the first chunk.
TEST_P(SaySynthesis, LongTextIsChunkedInOrderAndJoinedByteForByte) {
    std::string text;
    for (int i = 0; i < 20; ++i) text += "This is sentence number " + std::to_string(i) + " of the report. ";
    // The first chunk answers last: the clip still joins in chunk order.
    auto first = audio("first-" + std::string(300, '1'), "hash-one", "hit");
    first.delay = std::chrono::milliseconds(300);
    reply_by_chunk(text, {first, audio("second-" + std::string(300, '2'), "hash-two", "miss"),
                          audio("third", "hash-three")});
    const auto r = env.run({"say", text, "--out", "long.mp3", "--thread", "t"});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto reqs = says();
    ASSERT_EQ(reqs.size(), 3u);
    std::vector<std::string> sent;
    for (const auto& req : reqs) {
        const Json body = Json::parse(req.body);
        EXPECT_LE(body["text"].get<std::string>().size(), 360u);
        sent.push_back(body["text"]);
    }
    // One after another, they go out in order; in flight together, in any.
    if (!one_at_a_time()) std::sort(sent.begin(), sent.end(), [&](const auto& a, const auto& b) {
        return text.find(a) < text.find(b);
    });
    std::string joined;
    for (const auto& chunk : sent) joined += chunk;
    // Joining the chunks gives back the text without its trailing space.
    EXPECT_EQ(joined, text.substr(0, text.size() - 1));  // the trailing space is no sentence
    EXPECT_EQ(read_text(env.cwd / "long.mp3"), "first-" + std::string(300, '1') + "second-" + std::string(300, '2') + "third");
    // The whole clip's hash: SHA-256 of "hash-one\nhash-two\nhash-three\n"; the cache value is the first chunk's.
    const std::string whole = "2d764efaa9b5ac509093afc52bc0cbd8edc8f825ec9195c404aeeb8ba6d05c04";
    EXPECT_EQ(r.out, "→ long.mp3 (618 bytes, cache=hit, hash=" + whole.substr(0, 12) + ")\n");
    EXPECT_EQ(Json::parse(read_text(env.cwd / "long.json"))["tts_hash"], whole);
    const std::string chars = std::to_string(text.size());
    EXPECT_EQ(r.err, "# long text (" + chars +
                         " chars) auto-split into 3 chunks (service-tts drops long single requests); stitched into "
                         "one clip\n" +
                         play_hints("long.mp3"));
    const auto ev = events();
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[0], (Json{{"kind", "synth_chunked"}, {"chunks", 3}, {"chars", text.size()}}));
    EXPECT_EQ(ev[1]["chunks"], 3);

    // Hints off: no "# long text" line, but the event is still logged.
    env.set("PLIM_TTS_NO_HINTS", "1");
    // The first run logged two events, so the hint-free run's chunk event is the third.
    service.script("POST /tts/say", {audio(mp3)});
    const auto quiet = env.run({"say", text, "--out", "long.mp3"});
    EXPECT_EQ(quiet.err, "");
    EXPECT_EQ(events().at(2)["kind"], "synth_chunked");
}

// In flight together, the chunk requests overlap, never more than asked for;
// one after another, never. A chunk that fails for good fails the call as it
// would alone: its own lines and status, no file, and nothing said of the
// chunks abandoned with it.
TEST_P(SaySynthesis, ChunksOverlapAndOneFailingForGoodFailsTheCall) {
    std::string text;
    for (int i = 0; i < 60; ++i) text += "This is sentence number " + std::to_string(i) + " of the report. ";
    const std::size_t chunks = split_text(text).size();
    ASSERT_GE(chunks, 7u);
    std::atomic<int> active{0}, most{0};
    service.respond("POST /tts/say", [&](const RecordedRequest&) {
        const int now = ++active;
        // Raises the recorded peak to `now` only if `now` is higher. compare_exchange_weak reloads
        // `seen` when it fails, so the loop retries until the peak is at least `now`.
        for (int seen = most; now > seen && !most.compare_exchange_weak(seen, now);) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        --active;
        return audio(mp3);
    });
    env.set("PLIM_TTS_NO_HINTS", "");
    const auto r = env.run({"say", text, "--out", "long.mp3"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Each chunk returns the 703-byte mp3, so the file is 703 times the chunk count.
    EXPECT_EQ(read_text(env.cwd / "long.mp3").size(), mp3.size() * chunks);
    if (one_at_a_time()) {
        EXPECT_EQ(most, 1);
    } else {
        EXPECT_GT(most, 1);
        EXPECT_LE(most, 4);
    }

    auto slow = audio(mp3);
    slow.delay = std::chrono::milliseconds(400);
    // The third chunk is refused; the others answer slowly, some still under
    // way when it is.
    std::vector<FakeReply> replies{slow, slow, {400, {}, "bad text"}, slow};
    reply_by_chunk(text, replies);
    const std::size_t before = events().size();
    const auto failed = env.run({"say", text, "--out", "failed.mp3"});
    EXPECT_EQ(failed.status, 4);
    EXPECT_EQ(failed.out, "");
    EXPECT_EQ(failed.err, "plim-tts: HTTP 400 after 1 attempt(s)\n" + FAIL_HINT);
    EXPECT_FALSE(fs::exists(env.cwd / "failed.mp3"));
    EXPECT_FALSE(fs::exists(env.cwd / "failed.json"));
    auto ev = events();
    // Drops the first run's events so only the failed run's events are compared.
    ev.erase(ev.begin(), ev.begin() + static_cast<long>(before));
    EXPECT_EQ(ev, (std::vector<Json>{
                      {{"kind", "synth_chunked"}, {"chunks", chunks}, {"chars", text.size()}},
                      {{"kind", "synth_attempt"}, {"attempt", 1}, {"http", 400}, {"transient", false}},
                      {{"kind", "synth_failed"}, {"http", 400}, {"attempts", 1}},
                  }));
    // One after another, nothing after the failed chunk was asked for.
    if (one_at_a_time()) {
        // The first run sent one request per chunk; the sequential failing run sent three, the
        // third of which was refused.
        EXPECT_EQ(says().size(), chunks + 3);
    }
}

// Two long texts that open alike are two clips: the service hashes each chunk
// by its text, and the clip's hash follows every chunk, not the first.
TEST_P(SaySynthesis, LongClipsThatOpenAlikeHaveTheirOwnHash) {
    std::string opening;
    for (int i = 0; i < 12; ++i) opening += "The same opening sentence number " + std::to_string(i) + ". ";
    env.set("PLIM_TTS_NO_HINTS", "");
    service.respond("POST /tts/say", [](const RecordedRequest& req) {
        return audio("body", sha256_hex(Json::parse(req.body)["text"].get<std::string>()));
    });
    std::vector<std::string> hashes;
    for (const std::string ending : {"It ended well.", "It ended badly."}) {
        const auto r = env.run({"say", opening + ending, "--out", "a.mp3"});
        ASSERT_EQ(r.status, 0) << r.err;
        hashes.push_back(Json::parse(read_text(env.cwd / "a.json"))["tts_hash"]);
    }
    ASSERT_EQ(says().size(), 4u);
    // The same first chunk, whichever of its call's requests went out first.
    const auto first_chunk = [&](std::size_t from) {
        for (std::size_t i = from; i < from + 2; ++i)
            if (Json::parse(says()[i].body)["text"].get<std::string>().starts_with(opening.substr(0, 40)))
                return says()[i].body;
        return std::string();
    };
    EXPECT_NE(first_chunk(0), "");
    EXPECT_EQ(first_chunk(0), first_chunk(2));
    EXPECT_NE(hashes[0], hashes[1]);
    // 64 characters is the length of a SHA-256 hex digest.
    EXPECT_EQ(hashes[0].size(), 64u);

    // A chunk the service sent no hash for leaves the clip without one.
    service.script("POST /tts/say", {audio("x", "hash-one"), audio("y")});
    const auto r = env.run({"say", opening + "Again.", "--out", "b.mp3"});
    EXPECT_EQ(r.out, "→ b.mp3 (2 bytes, cache=miss, hash=)\n");
}

// The voice each call sends and records, by the rule in the file and the
// environment; with no voice settings the request is what it always was.
TEST_F(Say, ThreadVoicesFollowTheFileTheVariableAndTheOption) {
    env.set("PLIM_TTS_NO_HINTS", "");
    service.script("POST /tts/say", {audio(mp3)});
    const auto body = [](const std::string& text, const std::string& voice) {
        return R"({"apply_pronunciations":true,"rate":"+0%","text":")" + text + R"(","voice":")" + voice + R"("})";
    };
    struct Case {
        const char* what;
        std::string config;  // "" leaves no file
        std::optional<std::string> variable;
        std::vector<std::string> args;
        std::string voice;
        std::string err;
    } cases[] = {
        {"no settings: the default voice for a thread", "", std::nullopt, {"--thread", "docs"}, "en-US-AndrewNeural", ""},
        // docs → slot 1 of the default palette (sha256 "docs" mod 8), build → slot 7.
        {"auto", "[play]\nthread_voices = auto\n", std::nullopt, {"--thread", "docs"}, "en-US-GuyNeural", ""},
        {"auto, another label", "[play]\nthread_voices = auto\n", std::nullopt, {"--thread", "build"},
         "en-AU-WilliamNeural", ""},
        {"auto without a thread", "[play]\nthread_voices = auto\n", std::nullopt, {}, "en-US-AndrewNeural", ""},
        {"--voice wins", "[play]\nthread_voices = auto\nvoice.docs = en-GB-RyanNeural\n", std::nullopt,
         {"--thread", "docs", "--voice", "en-US-AndrewNeural"}, "en-US-AndrewNeural", ""},
        {"a pin", "[play]\nthread_voices = auto\nvoice.docs = en-GB-RyanNeural\n", std::nullopt,
         {"--thread", "docs"}, "en-GB-RyanNeural", ""},
        {"a palette of one's own", "[play]\nthread_voices = auto\nvoice_palette = x1, x2\n", std::nullopt,
         {"--thread", "docs"}, "x2", ""},  // slot 1 of 2
        {"the variable turns it on", "", "auto", {"--thread", "docs"}, "en-US-GuyNeural", ""},
        {"the variable turns it off", "[play]\nthread_voices = auto\n", "off", {"--thread", "docs"},
         "en-US-AndrewNeural", ""},
        {"an invalid variable is skipped", "[play]\nthread_voices = auto\n", "on", {"--thread", "docs"},
         "en-US-GuyNeural", "plim-tts: ignoring invalid $PLIM_TTS_THREAD_VOICES='on'\n"},
        // say keeps its messages: the file's warnings are for `config --show`.
        {"an invalid file value is quiet here", "[play]\nthread_voices = on\nsurface = pink\n", std::nullopt,
         {"--thread", "docs"}, "en-US-AndrewNeural", ""},
    };
    // Each case must add exactly one request, which proves none is skipped or repeated.
    std::size_t sent = 0;
    for (const auto& c : cases) {
        // The config file is removed before each case, so no earlier case's settings carry over.
        fs::remove(env.state_dir() / "config.toml");
        if (!c.config.empty()) write_text(env.state_dir() / "config.toml", c.config);
        if (c.variable) env.set("PLIM_TTS_THREAD_VOICES", *c.variable);
        else env.unset("PLIM_TTS_THREAD_VOICES");
        std::vector<std::string> args{"say", "Hi.", "--out", "v.mp3", "--history"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto r = env.run(args);
        ASSERT_EQ(r.status, 0) << c.what << ": " << r.err;
        // Stderr up to the "✓" history line must equal the expected warning, which is empty in
        // most cases.
        EXPECT_EQ(r.err.substr(0, r.err.find("✓")), c.err) << c.what;
        ASSERT_EQ(says().size(), ++sent) << c.what;
        EXPECT_EQ(says().back().body, body("Hi.", c.voice)) << c.what;
        EXPECT_EQ(Json::parse(read_text(env.cwd / "v.json"))["voice"], c.voice) << c.what;
        // The history id is the last word on stderr: the characters after the final space,
        // dropping the trailing newline. For example "...history: ID\n" gives "ID".
        const std::string id = r.err.substr(r.err.rfind(' ') + 1, r.err.size() - r.err.rfind(' ') - 2);
        EXPECT_EQ(Json::parse(read_text(env.state_dir() / "history" / (id + ".json")))["voice"], c.voice) << c.what;
    }
}

// With Markdown on, the spoken text is what is sent, and what the sidecar and
// the history keep (the page's transcript is the sidecar's words).
TEST_F(Say, MarkdownIsSpokenAsMeantWhenAskedFor) {
    env.set("PLIM_TTS_NO_HINTS", "");
    service.script("POST /tts/say", {audio(mp3)});
    // Heading, bold, link, fenced code and table cover the conversions. The spoken form turns the
    // heading into "Done.", keeps the link's text, summarises the code block and reads table rows
    // as comma-separated lines.
    const std::string reply =
        "## Done\n\nTests **pass**; see [the log](https://ci.example/run/7).\n\n```sh\nmake test\n```\n\n"
        "| suite | result |\n|---|---|\n| unit | ok |\n";
    const std::string spoken =
        "Done.\nTests pass; see the log.\nCode block in sh, 1 line, omitted.\nsuite, result.\nunit, ok.";
    const auto text_sent = [&] { return Json::parse(says().back().body)["text"].get<std::string>(); };
    struct Case {
        const char* what;
        std::string config;
        std::vector<std::string> args;
        bool markdown;
    } cases[] = {
        {"off by default", "", {}, false},
        {"--markdown", "", {"--markdown"}, true},
        {"the file", "[play]\nmarkdown = true\n", {}, true},
        {"--no-markdown over the file", "[play]\nmarkdown = true\n", {"--no-markdown"}, false},
    };
    for (const auto& c : cases) {
        fs::remove(env.state_dir() / "config.toml");
        if (!c.config.empty()) write_text(env.state_dir() / "config.toml", c.config);
        std::vector<std::string> args{"say", reply, "--out", "m.mp3", "--history"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto r = env.run(args);
        ASSERT_EQ(r.status, 0) << c.what << ": " << r.err;
        const std::string want = c.markdown ? spoken : reply;
        EXPECT_EQ(text_sent(), want) << c.what;
        EXPECT_EQ(Json::parse(read_text(env.cwd / "m.json"))["text"], want) << c.what;
        const std::string id = r.err.substr(r.err.rfind(' ') + 1, r.err.size() - r.err.rfind(' ') - 2);
        EXPECT_EQ(Json::parse(read_text(env.state_dir() / "history" / (id + ".json")))["text"], want) << c.what;
    }
    // One request per case. The refused runs below must add none.
    EXPECT_EQ(says().size(), 4u);

    // Markup alone leaves nothing to say: refused before the service is asked.
    const auto empty = env.run({"say", "<!-- hidden -->\n\n---\n", "--out", "e.mp3", "--markdown"});
    EXPECT_EQ(empty.status, 1);
    EXPECT_EQ(empty.out, "");
    EXPECT_EQ(empty.err,
              "Error: nothing to speak: the Markdown holds only HTML, comments or rules — pass --no-markdown to "
              "speak it as written\n");
    // Passing both flags is a usage error with status 2.
    const auto both = env.run({"say", "hi", "--out", "b.mp3", "--markdown", "--no-markdown"});
    EXPECT_EQ(both.status, 2);
    EXPECT_EQ(both.err, "error: --markdown excludes --no-markdown\n\nUsage: plim-tts say [OPTIONS] --out <OUT> <TEXT>\n\n"
                        "For more information, try '--help'.\n");
    EXPECT_EQ(says().size(), 4u);
}

// One 503 followed by audio gives three events: the failed attempt marked transient, a recovery
// after two attempts, and the normal success.
TEST_P(SaySynthesis, TransientStatusIsRetriedAndRecovers) {
    service.script("POST /tts/say", {{503, {}, "busy"}, audio(mp3)});
    const auto r = env.run({"say", "Hi", "--out", "r.mp3", "--thread", "t"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "plim-tts: HTTP 503 (attempt 1/4) — service flapping, retrying\n" + play_hints("r.mp3"));
    EXPECT_EQ(says().size(), 2u);
    const auto ev = events();
    ASSERT_EQ(ev.size(), 3u);
    EXPECT_EQ(ev[0], (Json{{"kind", "synth_attempt"}, {"attempt", 1}, {"http", 503}, {"transient", true}}));
    EXPECT_EQ(ev[1], (Json{{"kind", "synth_recovered"}, {"attempts", 2}}));
    EXPECT_EQ(ev[2]["kind"], "synth_ok");
    EXPECT_EQ(read_text(env.cwd / "r.mp3"), mp3);
}

// A 400 is not retried and the command exits with 4. The single scripted 429 answers every
// request, so the command must stop after four attempts.
TEST_P(SaySynthesis, ErrorStatusFailsAtOnceWithStatusFour) {
    env.set("PLIM_TTS_NO_HINTS", "");  // the failure hint is printed regardless
    service.script("POST /tts/say", {{400, {}, "bad voice"}});
    const auto r = env.run({"say", "Hi", "--out", "r.mp3"});
    EXPECT_EQ(r.status, 4);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "plim-tts: HTTP 400 after 1 attempt(s)\n" + FAIL_HINT);
    EXPECT_EQ(says().size(), 1u);
    EXPECT_EQ(events(), (std::vector<Json>{
                            {{"kind", "synth_attempt"}, {"attempt", 1}, {"http", 400}, {"transient", false}},
                            {{"kind", "synth_failed"}, {"http", 400}, {"attempts", 1}},
                        }));
    EXPECT_FALSE(fs::exists(env.cwd / "r.mp3"));
    EXPECT_FALSE(fs::exists(env.cwd / "r.json"));

    // Transient statuses give up after the fourth attempt, still with status 4.
    service.script("POST /tts/say", {{429, {}, ""}});
    const auto busy = env.run({"say", "Hi", "--out", "r.mp3"});
    EXPECT_EQ(busy.status, 4);
    EXPECT_EQ(busy.err, "plim-tts: HTTP 429 (attempt 1/4) — service flapping, retrying\n"
                        "plim-tts: HTTP 429 (attempt 2/4) — service flapping, retrying\n"
                        "plim-tts: HTTP 429 (attempt 3/4) — service flapping, retrying\n"
                        "plim-tts: HTTP 429 after 4 attempt(s)\n" +
                            FAIL_HINT);
}

// Nothing is expected to listen at this local address, so every attempt fails to connect. The run
// exits with 2 after four attempts, and the waits between attempts must add up to at least 2.4 s.
TEST_P(SaySynthesis, UnreachableServiceIsTriedFourTimesThenStatusTwo) {
    env.set("PLIM_TTS_API", "http://127.0.0.1:9");
    const auto started = std::chrono::steady_clock::now();
    const auto r = env.run({"say", "Hi", "--out", "r.mp3"});
    const auto waited = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    std::smatch m;
    // Parentheses and dots in DOWN_HINT are escaped so the regex matches them literally. The
    // captured cause must reappear in the final event.
    ASSERT_TRUE(std::regex_match(r.err, m,
                                 std::regex("plim-tts: unreachable \\(attempt 1/4\\) — retrying\n"
                                            "plim-tts: unreachable \\(attempt 2/4\\) — retrying\n"
                                            "plim-tts: unreachable \\(attempt 3/4\\) — retrying\n"
                                            "plim-tts: unreachable after 4 attempts \\((.+)\\)\n" +
                                            std::regex_replace(DOWN_HINT, std::regex(R"([().])"), R"(\$&)"))))
        << r.err;
    EXPECT_GE(waited, std::chrono::milliseconds(2400));
    const auto ev = events();
    ASSERT_EQ(ev.size(), 5u);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(ev[i]["kind"], "synth_attempt");
        EXPECT_EQ(ev[i]["attempt"], i + 1);
        EXPECT_TRUE(ev[i]["error"].is_string());
    }
    EXPECT_EQ(ev[4], (Json{{"kind", "synth_failed"}, {"error", m[1].str()}, {"attempts", 4}}));
    EXPECT_FALSE(fs::exists(env.cwd / "r.mp3"));
}

// A non-ASCII hash counts as absent, leaving the displayed hash and the sidecar's tts_hash empty.
// An empty body still writes a file, with a warning and a synth_short_body event.
TEST_P(SaySynthesis, EmptyBodyWarnsAndStillWrites) {
    env.set("PLIM_TTS_NO_HINTS", "");
    service.script("POST /tts/say", {audio("", "caf\xc3\xa9")});
    const auto r = env.run({"say", "Hi", "--out", "r.mp3"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err,
              "plim-tts: WARNING — synthesized body is only 0 bytes (likely a service hiccup); the clip may be silent.\n");
    EXPECT_EQ(r.out, "→ r.mp3 (0 bytes, cache=miss, hash=)\n");  // a non-ASCII hash counts as absent
    EXPECT_EQ(events().at(0), (Json{{"kind", "synth_short_body"}, {"bytes", 0}}));
    EXPECT_EQ(read_text(env.cwd / "r.mp3"), "");
    EXPECT_EQ(Json::parse(read_text(env.cwd / "r.json"))["tts_hash"], "");
}

// "-" reads the text from stdin and keeps its trailing newline. Blank text, whether an argument or
// stdin (U+3000 included), fails with status 1, and so does stdin that is not valid UTF-8; none of
// these makes a request.
TEST_F(Say, TextFromStandardInputIsNotTrimmed) {
    env.set("PLIM_TTS_NO_HINTS", "");
    service.script("POST /tts/say", {audio(mp3)});
    auto r = env.run({"say", "-", "--out", "h.mp3"}, std::string("hello\n"));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Json::parse(says().at(0).body)["text"], "hello\n");
    EXPECT_EQ(Json::parse(read_text(env.cwd / "h.json"))["text"], "hello\n");

    struct Case {
        std::vector<std::string> args;
        std::optional<std::string> in;
        std::string err;
    } failures[] = {
        {{"say", "   ", "--out", "b.mp3"}, std::nullopt, "Error: empty text — pass a string or '-' for stdin\n"},
        {{"say", "", "--out", "b.mp3"}, std::nullopt, "Error: empty text — pass a string or '-' for stdin\n"},
        {{"say", "-", "--out", "b.mp3"}, std::string(" \n\t\u3000"), "Error: empty text — pass a string or '-' for stdin\n"},
        {{"say", "-", "--out", "b.mp3"}, std::string("caf\xe9\n"), "Error: standard input is not valid UTF-8\n"},
    };
    for (const auto& c : failures) {
        r = env.run(c.args, c.in);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
    }
    EXPECT_EQ(says().size(), 1u);  // nothing more was requested
    EXPECT_FALSE(fs::exists(env.cwd / "b.mp3"));
}

// --history copies the clip into the history store with a generated id. The sidecar records source
// "cli", the rate, the hash and the size.
TEST_F(Say, HistoryRegistersTheClip) {
    env.set("PLIM_TTS_NO_HINTS", "");
    service.script("POST /tts/say", {audio(mp3, "h4sh")});
    const auto r = env.run({"say", "Keep me.", "--out", "k.mp3", "--history", "--rate", "+20%"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::smatch m;
    ASSERT_TRUE(std::regex_match(r.err, m, std::regex(R"(✓ registered in playground history: (\d{8}-\d{6}-[0-9a-f]{8})\n)")))
        << r.err;
    const fs::path dir = env.state_dir() / "history";
    EXPECT_EQ(read_text(dir / (m[1].str() + ".mp3")), mp3);
    const Json clip = Json::parse(read_text(dir / (m[1].str() + ".json")));
    EXPECT_EQ(clip["text"], "Keep me.");
    EXPECT_EQ(clip["rate"], "+20%");
    EXPECT_EQ(clip["source"], "cli");
    EXPECT_EQ(clip["tts_hash"], "h4sh");
    EXPECT_EQ(clip["size_bytes"], mp3.size());

    // A store that cannot be written fails the command, but the clip stays.
    fs::remove_all(dir);
    // A regular file in place of the history directory makes registering fail with status 1. The
    // --out clip, its sidecar and the result line are still present, so they were produced before
    // the registering step.
    write_text(dir, "a file where the directory should be");
    const auto failed = env.run({"say", "Keep me.", "--out", "k2.mp3", "--history"});
    EXPECT_EQ(failed.status, 1);
    EXPECT_TRUE(failed.err.starts_with("Error: ")) << failed.err;
    EXPECT_EQ(failed.out, "→ k2.mp3 (703 bytes, cache=miss, hash=h4sh)\n");
    EXPECT_EQ(read_text(env.cwd / "k2.mp3"), mp3);
    EXPECT_TRUE(fs::exists(env.cwd / "k2.json"));
}

// A disk that fills while --out is written (RLIMIT_FSIZE for the child,
// SIGXFSZ ignored so the write fails instead of killing it): the earlier clip
// stays whole, and no partial file is left beside it.
TEST_F(Say, AFailedOutWriteLeavesTheOldClip) {
    env.set("PLIM_TTS_NO_HINTS", "");
    write_text(env.cwd / "r.mp3", mp3);
    // A reply of 64 KiB plus 3 bytes cannot fit under the 16 KiB limit set below.
    service.script("POST /tts/say", {audio("ID3" + std::string(64 * 1024, '\x02'))});

    // saved_handler's initializer runs before the constructor body, so SIGXFSZ is ignored before
    // the limit is lowered. The destructor restores both, and the limit's block ends right after
    // the run so this process's own later writes are not limited.
    struct FileLimit {  // inherited by the child, put back for this process
        rlimit saved{};
        void (*saved_handler)(int) = ::signal(SIGXFSZ, SIG_IGN);
        explicit FileLimit(rlim_t bytes) {
            ::getrlimit(RLIMIT_FSIZE, &saved);
            // Only the soft limit is lowered; keeping the hard limit allows the saved value to be
            // restored.
            const rlimit limited{bytes, saved.rlim_max};
            ::setrlimit(RLIMIT_FSIZE, &limited);
        }
        ~FileLimit() {
            ::setrlimit(RLIMIT_FSIZE, &saved);
            ::signal(SIGXFSZ, saved_handler);
        }
    };
    RunResult r;
    {
        const FileLimit limit(16 * 1024);
        r = env.run({"say", "Hi", "--out", "r.mp3"});
    }
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: cannot write --out r.mp3\n\nCaused by:\n    File too large (os error 27)\n");
    EXPECT_EQ(read_text(env.cwd / "r.mp3"), mp3);
    // Only the old r.mp3 may remain in the working directory: no partly written file is left
    // behind.
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(env.cwd)) left.push_back(e.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"r.mp3"});
}

TEST_F(Say, OutputPathsAndTheirFailures) {
    env.set("PLIM_TTS_NO_HINTS", "");
    service.script("POST /tts/say", {audio(mp3)});

    // An --out ending in ".json" keeps the audio and skips the sidecar.
    auto r = env.run({"say", "Hi", "--out", "weird.json"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_text(env.cwd / "weird.json"), mp3);

    // A place --out cannot be written is named before the service is asked;
    // no directory is created for it.
    const std::size_t asked = says().size();
    const std::size_t logged = events().size();
    test::write_text(env.cwd / "file", "not a directory");
    fs::create_directories(env.cwd / "dir");
    struct Case {
        std::string out;
        std::string cause;
    };
    std::vector<Case> cases = {
        {"missing/r.mp3", "missing: No such file or directory (os error 2)"},
        {"/nonexistent/x.mp3", "/nonexistent: No such file or directory (os error 2)"},
        {"file/r.mp3", "file: Not a directory (os error 20)"},
        {"dir", "dir: Is a directory (os error 21)"},
    };
    if (::geteuid() != 0) {  // root writes anywhere
        fs::create_directories(env.cwd / "ro");
        fs::permissions(env.cwd / "ro", fs::perms::owner_read | fs::perms::owner_exec);
        cases.push_back({"ro/r.mp3", "ro: Permission denied (os error 13)"});
    }
    for (const auto& c : cases) {
        r = env.run({"say", "Hi", "--out", c.out});
        EXPECT_EQ(r.status, 1) << c.out;
        EXPECT_EQ(r.out, "") << c.out;
        EXPECT_EQ(r.err, "Error: cannot write --out " + c.out + "\n\nCaused by:\n    " + c.cause + "\n");
    }
    EXPECT_FALSE(fs::exists(env.cwd / "missing"));
    EXPECT_EQ(says().size(), asked);
    EXPECT_EQ(events().size(), logged);

    // A sidecar that cannot be written is ignored.
    fs::create_directories(env.cwd / "s.json");
    r = env.run({"say", "Hi", "--out", "s.mp3"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_text(env.cwd / "s.mp3"), mp3);
}

// In a directory others may write to, the clip's name or its sidecar's may
// be another user's link or FIFO. A link is replaced by the new file and
// what it names is left alone; a FIFO is refused at once, before the service
// is asked, where writing to it would have waited for a reader for ever.
TEST_F(Say, OutAndSidecarNamesAreNeverFollowed) {
    // victim exists and must stay unchanged; nowhere must never come into existence, even through
    // a dangling link.
    const fs::path victim = env.root / "victim.txt";
    const fs::path nowhere = env.root / "nowhere.txt";
    write_text(victim, "another user's file");
    const std::string sidecar_start = "{\n  \"label\": \"\",";
    // umask can only be read by setting it, so it is set to 0 and immediately restored; the old
    // mask gives the mode a newly created file should have.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    struct Link {
        std::string out;
        std::string link;  // the name planted as a link
        fs::path to;
    };
    const Link links[] = {
        {"l.mp3", "l.mp3", victim},
        {"m.mp3", "m.json", victim},
        {"d.mp3", "d.mp3", nowhere},  // dangling: following it would create the file it names
        {"e.mp3", "e.json", nowhere},
    };
    for (const auto& c : links) {
        service.script("POST /tts/say", {audio(mp3)});
        fs::create_symlink(c.to, env.cwd / c.link);
        const auto r = env.run({"say", "Hi", "--out", c.out});
        EXPECT_EQ(r.status, 0) << c.link << ": " << r.err;
        EXPECT_EQ(read_text(victim), "another user's file") << c.link;
        EXPECT_FALSE(fs::exists(nowhere)) << c.link;
        const fs::path json = env.cwd / fs::path(c.out).replace_extension(".json");
        for (const fs::path& made : {env.cwd / c.out, json}) {
            EXPECT_FALSE(fs::is_symlink(made)) << made;
            struct stat st {};
            ASSERT_EQ(::lstat(made.c_str(), &st), 0) << made;
            // For example, with a umask of 022 a new file gets 0644; a file reached through a link
            // would keep the victim's mode instead.
            EXPECT_EQ(st.st_mode & 07777, 0666u & ~mask) << made;  // a new file, as any program makes one
        }
        EXPECT_EQ(read_text(env.cwd / c.out), mp3) << c.link;
        EXPECT_TRUE(read_text(json).starts_with(sidecar_start)) << c.link;
    }

    const std::size_t asked = says().size();
    struct Fifo {
        std::string out;
        std::string fifo;
    };
    // A FIFO in place of either the clip or the sidecar. The 20 s timeout keeps a blocked write
    // from hanging the test.
    for (const auto& c : {Fifo{"p.mp3", "p.mp3"}, Fifo{"q.mp3", "q.json"}}) {
        ASSERT_EQ(::mkfifo((env.cwd / c.fifo).c_str(), 0666), 0);
        const auto r = env.run({"say", "Hi", "--out", c.out}, std::nullopt, std::chrono::seconds(20));
        EXPECT_FALSE(r.timed_out) << c.fifo;
        EXPECT_EQ(r.status, 1) << c.fifo;
        EXPECT_EQ(r.out, "") << c.fifo;
        EXPECT_EQ(r.err, "Error: cannot write --out " + c.out + "\n\nCaused by:\n    " + c.fifo +
                             " is not a regular file\n");
        EXPECT_EQ(fs::symlink_status(env.cwd / c.fifo).type(), fs::file_type::fifo) << c.fifo;
        // q.mp3 never appears, so when the sidecar name is a FIFO the audio is not written either.
        EXPECT_FALSE(fs::exists(fs::symlink_status(env.cwd / "q.mp3"))) << c.fifo;
    }
    // The FIFO cases make no request to the service.
    EXPECT_EQ(says().size(), asked);
}

TEST_F(Say, PlayHandsOffAfterEverythingElseIsDone) {
    // A running drainer of this version: the clip is only queued.
    const IdleDrainer holder(env);
    // The lock names a live process and this version, so the command sees a running drainer and
    // only queues the clip.
    write_text(env.state_dir() / "drainer.lock", fmt::format("{}\n" PLIM_VERSION_LITERAL, holder.pid()));
    service.script("POST /tts/say", {audio(mp3)});
    const auto r = env.run({"say", "Hi", "--out", "p.mp3", "--play", "--history", "--thread", "t"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "→ p.mp3 (703 bytes, cache=miss, hash=)\n");
    // The hand-off replaces the "pass --play" advice and comes after the history line.
    EXPECT_EQ(r.err.find("# hint: pass --play"), std::string::npos) << r.err;
    const auto registered = r.err.find("✓ registered in playground history: ");
    const auto accepted = r.err.find("# ACCEPTED \"p.mp3\" — next up in the shared player.\n");
    ASSERT_NE(registered, std::string::npos) << r.err;
    ASSERT_NE(accepted, std::string::npos) << r.err;
    EXPECT_LT(registered, accepted);
    const std::string queued_only =
        "# hint: --play only QUEUED this clip — it does NOT confirm the human heard it. Add\n"
        "#       `--confirm` to BLOCK until playback is verified (do this for hands-free/driving),\n"
        "#       or run `plim-tts logs`. Never tell the human it played unless it's confirmed.\n";
    // The queued-only hint must be the very end of stderr, after the history line and the ACCEPTED
    // line.
    ASSERT_GE(r.err.size(), queued_only.size());
    EXPECT_EQ(r.err.substr(r.err.size() - queued_only.size()), queued_only);
    EXPECT_TRUE(fs::exists(env.cwd / "p.mp3"));
    EXPECT_TRUE(fs::exists(env.cwd / "p.json"));
}

// A long clip with --play is queued with its first chunk, as one entry whose
// staged audio grows chunk by chunk; the end of synthesis marks it whole, a
// chunk failing for good marks it failed. The command's own output and status
// are those of the ordinary hand-off.
TEST_P(SaySynthesis, PlayOfALongTextQueuesOneGrowingClip) {
    // The same lock setup keeps the clip queued rather than played.
    const IdleDrainer holder(env);
    write_text(env.state_dir() / "drainer.lock", fmt::format("{}\n" PLIM_VERSION_LITERAL, holder.pid()));
    std::string text;
    for (int i = 0; i < 24; ++i) text += "Sentence " + std::to_string(i) + " of a report that goes on. ";
    const auto chunks = split_text(text);
    ASSERT_EQ(chunks.size(), 3u);
    std::vector<FakeReply> replies;
    std::string joined;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        // Chunk i gets the mp3 plus i+1 copies of one letter ("a", "bb", "ccc") and hash h0, h1 or
        // h2, so both the joined bytes and the clip hash depend on every chunk.
        replies.push_back(audio(mp3 + std::string(i + 1, static_cast<char>('a' + i)), "h" + std::to_string(i)));
        joined += replies.back().body;
    }
    reply_by_chunk(text, replies);
    env.set("PLIM_TTS_NO_HINTS", "");
    const auto r = env.run({"say", text, "--out", "long.mp3", "--play", "--thread", "t"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(read_text(env.cwd / "long.mp3"), joined);

    const auto entries = list_queue(env.state_dir() / "queue");
    ASSERT_EQ(entries.size(), 1u);
    const Json entry = Json::parse(read_text(entries[0]));
    EXPECT_EQ(entry["growing"], true);
    EXPECT_EQ(entry["snapshot"], true);
    EXPECT_EQ(entry["label"], "t");
    EXPECT_EQ(entry["name"], "long.mp3");
    const std::string staged = entry["mp3"];
    EXPECT_EQ(read_text(staged), joined);
    // Once synthesis has ended, the staged file's growth record is complete. It holds the full
    // byte count and word list, plus a meta line built from the voice, the rate and the hash of
    // all three chunk hashes.
    const Growth whole = read_growth(staged);
    EXPECT_EQ(whole.state, GrowthState::complete);
    EXPECT_EQ(whole.bytes, joined.size());
    EXPECT_EQ(whole.words, split_words(text));
    EXPECT_EQ(whole.meta, clip_meta_line("en-US-AndrewNeural", "+0%", clip_hash_of_chunks({"h0", "h1", "h2"})));
    // Queued before the synthesis ended, once.
    const auto ev = events();
    const auto kind_at = [&](const char* kind) {
        return std::find_if(ev.begin(), ev.end(), [&](const Json& e) { return e["kind"] == kind; }) - ev.begin();
    };
    // The clip is queued before synthesis finishes, and exactly once.
    EXPECT_LT(kind_at("enqueue"), kind_at("synth_ok"));
    EXPECT_EQ(std::count_if(ev.begin(), ev.end(), [](const Json& e) { return e["kind"] == "enqueue"; }), 1);
    // Removing the first entry leaves the queue empty, so the failing run's entry is the only one
    // listed.
    fs::remove(entries[0]);

    // The third chunk is refused: the call fails as ever, the clip is failed.
    replies[2] = {400, {}, "bad text"};
    // The 300 ms delay lets the earlier chunks finish and the entry get queued before the third
    // chunk is refused.
    replies[2].delay = std::chrono::milliseconds(300);
    reply_by_chunk(text, replies);
    const auto failed = env.run({"say", text, "--out", "failed.mp3", "--play", "--confirm"});
    // --confirm does not change the outcome: status 4, no clip file, and the queued entry marked
    // failed.
    EXPECT_EQ(failed.status, 4);
    EXPECT_EQ(failed.out, "");
    EXPECT_EQ(failed.err, "plim-tts: HTTP 400 after 1 attempt(s)\n" + FAIL_HINT);
    EXPECT_FALSE(fs::exists(env.cwd / "failed.mp3"));
    const auto left = list_queue(env.state_dir() / "queue");
    ASSERT_EQ(left.size(), 1u);
    const std::string staged_failed = Json::parse(read_text(left[0]))["mp3"];
    EXPECT_EQ(read_growth(staged_failed).state, GrowthState::failed);
}

// A wait on a clip nothing will play could only run out, or pass for proof:
// refused before the service is asked or anything is written.
TEST_F(Say, WaitingWithoutPlayIsACommandLineError) {
    service.script("POST /tts/say", {audio(mp3)});
    const std::string usage = "Usage: plim-tts say [OPTIONS] --out <OUT> <TEXT>\n\nFor more information, try '--help'.\n";
    const std::string tip =
        "  tip: without --play the clip is only written: nothing plays it, so there is nothing to wait for\n\n";
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"say", "Hi", "--out", "a.mp3", "--confirm"}, "error: --confirm requires --play\n\n"},
        {{"say", "Hi", "--out", "a.mp3", "--wait"}, "error: --wait requires --play\n\n"},
        {{"say", "--confirm", "Hi", "--history", "--out", "a.mp3"}, "error: --confirm requires --play\n\n"},
    };
    for (const auto& [args, headline] : cases) {
        const auto r = env.run(args);
        EXPECT_EQ(r.status, 2) << args[2];
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, headline + tip + usage);
    }
    EXPECT_TRUE(says().empty());
    EXPECT_FALSE(fs::exists(env.cwd / "a.mp3"));
    EXPECT_FALSE(fs::exists(env.state_dir()));
}

}  // namespace
}  // namespace plim::test
