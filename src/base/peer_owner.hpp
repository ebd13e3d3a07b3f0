#pragma once
// Who is at the other end of a loopback connection. Every user of the machine
// can connect to 127.0.0.1, so a server that hands out a secret there asks the
// kernel which user owns the client's socket: for a TCP connection on this
// machine, both ends are in the kernel's socket table.
#include <sys/socket.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plim {

// 127.0.0.0/8, ::1 and ::ffff:127.0.0.0/104.
bool is_loopback_address(const sockaddr* address);

// The uid owning the socket that connected from `peer` to our `local`
// endpoint; nothing when the kernel knows no such socket (it has gone) or
// cannot be asked. Asks the kernel's socket diagnostics (one exact lookup),
// falling back to /proc/net/tcp where those are not available.
std::optional<uid_t> tcp_peer_uid(const sockaddr* local, const sockaddr* peer);

// The users whose loopback connections a server serves: the user it runs as,
// then each named one that exists (by name or number). Names that are not
// users are returned in `unknown`, for the caller to report.
std::vector<uid_t> trusted_uids(const std::vector<std::string>& names, std::vector<std::string>& unknown);

// One line of /proc/net/tcp or /proc/net/tcp6 as the fallback reads it: the
// local and remote endpoints in the kernel's hex form and the owner.
struct ProcTcpLine {
    std::string local;   // "0100007F:1F90"
    std::string remote;
    uid_t uid = 0;
};
std::optional<ProcTcpLine> parse_proc_tcp_line(std::string_view line);

// An endpoint in /proc/net/tcp's hex form (address in host byte order words,
// port big-endian hex): what parse_proc_tcp_line's fields are compared with.
std::string proc_tcp_endpoint(const sockaddr* address);

}  // namespace plim
