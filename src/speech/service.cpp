/*
 * Resolves the speech service's base URL from PLIM_TTS_API or the compiled-in default, and builds
 * HTTP clients with the shared user agent and timeout. Also runs the pass-through GET commands,
 * which print the body or end the process with an exit status after saying why.
 */
#include "speech/service.hpp"

#include <fmt/format.h>

#include <cstdio>

#include "base/env.hpp"
#include "base/error.hpp"
#include "base/hints.hpp"
#include "base/utf8.hpp"

namespace plim {

std::string_view default_api_url() { return PLIM_DEFAULT_API_URL; }

std::string api_base() {
    std::string base = env_utf8("PLIM_TTS_API").value_or(std::string(default_api_url()));
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base;
}

std::unique_ptr<HttpClient> http_client() {
    return std::make_unique<HttpClient>(std::string(USER_AGENT), SERVICE_TIMEOUT);
}

void get_and_print(std::string_view path) {
    const std::string url = api_base() + std::string(path);
    HttpResponse response;
    try {
        response = http_client()->get(url);
    } catch (const TransportError& e) {
        fmt::print(stderr, "plim-tts: unreachable ({})\n", terminal_text(e.what()));
        print_unreachable_hint();
        throw Exit{2};
    }
    // Any status outside 2xx, redirects included, ends with status 4 and the body is not printed.
    if (response.status < 200 || response.status > 299) {
        fmt::print(stderr, "plim-tts: HTTP {} {}\n", response.status, reason_phrase(response.status));
        throw Exit{4};
    }
    std::fwrite(response.body.data(), 1, response.body.size(), stdout);
    std::fputc('\n', stdout);
}

void print_unreachable_hint() {
    // Silent whenever env_utf8 finds the variable, whatever its value, or when hints are off.
    if (env_utf8("PLIM_TTS_API") || !hints_enabled()) return;
    fmt::print(stderr,
               "# hint: {} is the built-in address; set PLIM_TTS_API to the speech service's URL (a local\n"
               "#       stand-in: build/tools/speech-standin --port 8796, then PLIM_TTS_API=http://127.0.0.1:8796)\n",
               default_api_url());
}

void print_endpoint_report() {
    const bool overriding = env_utf8("PLIM_TTS_API").has_value();
    fmt::print("url       : {}\n", terminal_text(api_base()));
    fmt::print("source    : {}\n", overriding ? "env $PLIM_TTS_API (overriding)" : "compile-time baked-in URL");
    fmt::print("prod bake : {}\n", default_api_url());
}

}  // namespace plim
