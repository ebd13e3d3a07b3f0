/*
 * Maps between Surface values and their spellings. surface_name gives the canonical name, and
 * parse_surface also accepts aliases, trimmed and in any ASCII case.
 */
#include "config/surface.hpp"

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/utf8.hpp"

namespace plim {

std::string_view surface_name(Surface s) { return s == Surface::Kite ? "kite" : "wendral"; }

Surface parse_surface(std::string_view text) {
    // Only valid UTF-8 is trimmed. Other text is folded as it stands and fails the matches below.
    if (is_valid_utf8(text)) text = trim_white_space(text);
    std::string folded(text);
    for (auto& c : folded)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (folded == "wendral" || folded == "webview" || folded == "w") return Surface::Wendral;
    if (folded == "kite" || folded == "browser" || folded == "k") return Surface::Kite;
    throw Error(fmt::format("unknown surface '{}' (want 'wendral' or 'kite')", folded));
}

}  // namespace plim
