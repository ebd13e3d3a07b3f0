// split_text on any UTF-8 text (say rejects anything else before it splits),
// checked against a plain, slow rendering of the same rules over code points.
#include <algorithm>
#include <string>
#include <vector>

#include "base/utf8.hpp"
#include "fuzz_support.hpp"
#include "speech/synthesis.hpp"

using namespace plim;

namespace {

std::u32string decode(std::string_view s) {
    std::u32string out;
    for (std::size_t i = 0; i < s.size();) out += next_scalar(s, i);
    return out;
}

std::string encode(const std::u32string& s) {
    std::string out;
    for (const char32_t c : s) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

bool blank(const std::u32string& s) {
    for (const char32_t c : s)
        if (!is_white_space(c)) return false;
    return true;
}

// The rules, step by step: sentences closed by . ! ? before white space or
// the end; sentences packed up to the limit; over-long ones cut into words.
std::vector<std::string> reference_split(std::string_view text) {
    const std::u32string t = decode(text);
    if (t.size() <= CHUNK_LIMIT) return {std::string(text)};
    std::vector<std::u32string> sentences;
    std::u32string open;
    for (std::size_t i = 0; i < t.size(); ++i) {
        open += t[i];
        const bool end = t[i] == U'.' || t[i] == U'!' || t[i] == U'?';
        if (end && (i + 1 == t.size() || is_white_space(t[i + 1]))) {
            sentences.push_back(open);
            open.clear();
        }
    }
    if (!blank(open)) sentences.push_back(open);

    std::vector<std::string> chunks;
    std::u32string current;
    for (const auto& s : sentences) {
        if (s.size() <= CHUNK_LIMIT) {
            if (!blank(current) && current.size() + s.size() > CHUNK_LIMIT) {
                chunks.push_back(encode(current));
                current.clear();
            }
            current += s;
            continue;
        }
        if (!blank(current)) {
            chunks.push_back(encode(current));
            current.clear();
        }
        std::vector<std::u32string> words;
        std::u32string w;
        for (const char32_t c : s) {
            if (is_white_space(c)) {
                if (!w.empty()) words.push_back(w);
                w.clear();
            } else {
                w += c;
            }
        }
        if (!w.empty()) words.push_back(w);
        std::u32string chunk;
        for (std::size_t k = 0; k < words.size(); ++k) {
            if (k == 0) {
                chunk = words[k];
            } else if (chunk.size() + 1 + words[k].size() <= CHUNK_LIMIT) {
                chunk += U' ';
                chunk += words[k];
            } else {
                chunks.push_back(encode(chunk));
                chunk = words[k];
            }
        }
        if (!blank(chunk)) chunks.push_back(encode(chunk));
    }
    if (!blank(current)) chunks.push_back(encode(current));
    if (chunks.empty()) return {std::string(text)};
    return chunks;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Short inputs are stretched past the limit so that splitting happens at all.
    std::string text(reinterpret_cast<const char*>(data), size);
    if (!is_valid_utf8(text)) return 0;
    if (!text.empty() && scalar_count(text) <= CHUNK_LIMIT && (data[0] & 1))
        while (scalar_count(text) <= CHUNK_LIMIT) text += std::string(reinterpret_cast<const char*>(data), size);

    const auto chunks = split_text(text);
    FUZZ_CHECK(!chunks.empty());
    FUZZ_CHECK(chunks == reference_split(text));
    for (const auto& c : chunks) {
        FUZZ_CHECK(is_valid_utf8(c));
        // Over the limit only as one whole word, or as a blank text that splits into nothing.
        if (scalar_count(c) > CHUNK_LIMIT) {
            const std::u32string d = decode(c);
            FUZZ_CHECK(c == text || std::none_of(d.begin(), d.end(), is_white_space));
        }
    }
    return 0;
}
