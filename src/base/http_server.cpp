#include "base/http_server.hpp"

// Beast's parser trips GCC 12's -Wmaybe-uninitialized in sanitizer builds (a
// false positive inside its headers), so silence just that one in this file.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <list>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/files.hpp"
#include "base/peer_owner.hpp"

namespace plim {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using std::chrono::milliseconds;

// How long replies already being written may take once the server stops, and
// how often the stop looks whether they are done.
constexpr auto STOP_GRACE = std::chrono::seconds(2);
constexpr auto STOP_LOOK = milliseconds(20);
// After a failed accept (no descriptors left, say) before trying again, so a
// lasting failure does not spin the serving thread.
constexpr auto ACCEPT_RETRY = milliseconds(100);
// The first read of a kept-alive connection, which only waits for the next
// request to begin.
constexpr std::size_t FIRST_READ = 4096;
// After a refusal: how long and how much of the rest of the request is read
// and dropped before the connection closes.
constexpr auto DRAIN_TIME = milliseconds(1000);
constexpr std::size_t DRAIN_LIMIT = 1u << 20;
constexpr std::string_view BAD_REQUEST = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
// What another user's loopback connection is told before it is closed.
constexpr std::string_view NOT_YOURS =
    "HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain\r\nContent-Length: 10\r\nConnection: close\r\n\r\n"
    "forbidden\n";
// Refusals being written at once; beyond this a refused connection is closed
// without a word, so refusals cannot pile up either.
constexpr std::size_t REFUSALS_AT_ONCE = 16;

// Asio opens sockets without close-on-exec; the servers' processes start
// child tools, which must not inherit the listener or a client's connection.
void set_cloexec(int fd) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

}  // namespace

namespace {

// Transfer-Encoding, all its headers read as one list, must end in "chunked"
// when present at all.
template <class Message>
bool transfer_coding_is_chunked_or_absent(const Message& msg) {
    std::string last;
    bool present = false;
    for (const auto& field : msg) {
        if (!beast::iequals(field.name_string(), "Transfer-Encoding")) continue;
        present = true;
        std::string_view value(field.value().data(), field.value().size());
        while (!value.empty()) {
            const auto comma = value.find(',');
            std::string_view item = value.substr(0, comma);
            while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
            while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
            if (!item.empty()) last = std::string(item);
            if (comma == std::string_view::npos) break;
            value.remove_prefix(comma + 1);
        }
    }
    return !present || beast::iequals(last, "chunked");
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
    class Session;

    HttpServerOptions options;
    HttpHandler handler;

    // Connection bookkeeping, touched only on the serving thread (and while
    // the io_context below is destroyed, which may destroy sessions: hence
    // declared before it).
    std::list<Session*> sessions;
    std::unordered_map<std::string, unsigned> per_client;
    std::size_t counted = 0;   // sessions that hold a slot (all but refusals)
    std::size_t refusing = 0;  // refusals still being written

    asio::io_context io{1};
    tcp::acceptor acceptor{io};
    asio::steady_timer accept_retry{io};
    asio::steady_timer stop_timer{io};
    asio::posix::stream_descriptor wake{io};
    int wake_fd = -1;  // owned by `wake`
    // Joined before the io_context goes: its handlers post their replies there.
    std::unique_ptr<asio::thread_pool> pool;
    std::atomic<bool> stopping{false};
    std::uint16_t port = 0;
    std::thread runner;

    void accept();
    void admit(tcp::socket socket);
    bool trusts(const tcp::endpoint& local, const tcp::endpoint& remote) const;
    void watch_wake();
    void shut_down();
    void wait_for_sessions(std::chrono::steady_clock::time_point deadline);
    void close_all();
    bool runs_on_pool(const HttpRequest& request) const {
        return pool && (!options.offload || options.offload(request));
    }
    HttpReply call(const HttpRequest& request) const {
        try {
            return handler(request);
        } catch (const std::exception& e) {
            return HttpReply::text(500, "text/plain; charset=utf-8", e.what());
        }
    }
};

// One client connection: read a request, answer it, and again while the
// client keeps the connection alive. Lives as long as an operation or a
// handler holds it.
class HttpServer::Impl::Session : public std::enable_shared_from_this<Session> {
public:
    // A session that is `counted` holds a slot; one that is not only writes
    // a refusal.
    Session(Impl& server, tcp::socket socket, std::string client, std::string peer, bool from_owner, bool counted)
        : server_(server),
          stream_(std::move(socket)),
          client_(std::move(client)),
          peer_(std::move(peer)),
          from_owner_(from_owner),
          counted_(counted) {
        if (counted_) {
            ++server_.per_client[client_];
            ++server_.counted;
        } else {
            ++server_.refusing;
        }
        at_ = server_.sessions.insert(server_.sessions.end(), this);
    }
    ~Session() {
        server_.sessions.erase(at_);
        if (!counted_) {
            --server_.refusing;
            return;
        }
        --server_.counted;
        if (const auto it = server_.per_client.find(client_); it != server_.per_client.end() && --it->second == 0)
            server_.per_client.erase(it);
    }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    void start() { read_request(); }
    void refuse() { send_raw(NOT_YOURS); }

    // Between requests: nothing of a reply is lost by closing now.
    bool idle() const { return phase_ == Phase::reading; }

    void close() {
        if (closed_) return;
        closed_ = true;
        error_code ec;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
        stream_.close();
    }

private:
    enum class Phase { reading, handling, writing };

    // A kept-alive connection first waits, up to the idle timeout, for the
    // next request to begin; then that request has its own deadline.
    void wait_for_next() {
        phase_ = Phase::reading;
        if (server_.stopping.load()) return close();
        if (buffer_.size() > 0) return read_request();
        stream_.expires_after(milliseconds(server_.options.idle_timeout_ms));
        stream_.async_read_some(buffer_.prepare(FIRST_READ),
                                [self = shared_from_this()](error_code ec, std::size_t n) {
                                    if (ec) return self->close();
                                    self->buffer_.commit(n);
                                    self->read_request();
                                });
    }

    // The head and body must arrive within one deadline, set once: bytes
    // trickling in do not extend it.
    void read_request() {
        phase_ = Phase::reading;
        parser_.emplace();
        parser_->header_limit(static_cast<std::uint32_t>(server_.options.header_limit));
        parser_->body_limit(server_.options.body_limit);
        stream_.expires_after(milliseconds(server_.options.request_timeout_ms));
        http::async_read(stream_, buffer_, *parser_,
                         [self = shared_from_this()](error_code ec, std::size_t) { self->on_request(ec); });
    }

    void on_request(error_code ec) {
        if (ec == http::error::end_of_stream || ec == beast::error::timeout || ec == asio::error::operation_aborted ||
            server_.stopping.load())
            return close();
        if (ec) return send_raw(BAD_REQUEST);

        auto& msg = parser_->get();
        // A body framed by a coding we do not take has no length we can trust:
        // its bytes would be read as the next request (smuggled past whatever
        // checked this one). Refuse it and read nothing more.
        if (!transfer_coding_is_chunked_or_absent(msg)) return send_raw(BAD_REQUEST);
        HttpRequest request;
        request.method = std::string(msg.method_string());
        request.target = std::string(msg.target());
        for (const auto& field : msg)
            request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
        request.body = std::move(msg.body());
        request.peer = peer_;
        request.from_owner = from_owner_;
        keep_alive_ = msg.keep_alive();
        head_only_ = request.method == "HEAD";
        parser_.reset();

        phase_ = Phase::handling;
        if (!server_.runs_on_pool(request)) return respond(server_.call(request));
        // The pool answers; the reply comes back to the serving thread, which
        // alone touches the connection. The work guard keeps run() going
        // until it has.
        auto& io = server_.io;
        asio::post(*server_.pool, [self = shared_from_this(), request = std::move(request), &io,
                                   guard = asio::make_work_guard(io)]() mutable {
            HttpReply reply = self->server_.call(request);
            // The session travels on with the reply, so its last owner is
            // always the serving thread.
            asio::post(io, [self = std::move(self), reply = std::move(reply)]() mutable {
                self->respond(std::move(reply));
            });
            guard.reset();
        });
    }

    void respond(HttpReply reply) {
        reply_ = std::move(reply);
        std::string_view body = reply_.body;
        if (reply_.shared_body) {
            const std::string_view whole = *reply_.shared_body;
            body = whole.substr(std::min(reply_.shared_offset, whole.size()), reply_.shared_length);
        }
        head_ = fmt::format("HTTP/1.1 {} {}\r\n", reply_.status, reason_phrase(reply_.status));
        for (const auto& [k, v] : reply_.headers) head_ += fmt::format("{}: {}\r\n", k, v);
        if (!find_header(reply_.headers, "Content-Length")) head_ += fmt::format("Content-Length: {}\r\n", body.size());
        head_ += "\r\n";
        if (head_only_) body = {};

        phase_ = Phase::writing;
        stream_.expires_after(milliseconds(server_.options.write_timeout_ms));
        const std::array<asio::const_buffer, 2> buffers{asio::buffer(head_), asio::buffer(body.data(), body.size())};
        asio::async_write(stream_, buffers, [self = shared_from_this()](error_code ec, std::size_t) {
            self->reply_ = {};
            if (ec || !self->keep_alive_) return self->close();
            self->wait_for_next();
        });
    }

    // A refusal sent while the client may still be sending: what it sends is
    // read and dropped for a moment, since closing on unread bytes resets the
    // connection and can take the refusal with it.
    void send_raw(std::string_view text) {
        phase_ = Phase::writing;
        stream_.expires_after(milliseconds(server_.options.write_timeout_ms));
        asio::async_write(stream_, asio::buffer(text.data(), text.size()),
                          [self = shared_from_this()](error_code ec, std::size_t) {
                              if (ec) return self->close();
                              error_code ignored;
                              self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
                              self->stream_.expires_after(DRAIN_TIME);
                              self->buffer_.clear();
                              self->drain(0);
                          });
    }

    void drain(std::size_t dropped) {
        if (dropped > DRAIN_LIMIT) return close();
        stream_.async_read_some(buffer_.prepare(FIRST_READ),
                                [self = shared_from_this(), dropped](error_code ec, std::size_t n) {
                                    if (ec) return self->close();
                                    self->drain(dropped + n);
                                });
    }

    Impl& server_;
    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    std::string client_;  // the address connections are counted by
    std::string peer_;    // address:port, for the handler
    bool from_owner_ = false;
    bool counted_ = true;
    std::list<Session*>::iterator at_;
    Phase phase_ = Phase::reading;
    bool closed_ = false;
    bool keep_alive_ = false;
    bool head_only_ = false;
    HttpReply reply_;   // kept alive while its bytes are written
    std::string head_;
};

void HttpServer::Impl::accept() {
    acceptor.async_accept([this](error_code ec, tcp::socket socket) {
        if (ec == asio::error::operation_aborted || stopping.load()) return;
        if (ec) {
            accept_retry.expires_after(ACCEPT_RETRY);
            accept_retry.async_wait([this](error_code e) {
                if (!e) accept();
            });
            return;
        }
        admit(std::move(socket));
        accept();
    });
}

bool HttpServer::Impl::trusts(const tcp::endpoint& local, const tcp::endpoint& remote) const {
    const auto uid = tcp_peer_uid(local.data(), remote.data());
    return uid && std::find(options.loopback_users.begin(), options.loopback_users.end(), *uid) !=
                      options.loopback_users.end();
}

void HttpServer::Impl::admit(tcp::socket socket) {
    set_cloexec(socket.native_handle());
    error_code ec;
    const tcp::endpoint remote = socket.remote_endpoint(ec);
    if (ec) return;  // already gone; the socket closes with this scope
    const tcp::endpoint local = socket.local_endpoint(ec);
    if (ec) return;
    std::string client = remote.address().to_string();
    std::string peer = fmt::format("{}:{}", client, remote.port());
    const bool checked = !options.loopback_users.empty();
    const bool loopback = is_loopback_address(remote.data());
    // Decided before the connection takes a slot: another user cannot hold
    // the owner's slots, only its share of the refusals.
    if (checked && loopback && !trusts(local, remote)) {
        if (refusing >= REFUSALS_AT_ONCE) {
            socket.close(ec);
            return;
        }
        std::make_shared<Session>(*this, std::move(socket), std::move(client), std::move(peer), false, false)->refuse();
        return;
    }
    const bool from_owner = checked && loopback;
    const auto it = per_client.find(client);
    const unsigned from_client = it == per_client.end() ? 0 : it->second;
    const std::size_t cap = from_owner ? options.max_connections
                                       : options.max_connections - std::min(options.owner_reserve, options.max_connections);
    // Over a cap the connection is closed at once: it never holds more than
    // the accept did.
    if (counted >= cap || from_client >= options.max_connections_per_client) {
        socket.close(ec);
        return;
    }
    socket.set_option(tcp::no_delay(true), ec);
    std::make_shared<Session>(*this, std::move(socket), std::move(client), std::move(peer), from_owner, true)->start();
}

void HttpServer::Impl::watch_wake() {
    wake.async_wait(asio::posix::stream_descriptor::wait_read, [this](error_code ec) {
        if (!ec) shut_down();
    });
}

void HttpServer::Impl::shut_down() {
    error_code ec;
    acceptor.close(ec);
    accept_retry.cancel();
    // Connections between requests close now; those with a reply under way
    // get the grace to finish it.
    std::vector<std::shared_ptr<Session>> idle;
    for (Session* s : sessions)
        if (s->idle()) idle.push_back(s->shared_from_this());
    for (const auto& s : idle) s->close();
    wait_for_sessions(std::chrono::steady_clock::now() + STOP_GRACE);
}

void HttpServer::Impl::wait_for_sessions(std::chrono::steady_clock::time_point deadline) {
    if (sessions.empty()) return;
    if (std::chrono::steady_clock::now() >= deadline) return close_all();
    stop_timer.expires_after(STOP_LOOK);
    stop_timer.async_wait([this, deadline](error_code ec) {
        if (!ec) wait_for_sessions(deadline);
    });
}

void HttpServer::Impl::close_all() {
    std::vector<std::shared_ptr<Session>> all;
    for (Session* s : sessions) all.push_back(s->shared_from_this());
    for (const auto& s : all) s->close();
}

HttpServer::HttpServer(HttpServerOptions options, HttpHandler handler) : impl_(std::make_unique<Impl>()) {
    Impl& s = *impl_;
    s.options = std::move(options);
    s.handler = std::move(handler);

    error_code ec;
    const auto address = asio::ip::make_address(s.options.address, ec);
    if (ec) throw Error(fmt::format("invalid address {}", s.options.address));
    const tcp::endpoint endpoint(address, s.options.port);
    const auto fail = [](const error_code& e) { return Error(os_error_text(e.value())); };
    if (s.acceptor.open(endpoint.protocol(), ec); ec) throw fail(ec);
    set_cloexec(s.acceptor.native_handle());
    s.acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (s.acceptor.bind(endpoint, ec); ec) throw fail(ec);
    if (s.acceptor.listen(asio::socket_base::max_listen_connections, ec); ec) throw fail(ec);
    s.port = s.acceptor.local_endpoint(ec).port();

    s.wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (s.wake_fd < 0) throw Error(os_error_text(errno));
    s.wake.assign(s.wake_fd);
    if (s.options.handler_threads > 0) {
        try {
            s.pool = std::make_unique<asio::thread_pool>(s.options.handler_threads);
        } catch (const boost::system::system_error& e) {
            // The standard form, as std::thread reports the same failure.
            throw std::system_error(e.code().value(), std::generic_category(), "thread");
        }
    }
}

HttpServer::~HttpServer() {
    stop();
    if (impl_->runner.joinable()) impl_->runner.join();
    if (impl_->pool) impl_->pool->join();
}

std::uint16_t HttpServer::port() const { return impl_->port; }

void HttpServer::start() {
    impl_->runner = std::thread([this] { run(); });
}

void HttpServer::stop() {
    // Only an atomic and a write(2): safe from a signal handler. The serving
    // thread wakes on the descriptor and closes the rest itself.
    if (impl_->stopping.exchange(true)) return;
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(impl_->wake_fd, &one, sizeof one);
}

void HttpServer::run() {
    Impl& s = *impl_;
    s.accept();
    s.watch_wake();
    // Returns once the listener is closed and every connection has ended.
    s.io.run();
    if (s.pool) s.pool->join();
}

RequestTarget split_target(std::string_view target) {
    const auto q = target.find('?');
    if (q == std::string_view::npos) return {target, {}};
    std::string_view query = target.substr(q + 1);
    if (const auto next = query.find('?'); next != std::string_view::npos) query = query.substr(0, next);
    return {target.substr(0, q), query};
}

std::optional<std::string_view> query_value(std::string_view query, std::string_view key) {
    while (true) {
        const auto amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        if (const auto eq = pair.find('='); eq != std::string_view::npos && pair.substr(0, eq) == key)
            return pair.substr(eq + 1);
        if (amp == std::string_view::npos) return std::nullopt;
        query.remove_prefix(amp + 1);
    }
}

}  // namespace plim
