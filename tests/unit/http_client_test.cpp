#include <gtest/gtest.h>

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

}  // namespace
}  // namespace plim
