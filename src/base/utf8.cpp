/*
 * Validates, repairs, decodes and escapes UTF-8 byte strings. valid_sequence_length is the one
 * judge of a sequence: it accepts only shortest-form encodings of scalars up to U+10FFFF outside
 * the surrogates. is_valid_utf8 and utf8_lossy walk the input with it, and escape_for_terminal
 * uses it to measure each sequence before next_scalar decodes it. next_scalar, and the white-space
 * helpers built on it, assume their input is already valid, so callers check or repair it first.
 */
#include "base/utf8.hpp"

#include <cstdint>
#include <cstring>

#include <fmt/format.h>

namespace plim {
namespace {

// Length of the valid sequence starting at s[i], or 0 when it is invalid.
std::size_t valid_sequence_length(std::string_view s, std::size_t i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) return 1;
    auto cont = [&](std::size_t k) {
        // Checking the bound first makes a sequence cut off by the end of the string invalid
        // instead of reading past it; at() is only called after cont has passed for that offset.
        return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
    };
    auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
    // Lead bytes 0xC0 and 0xC1 fall outside every range and return 0, since any two-byte sequence
    // they start encodes an ASCII value in too many bytes.
    if (b0 >= 0xC2 && b0 <= 0xDF) return cont(1) ? 2 : 0;
    if (b0 >= 0xE0 && b0 <= 0xEF) {
        if (!cont(1) || !cont(2)) return 0;
        // E0 80 80 would spell U+0000 in three bytes; a second byte below 0xA0 means the scalar
        // fits in two.
        if (b0 == 0xE0 && at(1) < 0xA0) return 0;  // overlong
        // ED A0 80 would be U+D800, the first surrogate.
        if (b0 == 0xED && at(1) > 0x9F) return 0;  // surrogates
        return 3;
    }
    if (b0 >= 0xF0 && b0 <= 0xF4) {
        if (!cont(1) || !cont(2) || !cont(3)) return 0;
        // F0 with a second byte below 0x90 holds a scalar that fits in three bytes.
        if (b0 == 0xF0 && at(1) < 0x90) return 0;
        // F4 with a second byte above 0x8F goes past U+10FFFF, e.g. F4 90 80 80 would be U+110000.
        if (b0 == 0xF4 && at(1) > 0x8F) return 0;
        return 4;
    }
    return 0;
}

// Control characters, and the bidirectional embeddings, overrides and
// isolates: shown raw, those reorder what follows them on screen, so a line
// could read differently from what it holds.
bool is_escaped(char32_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

std::string escape_for_terminal(std::string_view s, bool keep_newlines) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        const auto n = valid_sequence_length(s, i);
        if (n == 0) {
            // Only terminal_text can reach this, because the other two entry points repair the
            // bytes first; a lone 0xFF becomes the four characters \xff.
            out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
            ++i;
            continue;
        }
        std::size_t at = i;
        const char32_t c = next_scalar(s, at);
        // With keep_newlines a line feed passes raw, while a carriage return is still written as
        // \r.
        if (!is_escaped(c) || (keep_newlines && c == '\n')) {
            out.append(s.substr(i, n));
        } else {
            switch (c) {
                case '\b': out += "\\b"; break;
                case '\f': out += "\\f"; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                default: out += fmt::format("\\u{:04x}", static_cast<std::uint32_t>(c));
            }
        }
        i += n;
    }
    return out;
}

}  // namespace

std::string terminal_text(std::string_view s) { return escape_for_terminal(s, false); }

std::string terminal_lines(std::string_view s) { return escape_for_terminal(utf8_lossy(s), true); }

std::string terminal_path(std::string_view s) { return escape_for_terminal(utf8_lossy(s), false); }

bool is_valid_utf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        // Whole words of ASCII at a time: large logs are almost all ASCII.
        while (i + 8 <= s.size()) {
            std::uint64_t word;
            std::memcpy(&word, s.data() + i, 8);
            // Any byte with its top bit set ends the fast path; one sequence is then checked on
            // its own and the word scan resumes after it.
            if (word & 0x8080808080808080ull) break;
            i += 8;
        }
        if (i >= s.size()) break;
        const auto n = valid_sequence_length(s, i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string utf8_lossy(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        const auto n = valid_sequence_length(s, i);
        if (n) {
            out.append(s.substr(i, n));
            i += n;
            continue;
        }
        // U+FFFD written as its three UTF-8 bytes.
        out += "\xEF\xBF\xBD";
        // Skip the maximal prefix of a would-be sequence, at least one byte.
        std::size_t j = i + 1;
        const auto b0 = static_cast<unsigned char>(s[i]);
        // Example: E2 82 at the end of the input fails because cont(2) is out of range; want is 3,
        // so both bytes are skipped and one U+FFFD stands for them.
        const std::size_t want = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC2 ? 2 : 1;
        while (j < s.size() && j < i + want && (static_cast<unsigned char>(s[j]) & 0xC0) == 0x80) ++j;
        i = j;
    }
    return out;
}

char32_t next_scalar(std::string_view s, std::size_t& i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    // Keeps the six payload bits of a continuation byte and drops its 10 marker.
    auto c = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[i + k]) & 0x3F); };
    char32_t cp;
    if (b0 < 0x80) {
        cp = b0;
        i += 1;
    } else if (b0 < 0xE0) {
        cp = (static_cast<char32_t>(b0 & 0x1F) << 6) | c(1);
        i += 2;
    } else if (b0 < 0xF0) {
        cp = (static_cast<char32_t>(b0 & 0x0F) << 12) | (c(1) << 6) | c(2);
        i += 3;
    } else {
        cp = (static_cast<char32_t>(b0 & 0x07) << 18) | (c(1) << 12) | (c(2) << 6) | c(3);
        i += 4;
    }
    return cp;
}

std::size_t scalar_count(std::string_view s) {
    std::size_t n = 0;
    // Counts every byte that is not a continuation byte, so the count is exact only for valid
    // UTF-8; e.g. "é" (C3 A9) counts 1.
    for (unsigned char b : s) n += (b & 0xC0) != 0x80;
    return n;
}

bool is_white_space(char32_t c) {
    // The 25 code points with the Unicode White_Space property.
    switch (c) {
        case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
        case 0x1680: case 0x2000: case 0x2001: case 0x2002: case 0x2003: case 0x2004: case 0x2005:
        case 0x2006: case 0x2007: case 0x2008: case 0x2009: case 0x200A: case 0x2028: case 0x2029:
        case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return false;
    }
}

std::string_view trim_white_space(std::string_view s) {
    std::size_t begin = 0;
    while (begin < s.size()) {
        std::size_t j = begin;
        if (!is_white_space(next_scalar(s, j))) break;
        begin = j;
    }
    std::size_t end = begin;
    for (std::size_t i = begin; i < s.size();) {
        // next_scalar has already moved i past the scalar, so end lands just after the last
        // non-white one; for "  ab" followed by U+3000, begin is 2, end is 4 and the result is
        // "ab".
        if (!is_white_space(next_scalar(s, i))) end = i;
    }
    // Input made only of white space leaves begin at the size and end equal to it, giving an empty
    // view.
    return s.substr(begin, end - begin);
}

bool is_blank(std::string_view s) { return trim_white_space(s).empty(); }

}  // namespace plim
