/*
 * Wraps the JSON library for this program: every dump replaces invalid UTF-8 instead of throwing,
 * and parsing returns nothing instead of throwing. Before the library sees a text, parsing rejects
 * any NUL byte or nesting deeper than JSON_MAX_DEPTH.
 */
#include "base/json.hpp"

namespace plim {

std::string dump_compact(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string dump_pretty(const Json& j) { return j.dump(2, ' ', false, Json::error_handler_t::replace); }

std::string dump_pretty(const OrderedJson& j) { return j.dump(2, ' ', false, Json::error_handler_t::replace); }

bool json_nesting_exceeds(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return false;  // too short to open that many
    std::size_t depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            // Skip the escaped byte, so an escaped quote does not end the string.
            if (c == '\\')
                ++i;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limit) return true;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return false;
}

std::optional<Json> parse_json(std::string_view text) {
    if (text.find('\0') != std::string_view::npos || json_nesting_exceeds(text, JSON_MAX_DEPTH)) return std::nullopt;
    Json j = Json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (j.is_discarded()) return std::nullopt;
    return j;
}

}  // namespace plim
