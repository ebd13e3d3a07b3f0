/*
 * Finds the user id that owns the client end of a TCP connection this process accepted, and
 * answers whether an address is loopback. The kernel's sock_diag netlink interface is asked first
 * for the one socket whose source is the peer and whose destination is us. Only when that
 * interface cannot answer is /proc/net/tcp or tcp6 scanned for the same pair of endpoints.
 * Addresses are first unmapped from v4-mapped IPv6, so both lookups compare endpoints in the
 * family the kernel reports. A separate routine turns user names or numeric ids into a
 * deduplicated uid list that always starts with our own uid.
 */
#include "base/peer_owner.hpp"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <fstream>

#include <fmt/format.h>

namespace plim {
namespace {

// The kernel answers an exact lookup at once; this only bounds a kernel that
// does not answer at all.
constexpr timeval DIAG_ANSWER_WAIT{0, 200000};
// /proc/net/tcp has one short line per socket; a machine with a million
// sockets stays under this.
constexpr std::size_t PROC_TCP_MAX_BYTES = 256u << 20;

// A v4-mapped IPv6 address as the IPv4 one it stands for; any other address as it is.
sockaddr_storage unmapped(const sockaddr* address) {
    // Zero-filled, so an address of any other family comes back with family 0, which the callers
    // refuse or print as nothing.
    sockaddr_storage out{};
    if (address->sa_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
        if (IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr)) {
            auto* v4 = reinterpret_cast<sockaddr_in*>(&out);
            v4->sin_family = AF_INET;
            v4->sin_port = v6->sin6_port;
            // Bytes 12 to 15 of ::ffff:a.b.c.d hold a.b.c.d.
            std::memcpy(&v4->sin_addr, &v6->sin6_addr.s6_addr[12], 4);
            return out;
        }
        std::memcpy(&out, address, sizeof(sockaddr_in6));
        return out;
    }
    if (address->sa_family == AF_INET) std::memcpy(&out, address, sizeof(sockaddr_in));
    return out;
}

const sockaddr* as_addr(const sockaddr_storage& s) { return reinterpret_cast<const sockaddr*>(&s); }

// The port stays in network byte order; the netlink request wants it so, and ntohs is applied only
// for printing.
std::uint16_t port_of(const sockaddr_storage& s) {
    return s.ss_family == AF_INET ? reinterpret_cast<const sockaddr_in*>(&s)->sin_port
                                  : reinterpret_cast<const sockaddr_in6*>(&s)->sin6_port;
}

// For IPv4 only the first word is written; the rest of the zeroed request stays zero.
void copy_address(__be32 (&dst)[4], const sockaddr_storage& s) {
    if (s.ss_family == AF_INET)
        std::memcpy(dst, &reinterpret_cast<const sockaddr_in*>(&s)->sin_addr, 4);
    else
        std::memcpy(dst, &reinterpret_cast<const sockaddr_in6*>(&s)->sin6_addr, 16);
}

// Closes the descriptor on every return path of the lookup.
struct Fd {
    int fd;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// The sock_diag way: one request naming the client's socket exactly (its
// local end is the peer, its remote end is us).
enum class DiagAnswer { found, not_found, unavailable };
DiagAnswer diag_lookup(const sockaddr_storage& local, const sockaddr_storage& peer, uid_t& uid) {
    const Fd sock{::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)};
    if (sock.fd < 0) return DiagAnswer::unavailable;
    ::setsockopt(sock.fd, SOL_SOCKET, SO_RCVTIMEO, &DIAG_ANSWER_WAIT, sizeof DIAG_ANSWER_WAIT);

    struct {
        nlmsghdr head;
        inet_diag_req_v2 req;
    } msg{};
    msg.head.nlmsg_len = sizeof msg;
    msg.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    msg.head.nlmsg_flags = NLM_F_REQUEST;
    msg.head.nlmsg_seq = 1;
    msg.req.sdiag_family = static_cast<__u8>(peer.ss_family);
    msg.req.sdiag_protocol = IPPROTO_TCP;
    // Every state bit set, so the socket matches whatever TCP state it is in.
    msg.req.idiag_states = ~0u;
    // Seen from the client's socket, its source is the peer and its destination is our local end.
    msg.req.id.idiag_sport = port_of(peer);
    msg.req.id.idiag_dport = port_of(local);
    copy_address(msg.req.id.idiag_src, peer);
    copy_address(msg.req.id.idiag_dst, local);
    // No cookie is known, so the kernel matches by addresses and ports alone.
    msg.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(sock.fd, &msg, sizeof msg, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) < 0)
        return DiagAnswer::unavailable;

    // Aligned so the casts to nlmsghdr below read aligned headers.
    alignas(nlmsghdr) std::array<char, 8192> buf{};
    const ssize_t n = ::recv(sock.fd, buf.data(), buf.size(), 0);
    if (n < 0) return DiagAnswer::unavailable;
    auto len = static_cast<unsigned>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf.data()); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
        if (h->nlmsg_type == NLMSG_ERROR) {
            const auto* err = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
            // ENOENT: no such socket (the client has gone). Anything else:
            // this kernel will not tell us; try the other way.
            if (h->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr)) && err->error == -ENOENT) return DiagAnswer::not_found;
            return DiagAnswer::unavailable;
        }
        // Messages of other types, or too short to hold an inet_diag_msg, are passed over.
        if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
        uid = static_cast<const inet_diag_msg*>(NLMSG_DATA(h))->idiag_uid;
        return DiagAnswer::found;
    }
    // A reply with no usable message counts as unavailable, which sends the caller to the /proc
    // scan.
    return DiagAnswer::unavailable;
}

std::optional<uid_t> proc_lookup(const sockaddr_storage& local, const sockaddr_storage& peer) {
    std::ifstream in(peer.ss_family == AF_INET ? "/proc/net/tcp" : "/proc/net/tcp6");
    if (!in) return std::nullopt;
    // In the table each line is written from its socket's side, so the client's socket lists the
    // peer as local and us as remote.
    const std::string want_local = proc_tcp_endpoint(as_addr(peer));
    const std::string want_remote = proc_tcp_endpoint(as_addr(local));
    std::string line;
    std::size_t read = 0;
    // The byte cap bounds the scan even if the file never ends; the extra one counts the newline
    // getline drops.
    while (read < PROC_TCP_MAX_BYTES && std::getline(in, line)) {
        read += line.size() + 1;
        const auto parsed = parse_proc_tcp_line(line);
        if (parsed && parsed->local == want_local && parsed->remote == want_remote) return parsed->uid;
    }
    return std::nullopt;
}

bool all_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

bool is_loopback_address(const sockaddr* address) {
    const sockaddr_storage a = unmapped(address);
    if (a.ss_family == AF_INET)
        return (ntohl(reinterpret_cast<const sockaddr_in*>(&a)->sin_addr.s_addr) >> 24) == 127;
    if (a.ss_family == AF_INET6) return IN6_IS_ADDR_LOOPBACK(&reinterpret_cast<const sockaddr_in6*>(&a)->sin6_addr);
    return false;
}

std::optional<uid_t> tcp_peer_uid(const sockaddr* local, const sockaddr* peer) {
    const sockaddr_storage l = unmapped(local);
    const sockaddr_storage p = unmapped(peer);
    // Only the peer's family is checked; the local address is used as given after unmapping.
    if (p.ss_family != AF_INET && p.ss_family != AF_INET6) return std::nullopt;
    uid_t uid = 0;
    switch (diag_lookup(l, p, uid)) {
        case DiagAnswer::found:
            return uid;
        case DiagAnswer::not_found:
            // The socket is gone, so /proc would not find it either.
            return std::nullopt;
        case DiagAnswer::unavailable:
            return proc_lookup(l, p);
    }
    return std::nullopt;
}

std::vector<uid_t> trusted_uids(const std::vector<std::string>& names, std::vector<std::string>& unknown) {
    // Our own uid is first and always present, whatever the names hold.
    std::vector<uid_t> uids{::getuid()};
    for (const auto& name : names) {
        std::optional<uid_t> uid;
        // An all-digit name is a numeric uid; one that overflows uid_t is reported as unknown.
        if (all_digits(name)) {
            uid_t value = 0;
            const auto [ptr, ec] = std::from_chars(name.data(), name.data() + name.size(), value);
            if (ec == std::errc() && ptr == name.data() + name.size()) uid = value;
        } else {
            passwd entry{};
            passwd* found = nullptr;
            std::array<char, 16384> buf{};
            // A lookup error or a missing entry both leave uid empty, so the name goes to unknown.
            if (::getpwnam_r(name.c_str(), &entry, buf.data(), buf.size(), &found) == 0 && found) uid = found->pw_uid;
        }
        if (!uid) {
            unknown.push_back(name);
            continue;
        }
        // Duplicates, including our own uid named again, are kept once, in first-seen order.
        if (std::find(uids.begin(), uids.end(), *uid) == uids.end()) uids.push_back(*uid);
    }
    return uids;
}

std::optional<ProcTcpLine> parse_proc_tcp_line(std::string_view line) {
    // "  sl  local_address rem_address   st tx_queue:rx_queue tr:tm->when retrnsmt   uid ..."
    std::array<std::string_view, 8> fields{};
    std::size_t count = 0;
    while (count < fields.size()) {
        const auto start = line.find_first_not_of(' ');
        if (start == std::string_view::npos) break;
        line.remove_prefix(start);
        const auto end = line.find(' ');
        // When no space follows, substr takes the rest of the line as the last field.
        fields[count++] = line.substr(0, end);
        if (end == std::string_view::npos) break;
        line.remove_prefix(end);
    }
    // The header line fails here, since its first field "sl" has no colon.
    if (count < 8 || !fields[0].ends_with(':') || !all_digits(fields[7])) return std::nullopt;
    ProcTcpLine out{std::string(fields[1]), std::string(fields[2]), 0};
    const auto [ptr, ec] = std::from_chars(fields[7].data(), fields[7].data() + fields[7].size(), out.uid);
    if (ec != std::errc() || ptr != fields[7].data() + fields[7].size()) return std::nullopt;
    return out;
}

std::string proc_tcp_endpoint(const sockaddr* address) {
    const sockaddr_storage a = unmapped(address);
    std::string out;
    if (a.ss_family == AF_INET) {
        // The kernel prints the address word as it lies in memory.
        std::uint32_t word = 0;
        std::memcpy(&word, &reinterpret_cast<const sockaddr_in*>(&a)->sin_addr, 4);
        out = fmt::format("{:08X}", word);
    } else if (a.ss_family == AF_INET6) {
        const auto& bytes = reinterpret_cast<const sockaddr_in6*>(&a)->sin6_addr.s6_addr;
        // IPv6 is printed as four such words, each in memory order.
        for (int i = 0; i < 4; ++i) {
            std::uint32_t word = 0;
            std::memcpy(&word, bytes + 4 * i, 4);
            out += fmt::format("{:08X}", word);
        }
    } else {
        // An empty result never equals a table field, since split fields are never empty.
        return out;
    }
    // Port in host order as four hex digits: 8080 becomes ":1F90".
    return out + fmt::format(":{:04X}", ntohs(port_of(a)));
}

}  // namespace plim
