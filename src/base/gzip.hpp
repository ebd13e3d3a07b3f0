#pragma once
// gzip for the pages the servers send: zlib, opened on first use like the
// other libraries only a few commands need.
#include <memory>
#include <string>
#include <string_view>

#include "base/http_server.hpp"

namespace plim {

// `bytes` as one gzip member at the best compression. Throws `Error` when
// zlib cannot be loaded or fails.
std::string gzip_compress(std::string_view bytes);

// The request's Accept-Encoding names gzip (or "*") with a weight above zero.
bool accepts_gzip(const HttpRequest& request);

// A page document as sent: the text, and the same gzip-compressed, each built
// once and shared by every reply.
struct PageDocument {
    std::shared_ptr<const std::string> plain;
    std::shared_ptr<const std::string> gzipped;  // null: always sent plain
    HeaderList headers;                          // sent with every reply of it, after the content headers

    // The text alone, never compressed.
    PageDocument(std::shared_ptr<const std::string> text) : plain(std::move(text)) {}  // NOLINT: implicit on purpose
    // The text and its compressed form; plain only when zlib cannot be had.
    static PageDocument compressed(std::string text);
};

// 200 "text/html; charset=utf-8" with the page, compressed when the browser
// takes gzip.
HttpReply page_document_reply(const PageDocument& page, const HttpRequest& request);

}  // namespace plim
