/*
 * Turns a raw request body into a JSON object and reads typed members from it, turning every
 * failure into BadJson with a short message. Bodies that are not valid UTF-8 reach the parser as
 * empty text, the nesting check runs before any parsing, and parser exceptions lose the library's
 * tag before they are thrown again.
 */
#include "playground/request_body.hpp"

#include <fmt/format.h>

#include "base/utf8.hpp"

namespace plim {
std::string parser_message(const std::exception& e) {
    std::string_view text = e.what();
    // The tag ends at the first "] ", which goes with it; a message that starts like a tag but has
    // no such end is kept whole.
    if (text.starts_with("[json.exception.")) {
        const auto close = text.find("] ");
        if (close != std::string_view::npos) text.remove_prefix(close + 2);
    }
    return std::string(text);
}

// Invalid bytes are never handed on: the parser sees empty text instead and fails on that.
std::string_view body_text(std::string_view body) { return is_valid_utf8(body) ? body : std::string_view(); }

Json parse_body_object(std::string_view body) {
    const std::string_view text = body_text(body);
    // Measured before the parser builds anything: a megabyte of "[" from the
    // network would otherwise become a million nested arrays in memory.
    if (json_nesting_exceeds(text, BODY_MAX_DEPTH))
        throw BadJson(fmt::format("nested deeper than {} levels", BODY_MAX_DEPTH));
    Json j;
    try {
        j = Json::parse(text);
    } catch (const Json::exception& e) {
        throw BadJson(parser_message(e));
    }
    if (!j.is_object()) throw BadJson(fmt::format("invalid type: {}, expected an object", j.type_name()));
    return j;
}

std::optional<std::string> string_member(const Json& object, const char* key, bool required) {
    const auto it = object.find(key);
    // Null counts as absent only for an optional member; a required member that is null falls
    // through to the type check and is reported as the wrong type, not as missing.
    if (it == object.end() || (it->is_null() && !required)) {
        if (required) throw BadJson(fmt::format("missing field `{}`", key));
        return std::nullopt;
    }
    if (!it->is_string()) throw BadJson(fmt::format("invalid type: {}, expected a string for `{}`", it->type_name(), key));
    return it->get<std::string>();
}

bool bool_member(const Json& object, const char* key, bool fallback) {
    const auto it = object.find(key);
    // Unlike string_member, null gives the fallback here whatever the caller passes.
    if (it == object.end() || it->is_null()) return fallback;
    if (!it->is_boolean()) throw BadJson(fmt::format("invalid type: {}, expected a boolean for `{}`", it->type_name(), key));
    return it->get<bool>();
}

}  // namespace plim
