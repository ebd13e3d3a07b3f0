// A development stand-in for the speech service, so the tool can do its real
// job on a bare machine. It speaks with espeak-ng and encodes with lame. It is
// never a fallback: point PLIM_TTS_API at it on purpose.
//
//   speech-standin [--port N]     prints "speech-standin listening on http://127.0.0.1:<port>"
//   speech-standin --latency-ms 800 --per-100-chars-ms 100 --jitter-ms 50
//                                 answers /tts/say as slowly as a real service would
//   speech-standin --help
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <mutex>
#include <random>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "base/crypto.hpp"
#include "base/files.hpp"
#include "base/http_server.hpp"
#include "base/json.hpp"
#include "base/process.hpp"
#include "base/utf8.hpp"

namespace {

using namespace plim;

// Served verbatim at /tts/voices; say accepts any voice string, not only these, and maps it to an
// espeak-ng voice by prefix.
const char* const VOICES = R"json([
  {"ShortName":"en-US-AndrewNeural","Gender":"Male","Locale":"en-US","FriendlyName":"Andrew (Natural) - English (United States)"},
  {"ShortName":"en-US-AriaNeural","Gender":"Female","Locale":"en-US","FriendlyName":"Aria (Natural) - English (United States)"},
  {"ShortName":"en-GB-SoniaNeural","Gender":"Female","Locale":"en-GB","FriendlyName":"Sonia (Natural) - English (United Kingdom)"},
  {"ShortName":"de-DE-KatjaNeural","Gender":"Female","Locale":"de-DE","FriendlyName":"Katja (Natural) - German (Germany)"}
])json";

// Served verbatim at /tts/pronunciations; say never consults these entries, so synthesis ignores
// them.
const char* const PRONUNCIATIONS =
    R"json({"count":3,"entries":[{"written":"plim-tts","narration":"plim T T S"},{"written":"kestrum","narration":"kess trum"},{"written":"Wendral","narration":"wen drall"}]})json";

// espeak-ng voices loosely matching the edge voice names.
std::string espeak_voice(const std::string& voice) {
    // rfind with position 0 is a prefix test: "en-GB-SoniaNeural" gives en-gb, "de-DE-KatjaNeural"
    // gives de, and every other name, unknown ones included, gives en-us.
    if (voice.rfind("en-GB", 0) == 0) return "en-gb";
    if (voice.rfind("de-", 0) == 0) return "de";
    return "en-us";
}

// How long a real service takes to answer one /tts/say: a fixed cost per
// request, a cost per 100 characters of its text, and up to `jitter_ms` either
// way. All zero (the default) answers as fast as espeak-ng can.
struct Latency {
    unsigned fixed_ms = 0;
    unsigned per_100_chars_ms = 0;
    unsigned jitter_ms = 0;
    // Decides both whether wait_latency sleeps at all and whether main enlarges the server's
    // handler pool.
    bool any() const { return fixed_ms || per_100_chars_ms || jitter_ms; }
};

// Requests answered at once while others wait out their latency: beyond what
// any caller keeps in flight, so the wait of one never delays another.
constexpr unsigned LATENCY_HANDLER_THREADS = 32;

// "+25%" → 25; anything unreadable → 0.
int rate_percent(const std::string& rate) {
    try {
        // stoi accepts the leading sign and stops at the first non-digit, so "+25%" reads 25 and
        // "-50%" reads -50; text with no leading number or out of int range throws, and both cases
        // fall to 0.
        return std::stoi(rate);
    } catch (...) {
        return 0;
    }
}

// One instance serves every handler thread: handle routes by method and path, say checks the body,
// waits out the latency, then answers from cache_ or synthesizes and caches.
class Standin {
public:
    explicit Standin(Latency latency) : latency_(latency), random_(std::random_device{}()) {}

    HttpReply handle(const HttpRequest& req) {
        const auto q = req.target.find('?');
        // substr with npos keeps the whole target when there is no query, so "/health?x=1" and
        // "/health" route alike.
        const std::string path = req.target.substr(0, q);
        if (req.method == "GET" && path == "/health")
            return HttpReply::text(200, "application/json",
                                   R"json({"ok":true,"service":"speech-standin","edge_tts":"standin (espeak-ng)"})json");
        if (req.method == "GET" && path == "/version")
            return HttpReply::text(200, "application/json",
                                   R"({"name":"speech-standin","version":"0.1.0","note":"local development stand-in"})");
        if (req.method == "GET" && path == "/tts/voices") return HttpReply::text(200, "application/json", VOICES);
        if (req.method == "GET" && path == "/tts/pronunciations")
            return HttpReply::text(200, "application/json", PRONUNCIATIONS);
        if (req.method == "POST" && path == "/tts/say") return say(req);
        // Method and path must both match, so for example POST /health is a 404.
        return HttpReply::text(404, "application/json", R"({"error":"not found"})");
    }

private:
    const Latency latency_;
    // Guards cache_, counter_ and random_; held only for short sections, never across a sleep or a
    // synthesis, so one slow request does not hold up the others.
    std::mutex mu_;
    std::map<std::string, std::string> cache_;  // hash → mp3
    unsigned counter_ = 0;
    // Seeded once from random_device in the constructor.
    std::mt19937 random_;  // under mu_

    // Every request pays it, a cache hit too, so repeated rounds of a
    // benchmark cost what the first did.
    void wait_latency(const std::string& text) {
        if (!latency_.any()) return;
        // Example: fixed 800, per-100 100, a 250-character text gives 800 + 100*250/100 = 1050 ms.
        // Multiplying before dividing keeps short texts from rounding to zero: 40 characters cost
        // 40 ms. Valid UTF-8 is counted with scalar_count, anything else by bytes.
        long long ms = latency_.fixed_ms +
                       static_cast<long long>(latency_.per_100_chars_ms) *
                           static_cast<long long>(is_valid_utf8(text) ? scalar_count(text) : text.size()) / 100;
        if (latency_.jitter_ms > 0) {
            std::lock_guard lock(mu_);
            const auto j = static_cast<long long>(latency_.jitter_ms);
            // The distribution includes both ends; with jitter 50 the example above lands anywhere
            // from 1000 to 1100 ms.
            ms += std::uniform_int_distribution<long long>(-j, j)(random_);
        }
        // Jitter larger than the rest can make ms zero or negative; then no sleep happens.
        if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    }

    HttpReply say(const HttpRequest& req) {
        auto body = parse_json(req.body);
        // An empty string is still accepted as text; voice and rate fall back to the defaults
        // below when absent.
        if (!body || !body->is_object() || !body->contains("text") || !(*body)["text"].is_string())
            return HttpReply::text(400, "application/json", R"({"error":"text is required"})");
        const std::string text = (*body)["text"];
        const std::string voice = body->value("voice", std::string("en-US-AndrewNeural"));
        const std::string rate = body->value("rate", std::string("+0%"));
        // Voice, rate and text joined by newlines and hashed; the hex digest is both the cache key
        // and the x-tts-hash header.
        const std::string hash = sha256_hex(voice + "\n" + rate + "\n" + text);
        wait_latency(text);

        {
            std::lock_guard lock(mu_);
            // A hit returns here, before any synthesis; the lock scope ends with the block so
            // synthesis runs unlocked.
            if (auto it = cache_.find(hash); it != cache_.end()) return audio(it->second, "hit", hash);
        }
        std::string mp3;
        try {
            // Two concurrent misses for the same key both synthesize; the later one overwrites the
            // entry.
            mp3 = synthesize(text, voice, rate);
        } catch (const std::exception& e) {
            // Nothing is cached on failure, so the same request retried runs espeak-ng again.
            return HttpReply::text(500, "application/json", dump_compact(Json{{"error", e.what()}}));
        }
        std::lock_guard lock(mu_);
        cache_[hash] = mp3;
        return audio(mp3, "miss", hash);
    }

    // The x-tts-cache header tells the caller "hit" or "miss" for the request.
    static HttpReply audio(const std::string& mp3, const char* cache, const std::string& hash) {
        HttpReply r;
        r.headers = {{"Content-Type", "audio/mpeg"}, {"x-tts-cache", cache}, {"x-tts-hash", hash}};
        r.body = mp3;
        return r;
    }

    std::string synthesize(const std::string& text, const std::string& voice, const std::string& rate) {
        unsigned n;
        {
            std::lock_guard lock(mu_);
            n = ++counter_;
        }
        const auto dir = std::filesystem::temp_directory_path() /
                         fmt::format("speech-standin-{}-{}", ::getpid(), n);
        std::filesystem::create_directories(dir);
        // Its destructor removes the directory on every exit, a thrown error included; the
        // error_code overload keeps the destructor from throwing.
        struct Cleanup {
            std::filesystem::path d;
            ~Cleanup() {
                std::error_code ec;
                std::filesystem::remove_all(d, ec);
            }
        } cleanup{dir};
        // The text goes through a file so nothing in it can act as an option.
        write_file(dir / "text.txt", text);
        // 175 words per minute scaled by the rate: "+25%" gives 175 + 4375/100 = 218, "-50%" gives
        // 88, "-60%" gives 70, clamped up to 80.
        const int speed = std::clamp(175 + 175 * rate_percent(rate) / 100, 80, 450);
        ProcessSpec espeak_spec;
        // -w writes the WAV file and -f reads the text file written above.
        espeak_spec.argv = {"espeak-ng", "-v", espeak_voice(voice), "-s", std::to_string(speed),
                            "-w", (dir / "a.wav").string(), "-f", (dir / "text.txt").string()};
        auto espeak = run_process(espeak_spec);
        if (espeak.exit_code != 0) throw std::runtime_error("espeak-ng failed: " + espeak.err);
        ProcessSpec lame_spec;
        lame_spec.argv = {"lame", "--quiet", (dir / "a.wav").string(), (dir / "a.mp3").string()};
        auto lame = run_process(lame_spec);
        if (lame.exit_code != 0) throw std::runtime_error("lame failed: " + lame.err);
        // The MP3 is read before cleanup's destructor deletes the directory.
        return read_file(dir / "a.mp3");
    }
};

HttpServer* g_server = nullptr;

const char* const USAGE =
    "speech-standin: a local stand-in for the speech service (espeak-ng + lame), for development.\n"
    "\n"
    "Usage: speech-standin [--port PORT] [--latency-ms MS] [--per-100-chars-ms MS] [--jitter-ms MS]\n"
    "\n"
    "Listens on 127.0.0.1 until interrupted and prints the address to set as\n"
    "PLIM_TTS_API. --port picks the port (default: a free one); --help prints this.\n"
    "\n"
    "Latency (default none: answers as fast as it can): every /tts/say answer\n"
    "waits --latency-ms, plus --per-100-chars-ms for each 100 characters of its\n"
    "text, plus or minus up to --jitter-ms at random, as a remote service would.\n"
    "\n"
    "  speech-standin --port 8796 &\n"
    "  export PLIM_TTS_API=http://127.0.0.1:8796\n";

// The port asked for: plain decimal, 0 to 65535.
std::optional<std::uint16_t> parse_port(const std::string& text) {
    // At most five digits keeps stoul from overflowing; "65536" passes this test and is refused by
    // the next.
    if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    const unsigned long v = std::stoul(text);
    if (v > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(v);
}

// Milliseconds of latency: plain decimal, at most a minute.
std::optional<unsigned> parse_ms(const std::string& text) {
    // Five digits allow up to 99999, so the 60000 limit below is what bounds the value.
    if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    const unsigned long v = std::stoul(text);
    if (v > 60000) return std::nullopt;
    return static_cast<unsigned>(v);
}

}  // namespace

int main(int argc, char** argv) {
    // Ignored so a client that hangs up mid-reply makes the write fail instead of killing the
    // process.
    std::signal(SIGPIPE, SIG_IGN);
    std::uint16_t port = 0;
    Latency latency;
    // Each option with a value: its name and where the parsed value goes.
    struct MsOption {
        const char* name;
        unsigned* into;
    } const ms_options[] = {{"--latency-ms", &latency.fixed_ms},
                            {"--per-100-chars-ms", &latency.per_100_chars_ms},
                            {"--jitter-ms", &latency.jitter_ms}};
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::fputs(USAGE, stdout);
            return 0;
        }
        // "--name VALUE" or "--name=VALUE"; nothing when `arg` is not that option.
        const auto value_of = [&](const std::string& name) -> std::optional<std::string> {
            // Takes the next argument and advances i past it; "--port" given last has no value,
            // falls through, and is reported as an unexpected argument.
            if (arg == name && i + 1 < argc) return std::string(argv[++i]);
            if (arg.starts_with(name + "=")) return arg.substr(name.size() + 1);
            return std::nullopt;
        };
        if (const auto value = value_of("--port")) {
            const auto parsed = parse_port(*value);
            if (!parsed) {
                fmt::print(stderr, "speech-standin: invalid port '{}': expected a number from 0 to 65535\n\n{}",
                           *value, USAGE);
                return 2;
            }
            port = *parsed;
            continue;
        }
        // Needed because continue inside the inner loop only moves to the next option, not to the
        // next argument.
        bool taken = false;
        for (const auto& option : ms_options) {
            const auto value = value_of(option.name);
            if (!value) continue;
            const auto parsed = parse_ms(*value);
            if (!parsed) {
                fmt::print(stderr, "speech-standin: invalid {} '{}': expected milliseconds from 0 to 60000\n\n{}",
                           option.name, *value, USAGE);
                return 2;
            }
            *option.into = *parsed;
            taken = true;
        }
        if (taken) continue;
        fmt::print(stderr, "speech-standin: unexpected argument '{}'\n\n{}", arg, USAGE);
        return 2;
    }
    // Declared before server, so it is destroyed after the server whose handler refers to it.
    Standin standin(latency);
    std::unique_ptr<HttpServer> server;
    try {
        // Loopback only; port 0 lets the server pick a free port, which server->port() reports
        // below.
        HttpServerOptions options{.address = "127.0.0.1", .port = port};
        if (latency.any()) options.handler_threads = LATENCY_HANDLER_THREADS;
        server = std::make_unique<HttpServer>(options, [&](const HttpRequest& r) { return standin.handle(r); });
    } catch (const std::exception& e) {
        fmt::print(stderr, "speech-standin: cannot listen on 127.0.0.1:{}: {}\n", port, e.what());
        return 1;
    }
    // Set before the handlers are installed, since they dereference it.
    g_server = server.get();
    std::signal(SIGTERM, [](int) { g_server->stop(); });
    std::signal(SIGINT, [](int) { g_server->stop(); });
    fmt::print("speech-standin listening on http://127.0.0.1:{}\n", server->port());
    // Flushed so a caller reading through a pipe sees the address before run blocks.
    std::fflush(stdout);
    // Blocks until SIGTERM or SIGINT stops the server; the process then exits with 0.
    server->run();
    return 0;
}
