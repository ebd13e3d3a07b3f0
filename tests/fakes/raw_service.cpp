/*
 * Serves the raw answers from one background thread, one connection at a time. serve() polls the
 * listener and reads a whole request with read_request(). It then writes the next answer byte for
 * byte, then any streamed filler, and half-closes and closes the socket. The answer queue is
 * shared with next_answer() under mu_. The request count, stop flag and stream size are atomics
 * the test may touch from its own thread.
 */
#include "fakes/raw_service.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <stdexcept>

#include <fmt/format.h>

namespace plim::test {
namespace {

// How long one poll of the listener lasts, so that a stop is seen soon.
constexpr int ACCEPT_POLL_MS = 50;
// Bound on reading one request: the tests send small ones at once.
constexpr int READ_POLL_MS = 5000;
// One send of a streamed body.
constexpr std::size_t STREAM_STEP = 64 * 1024;

// Reads one request whole: the head, then as many body bytes as it announces.
bool read_request(int fd) {
    std::string data;
    char buf[4096];
    std::size_t need = std::string::npos;
    for (;;) {
        // The head is parsed once, when the blank line first appears; need is then the total of
        // head, separator and announced body bytes.
        if (need == std::string::npos) {
            if (const auto end = data.find("\r\n\r\n"); end != std::string::npos) {
                std::size_t length = 0;
                std::string head = data.substr(0, end);
                for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                // Lowercasing the head makes the header match case-insensitive; 17 is the length
                // of the matched text up to the colon, and a head without the header counts as
                // having no body.
                if (const auto at = head.find("\r\ncontent-length:"); at != std::string::npos)
                    length = std::strtoull(head.c_str() + at + 17, nullptr, 10);
                need = end + 4 + length;
            }
        }
        if (need != std::string::npos && data.size() >= need) return true;
        pollfd p{fd, POLLIN, 0};
        // Five seconds of silence or a closed connection abandons the request, which then gets no
        // answer.
        if (::poll(&p, 1, READ_POLL_MS) <= 0) return false;
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) return false;
        data.append(buf, static_cast<std::size_t>(n));
    }
}

}  // namespace

std::string cut_answer(int status, const std::string& body, std::size_t announced) {
    return fmt::format("HTTP/1.1 {} X\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n{}", status,
                       announced, body);
}

RawService::RawService(std::vector<std::string> answers) : answers_(answers.begin(), answers.end()) {
    // An empty list would leave next_answer() nothing to return.
    if (answers_.empty()) throw std::invalid_argument("RawService needs an answer");
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The zeroed port lets the kernel choose one; getsockname reads back the port it picked.
    if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, 16) != 0 || ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        if (listen_fd_ >= 0) ::close(listen_fd_);
        throw std::runtime_error("RawService cannot listen");
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
}

RawService::~RawService() {
    stopping_ = true;
    thread_.join();
    ::close(listen_fd_);
}

std::string RawService::url() const { return fmt::format("http://127.0.0.1:{}", port_); }

std::string RawService::next_answer() {
    std::lock_guard lock(mu_);
    std::string a = answers_.front();
    // Popping only while more remain makes the last answer repeat for every later request.
    if (answers_.size() > 1) answers_.pop_front();
    return a;
}

void RawService::serve() {
    while (!stopping_) {
        pollfd p{listen_fd_, POLLIN, 0};
        // Short polls let the loop see stopping_ within about 50 ms.
        if (::poll(&p, 1, ACCEPT_POLL_MS) <= 0) continue;
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        if (read_request(fd)) {
            ++requests_;
            const std::string answer = next_answer();
            bool open = true;
            for (std::size_t sent = 0; open && sent < answer.size();) {
                const ssize_t n = ::send(fd, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
                // A failed or zero-byte send means the client has gone; the rest of the answer and
                // all filler are then dropped.
                open = n > 0;
                if (open) sent += static_cast<std::size_t>(n);
            }
            const std::string filler(STREAM_STEP, 'x');
            // Filler goes out in 64 KiB pieces from one reused buffer, so a large stream_bytes_
            // never needs that much memory; it ends when all is sent or a send fails.
            for (std::size_t left = stream_bytes_; open && left > 0;) {
                const ssize_t n = ::send(fd, filler.data(), std::min(left, filler.size()), MSG_NOSIGNAL);
                open = n > 0;
                if (open) left -= static_cast<std::size_t>(n);
            }
        }
        ::shutdown(fd, SHUT_WR);
        ::close(fd);
    }
}

}  // namespace plim::test
