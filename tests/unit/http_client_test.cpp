#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "base/http_client.hpp"
#include "fakes/raw_service.hpp"

namespace plim {
namespace {

// Whether a failed request had its head arrive: then the body is what broke,
// and the caller gets the status and headers with the error.
TEST(HttpClient, ABodyCutOffIsTellingApartFromNoAnswer) {
    const struct {
        const char* what;
        std::string answer;
        long body_error_status;  // 0: a plain transport failure; -1: no failure
    } cases[] = {
        {"body cut short", test::cut_answer(200, "abc", 10), 200},
        {"error status, body cut short", test::cut_answer(503, "", 10), 503},
        {"nothing at all", "", 0},
        {"head cut short", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n", 0},
        {"interim answer only", "HTTP/1.1 100 Continue\r\n\r\n", 0},
        {"whole answer", test::cut_answer(200, "abc", 3), -1},
    };
    for (const auto& c : cases) {
        test::RawService service({c.answer});
        HttpClient client(std::nullopt, std::chrono::seconds(10));
        try {
            const auto r = client.get(service.url() + "/x");
            EXPECT_EQ(c.body_error_status, -1) << c.what;
            EXPECT_EQ(r.body, "abc") << c.what;
        } catch (const BodyReadError& e) {
            EXPECT_EQ(e.status, c.body_error_status) << c.what;
            EXPECT_EQ(find_header(e.headers, "content-length"), "10") << c.what;
            EXPECT_STRNE(e.what(), "") << c.what;
        } catch (const TransportError& e) {
            EXPECT_EQ(c.body_error_status, 0) << c.what << ": " << e.what();
        }
    }
}

// A reply whose size the server decides is read only up to the client's cap:
// the response comes back with what arrived, marked cut. Headers have a cap of
// their own, whatever the client reads of bodies.
TEST(HttpClient, RepliesStopAtTheirCap) {
    const std::string big(8 << 20, 'x');
    std::string many_headers = "HTTP/1.1 200 OK\r\n";
    while (many_headers.size() <= RESPONSE_HEADERS_MAX_BYTES)
        many_headers += "X-Filler: " + std::string(1000, 'h') + "\r\n";
    many_headers += "Content-Length: 3\r\n\r\nabc";
    const struct {
        const char* what;
        std::string answer;
        std::size_t cap;
        std::optional<std::string> body;  // nothing: a transport error
        bool truncated;
    } cases[] = {
        {"far over", test::cut_answer(200, big, big.size()), 64 * 1024, big.substr(0, 64 * 1024), true},
        {"error status, over", test::cut_answer(500, big, big.size()), 10, "xxxxxxxxxx", true},
        {"exactly the cap", test::cut_answer(200, "abc", 3), 3, "abc", false},
        {"no cap", test::cut_answer(200, big, big.size()), SIZE_MAX, big, false},
        {"header flood", many_headers, SIZE_MAX, std::nullopt, false},
    };
    for (const auto& c : cases) {
        test::RawService service({c.answer});
        HttpClient client(std::nullopt, std::chrono::seconds(10));
        client.max_body(c.cap);
        try {
            const auto r = client.get(service.url() + "/x");
            ASSERT_TRUE(c.body.has_value()) << c.what;
            EXPECT_EQ(r.status, c.answer.substr(9, 3) == "500" ? 500 : 200) << c.what;
            EXPECT_EQ(r.body.size(), c.body->size()) << c.what;
            EXPECT_TRUE(r.body == *c.body) << c.what;
            EXPECT_EQ(r.truncated, c.truncated) << c.what;
        } catch (const TransportError& e) {
            EXPECT_FALSE(c.body.has_value()) << c.what << ": " << e.what();
            EXPECT_NE(std::string(e.what()).find("response headers larger than"), std::string::npos) << e.what();
        }
    }
}

}  // namespace
}  // namespace plim
