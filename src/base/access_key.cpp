/*
 * Makes access keys from the OS random source as lower-case hex text. It checks a given key by
 * OR-ing together the XOR of every byte pair, so once the lengths agree, the loop visits every
 * byte whatever their contents.
 */
#include "base/access_key.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>

#include "base/error.hpp"

namespace plim {
namespace {

constexpr std::size_t KEY_BYTES = 16;

}  // namespace

std::string make_access_key() {
    std::array<unsigned char, KEY_BYTES> bytes{};
    std::size_t got = 0;
    // getrandom may fill fewer bytes than asked or fail with EINTR on a signal, so the loop
    // retries from the first unfilled byte until all are filled.
    while (got < bytes.size()) {
        const ssize_t n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw Error("cannot read the OS random source: " + os_error_text(errno));
        }
        got += static_cast<std::size_t>(n);
    }
    static constexpr char HEX[] = "0123456789abcdef";
    std::string key;
    key.reserve(2 * KEY_BYTES);
    for (const unsigned char b : bytes) {
        key += HEX[b >> 4];
        key += HEX[b & 0xf];
    }
    return key;
}

bool access_key_matches(std::string_view expected, std::optional<std::string_view> given) {
    if (expected.empty() || !given || given->size() != expected.size()) return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < expected.size(); ++i)
        diff |= static_cast<unsigned char>(expected[i] ^ (*given)[i]);
    return diff == 0;
}

}  // namespace plim
