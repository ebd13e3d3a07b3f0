/*
 * Compresses page documents with gzip through zlib opened at run time, and decides for each
 * request whether the compressed or the plain copy goes out. The zlib functions come from a
 * library loaded on the first call to zlib() and kept for the process. PageDocument::compressed
 * builds both forms once. page_document_reply then chooses between them by parsing Accept-Encoding
 * with accepts_gzip, trim, iequals and weight_of. A page whose compression failed has no gzipped
 * form and is always sent plain.
 */
#include "base/gzip.hpp"

// Types and constants only: the functions come from the library loaded below.
#include <zlib.h>

#include <algorithm>
#include <cstdlib>

#include "base/dynamic_library.hpp"
#include "base/error.hpp"

namespace plim {
namespace {

// The library is opened by this runtime name, so only the shared zlib is needed at run time, never
// its development files.
constexpr const char* ZLIB_SONAME = "libz.so.1";
// deflateInit2's window bits for a gzip wrapper around a full 32 KiB window.
constexpr int GZIP_WINDOW_BITS = 15 + 16;
// zlib's usual memory level: a balance between deflate's working memory and its speed.
constexpr int MEMORY_LEVEL = 8;

// Each function of zlib that this file calls, resolved from the one opened library.
struct Zlib {
    DynamicLibrary library{ZLIB_SONAME};
    PLIM_LIBRARY_FUNCTION(library, deflateInit2_);
    PLIM_LIBRARY_FUNCTION(library, deflate);
    PLIM_LIBRARY_FUNCTION(library, deflateBound);
    PLIM_LIBRARY_FUNCTION(library, deflateEnd);
    PLIM_LIBRARY_FUNCTION(library, zlibVersion);
};

// If loading throws, the static stays uninitialised and the next call tries again, so a missing
// zlib fails each compression rather than the whole process.
const Zlib& zlib() {
    static const Zlib loaded;
    return loaded;
}

// Strips only spaces and tabs, the whitespace allowed around list items and parameters in the
// header.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Equal lengths are required; letters compare by setting bit 0x20, which maps each ASCII capital
// onto its lowercase form.
bool iequals(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return (x | 0x20) == (y | 0x20);
    });
}

// "gzip;q=0.5" → weight 0.5; no q → 1; a q that does not parse → 0.
double weight_of(std::string_view params) {
    // Scans the parameters separated by ';' and stops at the first one of the form q=…; for
    // example, "level=1;q=0.8" skips "level=1" and yields 0.8.
    while (!params.empty()) {
        const auto semi = params.find(';');
        const std::string_view param = trim(params.substr(0, semi));
        if (param.size() > 2 && (param[0] == 'q' || param[0] == 'Q') && param[1] == '=') {
            // strtod needs a NUL-terminated string, so the value is copied out of the view first.
            const std::string value(param.substr(2));
            char* end = nullptr;
            const double q = std::strtod(value.c_str(), &end);
            // Any leftover character makes the weight 0: "q=abc" and "q=0.5x" both count as
            // refusing the coding.
            return end == value.c_str() + value.size() ? q : 0;
        }
        if (semi == std::string_view::npos) break;
        params.remove_prefix(semi + 1);
    }
    return 1;
}

}  // namespace

// All of the input goes through in one deflate call with Z_FINISH.
std::string gzip_compress(std::string_view bytes) {
    const Zlib& z = zlib();
    z_stream stream{};
    if (z.deflateInit2_(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, GZIP_WINDOW_BITS, MEMORY_LEVEL, Z_DEFAULT_STRATEGY,
                        z.zlibVersion(), static_cast<int>(sizeof(z_stream))) != Z_OK)
        throw Error("gzip: cannot start a stream");
    // deflateBound, asked after deflateInit2 so that it counts the gzip header and trailer, is
    // large enough for the whole output, so a single call always ends the stream.
    std::string out(z.deflateBound(&stream, static_cast<uLong>(bytes.size())), '\0');
    // zlib's input pointer is not const, but deflate only reads through it.
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    stream.avail_in = static_cast<uInt>(bytes.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    const int rc = z.deflate(&stream, Z_FINISH);
    const auto written = stream.total_out;
    // The stream is freed before rc is checked, so a failed compression leaks nothing.
    z.deflateEnd(&stream);
    if (rc != Z_STREAM_END) throw Error("gzip: compression failed");
    // Shrinks the bound-sized buffer to the bytes that were actually produced.
    out.resize(written);
    return out;
}

PageDocument PageDocument::compressed(std::string text) {
    PageDocument page(std::make_shared<const std::string>(std::move(text)));
    try {
        page.gzipped = std::make_shared<const std::string>(gzip_compress(*page.plain));
    } catch (const Error&) {
        // Without zlib the page still goes out, only larger.
    }
    return page;
}

HttpReply page_document_reply(const PageDocument& page, const HttpRequest& request) {
    HttpReply reply;
    reply.headers = {{"Content-Type", "text/html; charset=utf-8"}};
    // The gzip copy is sent only when it was built and the request accepts it; otherwise the plain
    // text goes out.
    if (page.gzipped && accepts_gzip(request)) {
        reply.headers.emplace_back("Content-Encoding", "gzip");
        // Tells caches that this reply depends on Accept-Encoding, so a compressed copy is never
        // served to a client that asked for plain text.
        reply.headers.emplace_back("Vary", "Accept-Encoding");
        reply.shared_body = page.gzipped;
    } else {
        reply.shared_body = page.plain;
    }
    reply.shared_length = reply.shared_body->size();
    // The page's own headers follow the content headers.
    reply.headers.insert(reply.headers.end(), page.headers.begin(), page.headers.end());
    return reply;
}

bool accepts_gzip(const HttpRequest& request) {
    const auto header = request.header("Accept-Encoding");
    if (!header) return false;
    std::string_view list = *header;
    while (!list.empty()) {
        const auto comma = list.find(',');
        // Each comma-separated item is split into its coding and its parameters; for example,
        // "deflate, gzip;q=0" yields coding gzip with weight 0, so the answer is false, while "br,
        // *;q=0.5" yields true.
        const std::string_view item = trim(list.substr(0, comma));
        const auto semi = item.find(';');
        const std::string_view coding = trim(item.substr(0, semi));
        const std::string_view params = semi == std::string_view::npos ? std::string_view() : item.substr(semi + 1);
        if ((iequals(coding, "gzip") || coding == "*") && weight_of(params) > 0) return true;
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    return false;
}

}  // namespace plim
