/*
 * Tests `HttpServer` end to end over real sockets, through `HttpClient`, raw exchanges and
 * trickling test clients. They cover what the handler controls in a reply, concurrent service, and
 * timeouts for slow and idle connections. They also cover a per-client connection cap, rejection
 * of malformed, oversized or oddly framed requests, offloading of chosen routes to handler
 * threads, and bind errors. Each test builds a server with options, starts it and talks to the
 * port it reports.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/http_client.hpp"
#include "base/http_server.hpp"
#include "support/slow_clients.hpp"

namespace plim {
namespace {

TEST(HttpServer, HandlerOwnsStatusHeadersAndBody) {
    std::atomic<int> calls{0};
    // The handler's status, headers and body go out as given. When a body was sent, it is echoed
    // back so the POST can be checked.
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
        // Raises peak to now only if now is larger. On failure compare_exchange_weak reloads p,
        // and the loop retries until peak is at least now.
        while (now > p && !peak.compare_exchange_weak(p, now)) {
        }
        // Each handler is held for 100 ms so that eight clients overlap and peak can exceed 1.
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

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A handler shared by the tests below that answers every request with "ok".
HttpReply ok_reply(const HttpRequest&) { return HttpReply::text(200, "text/plain", "ok"); }

TEST(HttpServer, SlowClientsNeitherStarveOthersNorOutstayTheirDeadline) {
    HttpServerOptions options;
    // Long enough that a busy machine still gets all of them connected and
    // ticked before the first deadline.
    options.request_timeout_ms = 3000;
    // Raised above 48 because all the tricklers connect from the same address and would otherwise
    // hit the per-client cap.
    options.max_connections_per_client = 64;
    HttpServer server(options, ok_reply);
    server.start();
    test::Tricklers slow(server.port(), 48);
    ASSERT_EQ(slow.connected(), 48u);
    for (int i = 0; i < 3; ++i) {
        slow.tick();
        std::this_thread::sleep_for(100ms);
    }
    // 300 ms into a 3000 ms deadline, every slow connection must still be open.
    ASSERT_EQ(slow.open(), 48u);

    // A client that sends its request at once is answered while they trickle.
    HttpClient client(std::nullopt, std::chrono::seconds(5));
    EXPECT_EQ(client.get("http://127.0.0.1:" + std::to_string(server.port()) + "/").body, "ok");

    // A byte every 100 ms does not stretch the request's deadline: each is
    // closed although it never stops sending.
    const auto until = Clock::now() + 20s;
    while (slow.open() > 0 && Clock::now() < until) {
        slow.tick();
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(slow.open(), 0u);
}

TEST(HttpServer, OneClientsConnectionsBeyondItsCapAreClosedAtOnce) {
    HttpServerOptions options;
    options.max_connections_per_client = 3;
    HttpServer server(options, ok_reply);
    server.start();
    test::Tricklers held(server.port(), 3);
    // A fourth connection from the same address, one beyond the cap of 3.
    test::Tricklers extra(server.port(), 1);
    ASSERT_EQ(extra.connected(), 1u);
    for (const auto until = Clock::now() + 5s; extra.open() > 0 && Clock::now() < until;) {
        extra.tick();
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(extra.open(), 0u);
    held.tick();
    // Closing the extra connection did not touch the three within the cap.
    EXPECT_EQ(held.open(), 3u);

    // Once they are gone the client is served again.
    held.close_all();
    const std::string request = "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    int status = 0;
    // Retried for up to 5 s because the server may notice the closed connections only after a
    // delay.
    for (const auto until = Clock::now() + 5s; status != 200 && Clock::now() < until;) {
        status = test::raw_status(test::raw_exchange(server.port(), request));
        if (status != 200) std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(status, 200);
}

TEST(HttpServer, IdleKeptAliveConnectionsAreClosed) {
    HttpServerOptions options;
    options.idle_timeout_ms = 200;
    HttpServer server(options, ok_reply);
    server.start();
    // Kept alive after its answer, then closed by the server once idle: the
    // exchange ends well before its own 5 s limit.
    const auto begin = Clock::now();
    // No Connection: close is sent, so the exchange lasts until the server drops the idle
    // connection.
    const std::string reply = test::raw_exchange(server.port(), "GET / HTTP/1.1\r\nHost: x\r\n\r\n", 5s);
    EXPECT_EQ(test::raw_status(reply), 200);
    EXPECT_LT(Clock::now() - begin, 4s);
}

TEST(HttpServer, BadRequestsAndOversizedBodiesAreRefused) {
    HttpServerOptions options;
    options.body_limit = 8;
    HttpServer server(options, ok_reply);
    server.start();
    // The cases are an unparsable request line, a body of 9 bytes against a limit of 8, and a
    // header line of 70000 bytes.
    const std::string cases[] = {
        "GARBAGE\r\n\r\n",
        "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 9\r\n\r\n123456789",
        "GET / HTTP/1.1\r\nHost: x\r\nX-Long: " + std::string(70000, 'a') + "\r\n\r\n",
    };
    for (const auto& request : cases)
        EXPECT_EQ(test::raw_status(test::raw_exchange(server.port(), request)), 400) << request.substr(0, 30);
    // A body of exactly the limit is accepted.
    EXPECT_EQ(test::raw_status(test::raw_exchange(
                  server.port(), "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 8\r\nConnection: close\r\n\r\n12345678")),
              200);
}

TEST(HttpServer, ABodyFramedByAnotherCodingIsRefusedAndNothingAfterItIsRead) {
    // A second request hidden where the first one's body would be: a server
    // that reads no body for an unknown coding would take it as the next
    // request, past whatever checked the first.
    std::atomic<int> handled{0};
    HttpServer server(HttpServerOptions{}, [&](const HttpRequest& r) {
        ++handled;
        return HttpReply::text(200, "text/plain", r.target);
    });
    server.start();
    const std::string smuggled = "GET /inject?cmd=pause HTTP/1.1\r\nHost: x\r\n\r\n";
    // The refused framings are an unknown coding, a name that only contains "chunked", chunked not
    // last, and a second Transfer-Encoding header.
    for (const std::string coding : {"gzip", "xchunked", "chunked, identity", "chunked\r\nTransfer-Encoding: gzip"}) {
        const std::string reply = test::raw_exchange(
            server.port(), "POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: " + coding + "\r\n\r\n" + smuggled);
        EXPECT_EQ(test::raw_status(reply), 400) << coding;
        // Searching from index 1 skips the first status line, so any second answer in the reply is
        // found.
        EXPECT_EQ(reply.find("HTTP/1.1", 1), std::string::npos) << coding << ": more than one answer\n" << reply;
        EXPECT_EQ(reply.find("/inject"), std::string::npos) << coding;
    }
    // No request reached the handler, neither the framed one nor the one hidden in its body.
    EXPECT_EQ(handled.load(), 0);
    // Chunked last is the one framing a request body may have besides a length.
    const std::string chunked = test::raw_exchange(
        server.port(), "POST /b HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, Chunked\r\nConnection: close\r\n\r\n"
                       "3\r\nabc\r\n0\r\n\r\n");
    // The coding names are matched without regard to case, and the chunked body "abc" is read.
    EXPECT_EQ(test::raw_status(chunked), 200);
    EXPECT_EQ(handled.load(), 1);
}

TEST(HttpServer, HandlersThatBlockDoNotHoldUpTheOthers) {
    // Two threads for the slow route, both taken: the other route is still
    // answered on the serving thread.
    std::atomic<int> inside{0};
    std::atomic<bool> release{false};
    HttpServerOptions options;
    options.handler_threads = 2;
    // Only /slow goes to the two handler threads; other targets run on the serving thread.
    options.offload = [](const HttpRequest& r) { return r.target == "/slow"; };
    HttpServer server(options, [&](const HttpRequest& r) {
        if (r.target != "/slow") return HttpReply::text(200, "text/plain", "fast");
        ++inside;
        for (const auto until = Clock::now() + 10s; !release.load() && Clock::now() < until;)
            std::this_thread::sleep_for(5ms);
        return HttpReply::text(200, "text/plain", "slow");
    });
    server.start();
    const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
    std::vector<std::thread> slow;
    std::atomic<int> slow_ok{0};
    for (int i = 0; i < 2; ++i)
        slow.emplace_back([&] {
            HttpClient c(std::nullopt, std::chrono::seconds(15));
            if (c.get(base + "/slow").body == "slow") ++slow_ok;
        });
    for (const auto until = Clock::now() + 5s; inside.load() < 2 && Clock::now() < until;)
        std::this_thread::sleep_for(5ms);
    // Both handler threads are now blocked in /slow before the fast request is sent.
    ASSERT_EQ(inside.load(), 2);
    HttpClient client(std::nullopt, std::chrono::seconds(5));
    EXPECT_EQ(client.get(base + "/fast").body, "fast");
    // The fast reply arrived while the slow handlers were still held.
    EXPECT_FALSE(release.load());
    release = true;
    for (auto& t : slow) t.join();
    EXPECT_EQ(slow_ok.load(), 2);
}

TEST(HttpServer, BindFailureCarriesTheOsReason) {
    // The port is bound when the server is constructed; start() is never called, yet port()
    // already names the taken port.
    HttpServer first({}, [](const HttpRequest&) { return HttpReply{}; });
    HttpServerOptions same;
    same.port = first.port();
    try {
        HttpServer second(same, [](const HttpRequest&) { return HttpReply{}; });
        FAIL() << "second bind succeeded";
    } catch (const std::exception& e) {
        // The error carries the system's text for the failed bind.
        EXPECT_NE(std::string(e.what()).find("Address already in use"), std::string::npos) << e.what();
    }
}

}  // namespace
}  // namespace plim
