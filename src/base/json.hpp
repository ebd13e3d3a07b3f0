#pragma once
// Every object we build keeps its keys sorted (nlohmann's default map), which is
// the ascending key order our files use. Dumping replaces invalid UTF-8 so a
// stray byte in a path can never throw.
#include <nlohmann/json.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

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

// The tolerant read of a value we did not write: `v` as a T when it has T's
// type, else nothing. T is std::string, bool, double (any number) or
// std::uint64_t (an integer that is not negative; "-0" is 0).
template <class T>
std::optional<T> json_value(const Json& v) {
    if constexpr (std::is_same_v<T, std::string>) {
        if (v.is_string()) return v.get<std::string>();
    } else if constexpr (std::is_same_v<T, bool>) {
        if (v.is_boolean()) return v.get<bool>();
    } else if constexpr (std::is_same_v<T, double>) {
        if (v.is_number()) return v.get<double>();
    } else {
        static_assert(std::is_same_v<T, std::uint64_t>, "json_value: unsupported type");
        if (v.is_number_unsigned()) return v.get<std::uint64_t>();
        if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
    }
    return std::nullopt;
}

// The member `key` of `j` read by json_value; nothing when `j` is not an
// object or has no such member.
template <class T>
std::optional<T> json_member(const Json& j, std::string_view key) {
    if (!j.is_object()) return std::nullopt;
    const auto it = j.find(key);
    if (it == j.end()) return std::nullopt;
    return json_value<T>(*it);
}

// Whether the arrays and objects of a JSON text nest deeper than `limit`
// (exact for valid JSON; any answer will do for text that is not).
bool json_nesting_exceeds(std::string_view text, std::size_t limit);

}  // namespace plim
