#pragma once
// An OpenID provider and the service's "/auth/oidc/desktop" on one loopback
// HTTP server: discovery, a key set with RSA and EC keys, an authorization
// endpoint that redirects at once, a token endpoint that checks PKCE, and a
// session answer. Each fault below makes it misbehave on purpose.
#include "test_keys.hpp"

#include "support/test_http_server.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace harbelle::testing {

struct ProviderFaults {
    std::optional<std::string> discovery_issuer;  // issuer member to publish instead of the real one
    int discovery_status = 200;
    std::string jwks_content_type = "application/json";
    enum class Redirect { Code, Deny, WrongState, NoCode } redirect = Redirect::Code;
    enum class IdToken { Good, OtherKey, WrongNonce, Expired, OtherAtHash, Missing, Encrypted, WrongAudience } id_token =
        IdToken::Good;
    std::string signing_alg = "RS256";  // which of the provider's keys signs
    bool at_hash = true;
    int token_status = 200;
    std::chrono::milliseconds token_stall{0};  // hold the token answer this long
    // The service's answer to "/auth/oidc/desktop"; empty: the session record.
    std::optional<int> service_status;
    std::string service_body;
    std::string service_content_type = "application/json";
};

class TestProvider {
public:
    TestProvider();

    std::string issuer() const { return server_.url(""); }
    std::string discovery_url() const { return server_.url("/.well-known/openid-configuration"); }
    std::string api_base() const { return server_.url("/v1"); }
    static constexpr const char* kClientId = "harbelle-desktop-test";

    // The session record the service answers on success; its keys are
    // deliberately not in alphabetical order.
    static nlohmann::ordered_json session_record();

    void set_faults(ProviderFaults faults);
    // Query of each authorization request, in order.
    std::vector<std::map<std::string, std::string>> authorizations() const;
    // Body of each "/auth/oidc/desktop" request.
    std::vector<nlohmann::json> exchanges() const;
    // Every code, verifier, state, nonce and token seen or issued: none may reach a log.
    std::vector<std::string> secrets() const;
    std::vector<TestRequest> requests() const { return server_.requests(); }

private:
    struct Grant {
        std::string challenge, nonce, redirect_uri, client_id;
    };
    TestResponse handle(const TestRequest& request);
    TestResponse authorize(const TestRequest& request);
    TestResponse token(const TestRequest& request);
    TestResponse exchange(const TestRequest& request);
    std::string id_token_for(const Grant& grant, const std::string& access_token, const ProviderFaults& faults);

    mutable std::mutex mutex_;
    ProviderFaults faults_;
    std::vector<std::map<std::string, std::string>> authorizations_;
    std::vector<nlohmann::json> exchanges_;
    std::vector<std::string> secrets_;
    std::map<std::string, Grant> grants_;
    int next_ = 0;
    TestHttpServer server_;  // last: stops before the state it uses goes
};

// Splits a form-encoded text into decoded names and values.
std::map<std::string, std::string> parse_form(const std::string& text);

}  // namespace harbelle::testing
