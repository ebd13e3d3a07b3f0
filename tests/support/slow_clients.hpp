#pragma once
// Raw loopback connections for tests of how a server treats its clients:
// clients that trickle a request one byte at a time, and plain exchanges an
// HTTP library would tidy up (no Host header, say).
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace plim::test {

// `count` connections to 127.0.0.1:`port`, each sending a request head that
// never ends, one byte per tick().
class Tricklers {
public:
    Tricklers(std::uint16_t port, std::size_t count);
    ~Tricklers();
    Tricklers(const Tricklers&) = delete;
    Tricklers& operator=(const Tricklers&) = delete;

    // One more byte on every connection the server has not closed; notes the
    // ones it has.
    void tick();
    std::size_t connected() const { return connected_; }
    std::size_t open() const;
    void close_all();

private:
    struct Conn {
        int fd = -1;
        std::size_t sent = 0;
    };
    std::vector<Conn> conns_;
    std::string head_;
    std::size_t connected_ = 0;
};

// Sends `request` as written on a fresh connection and returns everything the
// server sends back until it closes the connection or `timeout` passes.
std::string raw_exchange(std::uint16_t port, const std::string& request,
                         std::chrono::milliseconds timeout = std::chrono::seconds(5));

// The status code of a raw reply; 0 when it is not an HTTP/1.1 reply.
int raw_status(const std::string& reply);

}  // namespace plim::test
