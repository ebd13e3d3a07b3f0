/*
 * Checks sha256 and base64 against known answers, comparing digests as lowercase hex.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base/crypto.hpp"

namespace plim {
namespace {
using namespace std::literals;

// Two lowercase hex digits per byte in digest order, so a 32-byte digest gives 64 characters.
std::string hex(const Sha256& md) {
    std::string out;
    for (const unsigned char b : md) out += fmt::format("{:02x}", b);
    return out;
}

TEST(Crypto, Sha256KnownAnswers) {
    EXPECT_EQ(hex(sha256("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(hex(sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // The sv literal keeps the embedded NUL, so three bytes are hashed rather than one.
    EXPECT_EQ(hex(sha256("a\0b"sv)), "59b271ae1bbcb1d31d41929817f4b16fb439eb4f31520b5ad1d5ce98920a7138")
        << "bytes after a NUL must count";
}

TEST(Crypto, Base64OfTheStandardVectors) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xff\xfe\x00"sv, "//4A"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(base64(in), out) << in;
}

}  // namespace
}  // namespace plim
