/*
 * Tests the loopback callback helpers through tables of cases. parse_callback_target turns a
 * request target into optional code, state and error values, and refuses a bad target with
 * SSO_STATE_INVALID. check_callback compares those values with the expected state.
 * is_valid_desktop_scheme checks the app scheme, and callback_answer builds the complete HTTP
 * response the browser gets. Each loop names its case with SCOPED_TRACE or a streamed message, so
 * a failure points at the table row.
 */
#include "sso/callback.hpp"
#include "sso/callback_page.hpp"
#include "sso/desktop_scheme.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

using namespace harbelle;

namespace {
using Opt = std::optional<std::string>;
// An empty optional that stands for a parameter absent from the query.
const Opt none;
}  // namespace

// The table expects the path to reduce to exactly "/cb": dot segments resolve, "%2e" counts as a
// dot, and a backslash or a leading ":8080" port is accepted. Case, a trailing slash, an encoded
// letter ("/c%62"), "//", a missing slash and a port above 65535 are refused. In the query, "+" is
// a space, the last of two duplicate keys wins, a bare key gives an empty string, empty pairs,
// unknown keys and the fragment are dropped, and a malformed escape stays literal.
TEST(SsoCallback, ParseCallbackTarget) {
    struct Case {
        const char* target;
        bool ok;
        Opt code, state, error;
    };
    const Case cases[] = {
        {"/cb?code=a%20b&state=s", true, "a b", "s", none},
        {"/cb?code=a+b", true, "a b", none, none},
        {"/cb?state=one&state=two", true, none, "two", none},
        {"/cb?code", true, "", none, none},
        {"/cb", true, none, none, none},
        {"/cb?&&code=1&&error=x&other=y", true, "1", none, "x"},
        {"/cb?code=1%2B1&state=%E4%BD%A0", true, "1+1", "你", none},
        {"/cb?code=%ZZ&state=%FF", true, "%ZZ", "\xEF\xBF\xBD", none},
        {"/cb?code=x#fragment", true, "x", none, none},
        {"/x/../cb?code=c&state=s", true, "c", "s", none},
        {"/%2e/cb?code=c", true, "c", none, none},
        {"\\cb?code=c", true, "c", none, none},
        {":8080/cb?code=c", true, "c", none, none},
        {"/cb/", false, none, none, none},
        {"/CB?code=c", false, none, none, none},
        {"/cb/x?code=c", false, none, none, none},
        {"/cb/x/..?code=c", false, none, none, none},
        {"//cb?code=c", false, none, none, none},
        {"/c%62?code=c", false, none, none, none},
        {"cb?code=c", false, none, none, none},
        {"?code=c", false, none, none, none},
        {":99999/cb?code=c", false, none, none, none},
        {"@/cb?code=c", false, none, none, none},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        auto params = parse_callback_target(c.target);
        // ASSERT ends the whole test on a mismatch, so params is never dereferenced when its
        // presence is not what the row expects.
        ASSERT_EQ(params.has_value(), c.ok);
        if (!c.ok) {
            // Every refused target reports the same code, whatever rule refused it.
            EXPECT_EQ(params.error().display(), "SSO_STATE_INVALID");
            continue;
        }
        EXPECT_EQ(params->code, c.code);
        EXPECT_EQ(params->state, c.state);
        EXPECT_EQ(params->error, c.error);
    }
}

// The expected state is always "s1", and only an exact match passes: "s", "s1x", "" and a missing
// state are all refused. An error other than access_denied passes and is left to the flow.
// access_denied with the right state becomes SSO_CANCELLED, but with state "other" it gives
// SSO_STATE_INVALID, so the state is judged before the error.
TEST(SsoCallback, CheckCallback) {
    struct Case {
        CallbackParams params;
        const char* expected;  // nullptr: accepted
    };
    const Case cases[] = {
        {{"c", "s1", none}, nullptr},
        {{none, "s1", none}, nullptr},  // the missing code is the flow's business
        {{"c", "s1", "server_error"}, nullptr},
        {{none, "s1", "access_denied"}, "SSO_CANCELLED"},
        {{"c", none, none}, "SSO_STATE_INVALID"},
        {{"c", "s2", none}, "SSO_STATE_INVALID"},
        {{"c", "s", none}, "SSO_STATE_INVALID"},
        {{"c", "s1x", none}, "SSO_STATE_INVALID"},
        {{"c", "", none}, "SSO_STATE_INVALID"},
        {{none, "other", "access_denied"}, "SSO_STATE_INVALID"},
    };
    for (const auto& c : cases) {
        // The rows have no names, so the trace is built from the state and the error, with
        // placeholders for absent values.
        SCOPED_TRACE(c.params.state.value_or("(no state)") + " / " + c.params.error.value_or("(no error)"));
        auto checked = check_callback(c.params, "s1");
        if (!c.expected) {
            EXPECT_TRUE(checked.has_value());
        } else {
            // ASSERT_FALSE guards the next line, since error() may only be read when no value is
            // held.
            ASSERT_FALSE(checked.has_value());
            EXPECT_EQ(checked.error().display(), c.expected);
        }
    }
}

// The table expects a lowercase ASCII letter first, then lowercase letters, digits or hyphens, and
// a trailing hyphen is allowed. An empty string, uppercase anywhere, a leading digit or hyphen,
// '+', '.', a space and non-ASCII bytes are refused.
TEST(SsoCallback, DesktopScheme) {
    const std::pair<const char*, bool> cases[] = {
        {"a", true},        {"a-1", true},  {"talvenor-harbelle-universal", true}, {"z9-", true},
        {"", false},        {"1abc", false}, {"Abc", false}, {"abC", false}, {"-ab", false},
        {"a+b", false},     {"a.b", false},  {"a b", false}, {"é", false},   {"ab\xC3\xA9", false},
    };
    // Quoting the scheme keeps the empty case visible in the failure message.
    for (const auto& [scheme, ok] : cases) EXPECT_EQ(is_valid_desktop_scheme(scheme), ok) << '"' << scheme << '"';
}

// Both the 400 and 405 rows use the Invalid page, so the status line is taken verbatim from the
// argument and not from the page kind.
TEST(SsoCallback, AnswerPages) {
    struct Case {
        CallbackPage page;
        const char* status;
        const char* title_zh;
        const char* title_en;
        const char* glyph;
        const char* colour;
    };
    const Case cases[] = {
        {CallbackPage::Success, "200 OK", "授权信息已接收", "Authorization received", "✓", "#34d399"},
        {CallbackPage::Cancelled, "200 OK", "已取消登录", "Sign-in cancelled", "×", "#a9a6c8"},
        {CallbackPage::Invalid, "400 Bad Request", "无法验证授权回调", "Callback could not be verified", "!", "#fb7185"},
        {CallbackPage::Invalid, "405 Method Not Allowed", "无法验证授权回调", "Callback could not be verified", "!",
         "#fb7185"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        const std::string answer = callback_answer(c.status, "talvenor-harbelle-universal", c.page);
        const size_t split = answer.find("\r\n\r\n");
        ASSERT_NE(split, std::string::npos);
        // The head keeps its terminating blank line (split + 4), so it can be compared with the
        // whole expected header block.
        const std::string head = answer.substr(0, split + 4);
        const std::string page = answer.substr(split + 4);
        // Content-Length must count bytes of the body, not characters: each Chinese title
        // character and the glyph take several bytes in UTF-8, so a character count would frame
        // the page short.
        EXPECT_EQ(head, std::string("HTTP/1.1 ") + c.status +
                            "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                            std::to_string(page.size()) + "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n");
        EXPECT_NE(page.find("<html lang=\"zh-CN\">"), std::string::npos);
        EXPECT_NE(page.find("<meta name=\"referrer\" content=\"no-referrer\">"), std::string::npos);
        EXPECT_NE(page.find(std::string("<title>") + c.title_zh + " · Talvenor.Harbelle</title>"), std::string::npos);
        EXPECT_NE(page.find(std::string("<h1>") + c.title_zh + "</h1>"), std::string::npos);
        EXPECT_NE(page.find(std::string("<p class=\"english-title\">") + c.title_en + "</p>"), std::string::npos);
        // The glyph must follow its colour style directly, so the icon's colour and symbol are
        // checked as one unit of markup.
        EXPECT_NE(page.find(std::string("color:") + c.colour + "\">" + c.glyph + "<"), std::string::npos);
        // The return link is the scheme passed to callback_answer followed by "://open".
        EXPECT_NE(page.find("<a id=\"return-app\" href=\"talvenor-harbelle-universal://open\">"), std::string::npos);
        EXPECT_NE(page.find("返回苓泊应用 · Return to Harbelle"), std::string::npos);
        EXPECT_NE(page.find("@media (prefers-reduced-motion:reduce)"), std::string::npos);
        // Nothing runs and nothing is fetched from elsewhere.
        for (const char* banned : {"<script", "src=", "http:", "https:", "url(", "@import", "<link"})
            EXPECT_EQ(page.find(banned), std::string::npos) << banned;
    }
}
