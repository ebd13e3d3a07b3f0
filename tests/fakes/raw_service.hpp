#pragma once
// A service on 127.0.0.1 that answers each request with raw bytes written as
// they stand and then closes the connection: for answers no well-behaved
// server sends, such as a body cut off before its announced length.
#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace plim::test {

class RawService {
public:
    // The answers, used in order; the last one repeats.
    explicit RawService(std::vector<std::string> answers);
    ~RawService();
    RawService(const RawService&) = delete;
    RawService& operator=(const RawService&) = delete;

    std::string url() const;
    // After each answer, `bytes` more of filler, sent as it goes (never held
    // whole) until the client stops reading: a server that streams.
    void stream_after_answer(std::size_t bytes) { stream_bytes_ = bytes; }
    // How many requests were read whole.
    std::size_t requests() const { return requests_.load(); }

private:
    void serve();
    std::string next_answer();

    int listen_fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<std::size_t> requests_{0};
    std::atomic<std::size_t> stream_bytes_{0};
    std::mutex mu_;
    std::deque<std::string> answers_;
    std::thread thread_;
};

// An answer whose head promises `announced` body bytes but which sends only `body`.
std::string cut_answer(int status, const std::string& body, std::size_t announced);

}  // namespace plim::test
