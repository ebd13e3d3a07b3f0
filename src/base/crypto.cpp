#include "base/crypto.hpp"

#include <fmt/format.h>

// Types and constants only: the functions come from the library loaded below.
#include <openssl/evp.h>

#include "base/dynamic_library.hpp"
#include "base/error.hpp"

namespace plim {
namespace {

// libcrypto is bound in full when loaded (thousands of symbol look-ups), which
// at process start cost every command more than the rest of its start-up;
// only storing a clip and offering a play surface need it.
constexpr const char* CRYPTO_SONAME = "libcrypto.so.3";

struct Crypto {
    DynamicLibrary library{CRYPTO_SONAME};
    PLIM_LIBRARY_FUNCTION(library, EVP_Digest);
    PLIM_LIBRARY_FUNCTION(library, EVP_sha256);
    PLIM_LIBRARY_FUNCTION(library, EVP_EncodeBlock);
};

const Crypto& crypto() {
    static const Crypto loaded;
    return loaded;
}

}  // namespace

Sha256 sha256(std::string_view bytes) {
    const Crypto& api = crypto();
    Sha256 md{};
    unsigned int len = 0;
    if (api.EVP_Digest(bytes.data(), bytes.size(), md.data(), &len, api.EVP_sha256(), nullptr) != 1 ||
        len != md.size())
        throw Error("SHA-256 failed");
    return md;
}

std::string sha256_hex(std::string_view bytes) {
    std::string hex;
    hex.reserve(64);
    for (const unsigned char b : sha256(bytes)) hex += fmt::format("{:02x}", b);
    return hex;
}

std::string base64(std::string_view bytes) {
    const Crypto& api = crypto();
    std::string out(4 * ((bytes.size() + 2) / 3), '\0');
    const int n = api.EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                      reinterpret_cast<const unsigned char*>(bytes.data()),
                                      static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

}  // namespace plim
