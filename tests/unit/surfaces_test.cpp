/*
 * Tests how the player page is addressed and placed. page_url and keyed_page_url build the page
 * address from the VSCODE_PROXY_URI template or a loopback fallback, and editor_frame_origins
 * derives the origins allowed to frame it. icon_data_url embeds the SVG icon, and place_webview
 * picks a panel in a workspace layout document. The URL tests change the process environment, so
 * their fixture restores the variable afterwards.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdlib>

#include "plim_assets.hpp"
#include "surfaces/surfaces.hpp"

namespace plim {
namespace {

// Each case sets or clears the variable. Saving it in SetUp and putting it back, or removing it,
// in TearDown keeps later tests from seeing a leftover value.
class PageUrl : public ::testing::Test {
protected:
    std::optional<std::string> saved;
    void SetUp() override {
        if (const char* v = std::getenv("VSCODE_PROXY_URI")) saved = v;
    }
    void TearDown() override {
        if (saved) ::setenv("VSCODE_PROXY_URI", saved->c_str(), 1);
        else ::unsetenv("VSCODE_PROXY_URI");
    }
};

// Every {{port}} occurrence is replaced and unbalanced braces are copied as written. An empty
// template yields an empty URL, and only a missing or non-UTF-8 value falls back to loopback.
TEST_F(PageUrl, ProxyTemplateOrLoopback) {
    struct Case {
        std::optional<std::string> proxy;
        std::uint16_t port;
        std::string expected;
    } cases[] = {
        {std::nullopt, 8795, "http://127.0.0.1:8795/"},
        {std::nullopt, 65535, "http://127.0.0.1:65535/"},
        {"https://ed.example/proxy/{{port}}/?p={{port}}", 8795, "https://ed.example/proxy/8795/?p=8795"},
        {"https://ed.example/absproxy/", 41000, "https://ed.example/absproxy/"},
        {"{{port}}{{port}}", 1, "11"},
        {"https://x/{{port}/{port}}/", 7, "https://x/{{port}/{port}}/"},
        {"", 8795, ""},
        {"https://x/\xff/{{port}}", 8795, "http://127.0.0.1:8795/"},  // not UTF-8: as if unset
    };
    for (const auto& c : cases) {
        if (c.proxy) ::setenv("VSCODE_PROXY_URI", c.proxy->c_str(), 1);
        else ::unsetenv("VSCODE_PROXY_URI");
        EXPECT_EQ(page_url(c.port), c.expected) << c.proxy.value_or("(unset)");
    }
}

// The key joins any existing query with & and goes before a fragment; without a proxy it is never
// appended. Origins keep the scheme and a lowercase host, drop a default port such as 80 for http,
// and keep other ports. A host label carrying the port, like 8795.localhost or
// 8795-ws.ide.example, is removed, leaving localhost or ide.example. A template with no scheme
// gives no origin.
TEST_F(PageUrl, TheKeyRidesOnlyThroughAProxyAndOnlyTheEditorFrames) {
    struct Case {
        std::optional<std::string> proxy;
        std::string keyed;                   // keyed_page_url(8795, "k")
        std::vector<std::string> frame_origins;
    } cases[] = {
        {std::nullopt, "http://127.0.0.1:8795/", {}},
        {"http://127.0.0.1:53011/proxy/{{port}}/", "http://127.0.0.1:53011/proxy/8795/?key=k", {"http://127.0.0.1:53011"}},
        {"https://ed.example/proxy/{{port}}/?p=1#top", "https://ed.example/proxy/8795/?p=1&key=k#top", {"https://ed.example"}},
        {"http://{{port}}.localhost:8080/", "http://8795.localhost:8080/?key=k", {"http://localhost:8080"}},
        {"https://{{port}}-ws.ide.example/", "https://8795-ws.ide.example/?key=k", {"https://ide.example"}},
        {"http://ED.example:80/x/{{port}}", "http://ED.example:80/x/8795?key=k", {"http://ed.example"}},
        {"{{port}}", "8795?key=k", {}},
    };
    for (const auto& c : cases) {
        if (c.proxy) ::setenv("VSCODE_PROXY_URI", c.proxy->c_str(), 1);
        else ::unsetenv("VSCODE_PROXY_URI");
        EXPECT_EQ(keyed_page_url(8795, "k"), c.keyed) << c.proxy.value_or("(unset)");
        EXPECT_EQ(editor_frame_origins(), c.frame_origins) << c.proxy.value_or("(unset)");
    }
}

TEST(Icon, DataUrlCarriesTheSvgDocument) {
    const std::string prefix = "data:image/svg+xml;base64,";
    ASSERT_EQ(icon_data_url().rfind(prefix, 0), 0u);
    const std::string b64 = icon_data_url().substr(prefix.size());
    ASSERT_EQ(b64.size() % 4, 0u);
    // EVP_DecodeBlock writes three bytes for every four input characters, so this buffer is
    // exactly large enough.
    std::string decoded(b64.size() / 4 * 3, '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(decoded.data()),
                                  reinterpret_cast<const unsigned char*>(b64.data()), static_cast<int>(b64.size()));
    ASSERT_GE(n, 0);
    decoded.resize(static_cast<std::size_t>(n));
    // EVP_DecodeBlock keeps the zero bytes that stand for padding.
    const std::size_t pad = b64.size() - b64.find_last_not_of('=') - 1;
    decoded.resize(decoded.size() - pad);
    EXPECT_EQ(decoded, assets::icon_svg);

    // Besides matching the asset byte for byte, the SVG must carry the namespace, a 64 by 64 view
    // box, the fill group and five bars, each found by its attribute string.
    const std::string svg(assets::icon_svg);
    EXPECT_NE(svg.find("xmlns=\"http://www.w3.org/2000/svg\""), std::string::npos);
    EXPECT_NE(svg.find("viewBox=\"0 0 64 64\""), std::string::npos);
    EXPECT_NE(svg.find("<g fill=\"#e6edf3\">"), std::string::npos);
    for (const char* bar : {"x=\"8\" y=\"28\" width=\"6\" height=\"8\" rx=\"2\"",
                            "x=\"18\" y=\"22\" width=\"6\" height=\"20\" rx=\"2\"",
                            "x=\"28\" y=\"14\" width=\"6\" height=\"36\" rx=\"2\"",
                            "x=\"38\" y=\"22\" width=\"6\" height=\"20\" rx=\"2\"",
                            "x=\"48\" y=\"28\" width=\"6\" height=\"8\" rx=\"2\""})
        EXPECT_NE(svg.find(bar), std::string::npos) << bar;
}

// Candidates are objects whose type is exactly "leaf", with a tabs array and an id. A panel is
// reserved when some tab's string panelType ends with RESERVED_TYPE_SUFFIX. The focused candidate
// wins; otherwise the first non-reserved one wins, in key order with a parent before its children.
// If that candidate lacks a string id, or every candidate is reserved, the first reserved panel
// with a string id is split; with none, the action is None.
TEST(PlaceWebview, WalkCandidatesFocusAndSplit) {
    using A = WebviewPlacement::Action;
    const std::string R = std::string("x-") + RESERVED_TYPE_SUFFIX;
    struct Case {
        const char* name;
        std::string doc;
        A action;
        std::string panel;
    } cases[] = {
        {"focused candidate",
         R"({"focusedPanelId":"b","layout":{"children":[{"type":"leaf","id":"a","tabs":[]},
            {"type":"leaf","id":"b","tabs":[{"panelType":"terminal"}]}]}})",
         A::Refresh, "b"},
        {"focused panel is reserved: first other candidate",
         R"({"focusedPanelId":"a","layout":[{"type":"leaf","id":"a","tabs":[{"panelType":")" + R +
             R"("}]},{"type":"leaf","id":"b","tabs":[]},{"type":"leaf","id":"c","tabs":[]}]})",
         A::Refresh, "b"},
        {"no focus: first candidate in key order (z before zz, a before b)",
         R"({"zz":{"type":"leaf","id":"late","tabs":[]},"z":{"type":"leaf","id":"early","tabs":[]}})", A::Refresh,
         "early"},
        {"a panel comes before the panels inside it",
         R"({"focusedPanelId":7,"p":{"type":"leaf","id":"outer","tabs":[],"inner":{"type":"leaf","id":"inner","tabs":[]}}})",
         A::Refresh, "outer"},
        {"every panel reserved: split the first",
         R"([{"type":"leaf","id":"r1","tabs":[{"panelType":")" + R + R"("}]},
            {"type":"leaf","id":"r2","tabs":[1,"x",{"panelType":")" + R + R"("}]}])",
         A::Split, "r1"},
        {"first candidate's id is not a string: no refresh target",
         R"([{"type":"leaf","id":5,"tabs":[]},{"type":"leaf","id":"ok","tabs":[]},
            {"type":"leaf","id":"r","tabs":[{"panelType":")" + R + R"("}]}])",
         A::Split, "r"},
        {"reserved panel without a string id", R"([{"type":"leaf","id":null,"tabs":[{"panelType":")" + R + R"("}]}])",
         A::None, ""},
        {"not leaves: wrong type, tabs not an array, no id",
         R"([{"type":"Leaf","id":"a","tabs":[]},{"type":"leaf","id":"b","tabs":{}},{"type":"leaf","tabs":[]}])",
         A::None, ""},
        {"no panels at all", R"({"focusedPanelId":"a"})", A::None, ""},
        {"suffix must end the type; non-string types do not count",
         R"([{"type":"leaf","id":"a","tabs":[{"panelType":")" + R + R"(-2"},{"panelType":7}]}])", A::Refresh, "a"},
        {"focus names a missing panel", R"({"focusedPanelId":"gone","l":[{"type":"leaf","id":"a","tabs":[]}]})",
         A::Refresh, "a"},
    };
    // Each document must parse before placement; both the action and the panel id are compared,
    // and the id stays empty for None.
    for (const auto& c : cases) {
        const auto doc = parse_json(c.doc);
        ASSERT_TRUE(doc) << c.name;
        const auto got = place_webview(*doc);
        EXPECT_EQ(got.action, c.action) << c.name;
        EXPECT_EQ(got.panel_id, c.panel) << c.name;
    }
}

// As deep as any document the JSON reader lets through (deeper ones it
// refuses, so the workspace then simply offers no panel).
TEST(PlaceWebview, DeepNestingDoesNotExhaustTheStack) {
    // Wrapping the leaf in n arrays puts its tabs array n+2 levels deep, so JSON_MAX_DEPTH - 2
    // wrappers reach the reader's limit. A document with 200000 wrappers must be refused rather
    // than walked.
    const auto nested = [](std::size_t wrappers) {
        return std::string(wrappers, '[') + R"({"type":"leaf","id":"deep","tabs":[]})" + std::string(wrappers, ']');
    };
    const auto parsed = parse_json(nested(JSON_MAX_DEPTH - 2));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(place_webview(*parsed).panel_id, "deep");
    EXPECT_FALSE(parse_json(nested(200000)));
}

}  // namespace
}  // namespace plim
