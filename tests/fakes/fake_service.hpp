#pragma once
// A scriptable fake speech service on 127.0.0.1: per-path queues of replies
// (status, headers, body, delay), and a record of every request it got.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/http_server.hpp"

namespace plim::test {

struct FakeReply {
    int status = 200;
    HeaderList headers;
    std::string body;
    std::chrono::milliseconds delay{0};
};

struct RecordedRequest {
    std::string method;
    std::string target;
    HeaderList headers;
    std::string body;
    std::optional<std::string> header(std::string_view name) const { return find_header(headers, name); }
};

class FakeService {
public:
    FakeService();
    ~FakeService();

    std::string url() const;
    std::uint16_t port() const { return server_->port(); }

    // Replies for "METHOD /path" (query ignored), used in order; when the queue
    // runs dry the last one repeats. Unscripted paths answer 404.
    void script(const std::string& method_and_path, std::vector<FakeReply> replies);
    // A reply computed per request instead (faults at random, say); it may be
    // called from several connections at once. Replaces any script.
    void respond(const std::string& method_and_path, std::function<FakeReply(const RecordedRequest&)> fn);
    std::vector<RecordedRequest> requests() const;
    std::vector<RecordedRequest> requests_to(const std::string& method_and_path) const;

private:
    HttpReply handle(const HttpRequest& req);

    mutable std::mutex mu_;
    std::condition_variable stop_cv_;
    bool stopping_ = false;
    std::map<std::string, std::deque<FakeReply>> scripts_;
    std::map<std::string, std::function<FakeReply(const RecordedRequest&)>> responders_;
    std::vector<RecordedRequest> requests_;
    std::unique_ptr<HttpServer> server_;
};

}  // namespace plim::test
