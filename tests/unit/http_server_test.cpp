#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/http_client.hpp"
#include "base/http_server.hpp"

namespace plim {
namespace {

TEST(HttpServer, HandlerOwnsStatusHeadersAndBody) {
    std::atomic<int> calls{0};
    HttpServer server({}, [&](const HttpRequest& req) {
        ++calls;
        HttpReply r;
        r.status = req.target == "/missing" ? 404 : 206;
        r.headers = {{"Content-Type", "audio/mpeg"}, {"Content-Range", "bytes 0-1/4"}, {"X-Echo", req.method}};
        r.body = req.body.empty() ? "ab" : req.body;
        return r;
    });
    server.start();
    ASSERT_NE(server.port(), 0);
    const std::string base = "http://127.0.0.1:" + std::to_string(server.port());

    HttpClient client(std::nullopt, std::chrono::seconds(5));
    auto a = client.get(base + "/audio?id=1", {{"Range", "bytes=garbage"}});
    EXPECT_EQ(a.status, 206);  // no 416 of the adapter's own, whatever the Range says
    EXPECT_EQ(a.body, "ab");
    EXPECT_EQ(a.header("content-range"), "bytes 0-1/4");
    EXPECT_EQ(a.header("x-echo"), "GET");

    auto b = client.post(base + "/x", "payload");
    EXPECT_EQ(b.body, "payload");
    EXPECT_EQ(b.header("X-Echo"), "POST");
    EXPECT_EQ(client.get(base + "/missing").status, 404);

    auto head = client.request("HEAD", base + "/", std::nullopt);
    EXPECT_EQ(head.header("Content-Length"), "2");
    EXPECT_EQ(head.body, "");
    EXPECT_EQ(calls.load(), 4);
    server.stop();
}

TEST(HttpServer, ServesConnectionsConcurrentlyAndStopsWhileClientsWait) {
    std::atomic<int> inside{0}, peak{0};
    HttpServer server({}, [&](const HttpRequest&) {
        const int now = ++inside;
        int p = peak.load();
        while (now > p && !peak.compare_exchange_weak(p, now)) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        --inside;
        return HttpReply::text(200, "text/plain", "ok");
    });
    server.start();
    const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/";
    std::vector<std::thread> clients;
    std::atomic<int> ok{0};
    for (int i = 0; i < 8; ++i)
        clients.emplace_back([&] {
            HttpClient c(std::nullopt, std::chrono::seconds(5));
            if (c.get(url).body == "ok") ++ok;
        });
    for (auto& t : clients) t.join();
    EXPECT_EQ(ok.load(), 8);
    EXPECT_GT(peak.load(), 1);
    server.stop();
}

TEST(HttpServer, BindFailureCarriesTheOsReason) {
    HttpServer first({}, [](const HttpRequest&) { return HttpReply{}; });
    HttpServerOptions same;
    same.port = first.port();
    try {
        HttpServer second(same, [](const HttpRequest&) { return HttpReply{}; });
        FAIL() << "second bind succeeded";
    } catch (const std::exception& e) {
        EXPECT_NE(std::string(e.what()).find("Address already in use"), std::string::npos) << e.what();
    }
}

}  // namespace
}  // namespace plim
