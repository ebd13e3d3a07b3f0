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
// For the few files whose member order is fixed by hand rather than sorted.
using OrderedJson = nlohmann::ordered_json;

std::string dump_compact(const Json& j);
std::string dump_pretty(const Json& j);
std::string dump_pretty(const OrderedJson& j);

// Parses text; nothing when it is not JSON.
std::optional<Json> parse_json(std::string_view text);

}  // namespace plim
