/*
 * Runs the scripted service. The HttpServer calls handle() for each request, which records it and
 * picks a reply from that path's queue in scripts_ or its function in responders_. Both maps are
 * keyed by method plus path without the query. mu_ guards both maps and the record. The destructor
 * raises stopping_ before stopping the server, so delayed replies end early.
 */
#include "fakes/fake_service.hpp"

#include <fmt/format.h>

namespace plim::test {

FakeService::FakeService() {
    server_ = std::make_unique<HttpServer>(HttpServerOptions{}, [this](const HttpRequest& r) { return handle(r); });
    server_->start();
}

FakeService::~FakeService() {
    {
        std::lock_guard lock(mu_);
        // Set under mu_ so a handler waiting on stop_cv_ sees it; delayed replies then return at
        // once instead of holding up the server's stop.
        stopping_ = true;
    }
    stop_cv_.notify_all();
    server_->stop();
    server_.reset();
}

std::string FakeService::url() const { return fmt::format("http://127.0.0.1:{}", server_->port()); }

void FakeService::script(const std::string& method_and_path, std::vector<FakeReply> replies) {
    std::lock_guard lock(mu_);
    // A path keeps either a script or a responder, not both; an empty reply list leaves it
    // answering 404.
    responders_.erase(method_and_path);
    scripts_[method_and_path] = std::deque<FakeReply>(replies.begin(), replies.end());
}

void FakeService::respond(const std::string& method_and_path, std::function<FakeReply(const RecordedRequest&)> fn) {
    std::lock_guard lock(mu_);
    scripts_.erase(method_and_path);
    responders_[method_and_path] = std::move(fn);
}

std::vector<RecordedRequest> FakeService::requests() const {
    std::lock_guard lock(mu_);
    return requests_;
}

std::vector<RecordedRequest> FakeService::requests_to(const std::string& method_and_path) const {
    std::vector<RecordedRequest> out;
    for (auto& r : requests())
        if (r.method + " " + r.target.substr(0, r.target.find('?')) == method_and_path) out.push_back(r);
    return out;
}

HttpReply FakeService::handle(const HttpRequest& req) {
    FakeReply reply;
    reply.status = 404;
    reply.body = "not scripted";
    const RecordedRequest recorded{req.method, req.target, req.headers, req.body};
    std::function<FakeReply(const RecordedRequest&)> responder;
    {
        std::lock_guard lock(mu_);
        requests_.push_back(recorded);
        const auto key = req.method + " " + req.target.substr(0, req.target.find('?'));
        if (auto it = scripts_.find(key); it != scripts_.end() && !it->second.empty()) {
            reply = it->second.front();
            // The front is popped only while more remain, so the last reply repeats: a script of
            // 503 then 200 answers 503 once, then 200 for every later request.
            if (it->second.size() > 1) it->second.pop_front();
        } else if (auto r = responders_.find(key); r != responders_.end()) {
            responder = r->second;
        }
    }
    // Called outside the lock so a slow responder blocks neither other connections nor the record.
    if (responder) reply = responder(recorded);
    if (reply.delay.count() > 0) {
        std::unique_lock lock(mu_);
        // Waiting on the condition variable instead of sleeping lets the destructor cut the delay
        // short.
        stop_cv_.wait_for(lock, reply.delay, [&] { return stopping_; });
    }
    HttpReply out;
    out.status = reply.status;
    out.headers = reply.headers;
    out.body = reply.body;
    return out;
}

}  // namespace plim::test
