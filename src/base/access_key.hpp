#pragma once
// The capability a server's own page holds: a secret written into the page
// document and sent back with each request. Other sites' pages cannot read the
// document, so they cannot send it, whatever address or headers they use.
#include <optional>
#include <string>
#include <string_view>

namespace plim {

// The query parameter that carries a key.
inline constexpr std::string_view ACCESS_KEY_PARAM = "key";

// 128 bits from the OS random source, as 32 lower-case hex digits. Throws
// `Error` when the source cannot be read.
std::string make_access_key();

// True when `given` is exactly `expected`, compared in a time that does not
// depend on where they differ. An empty `expected` matches nothing.
bool access_key_matches(std::string_view expected, std::optional<std::string_view> given);

}  // namespace plim
