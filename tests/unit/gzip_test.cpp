// Pages go out gzip-compressed to browsers that take it.
#include <gtest/gtest.h>
#include <zlib.h>

#include "base/gzip.hpp"

namespace plim {
namespace {

// Decodes a whole gzip stream in one call. Window bits of 15 + 16 make zlib expect a gzip header
// and trailer rather than a zlib wrapper. The output buffer is a fixed 1 << 20 bytes, so a single
// Z_FINISH pass must reach Z_STREAM_END, and only inputs that expand to at most that size can
// pass.
std::string gunzip(const std::string& data) {
    z_stream s{};
    EXPECT_EQ(inflateInit2(&s, 15 + 16), Z_OK);
    std::string out(1 << 20, '\0');
    s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    s.avail_in = static_cast<uInt>(data.size());
    s.next_out = reinterpret_cast<Bytef*>(out.data());
    s.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(inflate(&s, Z_FINISH), Z_STREAM_END);
    // total_out is the number of bytes actually written, so this cuts the 1 MiB buffer down to the
    // decoded text.
    out.resize(s.total_out);
    inflateEnd(&s);
    return out;
}

TEST(Gzip, WhoTakesIt) {
    // An absent optional means no Accept-Encoding header at all, which is a different case from an
    // empty one. The cases show that the token is matched without regard to case, that a q of zero
    // in any spelling or an unreadable q refuses, that "*" accepts, and that "x-gzip" does not
    // count.
    const std::pair<std::optional<std::string>, bool> cases[] = {
        {"gzip", true},
        {"GZip", true},
        {"gzip, deflate, br, zstd", true},
        {"deflate, gzip;q=0.5", true},
        {"br ; q=1, gzip ; q=0.001", true},
        {"*", true},
        {"gzip;q=0", false},
        {"gzip;q=0.000", false},
        {"gzip;q=nope", false},
        {"identity", false},
        {"x-gzip", false},
        {"", false},
        {std::nullopt, false},
    };
    for (const auto& [header, takes] : cases) {
        HttpRequest r;
        if (header) r.headers.emplace_back("Accept-Encoding", *header);
        EXPECT_EQ(accepts_gzip(r), takes) << header.value_or("(none)");
    }
}

TEST(Gzip, ThePageIsSentCompressedOnlyToWhoTakesIt) {
    std::string text = "<!doctype html><title>player</title>";
    // 200 identical lines make the page highly repetitive, so the compressed copy must come out
    // under a tenth of the text's size.
    for (int i = 0; i < 200; ++i) text += "<p>the same line again and again</p>\n";
    const PageDocument page = PageDocument::compressed(text);
    ASSERT_TRUE(page.gzipped);
    EXPECT_LT(page.gzipped->size(), text.size() / 10);
    EXPECT_EQ(gunzip(*page.gzipped), text);
    // Even empty input must yield a complete gzip stream that decodes back to nothing.
    EXPECT_EQ(gunzip(gzip_compress("")), "");

    HttpRequest browser;
    browser.headers.emplace_back("Accept-Encoding", "gzip, deflate");
    const HttpReply zipped = page_document_reply(page, browser);
    EXPECT_EQ(zipped.status, 200);
    // Only the compressed reply carries Vary: Accept-Encoding; the plain reply below has
    // Content-Type alone.
    EXPECT_EQ(zipped.headers, (HeaderList{{"Content-Type", "text/html; charset=utf-8"},
                                          {"Content-Encoding", "gzip"},
                                          {"Vary", "Accept-Encoding"}}));
    // The reply's body is read as a slice, by offset and length, of a shared buffer.
    EXPECT_EQ(gunzip(zipped.shared_body->substr(zipped.shared_offset, zipped.shared_length)), text);

    const HttpReply plain = page_document_reply(page, HttpRequest{});
    EXPECT_EQ(plain.headers, (HeaderList{{"Content-Type", "text/html; charset=utf-8"}}));
    EXPECT_EQ(plain.shared_body->substr(plain.shared_offset, plain.shared_length), text);

    // A page made without compression goes out plain even to a browser that takes gzip.
    const PageDocument only_text(std::make_shared<const std::string>(text));
    EXPECT_EQ(page_document_reply(only_text, browser).headers, (HeaderList{{"Content-Type", "text/html; charset=utf-8"}}));
}

}  // namespace
}  // namespace plim
