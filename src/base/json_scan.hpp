#pragma once
// A validating pass over one JSON text that builds nothing: it accepts exactly
// the texts `parse_json` accepts and lists the raw top-level members of an
// object. For readers that look at a few fields of very many log lines, where
// building a tree per line would cost far more than the reading itself.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plim {

enum class JsonValueKind : unsigned char { null, boolean, number, string, array, object };

struct JsonMember {
    std::string_view key;    // raw text between the quotes, escapes not decoded
    bool key_escaped;        // the raw key holds a backslash escape
    std::string_view value;  // raw text of the value (a string keeps its quotes)
    JsonValueKind kind;
};

// The value of a raw JSON string (with its quotes) that the scanner accepted.
std::string decode_json_string(std::string_view quoted);

// The value of a raw number that is a non-negative integer as the JSON library
// reads it (no fraction or exponent, fits 64 bits; "-0" is 0); else nothing.
std::optional<std::uint64_t> json_non_negative_integer(std::string_view raw);

class JsonScanner {
public:
    // The kind of the one value `text` holds (white space and a leading byte
    // order mark allowed around it), or nothing when it is not JSON. When it is
    // an object, members() holds its top-level members in text order until
    // the next scan, duplicates included (the last one is the one a parse keeps).
    std::optional<JsonValueKind> scan(std::string_view text);
    const std::vector<JsonMember>& members() const { return members_; }

private:
    using It = const char*;
    // One complete value at p (white space already skipped), inside `outer`
    // open containers: the position after it, or null when there is none.
    // Nested containers are walked with an explicit stack, so deep nesting
    // cannot overflow ours, and nesting past JSON_MAX_DEPTH is refused as
    // `parse_json` refuses it.
    It value(It p, It end, JsonValueKind& kind, std::size_t outer);
    // The same for a value that is an object or an array.
    It container(It p, It end, JsonValueKind& kind, std::size_t outer);

    // Kept from scan to scan to reuse their storage.
    std::vector<char> stack_;  // open containers
    std::vector<JsonMember> members_;
};

}  // namespace plim
