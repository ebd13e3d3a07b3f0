#pragma once
#include <string>
#include <string_view>

namespace plim {

// Where the shared player's page is shown.
enum class Surface { Wendral, Kite };

// "wendral" / "kite".
std::string_view surface_name(Surface s);

// Accepts "wendral", "webview", "w", "kite", "browser", "k" (trimmed, any ASCII
// case); throws `Error` "unknown surface '…' (want 'wendral' or 'kite')".
Surface parse_surface(std::string_view text);

}  // namespace plim
