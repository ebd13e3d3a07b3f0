#pragma once
// Reaching the speech service: its base URL, the client settings, the voice
// and rate used when none is asked for, and the commands that pass an answer
// straight through.
#include <memory>
#include <string>
#include <string_view>

#include "base/http_client.hpp"
#include "base/version.hpp"

namespace plim {

inline constexpr const char* DEFAULT_VOICE = "en-US-AndrewNeural";
inline constexpr const char* DEFAULT_RATE = "+0%";
inline constexpr auto SERVICE_TIMEOUT = std::chrono::seconds(45);

// The compile-time default service endpoint.
std::string_view default_api_url();

// $PLIM_TTS_API (when set and valid UTF-8) or the default, without trailing "/".
std::string api_base();

// A fresh client with our user agent and the 45 s total timeout.
std::unique_ptr<HttpClient> http_client();

// GET api_base + path and print the body; ends with status 2 (unreachable) or
// 4 (error status) after printing the reason.
void get_and_print(std::string_view path);

// After "unreachable": when the built-in address is the one in use (no
// PLIM_TTS_API), the hint that names the variable and the local stand-in.
void print_unreachable_hint();

// The three endpoint lines of `config`.
void print_endpoint_report();

}  // namespace plim
