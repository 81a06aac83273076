// The desktop sign-in end to end against the in-test OpenID provider: the
// browser stand-in follows the authorization page to the loopback address.
#include "commands/sso_commands.hpp"
#include "error/log.hpp"
#include "sso_test_app.hpp"
#include "test_provider.hpp"

#include <gtest/gtest.h>

#include <future>

using namespace harbelle;
using namespace harbelle::testing;
using namespace std::chrono_literals;

namespace {

constexpr const char* kScheme = "talvenor-harbelle-universal";

std::string status_line(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

// The first code, state, nonce, verifier or token found in the log, if any.
std::string logged_secret(const std::string& log, const TestProvider& provider) {
    for (const auto& secret : provider.secrets())
        if (!secret.empty() && log.find(secret) != std::string::npos) return secret;
    return "";
}

std::string outcome(const Result<nlohmann::json>& r) { return r ? std::string("ok") : r.error().display(); }

class SsoSignIn : public ::testing::Test {
protected:
    void SetUp() override {
        log::set_filter("harbelle=info,warn");
        limits.extra_ca_pem.clear();
    }

    SignInArgs args(bool reauthorize = false) const {
        return {provider.issuer(), provider.discovery_url(), TestProvider::kClientId, provider.api_base(), kScheme,
                reauthorize};
    }

    // One sign-in with the log captured; the log must hold none of the secrets.
    Result<nlohmann::json> sign_in(const SignInArgs& a) {
        ::testing::internal::CaptureStdout();
        auto result = sso_login(state, app, a, limits);
        log_text = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(logged_secret(log_text, provider), "");
        return result;
    }

    // The loopback port named in the last address handed to the browser.
    uint16_t redirect_port() const {
        const std::string url = app.opened().back();
        const auto query = parse_form(url.substr(url.find('?') + 1));
        const std::string uri = query.at("redirect_uri");
        return static_cast<uint16_t>(std::stoi(uri.substr(uri.rfind(':') + 1)));
    }

    TestProvider provider;
    SsoTestApp app;
    AppState state;
    SignInLimits limits;
    std::string log_text;
};

TEST_F(SsoSignIn, FullSignInThroughTheCommand) {
    CommandRegistry registry;
    register_sso_commands(registry);
    std::promise<std::expected<Answer, std::string>> answered;
    CommandCall call{"sso_login",
                     {{"issuer", provider.issuer()},
                      {"discoveryUrl", provider.discovery_url()},
                      {"clientId", TestProvider::kClientId},
                      {"apiBase", provider.api_base() + "//"},
                      {"desktopScheme", kScheme},
                      {"reauthorize", false}}};
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(registry.dispatch(&state, &app, call, [&](auto a) { answered.set_value(std::move(a)); }));
    auto future = answered.get_future();
    ASSERT_EQ(future.wait_for(20s), std::future_status::ready);
    const std::string log = ::testing::internal::GetCapturedStdout();
    auto answer = future.get();
    ASSERT_TRUE(answer) << answer.error();
    // The service's answer passes through whole, its keys in the service's order.
    const auto* text = std::get_if<JsonText>(&answer->value);
    ASSERT_TRUE(text);
    EXPECT_EQ(text->text, TestProvider::session_record().dump());

    const auto auth = provider.authorizations().at(0);
    EXPECT_EQ(auth.at("response_type"), "code");
    EXPECT_EQ(auth.at("client_id"), TestProvider::kClientId);
    EXPECT_EQ(auth.at("scope"), "openid profile email");
    EXPECT_EQ(auth.at("code_challenge_method"), "S256");
    EXPECT_EQ(auth.at("code_challenge").size(), 43u);
    EXPECT_GE(auth.at("state").size(), 22u);
    EXPECT_GE(auth.at("nonce").size(), 22u);
    EXPECT_FALSE(auth.contains("prompt"));
    EXPECT_EQ(auth.at("redirect_uri"), "http://127.0.0.1:" + std::to_string(redirect_port()) + "/cb");

    // The token request carries exactly the fields of the code grant with PKCE.
    TestRequest token_request;
    for (const auto& r : provider.requests())
        if (r.target == "/token") token_request = r;
    const auto form = parse_form(token_request.body);
    EXPECT_EQ(form.size(), 5u);
    EXPECT_EQ(form.at("grant_type"), "authorization_code");
    EXPECT_EQ(form.at("redirect_uri"), auth.at("redirect_uri"));
    EXPECT_EQ(form.at("code_verifier").size(), 43u);

    // "//" at the end of apiBase still gives one "/" before the path.
    const auto exchange = provider.exchanges().at(0);
    EXPECT_EQ(provider.requests().back().target, "/v1/auth/oidc/desktop");
    EXPECT_TRUE(exchange.at("idToken").is_string());
    EXPECT_TRUE(exchange.at("accessToken").get<std::string>().starts_with("at-"));

    // The browser saw the success page, framed by its length.
    const std::string page = app.loopback_answer();
    EXPECT_EQ(status_line(page), "HTTP/1.1 200 OK");
    EXPECT_NE(page.find("授权信息已接收"), std::string::npos);
    EXPECT_EQ(app.window().calls(), (std::vector<std::string>{"show", "unminimize", "set_focus"}));
    EXPECT_EQ(logged_secret(log, provider), "");
}

// Every supported signing algorithm of the provider, and the consent prompt.
TEST_F(SsoSignIn, AlgorithmsAndReauthorize) {
    for (const char* alg : {"RS256", "RS384", "RS512", "PS256", "ES256", "ES384"}) {
        SCOPED_TRACE(alg);
        ProviderFaults faults;
        faults.signing_alg = alg;
        provider.set_faults(faults);
        const bool reauthorize = std::string(alg) == "ES256";
        auto result = sign_in(args(reauthorize));
        ASSERT_TRUE(result) << result.error().display();
        EXPECT_EQ(*result, TestProvider::session_record());
        const auto auth = provider.authorizations().back();
        if (reauthorize) {
            EXPECT_EQ(auth.at("prompt"), "consent");
        } else {
            EXPECT_FALSE(auth.contains("prompt"));
        }
    }
}

TEST_F(SsoSignIn, FailuresAnswerTheirCodes) {
    using R = ProviderFaults::Redirect;
    using T = ProviderFaults::IdToken;
    struct Case {
        const char* what;
        std::function<void(ProviderFaults&, SignInArgs&, Browser&)> setup;
        std::string expected;
        std::string page_status;  // the loopback answer's status line; empty: no answer
        std::string log;          // a text the log must hold
    };
    const std::string issuer = provider.issuer();
    const std::vector<Case> cases = {
        {"issuer with a trailing slash", [&](auto& f, auto&, auto&) { f.discovery_issuer = issuer + "/"; },
         "SSO_DESKTOP_LOGIN_FAILED", "", "discovery issuer 不匹配：" + issuer + "/ ≠ " + issuer},
        {"discovery 404", [](auto& f, auto&, auto&) { f.discovery_status = 404; }, "SSO_DESKTOP_LOGIN_FAILED", "",
         "discovery 请求失败：HTTP 404 Not Found at " + provider.discovery_url()},
        {"discovery unreachable", [](auto&, auto& a, auto&) { a.discovery_url = "http://127.0.0.1:1/x"; },
         "网络请求失败，请稍后重试", "", "网络请求失败，原始错误仅入日志"},
        {"key set of another type", [](auto& f, auto&, auto&) { f.jwks_content_type = "text/plain"; },
         "SSO_DESKTOP_LOGIN_FAILED", "", "Talvenor OIDC 桌面授权失败"},
        {"unusable issuer", [](auto&, auto& a, auto&) { a.issuer = "not an address"; }, "SSO_DESKTOP_LOGIN_FAILED",
         "", ""},
        {"no browser", [](auto&, auto&, auto& b) { b = Browser::Fail; }, "SSO_DESKTOP_LOGIN_FAILED", "",
         "无法打开系统浏览器"},
        {"callback by POST", [](auto&, auto&, auto& b) { b = Browser::Post; }, "SSO_STATE_INVALID",
         "HTTP/1.1 405 Method Not Allowed", ""},
        {"wrong state", [](auto& f, auto&, auto&) { f.redirect = R::WrongState; }, "SSO_STATE_INVALID",
         "HTTP/1.1 400 Bad Request", ""},
        {"access denied", [](auto& f, auto&, auto&) { f.redirect = R::Deny; }, "SSO_CANCELLED", "HTTP/1.1 200 OK", ""},
        {"no code", [](auto& f, auto&, auto&) { f.redirect = R::NoCode; }, "SSO_CALLBACK_FAILED", "", ""},
        {"browser resets the connection", [](auto&, auto&, auto& b) { b = Browser::Reset; }, "文件读写失败", "", ""},
        {"no connection in time", [](auto&, auto&, auto& b) { b = Browser::Never; }, "SSO_LOOPBACK_TIMEOUT", "", ""},
        {"a silent connection", [](auto&, auto&, auto& b) { b = Browser::Silent; }, "SSO_LOOPBACK_TIMEOUT", "", ""},
        {"token error", [](auto& f, auto&, auto&) { f.token_status = 400; }, "SSO_DESKTOP_LOGIN_FAILED",
         "HTTP/1.1 200 OK", "token 请求失败：HTTP 400 Bad Request invalid_grant"},
        {"token answer too late", [](auto& f, auto&, auto&) { f.token_stall = 20s; }, "SSO_DESKTOP_LOGIN_FAILED",
         "HTTP/1.1 200 OK", "token 请求失败"},
        {"no ID token", [](auto& f, auto&, auto&) { f.id_token = T::Missing; }, "SSO_IDENTITY_INVALID",
         "HTTP/1.1 200 OK", ""},
        {"signed by another key", [](auto& f, auto&, auto&) { f.id_token = T::OtherKey; },
         "SSO_DESKTOP_LOGIN_FAILED", "HTTP/1.1 200 OK", "signature"},
        {"wrong nonce", [](auto& f, auto&, auto&) { f.id_token = T::WrongNonce; }, "SSO_DESKTOP_LOGIN_FAILED",
         "HTTP/1.1 200 OK", "nonce"},
        {"expired", [](auto& f, auto&, auto&) { f.id_token = T::Expired; }, "SSO_DESKTOP_LOGIN_FAILED",
         "HTTP/1.1 200 OK", "expired"},
        {"other audience", [](auto& f, auto&, auto&) { f.id_token = T::WrongAudience; }, "SSO_DESKTOP_LOGIN_FAILED",
         "HTTP/1.1 200 OK", "audience"},
        {"encrypted", [](auto& f, auto&, auto&) { f.id_token = T::Encrypted; }, "SSO_DESKTOP_LOGIN_FAILED",
         "HTTP/1.1 200 OK", "encrypted"},
        {"at_hash of another token", [](auto& f, auto&, auto&) { f.id_token = T::OtherAtHash; },
         "SSO_IDENTITY_MISMATCH", "HTTP/1.1 200 OK", ""},
        {"no at_hash", [](auto& f, auto&, auto&) { f.at_hash = false; }, "ok", "HTTP/1.1 200 OK", ""},
        {"account disabled",
         [](auto& f, auto&, auto&) { f.service_status = 403, f.service_body = R"({"code":"ACCOUNT_DISABLED"})"; },
         "ACCOUNT_DISABLED", "HTTP/1.1 200 OK", ""},
        {"service error page",
         [](auto& f, auto&, auto&) {
             f.service_status = 500, f.service_body = "<html>oops</html>", f.service_content_type = "text/html";
         },
         "网络请求失败，请稍后重试", "HTTP/1.1 200 OK", ""},
        {"service code not a text",
         [](auto& f, auto&, auto&) { f.service_status = 400, f.service_body = R"({"code":7})"; },
         "SSO_DESKTOP_LOGIN_FAILED", "HTTP/1.1 200 OK", ""},
        {"service success that is not JSON", [](auto& f, auto&, auto&) { f.service_status = 200, f.service_body = ""; },
         "网络请求失败，请稍后重试", "HTTP/1.1 200 OK", ""},
        {"bad desktop scheme", [](auto&, auto& a, auto&) { a.desktop_scheme = "Harbelle"; }, "DESKTOP_SCHEME_INVALID",
         "", ""},
    };
    // Short enough for the cases that wait them out, long enough for a loaded machine.
    limits.browser = 2s;
    limits.callback_read = 2s;
    limits.request = 6s;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ProviderFaults faults;
        SignInArgs a = args();
        Browser browser = Browser::Follow;
        c.setup(faults, a, browser);
        provider.set_faults(faults);
        SsoTestApp local(browser);
        const auto before = std::chrono::steady_clock::now();
        ::testing::internal::CaptureStdout();
        auto result = sso_login(state, local, a, limits);
        const std::string log = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(outcome(result), c.expected);
        // No case may wait for more than its limits (the token answer held
        // for 20 s must be abandoned at the request limit).
        EXPECT_LT(std::chrono::steady_clock::now() - before, 15s);
        EXPECT_EQ(status_line(local.loopback_answer()), c.page_status);
        if (!c.log.empty()) {
            EXPECT_NE(log.find(c.log), std::string::npos) << log;
        }
        EXPECT_EQ(logged_secret(log, provider), "");
        const bool window_expected = c.expected != "DESKTOP_SCHEME_INVALID";
        EXPECT_EQ(local.window().calls().size(), window_expected ? 3u : 0u);
    }
}

// Only the first 16384 bytes of the request are read: what comes later in the
// same request is never seen.
TEST_F(SsoSignIn, OneReadOfAtMost16KiB) {
    const std::string padding(16384, 'p');
    struct Case {
        std::function<std::string(const std::string&)> request;
        std::string expected;
        std::string page_status;
    };
    const Case cases[] = {
        {[&](const std::string& target) {
             return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Padding: " + padding + "\r\n\r\n";
         },
         "ok", "HTTP/1.1 200 OK"},
        {[&](const std::string& target) {
             return "GET /cb?pad=" + padding + "&" + target.substr(4) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
         },
         "SSO_STATE_INVALID", "HTTP/1.1 400 Bad Request"},
    };
    for (const auto& c : cases) {
        app.set_request_maker(c.request);
        EXPECT_EQ(outcome(sign_in(args())), c.expected);
        EXPECT_EQ(status_line(app.loopback_answer()), c.page_status);
    }
}

// A cancel answers at once and ends the sign-in wherever it waits: for the
// browser, or in the middle of the token request.
TEST_F(SsoSignIn, CancelEndsTheSignInAtOnce) {
    CommandRegistry registry;
    register_sso_commands(registry);
    for (const Browser browser : {Browser::Never, Browser::Follow}) {
        SCOPED_TRACE(browser == Browser::Never ? "waiting for the browser" : "waiting for the token answer");
        SsoTestApp local(browser);
        ProviderFaults faults;
        faults.token_stall = 20s;
        provider.set_faults(faults);
        auto running = std::async(std::launch::async, [&] { return sso_login(state, local, args(), limits); });
        ASSERT_TRUE(local.wait_opened(1, 10s));
        if (browser == Browser::Follow) {
            const auto deadline = std::chrono::steady_clock::now() + 10s;
            while (provider.secrets().size() < 4 && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(10ms);  // state, nonce, code, verifier: the token request is in
        }

        std::optional<std::expected<Answer, std::string>> cancel_answer;
        const auto before = std::chrono::steady_clock::now();
        registry.dispatch(&state, &local, CommandCall{"sso_cancel"}, [&](auto a) { cancel_answer = std::move(a); });
        ASSERT_TRUE(cancel_answer && *cancel_answer);  // answered in place
        EXPECT_TRUE(std::get<nlohmann::json>((*cancel_answer)->value).is_null());
        ASSERT_EQ(running.wait_for(5s), std::future_status::ready);
        EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
        EXPECT_EQ(outcome(running.get()), "SSO_CANCELLED");
        EXPECT_EQ(local.window().calls(), (std::vector<std::string>{"show", "unminimize", "set_focus"}));
        // The old port refuses a late browser.
        const std::string url = local.opened().back();
        const std::string uri = parse_form(url.substr(url.find('?') + 1)).at("redirect_uri");
        EXPECT_TRUE(connection_refused(static_cast<uint16_t>(std::stoi(uri.substr(uri.rfind(':') + 1)))));
    }
}

// A cancel with no sign-in running does not cancel the next one; a cancel
// sent after a sign-in arrived does, even before it has started.
TEST_F(SsoSignIn, WhichSignInACancelReaches) {
    sso_cancel(state);
    EXPECT_EQ(outcome(sign_in(args())), "ok");

    // The lock is briefly busy (as at the end of the previous sign-in) when
    // the cancel comes in.
    std::unique_lock busy(state.sso_lock);
    auto pending = std::async(std::launch::async, [&] { return sso_login(state, app, args(), limits); });
    std::this_thread::sleep_for(300ms);  // the call has arrived and waits for the lock
    sso_cancel(state);
    busy.unlock();
    ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(outcome(pending.get()), "SSO_CANCELLED");
    EXPECT_EQ(app.opened().size(), 1u);  // the browser never opened for it
}

// The page sends `sso_cancel` right behind `sso_login`: the cancel reaches
// that sign-in even when its task has not started yet, so the browser never
// opens. Both go through the registry's dispatch, as from the bridge.
TEST_F(SsoSignIn, CancelRightAfterTheCallThroughTheBridge) {
    CommandRegistry registry;
    register_sso_commands(registry);
    const SignInArgs a = args();
    const nlohmann::json login_args = {{"issuer", a.issuer},     {"discoveryUrl", a.discovery_url},
                                       {"clientId", a.client_id}, {"apiBase", a.api_base},
                                       {"desktopScheme", a.desktop_scheme}, {"reauthorize", false}};
    for (int attempt = 0; attempt < 20; ++attempt) {
        SCOPED_TRACE(attempt);
        auto answer = std::make_shared<std::promise<std::expected<Answer, std::string>>>();
        auto answered = answer->get_future();
        ASSERT_TRUE(registry.dispatch(&state, &app, CommandCall{"sso_login", login_args},
                                      [answer](auto a) { answer->set_value(std::move(a)); }));
        registry.dispatch(&state, &app, CommandCall{"sso_cancel"}, [](auto) {});
        ASSERT_EQ(answered.wait_for(10s), std::future_status::ready);
        auto result = answered.get();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), "SSO_CANCELLED");
    }
    EXPECT_TRUE(app.opened().empty());
}

// Two sign-ins at once: the second starts its own flow (new port, new page)
// only after the first has answered, and the cancel meant for the first does
// not reach it.
TEST_F(SsoSignIn, SecondSignInWaitsForTheFirst) {
    app.set_browser(Browser::Never);
    auto first = std::async(std::launch::async, [&] { return sso_login(state, app, args(), limits); });
    ASSERT_TRUE(app.wait_opened(1, 10s));
    const uint16_t first_port = redirect_port();
    auto second = std::async(std::launch::async, [&] { return sso_login(state, app, args(), limits); });
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(app.opened().size(), 1u);

    app.set_browser(Browser::Follow);
    sso_cancel(state);
    EXPECT_EQ(outcome(first.get()), "SSO_CANCELLED");
    ASSERT_EQ(second.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(outcome(second.get()), "ok");
    EXPECT_EQ(app.opened().size(), 2u);
    EXPECT_NE(redirect_port(), first_port);
}

}  // namespace
