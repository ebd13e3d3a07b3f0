#include "support/slow_clients.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace plim::test {
namespace {

int connect_loopback(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A failed connect closes the socket, so callers see only -1.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The server closed (or reset) the connection: it is readable and reads as
// the end, or an error.
bool closed_by_peer(int fd) {
    pollfd p{fd, POLLIN, 0};
    // A zero timeout only checks without waiting; nothing readable means the connection is still
    // open.
    if (::poll(&p, 1, 0) <= 0) return false;
    char buf[512];
    // Drains whatever is waiting. The connection counts as closed only when recv reaches end of
    // stream or fails with an error other than EAGAIN or EWOULDBLOCK; those two mean the pending
    // data was read and the connection is still open.
    for (;;) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n == 0) return true;
        if (n < 0) return errno != EAGAIN && errno != EWOULDBLOCK;
    }
}

}  // namespace

Tricklers::Tricklers(std::uint16_t port, std::size_t count)
    : head_("GET /state HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nX-Slow: ") {
    for (std::size_t i = 0; i < count; ++i) {
        const int fd = connect_loopback(port);
        if (fd >= 0) ++connected_;
        // Failed connections are kept with fd -1, so conns_ always has count entries, while
        // connected_ counts only those that opened.
        conns_.push_back({fd, 0});
    }
}

Tricklers::~Tricklers() { close_all(); }

void Tricklers::tick() {
    for (auto& c : conns_) {
        if (c.fd < 0) continue;
        // After the last byte of the head, every tick adds another 'a' to the unending header
        // value.
        const char byte = c.sent < head_.size() ? head_[c.sent] : 'a';
        // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE. With MSG_DONTWAIT a full send
        // buffer makes the send fail, and that also closes the connection.
        const bool sent = ::send(c.fd, &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1;
        if (sent) ++c.sent;
        if (!sent || closed_by_peer(c.fd)) {
            ::close(c.fd);
            c.fd = -1;
        }
    }
}

std::size_t Tricklers::open() const {
    std::size_t n = 0;
    for (const auto& c : conns_) n += c.fd >= 0;
    return n;
}

void Tricklers::close_all() {
    for (auto& c : conns_)
        if (c.fd >= 0) {
            ::close(c.fd);
            c.fd = -1;
        }
}

std::string raw_exchange(std::uint16_t port, const std::string& request, std::chrono::milliseconds timeout) {
    const int fd = connect_loopback(port);
    if (fd < 0) return "";
    std::string reply;
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        char buf[4096];
        for (;;) {
            // The remaining time is recomputed on each pass, so the total wait never exceeds
            // timeout however many chunks arrive.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            // 0 means the server closed the connection and a negative value is an error; both end
            // the reply.
            if (n <= 0) break;
            reply.append(buf, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    return reply;
}

int raw_status(const std::string& reply) {
    // "HTTP/1.1 " is 9 characters and the size check ensures three more follow. For example,
    // "HTTP/1.1 404 Not Found" gives 404.
    if (!reply.starts_with("HTTP/1.1 ") || reply.size() < 12) return 0;
    return std::stoi(reply.substr(9, 3));
}

}  // namespace plim::test
