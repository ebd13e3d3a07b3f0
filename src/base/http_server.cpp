#include "base/http_server.hpp"

// Beast's parser trips GCC 12's -Wmaybe-uninitialized in sanitizer builds (a
// false positive inside its headers), so silence just that one in this file.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/files.hpp"

namespace plim {
namespace {

namespace http = boost::beast::http;
using boost::system::error_code;

// A blocking read stream over a socket that gives up when the connection is
// idle too long or the server is stopping (its wake descriptor fires).
struct FdStream {
    int fd;
    int wake_fd;
    int timeout_ms;

    template <class MutableBufferSequence>
    std::size_t read_some(const MutableBufferSequence& buffers, error_code& ec) {
        ec = {};
        for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers);
             ++it) {
            boost::asio::mutable_buffer b = *it;
            if (b.size() == 0) continue;
            for (;;) {
                pollfd p[2] = {{fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
                const int r = ::poll(p, 2, timeout_ms);
                if (r < 0 && errno == EINTR) continue;
                if (r == 0) {
                    ec = boost::asio::error::timed_out;
                    return 0;
                }
                if (r < 0 || (p[1].revents & POLLIN)) {
                    ec = boost::asio::error::operation_aborted;
                    return 0;
                }
                const ssize_t n = ::recv(fd, b.data(), b.size(), 0);
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) {
                    ec = error_code(errno, boost::system::system_category());
                    return 0;
                }
                if (n == 0) {
                    ec = boost::asio::error::eof;
                    return 0;
                }
                return static_cast<std::size_t>(n);
            }
        }
        return 0;
    }

    template <class MutableBufferSequence>
    std::size_t read_some(const MutableBufferSequence& buffers) {
        error_code ec;
        const auto n = read_some(buffers, ec);
        if (ec) throw boost::system::system_error(ec);
        return n;
    }
};

bool send_all(int fd, int wake_fd, int timeout_ms, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            data.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd p[2] = {{fd, POLLOUT, 0}, {wake_fd, POLLIN, 0}};
            const int r = ::poll(p, 2, timeout_ms);
            if (r <= 0 || (p[1].revents & POLLIN)) return false;
            continue;
        }
        return false;
    }
    return true;
}

std::string peer_of(int fd) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
    char host[INET6_ADDRSTRLEN] = {0};
    unsigned port = 0;
    if (ss.ss_family == AF_INET) {
        auto* a = reinterpret_cast<sockaddr_in*>(&ss);
        ::inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
        port = ntohs(a->sin_port);
    } else if (ss.ss_family == AF_INET6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
        ::inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
        port = ntohs(a->sin6_port);
    }
    return fmt::format("{}:{}", host, port);
}

}  // namespace

HttpReply HttpReply::text(int status, std::string content_type, std::string body) {
    HttpReply r;
    r.status = status;
    r.headers.emplace_back("Content-Type", std::move(content_type));
    r.body = std::move(body);
    return r;
}

struct HttpServer::Impl {
    HttpServerOptions options;
    HttpHandler handler;
    int listen_fd = -1;
    int wake_fd = -1;
    std::uint16_t port = 0;
    std::atomic<bool> stopping{false};

    std::mutex mu;  // guards queue, workers, idle
    std::condition_variable cv;
    std::deque<int> queue;
    std::vector<std::thread> workers;
    unsigned idle = 0;

    std::thread runner;

    void serve_connection(int fd);
    void worker_loop();
};

HttpServer::HttpServer(HttpServerOptions options, HttpHandler handler) : impl_(std::make_unique<Impl>()) {
    impl_->options = std::move(options);
    impl_->handler = std::move(handler);

    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(impl_->options.port);
    if (::inet_pton(AF_INET, impl_->options.address.c_str(), &addr.sin_addr) != 1)
        throw Error(fmt::format("invalid address {}", impl_->options.address));

    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw Error(os_error_text(errno));
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 128) != 0) {
        const int err = errno;
        ::close(fd);
        throw Error(os_error_text(err));
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    impl_->port = ntohs(addr.sin_port);
    impl_->listen_fd = fd;
    impl_->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (impl_->wake_fd < 0) {
        ::close(fd);
        throw Error(os_error_text(errno));
    }
}

HttpServer::~HttpServer() {
    stop();
    if (impl_->runner.joinable()) impl_->runner.join();
    if (impl_->listen_fd >= 0) ::close(impl_->listen_fd);
    if (impl_->wake_fd >= 0) ::close(impl_->wake_fd);
}

std::uint16_t HttpServer::port() const { return impl_->port; }

void HttpServer::start() {
    impl_->runner = std::thread([this] { run(); });
}

void HttpServer::stop() {
    // Only an atomic and a write(2): safe from a signal handler. run() wakes on
    // the descriptor and tells the workers.
    if (impl_->stopping.exchange(true)) return;
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(impl_->wake_fd, &one, sizeof one);
}

void HttpServer::run() {
    Impl& s = *impl_;
    while (!s.stopping.load()) {
        pollfd p[2] = {{s.listen_fd, POLLIN, 0}, {s.wake_fd, POLLIN, 0}};
        const int r = ::poll(p, 2, -1);
        if (r < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (p[1].revents & POLLIN) break;
        if (!(p[0].revents & POLLIN)) continue;
        const int fd = ::accept4(s.listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::lock_guard lock(s.mu);
        s.queue.push_back(fd);
        // Grow the pool only when nobody is free to take the connection.
        if (s.idle == 0 && s.workers.size() < s.options.max_connections)
            s.workers.emplace_back([&s] { s.worker_loop(); });
        s.cv.notify_one();
    }
    std::vector<std::thread> workers;
    {
        std::lock_guard lock(s.mu);
        s.stopping = true;
        s.cv.notify_all();
        workers.swap(s.workers);
    }
    for (auto& t : workers) t.join();
    std::lock_guard lock(s.mu);
    for (int fd : s.queue) ::close(fd);
    s.queue.clear();
}

void HttpServer::Impl::worker_loop() {
    for (;;) {
        int fd;
        {
            std::unique_lock lock(mu);
            ++idle;
            cv.wait(lock, [&] { return stopping.load() || !queue.empty(); });
            --idle;
            if (stopping.load()) return;
            fd = queue.front();
            queue.pop_front();
        }
        serve_connection(fd);
        ::close(fd);
    }
}

void HttpServer::Impl::serve_connection(int fd) {
    FdStream stream{fd, wake_fd, static_cast<int>(options.idle_timeout_ms)};
    boost::beast::flat_buffer buffer;
    const std::string peer = peer_of(fd);
    while (!stopping.load()) {
        http::request_parser<http::string_body> parser;
        parser.body_limit(options.body_limit);
        parser.header_limit(64 * 1024);
        error_code ec;
        http::read(stream, buffer, parser, ec);
        if (ec) {
            if (ec == http::error::end_of_stream || ec == boost::asio::error::eof ||
                ec == boost::asio::error::timed_out || ec == boost::asio::error::operation_aborted)
                return;
            send_all(fd, wake_fd, static_cast<int>(options.idle_timeout_ms),
                     "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
            return;
        }
        auto& msg = parser.get();
        HttpRequest req;
        req.method = std::string(msg.method_string());
        req.target = std::string(msg.target());
        for (const auto& field : msg) req.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
        req.body = std::move(msg.body());
        req.peer = peer;
        const bool keep_alive = msg.keep_alive();
        const bool head = req.method == "HEAD";

        HttpReply reply;
        try {
            reply = handler(req);
        } catch (const std::exception& e) {
            reply = HttpReply::text(500, "text/plain; charset=utf-8", e.what());
        }

        std::string_view body = reply.body;
        if (reply.shared_body) {
            const auto& whole = *reply.shared_body;
            const auto off = std::min(reply.shared_offset, whole.size());
            body = std::string_view(whole).substr(off, reply.shared_length);
        }
        std::string head_text = fmt::format("HTTP/1.1 {} {}\r\n", reply.status, reason_phrase(reply.status));
        for (const auto& [k, v] : reply.headers) head_text += fmt::format("{}: {}\r\n", k, v);
        if (!find_header(reply.headers, "Content-Length"))
            head_text += fmt::format("Content-Length: {}\r\n", body.size());
        head_text += "\r\n";
        const int t = static_cast<int>(options.idle_timeout_ms);
        if (!send_all(fd, wake_fd, t, head_text)) return;
        if (!head && !send_all(fd, wake_fd, t, body)) return;
        if (!keep_alive) {
            ::shutdown(fd, SHUT_WR);
            return;
        }
    }
}

}  // namespace plim
