/*
 * Parses Host headers and URL authorities into a lower-cased name and a port. Servers use the
 * result for several checks: whether the Host names a loopback address on our port, whether Origin
 * or Sec-Fetch-Site point at another site, and whether forwarding headers suggest a proxy.
 * request_host, url_host and url_origin all go through parse_host_header, so an authority is
 * accepted or rejected by the same rules wherever it appears.
 */
#include "base/request_gate.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>

namespace plim {
namespace {

std::string_view trim_blanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

std::string lower_ascii(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    return out;
}

bool is_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
}

bool is_ipv6(std::string_view text) {
    in6_addr addr{};
    return ::inet_pton(AF_INET6, std::string(text).c_str(), &addr) == 1;
}

}  // namespace

// "Example.COM:8080" gives name "example.com" and port 8080; "[::1]:80" keeps its brackets. An
// unbracketed IPv6 address such as "::1" fails, because its name before the first colon is empty.
std::optional<HostHeader> parse_host_header(std::string_view value) {
    value = trim_blanks(value);
    std::string_view name, rest;
    if (value.starts_with('[')) {
        const auto close = value.find(']');
        // The first ']' ends the literal, so whatever follows must be a port or nothing.
        if (close == std::string_view::npos || !is_ipv6(value.substr(1, close - 1))) return std::nullopt;
        name = value.substr(0, close + 1);
        rest = value.substr(close + 1);
    } else {
        const auto colon = value.find(':');
        name = value.substr(0, colon);
        rest = colon == std::string_view::npos ? std::string_view() : value.substr(colon);
        if (name.empty() || !std::all_of(name.begin(), name.end(), is_name_char)) return std::nullopt;
    }
    HostHeader host{lower_ascii(name), std::nullopt};
    if (rest.empty()) return host;
    if (rest.front() != ':') return std::nullopt;
    const std::string_view digits = rest.substr(1);
    std::uint16_t port = 0;
    // Only digits, and at most five. from_chars then rejects 65536 to 99999 as out of range for
    // uint16_t.
    if (digits.empty() || digits.size() > 5 || !std::all_of(digits.begin(), digits.end(), [](char c) {
            return c >= '0' && c <= '9';
        }))
        return std::nullopt;
    const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    if (ec != std::errc() || ptr != digits.data() + digits.size()) return std::nullopt;
    host.port = port;
    return host;
}

std::optional<HostHeader> request_host(const HttpRequest& request) {
    std::optional<HostHeader> host;
    int seen = 0;
    for (const auto& [name, value] : request.headers)
        if (lower_ascii(name) == "host") {
            ++seen;
            host = parse_host_header(value);
        }
    // Two Host headers give nothing even when both parse. A single Host header that does not parse
    // also gives nothing.
    if (seen != 1) return std::nullopt;
    return host;
}

std::optional<std::string> url_host(std::string_view url) {
    const auto scheme = url.find("://");
    if (scheme == std::string_view::npos) return std::nullopt;
    std::string_view authority = url.substr(scheme + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    // rfind drops any user info up to the last '@'.
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    const auto host = parse_host_header(authority);
    if (!host) return std::nullopt;
    return host->name;
}

bool is_ip_literal(std::string_view name) {
    if (name.size() > 2 && name.front() == '[' && name.back() == ']') return is_ipv6(name.substr(1, name.size() - 2));
    in_addr addr{};
    return ::inet_pton(AF_INET, std::string(name).c_str(), &addr) == 1;
}

bool is_loopback_name(std::string_view name) {
    if (name == "localhost" || name == "[::1]") return true;
    in_addr addr{};
    if (::inet_pton(AF_INET, std::string(name).c_str(), &addr) != 1) return false;
    // Only the first octet is checked, so any 127.x.y.z counts.
    return (ntohl(addr.s_addr) >> 24) == 127;
}

std::optional<WebOrigin> url_origin(std::string_view url) {
    const auto sep = url.find("://");
    if (sep == std::string_view::npos) return std::nullopt;
    const std::string scheme = lower_ascii(url.substr(0, sep));
    std::uint16_t default_port = 0;
    if (scheme == "http")
        default_port = 80;
    else if (scheme == "https")
        default_port = 443;
    else
        return std::nullopt;
    std::string_view authority = url.substr(sep + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    // Unlike in url_host, a URL with user info is not an origin at all.
    if (authority.find('@') != std::string_view::npos) return std::nullopt;
    const auto host = parse_host_header(authority);
    if (!host) return std::nullopt;
    return WebOrigin{scheme, host->name, host->port.value_or(default_port)};
}

bool asks_upgrade(const HttpRequest& request) { return request.header("Upgrade").has_value(); }

bool is_foreign_origin(const HttpRequest& request, const std::optional<WebOrigin>& also_own) {
    const auto header = request.header("Origin");
    if (!header) return false;
    const auto origin = url_origin(trim_blanks(*header));
    if (!origin) return true;  // "null" (a sandboxed frame, a file) or worse
    if (also_own && *origin == *also_own) return false;
    const auto host = request_host(request);
    // Only name and port are compared; the scheme cannot be, since Host carries none.
    if (!host || host->name != origin->host) return true;
    // A Host without a port was typed for the origin's own default port.
    return host->port.value_or(origin->port) != origin->port;
}

bool has_browser_markers(const HttpRequest& request) {
    return request.header("Origin") || request.header("Sec-Fetch-Site") || asks_upgrade(request);
}

bool is_foreign_fetch(const HttpRequest& request) {
    const auto site = request.header("Sec-Fetch-Site");
    if (!site) return false;
    const std::string value = lower_ascii(trim_blanks(*site));
    // The value is trimmed and lower-cased before the test, so any other value, including
    // "same-site", counts as foreign.
    return value != "same-origin" && value != "none";
}

HeaderList private_document_headers(const std::vector<std::string>& frame_origins) {
    std::string ancestors = "frame-ancestors 'self'";
    for (const auto& origin : frame_origins) ancestors += " " + origin;
    HeaderList headers{{"Content-Security-Policy", ancestors},
                       {"Cache-Control", "no-store"},
                       {"Referrer-Policy", "no-referrer"}};
    // The older header says the same where it can: it knows no list.
    if (frame_origins.empty()) headers.emplace_back("X-Frame-Options", "SAMEORIGIN");
    return headers;
}

bool is_direct_owner_request(const HttpRequest& request, std::uint16_t port, bool proxied_path) {
    if (!request.from_owner || proxied_path) return false;
    // Any of these headers rules the request out, whatever its value.
    for (const char* forwarded : {"Forwarded", "X-Forwarded-For", "X-Forwarded-Host", "X-Forwarded-Proto", "Via"})
        if (request.header(forwarded)) return false;
    const auto host = request_host(request);
    // An empty optional compares unequal to port, so a Host without an explicit port fails here.
    return host && is_loopback_name(host->name) && host->port == port;
}

}  // namespace plim
