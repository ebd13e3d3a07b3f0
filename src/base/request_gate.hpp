#pragma once
// What the servers check before they answer: the Host a request names (a DNS
// rebinding page names its own host, not ours) and where a browser says the
// request comes from (Origin, Sec-Fetch-Site, an Upgrade to a WebSocket).
// These are evidence, not proof: a browser sends no fetch metadata on a
// WebSocket handshake or to a plain-http name that is not loopback, so what
// changes state also needs the page's access key (base/access_key.hpp).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/http_server.hpp"

namespace plim {

// A Host header value split into its name (lower-cased; an IPv6 literal keeps
// its brackets) and its port, if any.
struct HostHeader {
    std::string name;
    std::optional<std::uint16_t> port;
    bool operator==(const HostHeader&) const = default;
};

// Nothing when the value is not a host name or IP literal with an optional
// decimal port.
std::optional<HostHeader> parse_host_header(std::string_view value);

// The request's Host, when it carries exactly one that parses.
std::optional<HostHeader> request_host(const HttpRequest& request);

// The host name of an absolute URL ("https://u@h.example:8443/x" → "h.example"),
// lower-cased; nothing when the URL has none.
std::optional<std::string> url_host(std::string_view url);

// A dotted-quad IPv4 address or a bracketed IPv6 address.
bool is_ip_literal(std::string_view name);

// 127.0.0.0/8, "localhost" and "[::1]" (names as parse_host_header gives them).
bool is_loopback_name(std::string_view name);

// A web origin: scheme and host lower-cased, the port made explicit.
struct WebOrigin {
    std::string scheme;
    std::string host;
    std::uint16_t port = 0;
    bool operator==(const WebOrigin&) const = default;
};

// The origin of an absolute http or https URL ("http://H:8080/proxy/1/" →
// http, h, 8080); nothing for anything else, "null" included.
std::optional<WebOrigin> url_origin(std::string_view url);

// The request asks to switch protocols (a WebSocket handshake). No server here
// has such a route.
bool asks_upgrade(const HttpRequest& request);

// An Origin header is present and names neither the host the request was sent
// to (its Host, same name and port) nor `also_own` (the editor proxy's origin,
// whose page may reach us under another name).
bool is_foreign_origin(const HttpRequest& request, const std::optional<WebOrigin>& also_own);

// Only browsers send these: Origin, Sec-Fetch-Site, Upgrade. Scripts and curl
// send none of them.
bool has_browser_markers(const HttpRequest& request);

// A browser request sent by a page of another origin: Sec-Fetch-Site is
// present and neither "same-origin" nor "none" (a typed address or bookmark).
// Clients that are not browsers send no such header.
bool is_foreign_fetch(const HttpRequest& request);

// The headers of a page document that holds a key: never stored by a cache,
// never named in a Referer, and framed by nothing but its own origin and
// `frame_origins` (origins as "scheme://host:port").
HeaderList private_document_headers(const std::vector<std::string>& frame_origins);

// The request came straight from one of the server's own users on loopback,
// naming us by a loopback name and our own port, with no sign of a proxy on
// the way (a path prefix, forwarding headers). Only such a request may have
// a keyed document without the key.
bool is_direct_owner_request(const HttpRequest& request, std::uint16_t port, bool proxied_path);

}  // namespace plim
