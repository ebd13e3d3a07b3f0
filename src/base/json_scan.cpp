#include "base/json_scan.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/json.hpp"

namespace plim {
namespace {

// Bytes a string's fast loop must stop at: the closing quote, an escape, a
// control character (never allowed raw) and the start of a multi-byte sequence.
constexpr std::array<bool, 256> STRING_STOP = [] {
    std::array<bool, 256> t{};
    for (int c = 0; c < 0x20; ++c) t[c] = true;
    for (int c = 0x80; c < 0x100; ++c) t[c] = true;
    t['"'] = true;
    t['\\'] = true;
    return t;
}();

constexpr std::uint64_t ONES = 0x0101010101010101ull;
constexpr std::uint64_t HIGHS = 0x8080808080808080ull;

constexpr std::uint64_t zero_byte(std::uint64_t w) { return (w - ONES) & ~w & HIGHS; }

// Whether any of the eight bytes is one STRING_STOP holds (may say yes for a
// word that only follows such a byte; never says no wrongly).
constexpr bool has_string_stop(std::uint64_t w) {
    const std::uint64_t control = (w - ONES * 0x20) & ~w & HIGHS;
    return (control | zero_byte(w ^ (ONES * '"')) | zero_byte(w ^ (ONES * '\\')) | (w & HIGHS)) != 0;
}

inline unsigned char byte(char c) { return static_cast<unsigned char>(c); }
inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Four hex digits at p, or -1.
int code_unit(const char* p, const char* end) {
    if (end - p < 4) return -1;
    int v = 0;
    for (int i = 0; i < 4; ++i) {
        const int h = hex_value(p[i]);
        if (h < 0) return -1;
        v = v * 16 + h;
    }
    return v;
}

// One UTF-8 sequence at p (its first byte is ≥ 0x80): the shortest form of a
// scalar value, as the JSON library demands.
bool utf8_sequence(const char*& p, const char* end) {
    const unsigned char b0 = byte(*p);
    unsigned char lo = 0x80, hi = 0xBF;
    int more;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        more = 1;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        more = 2;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        more = 3;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return false;
    }
    if (end - p <= more) return false;
    const unsigned char b1 = byte(p[1]);
    if (b1 < lo || b1 > hi) return false;
    for (int k = 2; k <= more; ++k)
        if ((byte(p[k]) & 0xC0) != 0x80) return false;
    p += more + 1;
    return true;
}

// Whether a number the scanner accepted, out of a double's range, lies above
// it (magnitude at least 1) rather than below it.
bool magnitude_at_least_one(const char* b, const char* e) {
    if (*b == '-') ++b;
    std::int64_t order = 0;
    bool nonzero = false;
    const char* p = b;
    const char* int_begin = p;
    while (p < e && is_digit(*p)) ++p;
    for (const char* q = int_begin; q < p; ++q)
        if (*q != '0') {
            order = (p - q) - 1;
            nonzero = true;
            break;
        }
    if (p < e && *p == '.') {
        ++p;
        const char* frac_begin = p;
        while (p < e && is_digit(*p)) {
            if (!nonzero && *p != '0') {
                order = -((p - frac_begin) + 1);
                nonzero = true;
            }
            ++p;
        }
    }
    if (!nonzero) return false;
    std::int64_t exponent = 0;
    if (p < e && (*p == 'e' || *p == 'E')) {
        ++p;
        bool negative = false;
        if (*p == '+' || *p == '-') negative = *p++ == '-';
        for (; p < e; ++p)
            if (exponent < 1'000'000'000'000) exponent = exponent * 10 + (*p - '0');
        if (negative) exponent = -exponent;
    }
    return order + exponent >= 0;
}

// The JSON library reads integers that overflow 64 bits as doubles, and
// refuses any number whose double is infinite.
bool finite_as_double(const char* b, const char* e) {
    double d = 0;
    const auto [ptr, ec] = std::from_chars(b, e, d);
    if (ec == std::errc()) return std::isfinite(d);
    if (ec == std::errc::result_out_of_range) return !magnitude_at_least_one(b, e);
    return false;
}

// Whether a run of decimal digits (no sign, no leading zero) exceeds `limit`,
// a decimal of the same or smaller length.
bool digits_exceed(std::string_view digits, std::string_view limit) {
    if (digits.size() != limit.size()) return digits.size() > limit.size();
    return digits > limit;
}

constexpr std::string_view UINT64_MAX_TEXT = "18446744073709551615";
constexpr std::string_view INT64_MIN_MAGNITUDE = "9223372036854775808";
// Below this many integer digits (and without an exponent) a double is finite.
constexpr std::ptrdiff_t SAFE_DIGITS = 300;

using It = const char*;

It skip_ws(It p, It end) {
    // Log lines are compact: the first byte is rarely white space at all.
    while (p < end && byte(*p) <= ' ' && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')) ++p;
    return p;
}

It literal(It p, It end, std::string_view word) {
    if (static_cast<std::size_t>(end - p) < word.size() || std::string_view(p, word.size()) != word) return nullptr;
    return p + word.size();
}

#if defined(__SSE2__)
// Bit i set when byte i of the sixteen at p ends a run of plain string bytes.
// Signed: bytes from 0x80 up are negative, so one comparison finds control
// characters and multi-byte sequences alike.
int string_stops(It p) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i stop = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')),
                                                   _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))),
                                      _mm_cmplt_epi8(v, _mm_set1_epi8(0x20)));
    return _mm_movemask_epi8(stop);
}
#endif

// A string from p, inside it, to one past its closing quote (null when it is
// not valid): plain bytes in wide steps, escapes and multi-byte sequences
// checked one by one.
[[gnu::noinline]] It string_rest(It p, It end, bool& escaped) {
    for (;;) {
        bool at_stop = false;
#if defined(__SSE2__)
        while (end - p >= 16) {
            if (const int mask = string_stops(p); mask != 0) {
                p += __builtin_ctz(static_cast<unsigned>(mask));
                at_stop = true;
                break;
            }
            p += 16;
        }
#endif
        if (!at_stop) {
            while (end - p >= 8) {
                std::uint64_t w;
                std::memcpy(&w, p, 8);
                if (has_string_stop(w)) break;
                p += 8;
            }
            while (p < end && !STRING_STOP[byte(*p)]) ++p;
        }
        if (p >= end) return nullptr;
        const unsigned char c = byte(*p);
        if (c == '"') return p + 1;
        if (c >= 0x80) {
            if (!utf8_sequence(p, end)) return nullptr;
            continue;
        }
        if (c != '\\') return nullptr;  // a raw control character
        escaped = true;
        if (++p >= end) return nullptr;
        switch (*p) {
            case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
                ++p;
                break;
            case 'u': {
                const int unit = code_unit(p + 1, end);
                if (unit < 0) return nullptr;
                p += 5;
                if (unit >= 0xDC00 && unit <= 0xDFFF) return nullptr;  // a lone low surrogate
                if (unit >= 0xD800 && unit <= 0xDBFF) {
                    if (end - p < 2 || p[0] != '\\' || p[1] != 'u') return nullptr;
                    const int low = code_unit(p + 2, end);
                    if (low < 0xDC00 || low > 0xDFFF) return nullptr;
                    p += 6;
                }
                break;
            }
            default:
                return nullptr;
        }
    }
}

// The string whose opening quote is at p: one past its closing quote, or null
// when it is not valid; `escaped` is set when it holds an escape.
[[gnu::always_inline]] inline It string(It p, It end, bool& escaped) {
    ++p;
#if defined(__SSE2__)
    // Keys and most values are short and plain: one look finds their end.
    if (end - p >= 16) {
        if (const int mask = string_stops(p); mask != 0) {
            const It stop = p + __builtin_ctz(static_cast<unsigned>(mask));
            if (*stop == '"') return stop + 1;
        }
    }
#endif
    return string_rest(p, end, escaped);
}

// One past the run of decimal digits at p.
It digits_end(It p, It end) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    // Eight at a time: a byte is a digit when its high nibble is 3 both as it
    // is and with 6 added. A carry only leaves a byte that is no digit, so it
    // can spoil only bytes past the first such byte, the lowest set bit.
    constexpr std::uint64_t HIGH_NIBBLES = 0xF0F0F0F0F0F0F0F0ull, THREES = ONES * 0x30, SIXES = ONES * 0x06;
    while (end - p >= 8) {
        std::uint64_t w;
        std::memcpy(&w, p, 8);
        const std::uint64_t non_digit = ((w & HIGH_NIBBLES) ^ THREES) | (((w + SIXES) & HIGH_NIBBLES) ^ THREES);
        if (non_digit != 0) return p + (__builtin_ctzll(non_digit) >> 3);
        p += 8;
    }
#endif
    while (p < end && is_digit(*p)) ++p;
    return p;
}

// The number at p: one past it, or null when it is not one the JSON library
// takes.
It number(It p, It end) {
    const It begin = p;
    const bool negative = *p == '-';
    if (negative) ++p;
    if (p >= end) return nullptr;
    const It int_begin = p;
    if (*p == '0') {
        ++p;
    } else if (*p >= '1' && *p <= '9') {
        p = digits_end(p + 1, end);
    } else {
        return nullptr;
    }
    const std::string_view int_digits(int_begin, static_cast<std::size_t>(p - int_begin));
    bool fraction = false, exponent = false;
    if (p < end && *p == '.') {
        ++p;
        if (p >= end || !is_digit(*p)) return nullptr;
        p = digits_end(p, end);
        fraction = true;
    }
    if (p < end && (*p == 'e' || *p == 'E')) {
        ++p;
        if (p < end && (*p == '+' || *p == '-')) ++p;
        if (p >= end || !is_digit(*p)) return nullptr;
        p = digits_end(p, end);
        exponent = true;
    }
    if (!fraction && !exponent &&
        !digits_exceed(int_digits, negative ? INT64_MIN_MAGNITUDE : UINT64_MAX_TEXT))
        return p;  // a 64-bit integer
    if (!exponent && static_cast<std::ptrdiff_t>(int_digits.size()) < SAFE_DIGITS) return p;
    return finite_as_double(begin, p) ? p : nullptr;
}

// The value at p that is no container: one past it, or null when there is none.
It scalar(It p, It end, JsonValueKind& kind) {
    switch (*p) {
        case '"': {
            kind = JsonValueKind::string;
            bool escaped = false;
            return string(p, end, escaped);
        }
        case 't':
            kind = JsonValueKind::boolean;
            return literal(p, end, "true");
        case 'f':
            kind = JsonValueKind::boolean;
            return literal(p, end, "false");
        case 'n':
            kind = JsonValueKind::null;
            return literal(p, end, "null");
        default:
            kind = JsonValueKind::number;
            if (*p != '-' && !is_digit(*p)) return nullptr;
            return number(p, end);
    }
}

}  // namespace

JsonScanner::It JsonScanner::value(It p, It end, JsonValueKind& kind, std::size_t outer) {
    if (p >= end) return nullptr;
    if (*p != '{' && *p != '[') return scalar(p, end, kind);
    return container(p, end, kind, outer);
}

JsonScanner::It JsonScanner::container(It p, It end, JsonValueKind& kind, std::size_t outer) {
    stack_.clear();
    bool top = true;
    for (;;) {
        // A value starts at p.
        if (p >= end) return nullptr;
        JsonValueKind k;
        bool complete = true;
        if (*p == '{' || *p == '[') {
            const bool object = *p == '{';
            k = object ? JsonValueKind::object : JsonValueKind::array;
            if (outer + stack_.size() >= JSON_MAX_DEPTH) return nullptr;
            p = skip_ws(p + 1, end);
            if (p < end && *p == (object ? '}' : ']')) {
                ++p;
            } else {
                stack_.push_back(object ? '{' : '[');
                complete = false;
            }
        } else {
            p = scalar(p, end, k);
            if (p == nullptr) return nullptr;
        }
        if (top) {
            kind = k;
            top = false;
        }
        // After a complete value: close containers, or move to the next element.
        for (;;) {
            if (complete) {
                if (stack_.empty()) return p;
                p = skip_ws(p, end);
                if (p >= end) return nullptr;
                if (*p == ',') {
                    p = skip_ws(p + 1, end);
                } else if ((*p == '}' && stack_.back() == '{') || (*p == ']' && stack_.back() == '[')) {
                    ++p;
                    stack_.pop_back();
                    continue;
                } else {
                    return nullptr;
                }
            }
            // An element starts at p: in an object, a key and its colon first.
            if (stack_.back() == '{') {
                if (p >= end || *p != '"') return nullptr;
                bool escaped = false;
                p = string(p, end, escaped);
                if (p == nullptr) return nullptr;
                p = skip_ws(p, end);
                if (p >= end || *p != ':') return nullptr;
                p = skip_ws(p + 1, end);
            }
            break;
        }
    }
}

std::optional<JsonValueKind> JsonScanner::scan(std::string_view text) {
    members_.clear();
    It p = text.data();
    const It end = p + text.size();
    if (text.starts_with("\xEF\xBB\xBF")) p += 3;
    p = skip_ws(p, end);
    JsonValueKind kind{};
    if (p < end && *p == '{') {
        kind = JsonValueKind::object;
        p = skip_ws(p + 1, end);
        if (p < end && *p == '}') {
            ++p;
        } else {
            for (;;) {
                if (p >= end || *p != '"') return std::nullopt;
                bool escaped = false;
                const It key_end = string(p, end, escaped);
                if (key_end == nullptr) return std::nullopt;
                const std::string_view key(p + 1, static_cast<std::size_t>(key_end - 1 - (p + 1)));
                p = skip_ws(key_end, end);
                if (p >= end || *p != ':') return std::nullopt;
                const It value_begin = skip_ws(p + 1, end);
                JsonValueKind member_kind{};
                p = value(value_begin, end, member_kind, 1);
                if (p == nullptr) return std::nullopt;
                members_.push_back(JsonMember{
                    key, escaped, std::string_view(value_begin, static_cast<std::size_t>(p - value_begin)), member_kind});
                p = skip_ws(p, end);
                if (p < end && *p == ',') {
                    p = skip_ws(p + 1, end);
                    continue;
                }
                if (p < end && *p == '}') {
                    ++p;
                    break;
                }
                return std::nullopt;
            }
        }
    } else {
        p = value(p, end, kind, 0);
        if (p == nullptr) return std::nullopt;
    }
    if (skip_ws(p, end) != end) return std::nullopt;
    return kind;
}

std::string decode_json_string(std::string_view quoted) {
    const auto j = parse_json(quoted);
    return j && j->is_string() ? j->get<std::string>() : std::string();
}

std::optional<std::uint64_t> json_non_negative_integer(std::string_view raw) {
    if (raw == "-0") return 0;
    if (raw.empty() || !is_digit(raw.front())) return std::nullopt;
    std::uint64_t v = 0;
    const auto [ptr, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), v);
    if (ec != std::errc() || ptr != raw.data() + raw.size()) return std::nullopt;
    return v;
}

}  // namespace plim
