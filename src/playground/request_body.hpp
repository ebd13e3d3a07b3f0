#pragma once
// Reading the JSON bodies the Playground API accepts. A failure carries the
// parser's message; routes answer it as "bad json: " + message.
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "base/json.hpp"

namespace plim {

class BadJson : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A JSON parser's message without the library's "[json.exception…] " tag.
std::string parser_message(const std::exception& e);

// A request body as text: not valid UTF-8 counts as empty.
std::string_view body_text(std::string_view body);

// Bodies are flat objects: nesting past this is no body of ours.
inline constexpr std::size_t BODY_MAX_DEPTH = 64;

// The body as a JSON object; throws `BadJson` when it is not one, or nests
// arrays and objects deeper than BODY_MAX_DEPTH.
Json parse_body_object(std::string_view body);

// A string member: its value, nothing when absent (or null) and optional;
// throws `BadJson` for a required member that is missing or any wrong type.
std::optional<std::string> string_member(const Json& object, const char* key, bool required);

// A boolean member, or `fallback` when absent (or null); throws on a wrong type.
bool bool_member(const Json& object, const char* key, bool fallback);

}  // namespace plim
