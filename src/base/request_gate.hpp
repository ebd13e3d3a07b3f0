#pragma once
// What the servers check before they answer: the Host a request names (a DNS
// rebinding page names its own host, not ours) and where a browser says the
// request comes from (another site's page says so in Sec-Fetch-Site).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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

// A browser request sent by a page of another origin: Sec-Fetch-Site is
// present and neither "same-origin" nor "none" (a typed address or bookmark).
// Clients that are not browsers send no such header.
bool is_foreign_fetch(const HttpRequest& request);

}  // namespace plim
