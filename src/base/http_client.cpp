/*
 * Sends HTTP requests through libcurl, opened at run time when the first client is made, and turns
 * each reply or failure into an HttpResponse or a thrown error. An HttpClient owns one easy
 * handle, which is reset before each request so that no option carries over. It is then set from
 * the client's timeout, user agent, redirect and proxy choice, body cap and abort flag. Two
 * callbacks fill the response: on_body appends the body up to its cap, and on_header collects the
 * headers of the latest status line and records when its blank line ends the head. After the
 * transfer, the state these callbacks left decides the result: a truncated body returned as it is,
 * a header overflow, a failed body read, or a transport error.
 */
#include "base/http_client.hpp"

// Types and constants only: the functions come from the library loaded below.
#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include <fmt/format.h>

#include "base/dynamic_library.hpp"
#include "base/error.hpp"

namespace plim {
namespace {

// Compares lengths first, then each byte with std::tolower; the cast to unsigned char keeps bytes
// above 127 out of undefined behaviour.
bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// The body being received, up to its cap.
struct Body {
    std::string* text;
    std::size_t max;
    bool truncated = false;
};

// libcurl may call this many times, once per chunk it receives. For example, with max 10, 8 bytes
// held and a 5-byte chunk, room is 2: two bytes are kept, truncated is set, and returning 0 ends
// the transfer.
std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
    auto* body = static_cast<Body*>(user);
    const std::size_t len = size * n;
    // Cannot wrap below zero, since text never grows past max.
    const std::size_t room = body->max - body->text->size();
    if (len > room) {
        body->text->append(data, room);
        body->truncated = true;
        return 0;  // ends the transfer (CURLE_WRITE_ERROR)
    }
    body->text->append(data, len);
    return len;
}

// The head of the response being received: headers, and whether its blank
// line has come (the body follows).
struct Head {
    HeaderList* headers;
    // Parsed from the latest status line, so after a redirect that is followed it belongs to the
    // final response.
    long status = 0;
    bool complete = false;
    std::size_t bytes = 0;  // header bytes so far, over every interim response
    bool too_large = false;
};

// Called once for each header line, status line and blank line, each with its line ending still
// attached.
std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
    auto* head = static_cast<Head*>(user);
    auto* headers = head->headers;
    // The byte count is never reset by a new status line, so a chain of redirects shares one cap.
    head->bytes += size * n;
    if (head->bytes > RESPONSE_HEADERS_MAX_BYTES) {
        head->too_large = true;
        return 0;  // ends the transfer
    }
    std::string_view line(data, size * n);
    // A new status line (after a redirect or 100-continue) starts a fresh set.
    if (line.starts_with("HTTP/")) {
        headers->clear();
        head->complete = false;
        const auto sp = line.find(' ');
        // Takes the three characters after the first space: "HTTP/1.1 200 OK" and "HTTP/2 200"
        // both give 200; a line with no space gives 0.
        head->status = sp == std::string_view::npos ? 0 : std::atol(std::string(line.substr(sp + 1, 3)).c_str());
        return size * n;
    }
    if (line == "\r\n" || line == "\n") head->complete = true;
    const auto colon = line.find(':');
    // Only the value is trimmed; the name keeps any spaces it came with.
    if (colon != std::string_view::npos) {
        auto value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ' ||
                                  value.back() == '\t'))
            value.remove_suffix(1);
        headers->emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
    return size * n;
}

// Asked by libcurl every so often during a transfer: non-zero ends it.
int on_transfer_info(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<const std::atomic<bool>*>(user)->load() ? 1 : 0;
}

// libcurl and its dependency chain (TLS, Kerberos, LDAP, SSH, IDN …) cost
// every process several times the start of the program itself, while most
// commands never make a request; so the library is opened on the first one.
constexpr const char* CURL_SONAME = "libcurl.so.4";

// A shorthand so that each member below names only the function.
#define PLIM_CURL_FUNCTION(name) PLIM_LIBRARY_FUNCTION(library, name)

struct Curl {
    DynamicLibrary library{CURL_SONAME};
    PLIM_CURL_FUNCTION(curl_global_init);
    PLIM_CURL_FUNCTION(curl_easy_init);
    PLIM_CURL_FUNCTION(curl_easy_cleanup);
    PLIM_CURL_FUNCTION(curl_easy_reset);
    PLIM_CURL_FUNCTION(curl_easy_setopt);
    PLIM_CURL_FUNCTION(curl_easy_perform);
    PLIM_CURL_FUNCTION(curl_easy_getinfo);
    PLIM_CURL_FUNCTION(curl_easy_strerror);
    PLIM_CURL_FUNCTION(curl_slist_append);
    PLIM_CURL_FUNCTION(curl_slist_free_all);

    // Runs once, when the static in curl() is first built.
    Curl() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

#undef PLIM_CURL_FUNCTION

// Loaded once per process (the static's initialisation is thread-safe and
// also serialises curl_global_init); a failed load is tried again next time.
const Curl& curl() {
    static const Curl loaded;
    return loaded;
}

}  // namespace

// Returns a copy of the first value whose name matches, ignoring case; later duplicates are never
// seen.
std::optional<std::string> find_header(const HeaderList& headers, std::string_view name) {
    for (const auto& [k, v] : headers)
        if (iequals(k, name)) return v;
    return std::nullopt;
}

// Keeps the libcurl types out of the header; api points at the process-wide Curl, which is never
// freed.
struct HttpClient::Impl {
    const Curl* api = nullptr;
    CURL* curl = nullptr;
    std::optional<std::string> user_agent;
    std::chrono::milliseconds timeout;
};

// Impl is built first, so if this constructor throws, impl_ frees it and the destructor never
// runs.
HttpClient::HttpClient(std::optional<std::string> user_agent, std::chrono::milliseconds timeout)
    : impl_(std::make_unique<Impl>()) {
    try {
        impl_->api = &curl();
    } catch (const Error& e) {
        // Keeps the cause from the failed load inside the client's own message.
        throw Error::wrap("cannot create the HTTP client", e);
    }
    impl_->curl = impl_->api->curl_easy_init();
    if (impl_->curl == nullptr) throw Error("cannot create the HTTP client");
    impl_->user_agent = std::move(user_agent);
    impl_->timeout = timeout;
}

std::chrono::milliseconds HttpClient::timeout() const { return impl_->timeout; }

// Cleans up only a handle that was actually created.
HttpClient::~HttpClient() {
    if (impl_ && impl_->curl) impl_->api->curl_easy_cleanup(impl_->curl);
}

HttpResponse HttpClient::get(const std::string& url, const HeaderList& headers) {
    return request("GET", url, std::nullopt, headers);
}

HttpResponse HttpClient::post(const std::string& url, std::string_view body, const HeaderList& headers) {
    return request("POST", url, body, headers);
}

// Uses one easy handle for every call, so an HttpClient must not run two requests at once.
HttpResponse HttpClient::request(std::string_view method, const std::string& url, std::optional<std::string_view> body,
                                 const HeaderList& headers) {
    const Curl& api = *impl_->api;
    CURL* c = impl_->curl;
    // Reset clears every option from the last request but keeps the handle's open connections and
    // caches, so later requests to the same host can reuse them.
    api.curl_easy_reset(c);
    HttpResponse response;
    // libcurl writes its detailed message here; the buffer only has to outlive curl_easy_perform
    // below, which it does.
    char errbuf[CURL_ERROR_SIZE] = {0};

    api.curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    api.curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    // Stops libcurl from using signals for its timeouts, which would be unsafe in a threaded
    // process.
    api.curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    // By libcurl's rule, a zero timeout means the transfer has no time limit.
    api.curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(impl_->timeout.count()));
    // When direct_only_ is set, redirects are not followed and every proxy is bypassed.
    api.curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, direct_only_ ? 0L : 1L);
    if (direct_only_) api.curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
    api.curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
    // The sink and head live on this stack frame, which the transfer never outlives, so the
    // pointers handed to libcurl stay valid.
    Body body_sink{&response.body, max_body_};
    api.curl_easy_setopt(c, CURLOPT_WRITEDATA, &body_sink);
    Head head{&response.headers};
    api.curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
    api.curl_easy_setopt(c, CURLOPT_HEADERDATA, &head);
    if (impl_->user_agent) api.curl_easy_setopt(c, CURLOPT_USERAGENT, impl_->user_agent->c_str());
    // libcurl calls the progress callback only when NOPROGRESS is off. When the flag is raised,
    // the transfer ends with CURLE_ABORTED_BY_CALLBACK, which is then reported like any other
    // failure below.
    if (abort_flag_) {
        api.curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
        api.curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_transfer_info);
        api.curl_easy_setopt(c, CURLOPT_XFERINFODATA, const_cast<std::atomic<bool>*>(abort_flag_));
    }

    // libcurl does not copy this list, so it is freed only after curl_easy_perform returns.
    curl_slist* list = nullptr;
    for (const auto& [k, v] : headers) list = api.curl_slist_append(list, (k + ": " + v).c_str());
    // libcurl would otherwise add "Expect: 100-continue" to larger bodies.
    if (body) list = api.curl_slist_append(list, "Expect:");
    if (list) api.curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);

    const std::string method_str(method);
    // GET and HEAD have dedicated options; any other method is sent by name.
    if (method == "GET") {
        api.curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    } else if (method == "HEAD") {
        api.curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    } else {
        api.curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method_str.c_str());
    }
    // Setting POSTFIELDS turns the request into a POST, so any other method with a body has to be
    // named again. The data is not copied, so the body must stay valid until the transfer ends.
    if (body) {
        api.curl_easy_setopt(c, CURLOPT_POSTFIELDS, body->data());
        api.curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
        if (method != "POST") api.curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method_str.c_str());
    }

    const CURLcode rc = api.curl_easy_perform(c);
    if (list) api.curl_slist_free_all(list);
    // Both overflows end the transfer with CURLE_WRITE_ERROR, so the flags the callbacks set tell
    // them apart. The header cap is checked first.
    if (rc == CURLE_WRITE_ERROR && head.too_large)
        throw TransportError(fmt::format("response headers larger than {} bytes", RESPONSE_HEADERS_MAX_BYTES));
    if (rc == CURLE_WRITE_ERROR && body_sink.truncated) {
        // Stopped by us at the cap: the response is what came.
        response.status = head.status;
        response.truncated = true;
        return response;
    }
    if (rc != CURLE_OK) {
        // Prefers libcurl's detailed message and falls back to the generic text for the code.
        std::string text = errbuf[0] ? std::string(errbuf) : std::string(api.curl_easy_strerror(rc));
        // A whole final head came, so the failure struck its body (not an
        // interim 1xx, not a redirect on its way to the next address).
        const bool redirecting = !direct_only_ && head.status >= 300 && head.status < 400 &&
                                 find_header(response.headers, "Location").has_value();
        if (head.complete && head.status >= 200 && !redirecting) {
            BodyReadError e(text, head.status, std::move(response.headers));
            e.timed_out = rc == CURLE_OPERATION_TIMEDOUT;
            throw e;
        }
        TransportError e(text);
        e.timed_out = rc == CURLE_OPERATION_TIMEDOUT;
        throw e;
    }
    // On success the status is the final response's, after any redirects were followed.
    api.curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
    return response;
}

// Maps known status codes to their standard phrases; any other code gets a placeholder, never an
// empty string.
std::string_view reason_phrase(long status) {
    switch (status) {
        case 100: return "Continue";
        case 101: return "Switching Protocols";
        case 102: return "Processing";
        case 103: return "Early Hints";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 203: return "Non Authoritative Information";
        case 204: return "No Content";
        case 205: return "Reset Content";
        case 206: return "Partial Content";
        case 207: return "Multi-Status";
        case 208: return "Already Reported";
        case 226: return "IM Used";
        case 300: return "Multiple Choices";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 305: return "Use Proxy";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 402: return "Payment Required";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 406: return "Not Acceptable";
        case 407: return "Proxy Authentication Required";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 411: return "Length Required";
        case 412: return "Precondition Failed";
        case 413: return "Payload Too Large";
        case 414: return "URI Too Long";
        case 415: return "Unsupported Media Type";
        case 416: return "Range Not Satisfiable";
        case 417: return "Expectation Failed";
        case 418: return "I'm a teapot";
        case 421: return "Misdirected Request";
        case 422: return "Unprocessable Entity";
        case 423: return "Locked";
        case 424: return "Failed Dependency";
        case 426: return "Upgrade Required";
        case 428: return "Precondition Required";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 451: return "Unavailable For Legal Reasons";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        case 505: return "HTTP Version Not Supported";
        case 506: return "Variant Also Negotiates";
        case 507: return "Insufficient Storage";
        case 508: return "Loop Detected";
        case 510: return "Not Extended";
        case 511: return "Network Authentication Required";
        default: return "<unknown status code>";
    }
}

}  // namespace plim
