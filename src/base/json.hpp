#pragma once
// Every object we build keeps its keys sorted (nlohmann's default map), which is
// the ascending key order our files use. Dumping replaces invalid UTF-8 so a
// stray byte in a path can never throw.
#include <nlohmann/json.hpp>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace plim {

using Json = nlohmann::json;
// For the few files whose member order is fixed by hand rather than sorted.
using OrderedJson = nlohmann::ordered_json;

std::string dump_compact(const Json& j);
std::string dump_pretty(const Json& j);
std::string dump_pretty(const OrderedJson& j);

// Deeper than any document or body of ours. Parsed trees are copied and
// dumped recursively, so a text nested without bound (a hostile request body,
// a corrupt file) would otherwise exhaust the stack of whoever reads it.
inline constexpr std::size_t JSON_MAX_DEPTH = 512;

// Parses text; nothing when it is not JSON or nests arrays and objects deeper
// than JSON_MAX_DEPTH. A NUL byte is never JSON (the library alone would take
// it for the end of the text and accept whatever came before).
std::optional<Json> parse_json(std::string_view text);

// Whether the arrays and objects of a JSON text nest deeper than `limit`
// (exact for valid JSON; any answer will do for text that is not).
bool json_nesting_exceeds(std::string_view text, std::size_t limit);

}  // namespace plim
