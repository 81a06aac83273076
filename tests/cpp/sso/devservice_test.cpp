// The desktop sign-in against the development service's OpenID provider (the
// oidc-provider package) over HTTPS, with its browser stand-in following the
// authorization pages to the loopback address. Skipped when Node or the
// service's packages are not installed.
#include "support/dev_service.hpp"
#include "commands/sso_commands.hpp"
#include "sso_test_app.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

using namespace harbelle;
using namespace harbelle::testing;
using namespace std::chrono_literals;

namespace {

const std::filesystem::path kSource = HARBELLE_SOURCE_DIR;

// Holds the service for the whole suite. It is set only after a successful start and stays null
// otherwise, so tests can check it to decide whether to skip.
DevService* g_service = nullptr;

class SsoDevService : public ::testing::Test {
protected:
    // Runs once per suite. A failed start is stopped and freed without touching g_service, so
    // every test skips. On success the CA path is exported with overwrite (the 1), so any process
    // started later inherits it.
    static void SetUpTestSuite() {
        auto* service = new DevService;
        if (service->start()) {
            g_service = service;
            ::setenv("DEVSERVICE_CA", service->ca_path().c_str(), 1);
        } else {
            service->stop();
            delete service;
        }
    }
    // Stops before freeing; when the service never started, g_service is null and the delete does
    // nothing.
    static void TearDownTestSuite() {
        if (g_service) g_service->stop();
        delete g_service;
        g_service = nullptr;
    }

    void SetUp() override {
        if (!g_service) GTEST_SKIP() << "the development service cannot run here (node or its packages missing)";
        g_service->admin("POST", "/__dev/reset", nlohmann::json::object());
        const auto info = g_service->admin("GET", "/__dev");
        client_id = info.at("clientId").get<std::string>();
        demo_user = info.at("demoUserId").get<std::string>();
        limits.extra_ca_pem = g_service->ca_pem();
        app.set_browser_command({"node", (kSource / "devservice" / "bin" / "browser-standin.mjs").string()});
    }

    // Every address is derived from one origin: it is the issuer, the discovery document lives
    // under "/api/sso/.well-known/openid-configuration", and the API base is origin + "/v1".
    SignInArgs args(bool reauthorize = false) const {
        const std::string origin = g_service->origin();
        return {origin, origin + "/api/sso/.well-known/openid-configuration", client_id, origin + "/v1",
                "talvenor-harbelle-universal", reauthorize};
    }

    // A fault rule selects requests by path (and optionally method) and names an action the
    // service applies to them.
    void fault(const nlohmann::json& rule) { g_service->admin("POST", "/__dev/faults", rule); }

    // Reduces the outcome to one string ("ok" or the error's display text) for comparison. last
    // receives the session as JSON, round-tripped through dump and parse, or null on failure.
    std::string sign_in(bool reauthorize = false) {
        auto result = sso_login(state, app, args(reauthorize), limits);
        last = result ? nlohmann::json::parse(result->dump()) : nlohmann::json();
        return result ? "ok" : result.error().display();
    }

    SsoTestApp app;
    AppState state;
    SignInLimits limits;
    std::string client_id, demo_user;
    nlohmann::json last;
};

// The limits name the service's CA (the developer build reads it from its
// environment instead).
TEST_F(SsoDevService, SignInEndsWithTheSession) {
    ASSERT_EQ(sign_in(), "ok");
    EXPECT_TRUE(last.at("accessToken").is_string());
    EXPECT_TRUE(last.at("refreshToken").is_string());
    EXPECT_EQ(last.at("user").at("id"), demo_user);
    EXPECT_EQ(app.loopback_answer(), "exit 0");  // the stand-in saw the success page (2xx)
    // The service records each authorization request; after the reset exactly one is expected.
    const auto auths = g_service->admin("GET", "/__dev/oidc/authorizations").at("items");
    ASSERT_EQ(auths.size(), 1u);
    EXPECT_FALSE(auths[0].at("query").contains("prompt"));
    EXPECT_EQ(app.window().calls(), (std::vector<std::string>{"show", "unminimize", "set_focus"}));

    // The second sign-in asks for reauthorization; back() is the newest record, which must carry
    // prompt=consent.
    ASSERT_EQ(sign_in(true), "ok");
    const auto again = g_service->admin("GET", "/__dev/oidc/authorizations").at("items");
    EXPECT_EQ(again.back().at("query").at("prompt"), "consent");
}

// Each case resets the service and then installs one fault, or disables the demo account when the
// rule is null. Discovery and ID token faults all end as SSO_DESKTOP_LOGIN_FAILED. A wrong at_hash
// gives SSO_IDENTITY_MISMATCH, and denial gives SSO_CANCELLED. An HTML 500 from the desktop
// exchange becomes the generic network message.
TEST_F(SsoDevService, ProviderAndServiceFaults) {
    const std::string discovery = "/api/sso/.well-known/openid-configuration";
    struct Case {
        const char* what;
        nlohmann::json rule;  // null: a disabled account instead
        const char* expected;
    };
    const Case cases[] = {
        {"issuer with a trailing slash", {{"path", discovery}, {"action", "issuerSlash"}}, "SSO_DESKTOP_LOGIN_FAILED"},
        {"discovery 404", {{"path", discovery}, {"action", "status"}, {"status", 404}, {"body", {{"error", "x"}}}},
         "SSO_DESKTOP_LOGIN_FAILED"},
        {"signed by another key", {{"path", "/api/sso/token"}, {"action", "idToken"}, {"kind", "badSignature"}},
         "SSO_DESKTOP_LOGIN_FAILED"},
        {"unknown key id", {{"path", "/api/sso/token"}, {"action", "idToken"}, {"kind", "unknownKid"}},
         "SSO_DESKTOP_LOGIN_FAILED"},
        {"wrong nonce", {{"path", "/api/sso/token"}, {"action", "idToken"}, {"kind", "wrongNonce"}},
         "SSO_DESKTOP_LOGIN_FAILED"},
        {"expired", {{"path", "/api/sso/token"}, {"action", "idToken"}, {"kind", "expired"}},
         "SSO_DESKTOP_LOGIN_FAILED"},
        {"encrypted", {{"path", "/api/sso/token"}, {"action", "idToken"}, {"kind", "encrypted"}},
         "SSO_DESKTOP_LOGIN_FAILED"},
        {"at_hash of another token", {{"path", "/api/sso/token"}, {"action", "at_hashMismatch"}},
         "SSO_IDENTITY_MISMATCH"},
        {"access denied", {{"path", "/api/sso/authorize"}, {"action", "deny"}}, "SSO_CANCELLED"},
        {"wrong state", {{"path", "/api/sso/authorize"}, {"action", "wrongState"}}, "SSO_STATE_INVALID"},
        {"no code", {{"path", "/api/sso/authorize"}, {"action", "noCode"}}, "SSO_CALLBACK_FAILED"},
        {"service error page",
         {{"method", "POST"}, {"path", "/v1/auth/oidc/desktop"}, {"action", "status"}, {"status", 500},
          {"body", "<html><body>down</body></html>"}, {"headers", {{"Content-Type", "text/html"}}}},
         "网络请求失败，请稍后重试"},
        {"account disabled", nullptr, "ACCOUNT_DISABLED"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The reset keeps one case's fault or disabled account from leaking into the next.
        g_service->admin("POST", "/__dev/reset", nlohmann::json::object());
        if (c.rule.is_null()) g_service->admin("PATCH", "/__dev/users/" + demo_user, {{"disabled", true}});
        else fault(c.rule);
        EXPECT_EQ(sign_in(), c.expected);
    }
}

}  // namespace
