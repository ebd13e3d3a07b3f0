// Input nobody should send, sent anyway: bytes that are not UTF-8 in
// arguments, environment values and paths, a huge text on standard input,
// history ids that try to leave the store, and junk in every shared file.
// Each gets a clear error or is skipped; nothing crashes and nothing is lost.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "base/files.hpp"
#include "base/http_client.hpp"
#include "base/json.hpp"
#include "base/utf8.hpp"
#include "fakes/fake_service.hpp"
#include "fakes/fake_tools.hpp"
#include "speech/synthesis.hpp"
#include "support/background_process.hpp"
#include "support/test_env.hpp"

namespace plim::test {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Shadow memory and the allocator's quarantine come on top.
constexpr long RSS_LIMIT_KB = 1024 * 1024;
#else
constexpr long RSS_LIMIT_KB = 192 * 1024;
#endif

const std::string REPLACEMENT = "\xEF\xBF\xBD";
const std::string MP3 = "ID3" + std::string(700, '\x01');

FakeReply audio() {
    FakeReply r;
    r.headers = {{"Content-Type", "audio/mpeg"}, {"x-tts-cache", "miss"}};
    r.body = MP3;
    return r;
}

// One request sent as written: an HTTP client library would tidy the
// target's dot segments away before they reach the server.
std::pair<int, std::string> raw_request(std::uint16_t port, const std::string& method, const std::string& target) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        if (fd >= 0) ::close(fd);
        return {-1, ""};
    }
    const std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                            "\r\nConnection: close\r\n\r\n";
    (void)!::write(fd, req.data(), req.size());
    std::string reply;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) reply.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    if (!reply.starts_with("HTTP/1.1 ")) return {-1, reply};
    const auto body = reply.find("\r\n\r\n");
    return {std::stoi(reply.substr(9, 3)), body == std::string::npos ? "" : reply.substr(body + 4)};
}

// `serve` on a free port; its port from the first line it prints.
std::uint16_t start_serve(BackgroundProcess& serve) {
    EXPECT_TRUE(serve.wait_for_out("\n")) << serve.err();
    const std::string head = "OK: plim-tts serve listening on 0.0.0.0:";
    const std::string out = serve.out();
    EXPECT_TRUE(out.starts_with(head)) << out;
    return static_cast<std::uint16_t>(std::stoi(out.substr(head.size())));
}

std::vector<fs::path> list_queue_names(const fs::path& queue) {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(queue)) out.push_back(e.path().filename());
    return out;
}

std::string played_record(const std::string& clip) {
    return R"({"clip":")" + clip + R"(","kind":"clip_end","pid":42,"ts_ms":1733904121337,"verdict":"ok"})" "\n";
}

class BadInput : public ::testing::Test {
protected:
    FakeService service;
    TestEnv env;
    void SetUp() override {
        env.set("PLIM_TTS_API", service.url());
        env.set("PLIM_TTS_NO_HINTS", "");
        env.set("PLIM_KESTRUM", (env.root / "no-checkout").string());
        service.script("POST /tts/say", {audio()});
    }
    std::size_t says() const { return service.requests_to("POST /tts/say").size(); }
};

TEST_F(BadInput, TextArgumentsThatAreNotUtf8AreCommandLineErrors) {
    const std::string bad = "caf\xe9";
    const std::vector<std::vector<std::string>> calls = {
        {"say", bad, "--out", "a.mp3"},
        {"say", "hi", "--out", "a.mp3", "--voice", bad},
        {"say", "hi", "--out", "a.mp3", "--rate", bad},
        {"say", "hi", "--out", "a.mp3", "--thread", bad},
        {"play", bad},
        {"check", bad},
        {"control", bad},
        {"pron", "add", bad, "x"},
        {"pron", "add", "x", bad},
        {"pron", "add", "x", "y", "--reason", bad},
        {"push", "a.mp3", "--text", bad},
        {"push", "a.mp3", "--voice", bad},
    };
    for (const auto& args : calls) {
        const auto r = env.run(args);
        EXPECT_EQ(r.status, 2) << args[0] << " " << r.err;
        EXPECT_NE(r.err.find("invalid value 'caf" + REPLACEMENT + "': not valid UTF-8\n"), std::string::npos)
            << args[0] << " " << r.err;
        EXPECT_EQ(r.out, "");
    }
    // Refused before anything ran: no request, no state written.
    EXPECT_EQ(says(), 0u);
    EXPECT_FALSE(fs::exists(env.state_dir()));
}

TEST_F(BadInput, PathsThatAreNotUtf8AreUsedAsGiven) {
    const std::string name = "caf\xe9";
    auto r = env.run({"say", "hello", "--out", name + ".mp3"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "→ caf" + REPLACEMENT + ".mp3 (703 bytes, cache=miss, hash=)\n");
    EXPECT_EQ(read_text(env.cwd / (name + ".mp3")), MP3);
    EXPECT_EQ(parse_json(read_text(env.cwd / (name + ".json")))->at("text"), "hello");

    // Imported under the fallback name, the bytes untouched.
    r = env.run({"push", name + ".mp3"});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto sidecars = [&] {
        std::vector<fs::path> out;
        for (const auto& e : fs::directory_iterator(env.state_dir() / "history"))
            if (e.path().extension() == ".json") out.push_back(e.path());
        return out;
    }();
    ASSERT_EQ(sidecars.size(), 1u);
    const Json clip = *parse_json(read_text(sidecars[0]));
    EXPECT_EQ(clip["text"], "clip");
    EXPECT_EQ(read_text(fs::path(sidecars[0]).replace_extension(".mp3")), MP3);
}

TEST_F(BadInput, EnvironmentValuesThatAreNotUtf8CountAsUnset) {
    // HOME: no state directory; a command that only logs still runs.
    env.set("HOME", env.home.string() + "\xff");
    auto r = env.run({"say", "hello", "--out", "h.mp3"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fs::exists(env.cwd / "h.mp3"));
    for (const std::vector<std::string>& args : {std::vector<std::string>{"check", "h.mp3"}, {"logs"}}) {
        r = env.run(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "Error: no $HOME\n");
    }
    env.set("HOME", env.home.string());

    // The hint switch stays off only for a UTF-8 value; a bad surface is ignored silently.
    env.set("PLIM_TTS_NO_HINTS", "\xff");
    env.set("PLIM_TTS_SURFACE", "kite\xff");
    r = env.run({"say", "hello", "--out", "h.mp3"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.err.find("# hint: pass --play"), std::string::npos) << r.err;
    r = env.run({"config", "--show"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("surface     : wendral  (effective, after env override)\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "");
}

// Ten megabytes on stdin: read whole, cut into chunks the service accepts,
// stitched into one clip, in memory proportional to the text.
TEST_F(BadInput, TenMegabytesOnStandardInput) {
    // Mostly long words (one request each, so the run stays short), with
    // sentences between them that the packing has to respect.
    std::string text;
    for (int i = 0; text.size() < 10'000'000; ++i)
        text += std::string(65'000, static_cast<char>('a' + i % 26)) + " Sentence " + std::to_string(i) + " ends here. ";
    const auto chunks = split_text(text);
    ASSERT_GT(chunks.size(), 100u);

    const auto r = env.run({"say", "-", "--out", "big.mp3"}, text, std::chrono::minutes(5));
    ASSERT_EQ(r.status, 0) << r.err.substr(0, 2000);
    EXPECT_EQ(r.out, "→ big.mp3 (" + std::to_string(MP3.size() * chunks.size()) + " bytes, cache=miss, hash=)\n");

    // Every chunk was asked for once (several at a time, so in any order),
    // and the whole text is kept beside the clip.
    const auto requests = service.requests_to("POST /tts/say");
    ASSERT_EQ(requests.size(), chunks.size());
    std::vector<std::string> asked;
    for (const auto& request : requests) asked.push_back(parse_json(request.body)->at("text"));
    auto expected = chunks;
    std::sort(asked.begin(), asked.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_TRUE(asked == expected);
    EXPECT_EQ(fs::file_size(env.cwd / "big.mp3"), MP3.size() * chunks.size());
    EXPECT_EQ(parse_json(read_text(env.cwd / "big.json"))->at("text"), text);

    rusage usage{};
    ASSERT_EQ(::getrusage(RUSAGE_CHILDREN, &usage), 0);
    EXPECT_LT(usage.ru_maxrss, RSS_LIMIT_KB) << "peak resident set in kB";
    RecordProperty("peak_rss_kb", static_cast<int>(usage.ru_maxrss));
}

// Ids that try to leave the history store are refused, and nothing outside it
// is read or deleted, by `play` and by the Playground alike.
TEST_F(BadInput, HistoryIdsNeverLeaveTheStore) {
    write_text(env.state_dir() / "x.mp3", "outside");
    write_text(env.state_dir() / "env.json", "{}");
    write_text(env.home / "secret.mp3", "outside");
    const std::string ids[] = {"../x", "../../secret", "..", "/", "../env", "a/../../x", "..\\x", "%2e%2e%2fx",
                               "\t../x\n", "..." + std::string(300, '/') + "x"};
    for (const auto& id : ids) {
        const auto r = env.run({"play", id});
        EXPECT_EQ(r.status, 1) << id;
        const std::string trimmed(trim_white_space(id));
        EXPECT_EQ(r.err, "Error: not a file, history id, or 'last': " + trimmed + "\n") << id;
    }

    FakeTools tools;
    tools.install(env);
    BackgroundProcess serve(env, {"serve", "--no-tab", "--port", "0"});
    const std::uint16_t port = start_serve(serve);
    // The answer names the first rule the id breaks, and tells nothing of what
    // exists outside: the same with the files out there and without them.
    const std::string OUT = R"({"error":"clip id out of history dir","ok":false})";
    const struct {
        std::string id;
        std::string delete_body;
    } cases[] = {
        {"../x", OUT},
        {"../env", OUT},
        {"../../secret", OUT},
        {"/../x", OUT},
        {"/home/../../secret", OUT},
        {"a/../../x", OUT},
        {"..%2Fx", R"({"error":"clip not found: ..%2Fx","ok":false})"},
        {"..", R"({"error":"clip not found: ..","ok":false})"},
        {"", R"({"error":"clip not found: ","ok":false})"},
    };
    auto ask = [&](const std::string& when) {
        for (const auto& c : cases) {
            const auto [got, body] = raw_request(port, "GET", "/history/" + c.id + ".mp3");
            EXPECT_EQ(got, 404) << c.id << when;
            EXPECT_EQ(body, R"({"ok":false,"error":"not found"})") << c.id << when;
            EXPECT_EQ(raw_request(port, "DELETE", "/history/" + c.id), std::make_pair(500, c.delete_body)) << c.id << when;
        }
    };
    ask(" (files outside)");
    EXPECT_EQ(read_text(env.state_dir() / "x.mp3"), "outside");
    EXPECT_EQ(read_text(env.state_dir() / "env.json"), "{}");
    EXPECT_EQ(read_text(env.home / "secret.mp3"), "outside");
    for (const auto& f : {env.state_dir() / "x.mp3", env.state_dir() / "env.json", env.home / "secret.mp3"})
        fs::remove(f);
    ask(" (nothing outside)");
    serve.kill();
}

// `check` finds a queued clip behind entries that are junk, empty, foreign or
// huge: each still holds its place, none stops the walk.
TEST_F(BadInput, JunkAndHugeQueueEntriesAreSkippedInPlace) {
    const fs::path queue = env.state_dir() / "queue";
    std::string huge = R"({"label":"","meta":"","mp3":"/x.mp3","name":"other.mp3","snapshot":false,"words":[)";
    for (int i = 0; i < 2'000'000; ++i) huge += "\"word\",";
    huge += "\"end\"]}";
    const std::string entries[] = {
        std::string("\x00\xff\xfe junk", 9),
        "",
        "[1,2]",
        R"({"name":5,"mp3":7})",
        R"({"name":"r.mp3")",  // cut short: not this clip
        huge,
        std::string(100000, '[') + std::string(100000, ']'),
        R"({"label":"","meta":"","mp3":"/x/r.mp3","name":"r.mp3","snapshot":false,"words":[]})",
    };
    for (std::size_t i = 0; i < std::size(entries); ++i)
        write_text(queue / ("0000000000000000000" + std::to_string(i) + "-0000001.json"), entries[i]);
    // Reading the 14 MB entry takes a plain build under a second and a
    // sanitizer build most of a minute, more on a busy machine.
    constexpr auto PATIENCE = std::chrono::seconds(200);
    auto r = env.run({"check", "r.mp3"}, std::nullopt, PATIENCE);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out.starts_with("… QUEUED — \"r.mp3\" has 7 clip(s) ahead of it in the shared player.\n")) << r.out;

    r = env.run({"status"}, std::nullopt, PATIENCE);
    EXPECT_EQ(r.status, 0) << r.err;
    std::string listed;
    // The same positions as check's: r.mp3 has 7 ahead of it.
    for (std::size_t k = 0; k < std::size(entries); ++k) {
        const std::string name = k == 5 ? "other.mp3" : k == 7 ? "r.mp3" : "?";
        listed += "  " + std::to_string(k) + ". " + name + "  (" +
                  (k == 0 ? std::string("next up") : "waiting #" + std::to_string(k)) + ")\n";
    }
    EXPECT_NE(r.out.find("  queue: 8 clip(s) waiting\n" + listed), std::string::npos) << r.out;
}

// Queue entries that are links to kernel files or devices, or FIFOs: size 0 by
// stat and endless by read, or blocking in open(2). `check`, `status` and
// `cancel` read past them as past any entry they cannot use.
TEST_F(BadInput, QueueEntriesThatAreNoFilesOfTheirOwn) {
    const fs::path queue = env.state_dir() / "queue";
    fs::create_directories(queue);
    fs::create_symlink("/proc/self/pagemap", queue / "00000000000000000001-0000001.json");
    fs::create_symlink("/dev/zero", queue / "00000000000000000002-0000001.json");
    ASSERT_EQ(::mkfifo((queue / "00000000000000000003-0000001.json").c_str(), 0600), 0);
    write_text(queue / "00000000000000000004-0000001.json",
               R"({"label":"","meta":"","mp3":"/proc/self/pagemap","name":"pagemap.mp3","snapshot":false,"words":[]})");
    write_text(queue / "00000000000000000005-0000001.json",
               R"({"label":"","meta":"","mp3":"/x/r.mp3","name":"r.mp3","snapshot":false,"words":[]})");

    auto r = env.run({"check", "r.mp3"}, std::nullopt, std::chrono::seconds(20));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out.starts_with("… QUEUED — \"r.mp3\" has 4 clip(s) ahead of it in the shared player.\n")) << r.out;

    r = env.run({"status"}, std::nullopt, std::chrono::seconds(20));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("  queue: 5 clip(s) waiting\n"
                         "  0. ?  (next up)\n  1. ?  (waiting #1)\n  2. ?  (waiting #2)\n"
                         "  3. pagemap.mp3  (waiting #3)\n  4. r.mp3  (waiting #4)\n"),
              std::string::npos)
        << r.out;

    r = env.run({"cancel", "r.mp3"}, std::nullopt, std::chrono::seconds(20));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "✓ CANCELLED — \"r.mp3\": 1 waiting entry removed from the shared player; it will not play.\n");
    EXPECT_EQ(list_queue_names(queue).size(), 4u);
}

// Text that reaches the terminal from arguments, files and the environment
// comes out with its control characters and bidirectional controls escaped:
// top-level errors with their causes, parse errors, warnings and results.
TEST_F(BadInput, ControlCharactersReachNoTerminalRaw) {
    const std::string title = "\x1b]0;T\x07\x1b[2Jx";  // retitles the terminal, then clears it
    write_text(env.cwd / "\x1b]0;T\x07.mp3", MP3);
    struct Case {
        std::vector<std::string> args;
        std::map<std::string, std::string> vars;
        int status;
        bool on_stdout;
        std::string shown;
    };
    const Case cases[] = {
        {{"play", title}, {}, 1, false, "Error: not a file, history id, or 'last': \\u001b]0;T\\u0007\\u001b[2Jx\n"},
        {{"play", "evil\u202egnp.mp3"}, {}, 1, false, "Error: not a file, history id, or 'last': evil\\u202egnp.mp3\n"},
        {{"push", "\x1b[2Jgone\u2066.mp3"}, {}, 1, false,
         "Error: read \\u001b[2Jgone\\u2066.mp3\n\nCaused by:\n    No such file or directory (os error 2)\n"},
        {{"push", "\x1b]0;T\x07.mp3"}, {}, 0, true, "OK: pushed \\u001b]0;T\\u0007.mp3 (703 bytes) → id="},
        {{"say", "\x1b[2J\xe9", "--out", "a.mp3"}, {}, 2, false,
         "invalid value '\\u001b[2J" + REPLACEMENT + "': not valid UTF-8\n"},
        {{title}, {}, 2, false, "\\u001b]0;T\\u0007\\u001b[2Jx"},
        {{"play", "a.mp3", "--surface", "k\x1b[2Jite"}, {}, 2, false, "unknown surface 'k\\u001b[2jite'"},
        {{"config", "--show"}, {{"PLIM_TTS_SURFACE", "\x1b[2Jkite\u202e"}}, 0, false,
         "plim-tts: ignoring invalid $PLIM_TTS_SURFACE='\\u001b[2Jkite\\u202e'\n"},
    };
    for (const auto& c : cases) {
        for (const auto& [name, value] : c.vars) env.set(name, value);
        const auto r = env.run(c.args);
        for (const auto& [name, value] : c.vars) env.unset(name);
        const std::string what = terminal_text(c.args[0]);
        EXPECT_EQ(r.status, c.status) << what << ": " << r.err;
        EXPECT_NE((c.on_stdout ? r.out : r.err).find(c.shown), std::string::npos) << what << ":\n" << r.out << r.err;
        for (const std::string raw : {"\x1b", "\x07", "\u202e", "\u2066"}) {
            EXPECT_EQ(r.out.find(raw), std::string::npos) << what << ": " << terminal_text(r.out);
            EXPECT_EQ(r.err.find(raw), std::string::npos) << what << ": " << terminal_text(r.err);
        }
    }
}

// One line of the log far over any record's size: `check` and `logs` read
// past it in memory far below its length, find the records on both sides,
// and `logs` counts it as a line. Sparse, it costs the disk nothing.
TEST_F(BadInput, AnEventLineFarOverItsCapIsSkippedUnheld) {
    constexpr std::uint64_t LINE_BYTES = 256ull << 20;
    const fs::path log = env.state_dir() / "events.jsonl";
    write_text(log, played_record("a.mp3") + R"({"clip":"r.mp3","kind":"clip_end","verdict":"ok","x":")");
    fs::resize_file(log, fs::file_size(log) + LINE_BYTES);
    {
        std::ofstream out(log, std::ios::app | std::ios::binary);
        out << "\"}\n" << played_record("b.mp3");
    }
    for (const std::string clip : {"a.mp3", "b.mp3"}) {
        const auto r = env.run({"check", clip});
        EXPECT_EQ(r.status, 0) << clip << ": " << r.err;
        EXPECT_TRUE(r.out.starts_with("✓ PLAYED — \"" + clip + "\"")) << r.out;
    }
    EXPECT_EQ(env.run({"check", "r.mp3"}).status, 5);  // the long line is no record
    const auto r = env.run({"logs"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out.starts_with("=== plim-tts event log — last 3 of 3 events ===\n")) << r.out.substr(0, 300);
    EXPECT_NE(r.out.find("  by kind: {\"clip_end\": 2}\n"), std::string::npos) << r.out.substr(0, 3000);

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // Held whole, the line alone would be four times this.
    const long peak = peak_rss_kb_of([&] {
        env.run({"check", "b.mp3"});
        env.run({"logs"});
    });
    EXPECT_GT(peak, 0);
    EXPECT_LT(peak, 64 * 1024) << "peak resident set in kB";
#endif
}

TEST_F(BadInput, JunkInTheConfigurationFile) {
    const struct {
        std::string text;
        std::string surface;
        std::string session;
    } cases[] = {
        // NUL and control bytes are still UTF-8 text: the lines around them
        // count, and the value is shown escaped, as all text from files is.
        {"\x00\x01\x02\x1b[2J\n[play]\nsurface = kite\nkite_session = a\x00" "b\n"s, "kite", "a\\u0000b"},
        // Anything that is not UTF-8 makes the whole file count as absent.
        {"[play]\nsurface = kite\n\xff\xfe\xfd\n", "wendral", "plim-tts"},
        {std::string(5'000'000, '[') + "\n[play]\nsurface=kite", "kite", "plim-tts"},
    };
    for (const auto& c : cases) {
        write_text(env.state_dir() / "config.toml", c.text);
        const auto r = env.run({"config", "--show"});
        EXPECT_EQ(r.status, 0);
        EXPECT_NE(r.out.find("surface     : " + c.surface + "  (effective"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("kite_session : " + c.session + "\n"), std::string::npos) << r.out;
        EXPECT_EQ(r.err, "");
    }
}

// A log that is not a regular file is no log: a FIFO (open(2) would wait
// for a writer) or a link to /dev/zero (it never ends). `check` and `logs`
// answer at once and say what is wrong; a writer goes on without a word.
TEST_F(BadInput, AnEventLogThatIsNoRegularFileIsNoLog) {
    const fs::path log = env.state_dir() / "events.jsonl";
    const std::string said = "plim-tts: " + log.string() +
                             " is not a regular file — read as no event log; remove it so events are logged\n";
    ensure_private_dir(env.state_dir());
    for (const std::string kind : {"FIFO", "link to /dev/zero"}) {
        fs::remove(log);
        if (kind == "FIFO")
            ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0);
        else
            fs::create_symlink("/dev/zero", log);
        const auto bound = std::chrono::seconds(20);

        auto r = env.run({"check", "x.mp3"}, std::nullopt, bound);
        EXPECT_FALSE(r.timed_out) << kind;
        EXPECT_EQ(r.status, 5) << kind;
        EXPECT_TRUE(r.out.starts_with("? UNKNOWN — no record of \"x.mp3\".")) << kind << ": " << r.out;
        EXPECT_EQ(r.err, said) << kind;

        r = env.run({"logs"}, std::nullopt, bound);
        EXPECT_FALSE(r.timed_out) << kind;
        EXPECT_EQ(r.status, 0) << kind;
        EXPECT_EQ(r.out, "no events logged yet (" + log.string() + ")\n") << kind;
        EXPECT_EQ(r.err, said) << kind;

        r = env.run({"say", "Hi", "--out", "r.mp3"}, std::nullopt, bound);
        EXPECT_FALSE(r.timed_out) << kind;
        EXPECT_EQ(r.status, 0) << kind << ": " << r.err;
        EXPECT_EQ(r.err, "") << kind;
        EXPECT_EQ(fs::symlink_status(log).type(), kind == "FIFO" ? fs::file_type::fifo : fs::file_type::symlink);
    }
}

// Junk lines in the log hide nothing but themselves from `check`; `logs`
// lists what parses and counts every line, however deep or long the junk.
TEST_F(BadInput, JunkInTheEventLog) {
    const std::string deep = "{\"kind\":\"x\",\"deep\":" + std::string(200000, '[') + std::string(200000, ']') + "}\n";
    const std::string utf8_junk = std::string("\x00\x01 binary\x7f\n", 11) + deep + std::string(3'000'000, 'z') + "\n";
    write_text(env.state_dir() / "events.jsonl", utf8_junk + played_record("r.mp3"));
    auto r = env.run({"check", "r.mp3"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(r.out.starts_with("✓ PLAYED — \"r.mp3\"")) << r.out;
    r = env.run({"logs", "--tail", "10"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out.starts_with("=== plim-tts event log — last 4 of 4 events ===\n")) << r.out.substr(0, 300);
    EXPECT_NE(r.out.find("by kind: {\"clip_end\": 1}\n"), std::string::npos) << r.out.substr(0, 3000);

    // A line that is not UTF-8 hides only itself, from check, from --confirm
    // and from logs alike: all three read the log through one reader.
    for (const std::string& bad : {"\xff\xfe"s, R"({"clip":"r.mp3","kind":"clip_end","verdict":"ok","x":")" "\xe9\"}"s}) {
        write_text(env.state_dir() / "events.jsonl", played_record("a.mp3") + bad + "\n");
        r = env.run({"check", "a.mp3"});
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_TRUE(r.out.starts_with("✓ PLAYED — \"a.mp3\"")) << r.out;
        EXPECT_EQ(env.run({"check", "r.mp3"}).status, 5);  // the bad line is no record of r.mp3
        r = env.run({"logs"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(r.out.starts_with("=== plim-tts event log — last 2 of 2 events ===\n")) << r.out;
        EXPECT_NE(r.out.find("s ago  pid=42      clip_end clip=\"a.mp3\" verdict=\"ok\"\n--- summary ---\n"
                             "  by kind: {\"clip_end\": 1}\n"),
                  std::string::npos)
            << r.out;
    }
}

// A request body nested without bound is stored as text, not as a tree that
// copying or printing would have to follow down.
TEST_F(BadInput, DeeplyNestedPlaygroundConsoleEntry) {
    FakeTools tools;
    tools.install(env);
    BackgroundProcess serve(env, {"serve", "--no-tab", "--port", "0"});
    const std::string base = "http://127.0.0.1:" + std::to_string(start_serve(serve));
    HttpClient client(std::nullopt, std::chrono::seconds(30));
    const std::string body = std::string(300000, '[') + std::string(300000, ']');
    EXPECT_EQ(client.post(base + "/console", body).status, 200);
    const auto got = client.get(base + "/console");
    ASSERT_EQ(got.status, 200);
    EXPECT_EQ(parse_json(got.body)->at("entries"), (Json::array({Json{{"level", "log"}, {"msg", body}}})));
    serve.kill();
}

}  // namespace
}  // namespace plim::test
