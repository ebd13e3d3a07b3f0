#pragma once
// The one HTTP/1.1 server adapter every server here is built on. Requests are
// parsed with Boost.Beast on Asio's asynchronous machinery, all network work
// on one serving thread; the handler decides the status, every header and the
// body (the adapter only adds Content-Length and honours keep-alive). No Range
// or 416 handling of its own: the player answers ranges by its own rules.
//
// A slow or idle client costs a socket and its small buffers, never a thread:
// each request's head and body must arrive within one deadline, however they
// trickle in, and every client address has a cap on open connections.
//
// Every user of the machine can reach a loopback port. A server that names
// the users it serves there asks the kernel who owns each loopback client's
// socket, once per connection: anyone else is answered 403 and closed before
// the connection counts against any cap.
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/http_client.hpp"  // HeaderList, find_header

namespace plim {

struct HttpRequest {
    std::string method;  // as sent, e.g. "GET"
    std::string target;  // the raw request target, e.g. "/poll?id=1&t=2"
    HeaderList headers;
    std::string body;
    std::string peer;  // "address:port" of the client
    // The client is on loopback and the kernel says its socket belongs to one
    // of the server's `loopback_users`.
    bool from_owner = false;
    std::optional<std::string> header(std::string_view name) const { return find_header(headers, name); }
};

struct HttpReply {
    int status = 200;
    HeaderList headers;  // sent as given, in order
    // The body: either `body`, or a slice of a shared immutable buffer (so an
    // audio file is never copied per request).
    std::string body;
    std::shared_ptr<const std::string> shared_body;
    std::size_t shared_offset = 0;
    std::size_t shared_length = 0;

    static HttpReply text(int status, std::string content_type, std::string body);
};

using HttpHandler = std::function<HttpReply(const HttpRequest&)>;

struct HttpServerOptions {
    std::string address = "127.0.0.1";
    std::uint16_t port = 0;                    // 0 = let the OS pick
    unsigned max_connections = 256;            // open at once, all clients together; more are closed at once
    unsigned max_connections_per_client = 32;  // open at once from one client address
    // Loopback connections are served only from sockets of these users (the
    // server's own first); empty = no such check, and no request is `from_owner`.
    std::vector<uid_t> loopback_users{};
    // Of `max_connections`, slots only connections `from_owner` may take, so
    // the network cannot hold every one.
    unsigned owner_reserve = 0;
    unsigned request_timeout_ms = 10000;       // the whole head and body of one request
    unsigned idle_timeout_ms = 15000;          // a kept-alive connection idle this long is closed
    unsigned write_timeout_ms = 30000;         // one whole reply
    std::size_t header_limit = 64 * 1024;
    std::size_t body_limit = 64u << 20;
    // Threads for handlers that may block (a relay to another service);
    // 0 = every handler runs on the serving thread itself.
    unsigned handler_threads = 4;
    // With handler threads: the requests that go to them (unset = all); the
    // others are answered on the serving thread.
    std::function<bool(const HttpRequest&)> offload{};
};

class HttpServer {
public:
    // Binds and listens at once; throws `Error` with the OS reason when it cannot.
    HttpServer(HttpServerOptions options, HttpHandler handler);
    ~HttpServer();  // stops and joins
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    std::uint16_t port() const;

    // Serves until stop(); blocks the calling thread. Replies already being
    // written get a short grace to finish.
    void run();
    // run() on a background thread owned by the server.
    void start();
    // Wakes run() and every connection; safe from any thread and from a signal
    // handler, idempotent.
    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The request target split at its first "?"; the query ends at the next "?".
struct RequestTarget {
    std::string_view path;
    std::string_view query;
};
RequestTarget split_target(std::string_view target);

// The value of the first "key=value" pair with exactly this key (no decoding);
// pairs without "=" do not count.
std::optional<std::string_view> query_value(std::string_view query, std::string_view key);

}  // namespace plim
