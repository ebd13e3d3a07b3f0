// A development stand-in for the speech service, so the tool can do its real
// job on a bare machine. It speaks with espeak-ng and encodes with lame. It is
// never a fallback: point PLIM_TTS_API at it on purpose.
//
//   speech-standin [--port N]     prints "speech-standin listening on http://127.0.0.1:<port>"
//   speech-standin --help
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <mutex>
#include <string>

#include <fmt/format.h>

#include "base/crypto.hpp"
#include "base/files.hpp"
#include "base/http_server.hpp"
#include "base/json.hpp"
#include "base/process.hpp"

namespace {

using namespace plim;

const char* const VOICES = R"json([
  {"ShortName":"en-US-AndrewNeural","Gender":"Male","Locale":"en-US","FriendlyName":"Andrew (Natural) - English (United States)"},
  {"ShortName":"en-US-AriaNeural","Gender":"Female","Locale":"en-US","FriendlyName":"Aria (Natural) - English (United States)"},
  {"ShortName":"en-GB-SoniaNeural","Gender":"Female","Locale":"en-GB","FriendlyName":"Sonia (Natural) - English (United Kingdom)"},
  {"ShortName":"de-DE-KatjaNeural","Gender":"Female","Locale":"de-DE","FriendlyName":"Katja (Natural) - German (Germany)"}
])json";

const char* const PRONUNCIATIONS =
    R"json({"count":3,"entries":[{"written":"plim-tts","narration":"plim T T S"},{"written":"kestrum","narration":"kess trum"},{"written":"Wendral","narration":"wen drall"}]})json";

// espeak-ng voices loosely matching the edge voice names.
std::string espeak_voice(const std::string& voice) {
    if (voice.rfind("en-GB", 0) == 0) return "en-gb";
    if (voice.rfind("de-", 0) == 0) return "de";
    return "en-us";
}

// "+25%" → 25; anything unreadable → 0.
int rate_percent(const std::string& rate) {
    try {
        return std::stoi(rate);
    } catch (...) {
        return 0;
    }
}

class Standin {
public:
    HttpReply handle(const HttpRequest& req) {
        const auto q = req.target.find('?');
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
        return HttpReply::text(404, "application/json", R"({"error":"not found"})");
    }

private:
    std::mutex mu_;
    std::map<std::string, std::string> cache_;  // hash → mp3
    unsigned counter_ = 0;

    HttpReply say(const HttpRequest& req) {
        auto body = parse_json(req.body);
        if (!body || !body->is_object() || !body->contains("text") || !(*body)["text"].is_string())
            return HttpReply::text(400, "application/json", R"({"error":"text is required"})");
        const std::string text = (*body)["text"];
        const std::string voice = body->value("voice", std::string("en-US-AndrewNeural"));
        const std::string rate = body->value("rate", std::string("+0%"));
        const std::string hash = sha256_hex(voice + "\n" + rate + "\n" + text);

        {
            std::lock_guard lock(mu_);
            if (auto it = cache_.find(hash); it != cache_.end()) return audio(it->second, "hit", hash);
        }
        std::string mp3;
        try {
            mp3 = synthesize(text, voice, rate);
        } catch (const std::exception& e) {
            return HttpReply::text(500, "application/json", dump_compact(Json{{"error", e.what()}}));
        }
        std::lock_guard lock(mu_);
        cache_[hash] = mp3;
        return audio(mp3, "miss", hash);
    }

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
        struct Cleanup {
            std::filesystem::path d;
            ~Cleanup() {
                std::error_code ec;
                std::filesystem::remove_all(d, ec);
            }
        } cleanup{dir};
        // The text goes through a file so nothing in it can act as an option.
        write_file(dir / "text.txt", text);
        const int speed = std::clamp(175 + 175 * rate_percent(rate) / 100, 80, 450);
        ProcessSpec espeak_spec;
        espeak_spec.argv = {"espeak-ng", "-v", espeak_voice(voice), "-s", std::to_string(speed),
                            "-w", (dir / "a.wav").string(), "-f", (dir / "text.txt").string()};
        auto espeak = run_process(espeak_spec);
        if (espeak.exit_code != 0) throw std::runtime_error("espeak-ng failed: " + espeak.err);
        ProcessSpec lame_spec;
        lame_spec.argv = {"lame", "--quiet", (dir / "a.wav").string(), (dir / "a.mp3").string()};
        auto lame = run_process(lame_spec);
        if (lame.exit_code != 0) throw std::runtime_error("lame failed: " + lame.err);
        return read_file(dir / "a.mp3");
    }
};

HttpServer* g_server = nullptr;

const char* const USAGE =
    "speech-standin: a local stand-in for the speech service (espeak-ng + lame), for development.\n"
    "\n"
    "Usage: speech-standin [--port PORT]\n"
    "\n"
    "Listens on 127.0.0.1 until interrupted and prints the address to set as\n"
    "PLIM_TTS_API. --port picks the port (default: a free one); --help prints this.\n"
    "\n"
    "  speech-standin --port 8796 &\n"
    "  export PLIM_TTS_API=http://127.0.0.1:8796\n";

// The port asked for: plain decimal, 0 to 65535.
std::optional<std::uint16_t> parse_port(const std::string& text) {
    if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    const unsigned long v = std::stoul(text);
    if (v > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(v);
}

}  // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    std::uint16_t port = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::fputs(USAGE, stdout);
            return 0;
        }
        std::optional<std::string> value;
        if (arg == "--port" && i + 1 < argc) value = argv[++i];
        else if (arg.starts_with("--port=")) value = arg.substr(7);
        const auto parsed = value ? parse_port(*value) : std::nullopt;
        if (!parsed) {
            fmt::print(stderr, "speech-standin: {}\n\n{}",
                       value ? fmt::format("invalid port '{}': expected a number from 0 to 65535", *value)
                             : fmt::format("unexpected argument '{}'", arg),
                       USAGE);
            return 2;
        }
        port = *parsed;
    }
    Standin standin;
    std::unique_ptr<HttpServer> server;
    try {
        server = std::make_unique<HttpServer>(HttpServerOptions{.address = "127.0.0.1", .port = port},
                                              [&](const HttpRequest& r) { return standin.handle(r); });
    } catch (const std::exception& e) {
        fmt::print(stderr, "speech-standin: cannot listen on 127.0.0.1:{}: {}\n", port, e.what());
        return 1;
    }
    g_server = server.get();
    std::signal(SIGTERM, [](int) { g_server->stop(); });
    std::signal(SIGINT, [](int) { g_server->stop(); });
    fmt::print("speech-standin listening on http://127.0.0.1:{}\n", server->port());
    std::fflush(stdout);
    server->run();
    return 0;
}
