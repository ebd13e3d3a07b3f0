#pragma once
// A validating pass over one JSON text that builds nothing: it accepts exactly
// the texts `parse_json` accepts and hands over the raw top-level members of an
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
    // order mark allowed around it), or nothing when it is not JSON. For an
    // object, `on_member` is called for each top-level member in text order,
    // duplicates included (the last one is the one a parse keeps), before the
    // verdict is known: callers collect, and use what they collected only when
    // the text turned out valid.
    template <class OnMember>
    std::optional<JsonValueKind> scan(std::string_view text, OnMember&& on_member);

    std::optional<JsonValueKind> scan(std::string_view text) {
        return scan(text, [](const JsonMember&) {});
    }

private:
    using It = const char*;
    static void skip_ws(It& p, It end) {
        while (p < end && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')) ++p;
    }
    static bool string(It& p, It end, bool& escaped);
    static bool number(It& p, It end);
    static bool literal(It& p, It end, std::string_view word);
    // One complete value at p (white space already skipped), inside `outer`
    // open containers; nested containers are walked with an explicit stack, so
    // deep nesting cannot overflow ours, and nesting past JSON_MAX_DEPTH is
    // refused as `parse_json` refuses it.
    bool value(It& p, It end, JsonValueKind& kind, std::size_t outer);

    std::vector<char> stack_;  // open containers; kept to reuse its storage
};

template <class OnMember>
std::optional<JsonValueKind> JsonScanner::scan(std::string_view text, OnMember&& on_member) {
    It p = text.data();
    const It end = p + text.size();
    if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") p += 3;
    skip_ws(p, end);
    JsonValueKind kind{};
    if (p < end && *p == '{') {
        kind = JsonValueKind::object;
        ++p;
        skip_ws(p, end);
        if (p < end && *p == '}') {
            ++p;
        } else {
            for (;;) {
                if (p >= end || *p != '"') return std::nullopt;
                const It key_begin = p + 1;
                bool escaped = false;
                if (!string(p, end, escaped)) return std::nullopt;
                const std::string_view key(key_begin, static_cast<std::size_t>(p - 1 - key_begin));
                skip_ws(p, end);
                if (p >= end || *p != ':') return std::nullopt;
                ++p;
                skip_ws(p, end);
                const It value_begin = p;
                JsonValueKind member_kind{};
                if (!value(p, end, member_kind, 1)) return std::nullopt;
                on_member(JsonMember{key, escaped, std::string_view(value_begin, static_cast<std::size_t>(p - value_begin)),
                                     member_kind});
                skip_ws(p, end);
                if (p < end && *p == ',') {
                    ++p;
                    skip_ws(p, end);
                    continue;
                }
                if (p < end && *p == '}') {
                    ++p;
                    break;
                }
                return std::nullopt;
            }
        }
    } else if (!value(p, end, kind, 0)) {
        return std::nullopt;
    }
    skip_ws(p, end);
    if (p != end) return std::nullopt;
    return kind;
}

}  // namespace plim
