#pragma once
// Every object we build keeps its keys sorted (nlohmann's default map), which is
// the ascending key order our files use. Dumping replaces invalid UTF-8 so a
// stray byte in a path can never throw.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace plim {

using Json = nlohmann::json;

std::string dump_compact(const Json& j);
std::string dump_pretty(const Json& j);

// Parses text; nothing when it is not JSON.
std::optional<Json> parse_json(std::string_view text);

}  // namespace plim
