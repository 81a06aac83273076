/*
 * Plays an OpenID provider and the service's desktop exchange on an in-process test server,
 * dispatching each request by path to discovery, JWKS, authorize, token or exchange. authorize
 * records the query, mints a one-time code stored as a Grant and redirects as the redirect fault
 * says; token checks the form against that grant and PKCE before returning an access token and a
 * signed ID token; exchange returns a fixed session record. Each state, nonce, code, verifier,
 * access token and ID token seen or issued is appended to secrets_. All recorded state and faults_
 * sit behind mutex_, so set_faults may change behavior between requests.
 */
#include "test_provider.hpp"

#include "sso/encoding.hpp"
#include "sso/jose.hpp"
#include "sso/oidc.hpp"

#include <chrono>

namespace harbelle::testing {

namespace {
// Advertised in discovery and published in the JWKS, one key each under the kid "idp-" plus the
// algorithm.
const char* kAlgs[] = {"RS256", "RS384", "RS512", "PS256", "ES256", "ES384"};

const TestKey& provider_key(const std::string& alg) { return shared_test_key(alg, "idp-" + alg); }

TestResponse json_text_answer(int status, std::string text) {
    TestResponse r;
    r.status = status;
    // Content-Type must stay first: the JWKS handler replaces headers[0] to apply its content type
    // fault.
    r.headers = {{"Content-Type", "application/json"}, {"Connection", "close"}};
    r.body = std::move(text);
    return r;
}

TestResponse json_answer(int status, const nlohmann::json& body) { return json_text_answer(status, body.dump()); }

int64_t now_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string query_of(const std::string& target) {
    const size_t q = target.find('?');
    return q == std::string::npos ? std::string() : target.substr(q + 1);
}
}  // namespace

std::map<std::string, std::string> parse_form(const std::string& text) {
    std::map<std::string, std::string> out;
    size_t start = 0;
    // Pieces are split on '&'; empty ones are skipped, a piece without '=' gets an empty value,
    // and a repeated name keeps its last value. Example: "a=1&&b&a=2" gives {"a":"2","b":""}.
    while (start <= text.size()) {
        size_t end = text.find('&', start);
        if (end == std::string::npos) end = text.size();
        const std::string piece = text.substr(start, end - start);
        start = end + 1;
        if (piece.empty()) continue;
        const size_t eq = piece.find('=');
        out[sso::form_decode(piece.substr(0, eq))] = eq == std::string::npos ? "" : sso::form_decode(piece.substr(eq + 1));
    }
    return out;
}

// Every request the server receives goes to handle on this provider.
TestProvider::TestProvider() : server_([this](const TestRequest& r) { return handle(r); }) {}

nlohmann::ordered_json TestProvider::session_record() {
    return {{"accessToken", "svc-access"},
            {"refreshToken", "svc-refresh"},
            {"expiresIn", 900},
            {"user", {{"id", "u-1"}, {"nickname", "测试用户"}, {"email", "u1@example.test"}}},
            {"extra", {{"kept", true}}}};
}

void TestProvider::set_faults(ProviderFaults faults) {
    std::lock_guard lock(mutex_);
    faults_ = std::move(faults);
}

std::vector<std::map<std::string, std::string>> TestProvider::authorizations() const {
    std::lock_guard lock(mutex_);
    return authorizations_;
}

std::vector<nlohmann::json> TestProvider::exchanges() const {
    std::lock_guard lock(mutex_);
    return exchanges_;
}

std::vector<std::string> TestProvider::secrets() const {
    std::lock_guard lock(mutex_);
    return secrets_;
}

TestResponse TestProvider::handle(const TestRequest& request) {
    const std::string path = request.target.substr(0, request.target.find('?'));
    ProviderFaults faults;
    {
        std::lock_guard lock(mutex_);
        // A copy taken under the lock gives discovery and JWKS one consistent view; the other
        // handlers read faults_ under their own lock.
        faults = faults_;
    }
    if (path == "/.well-known/openid-configuration") {
        if (faults.discovery_status != 200) return json_answer(faults.discovery_status, {{"error", "not_found"}});
        // discovery_issuer lets a test advertise an issuer that differs from the one put in ID
        // tokens.
        return json_answer(200, {{"issuer", faults.discovery_issuer.value_or(issuer())},
                                 {"authorization_endpoint", server_.url("/authorize")},
                                 {"token_endpoint", server_.url("/token")},
                                 {"jwks_uri", server_.url("/jwks")},
                                 {"response_types_supported", {"code"}},
                                 {"subject_types_supported", {"public"}},
                                 {"id_token_signing_alg_values_supported", kAlgs},
                                 {"code_challenge_methods_supported", {"S256"}}});
    }
    if (path == "/jwks") {
        nlohmann::json keys = nlohmann::json::array();
        for (const char* alg : kAlgs) keys.push_back(provider_key(alg).public_jwk());
        keys.push_back({{"kty", "oct"}, {"k", "c2VjcmV0"}, {"kid", "symmetric"}});  // a kind the client skips
        TestResponse r = json_answer(200, {{"keys", keys}});
        // Replaces the Content-Type value with the one the faults give.
        r.headers[0].second = faults.jwks_content_type;
        return r;
    }
    if (path == "/authorize") return authorize(request);
    if (path == "/token") return token(request);
    if (path == "/v1/auth/oidc/desktop") return exchange(request);
    return json_answer(404, {{"error", "not_found"}});
}

TestResponse TestProvider::authorize(const TestRequest& request) {
    auto query = parse_form(query_of(request.target));
    std::lock_guard lock(mutex_);
    // A missing parameter is inserted by operator[] as an empty string, so state, nonce and the
    // grant fields are always present.
    authorizations_.push_back(query);
    secrets_.push_back(query["state"]);
    secrets_.push_back(query["nonce"]);
    // The counter keeps codes unique in order of issue, e.g. "code-1-" followed by a random token.
    const std::string code = "code-" + std::to_string(++next_) + "-" + sso::random_token(12).value();
    secrets_.push_back(code);
    grants_[code] = Grant{query["code_challenge"], query["nonce"], query["redirect_uri"], query["client_id"]};
    // Example with Code: the redirect URI, "?code=", the code, then "&state=" and the form-encoded
    // state; WrongState adds "-other" to that state.
    std::string location = query["redirect_uri"] + "?";
    const std::string state = sso::form_encode(query["state"]);
    switch (faults_.redirect) {
        case ProviderFaults::Redirect::Code: location += "code=" + code + "&state=" + state; break;
        case ProviderFaults::Redirect::Deny: location += "error=access_denied&state=" + state; break;
        case ProviderFaults::Redirect::WrongState: location += "code=" + code + "&state=" + state + "-other"; break;
        case ProviderFaults::Redirect::NoCode: location += "state=" + state; break;
    }
    TestResponse r;
    r.status = 302;
    r.headers = {{"Location", location}, {"Connection", "close"}};
    return r;
}

TestResponse TestProvider::token(const TestRequest& request) {
    auto form = parse_form(request.body);
    std::lock_guard lock(mutex_);
    // The verifier is recorded before any check, so one from a rejected request also counts as a
    // secret.
    secrets_.push_back(form["code_verifier"]);
    auto grant = grants_.find(form["code"]);
    // Any mismatch, including an Accept header other than exactly application/json, answers 400
    // and leaves the grant unused.
    if (grant == grants_.end() || form["grant_type"] != "authorization_code" ||
        form["client_id"] != grant->second.client_id || form["redirect_uri"] != grant->second.redirect_uri ||
        sso::pkce_challenge(form["code_verifier"]) != grant->second.challenge ||
        request.header("accept") != "application/json")
        return json_answer(400, {{"error", "invalid_grant"}});
    const Grant g = grant->second;
    // The grant is erased before the token_status fault is applied, so a faulted exchange still
    // uses up the code.
    grants_.erase(grant);  // one use only
    if (faults_.token_status != 200) return json_answer(faults_.token_status, {{"error", "invalid_grant"}});
    const std::string access = "at-" + sso::random_token(24).value();
    secrets_.push_back(access);
    nlohmann::json answer = {{"access_token", access}, {"token_type", "Bearer"}, {"expires_in", 3600}};
    if (faults_.id_token != ProviderFaults::IdToken::Missing) {
        answer["id_token"] = id_token_for(g, access, faults_);
        secrets_.push_back(answer["id_token"]);
    }
    TestResponse r = json_answer(200, answer);
    // The stall setting is passed on for the server to apply when answering.
    r.stall = faults_.token_stall;
    return r;
}

std::string TestProvider::id_token_for(const Grant& grant, const std::string& access_token, const ProviderFaults& f) {
    using F = ProviderFaults::IdToken;
    const int64_t now = now_seconds();
    // Claims are valid for 600 seconds from now; each fault below changes one of them or replaces
    // the token.
    nlohmann::json claims = {{"iss", issuer()}, {"sub", "u-1"},       {"aud", grant.client_id},
                             {"iat", now},      {"exp", now + 600},   {"nonce", grant.nonce},
                             {"email", "u1@example.test"}};
    const TestKey& key = provider_key(f.signing_alg);
    if (f.at_hash)
        claims["at_hash"] = sso::access_token_hash(f.signing_alg, f.id_token == F::OtherAtHash ? "another" : access_token).value();
    if (f.id_token == F::WrongNonce) claims["nonce"] = "another-nonce";
    // Both times lie in the past, exp one hour ago and iat two hours ago.
    if (f.id_token == F::Expired) claims["iat"] = now - 7200, claims["exp"] = now - 3600;
    if (f.id_token == F::WrongAudience) claims["aud"] = nlohmann::json::array({"another-client"});
    // A fixed five-part token, so the client meets a token with five dot-separated parts instead
    // of a signed one.
    if (f.id_token == F::Encrypted) return "eyJhbGciOiJSU0EtT0FFUCIsImVuYyI6IkEyNTZHQ00ifQ.a.b.c.d";
    if (f.id_token == F::OtherKey) {  // same kid, another key: the signature must not verify
        // A copy of the cached key, so changing its kid here leaves the cache untouched.
        TestKey impostor = shared_test_key(f.signing_alg, "impostor");
        impostor.kid = key.kid;
        return impostor.sign(claims);
    }
    return key.sign(claims);
}

TestResponse TestProvider::exchange(const TestRequest& request) {
    // Parsed without exceptions; invalid JSON gives a discarded value that is not an object and is
    // still recorded.
    const auto body = nlohmann::json::parse(request.body, nullptr, false);
    std::lock_guard lock(mutex_);
    exchanges_.push_back(body);
    // A configured service status skips the checks below and answers exactly the configured
    // status, content type and body.
    if (faults_.service_status) {
        TestResponse r;
        r.status = *faults_.service_status;
        r.headers = {{"Content-Type", faults_.service_content_type}, {"Connection", "close"}};
        r.body = faults_.service_body;
        return r;
    }
    if (request.header("content-type") != "application/json" || !body.is_object() ||
        !body.contains("idToken") || !body.contains("accessToken"))
        return json_answer(400, {{"code", "SSO_IDENTITY_INVALID"}});
    return json_text_answer(200, session_record().dump());
}

}  // namespace harbelle::testing
