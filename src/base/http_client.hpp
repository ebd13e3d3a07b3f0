#pragma once
// One small RAII wrapper over libcurl: blocking requests with an optional user
// agent and a total timeout; proxies and TLS follow libcurl's defaults. The
// library is opened when the first client is built, not at process start.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace plim {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Case-insensitive lookup of the first header with that name.
std::optional<std::string> find_header(const HeaderList& headers, std::string_view name);

struct HttpResponse {
    long status = 0;
    HeaderList headers;  // names as the server sent them, in order
    std::string body;
    bool truncated = false;  // the body stopped at the client's `max_body`; the rest was not read
    std::optional<std::string> header(std::string_view name) const { return find_header(headers, name); }
};

// No response arrived: refused, unresolvable, TLS, timeout or an unusable URL.
class TransportError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
    bool timed_out = false;
};

// The status line and headers arrived, but the body could not be read to its
// end (the connection dropped, the time ran out). Callers that only care that
// no whole response came catch it as a TransportError.
class BodyReadError : public TransportError {
public:
    BodyReadError(const std::string& what, long status, HeaderList headers)
        : TransportError(what), status(status), headers(std::move(headers)) {}
    long status;
    HeaderList headers;
};

class HttpClient {
public:
    // `user_agent` nothing = no User-Agent header at all.
    HttpClient(std::optional<std::string> user_agent, std::chrono::milliseconds timeout);
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // The total time one request may take, connection and whole body included.
    std::chrono::milliseconds timeout() const;

    // For our own servers on 127.0.0.1: no proxy from the environment may
    // carry the request elsewhere, and no redirect is followed off the box.
    void direct_only() { direct_only_ = true; }

    // Reads at most `bytes` of a response body: the transfer stops there and
    // the response comes back with what arrived, marked `truncated`. For
    // replies whose size the server decides (a streaming server can send
    // forever within the time limit). Headers are always capped
    // (RESPONSE_HEADERS_MAX_BYTES; more is a TransportError).
    void max_body(std::size_t bytes) { max_body_ = bytes; }

    // A request under way gives up (a TransportError) soon after `flag` turns
    // true, within about a second: for work that no longer matters once a
    // sibling request has failed. The flag must outlive the client.
    void abort_when(const std::atomic<bool>& flag) { abort_flag_ = &flag; }

    HttpResponse get(const std::string& url, const HeaderList& headers = {});
    HttpResponse post(const std::string& url, std::string_view body, const HeaderList& headers = {});
    HttpResponse request(std::string_view method, const std::string& url, std::optional<std::string_view> body,
                         const HeaderList& headers = {});

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    bool direct_only_ = false;
    std::size_t max_body_ = SIZE_MAX;
    const std::atomic<bool>* abort_flag_ = nullptr;
};

inline constexpr std::size_t RESPONSE_HEADERS_MAX_BYTES = 256 * 1024;

// The standard reason phrase, or "<unknown status code>".
std::string_view reason_phrase(long status);

}  // namespace plim
