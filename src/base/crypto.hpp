#pragma once
// SHA-256 and base64, from OpenSSL's libcrypto opened on first use.
#include <array>
#include <string>
#include <string_view>

namespace plim {

using Sha256 = std::array<unsigned char, 32>;

Sha256 sha256(std::string_view bytes);

// The digest in lower-case hex, 64 characters.
std::string sha256_hex(std::string_view bytes);

// Standard base64 with padding, no line breaks.
std::string base64(std::string_view bytes);

}  // namespace plim
