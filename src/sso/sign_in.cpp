/*
 * Runs the whole desktop sign-in. It binds the loopback listener, fetches and checks the
 * provider's discovery document and key set, and opens the system browser at an authorization
 * address carrying PKCE, state and nonce. Then it takes the one callback connection, redeems the
 * code at the token endpoint, verifies the ID token and its at_hash, and exchanges both tokens
 * with the service for its session. The steps run in that order and each returns early on failure;
 * every HTTP call goes through FlowHttp and every socket wait takes the abandon flag. Secrets
 * collects each sensitive value as soon as it exists, so failure texts sent through the failed
 * lambda are scrubbed before they are logged.
 */
#include "sso/sign_in.hpp"

#include "error/log.hpp"
#include "sso/callback.hpp"
#include "sso/callback_page.hpp"
#include "sso/encoding.hpp"
#include "sso/jose.hpp"
#include "sso/loopback.hpp"
#include "sso/oidc.hpp"

#include <algorithm>
#include <vector>

namespace harbelle {

namespace {

// Log target for the warnings written by login_failed.
constexpr std::string_view kTarget = "harbelle_desktop::sso";
// Upper bound for the single recv of the browser's callback request; anything longer is cut off.
constexpr size_t kMaxCallbackBytes = 16384;

AppError cancelled() { return AppError::other("SSO_CANCELLED"); }

// Values of one sign-in that must never reach a log line.
class Secrets {
public:
    // Empty values are skipped because an empty string would match at every position of every
    // text.
    void add(std::string value) {
        if (!value.empty()) values_.push_back(std::move(value));
    }
    // Values are replaced in the order they were added. at += 10 steps past the inserted
    // "[redacted]", which is ten characters, so the scan goes on after the marker.
    std::string scrub(std::string text) const {
        for (const auto& v : values_) {
            for (size_t at = text.find(v); at != std::string::npos; at = text.find(v, at)) {
                text.replace(at, v.size(), "[redacted]");
                at += 10;
            }
        }
        return text;
    }

private:
    std::vector<std::string> values_;
};

// The flow's own client: never follows a redirect, one limit per request,
// and stops at once when the sign-in is abandoned.
struct FlowHttp {
    HttpClient& client;
    const WatchedFlag& abandon;
    std::chrono::milliseconds timeout;

    // The request is taken by value, so forcing these settings never touches the caller's copy.
    std::expected<HttpResponse, HttpFailure> send(HttpRequest request) const {
        request.follow_redirects = false;
        request.timeout = timeout;
        // The abandon flag is passed on so that an abandoned sign-in can end a request that is
        // still running.
        return client.send(request, {}, {}, &abandon);
    }
};

// For example, "Application/JSON ; charset=utf-8" gives "application/json", and a missing header
// gives "".
std::string media_type(const HttpResponse& response) {
    std::string type = response.header("content-type").value_or("");
    type = type.substr(0, type.find(';'));
    while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.pop_back();
    while (!type.empty() && (type.front() == ' ' || type.front() == '\t')) type.erase(type.begin());
    std::transform(type.begin(), type.end(), type.begin(), [](unsigned char c) { return std::tolower(c); });
    return type;
}

std::string trim_trailing_slashes(std::string text) {
    while (!text.empty() && text.back() == '/') text.pop_back();
    return text;
}

int64_t unix_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Judges the one callback request and answers the browser; yields the code.
Result<std::string> judge_callback(sso::Socket& connection, std::string_view request, std::string_view state,
                                   std::string_view scheme) {
    // The method and target are the first two whitespace-separated pieces of the request.
    const std::string text = sso::utf8_lossy(request);
    const auto pieces = sso::split_whitespace(text);
    // A non-GET request gets a 405 page. If writing that page fails, TRY_VOID returns the write
    // error instead of SSO_STATE_INVALID.
    if (pieces.empty() || pieces[0] != "GET") {
        TRY_VOID(write_callback_page(connection, "405 Method Not Allowed", scheme, CallbackPage::Invalid));
        return fail(AppError::other("SSO_STATE_INVALID"));
    }
    // A method without a target fails without any page being written.
    if (pieces.size() < 2) return fail(AppError::other("SSO_STATE_INVALID"));
    const CallbackParams params = TRY(parse_callback_target(pieces[1]));
    if (auto checked = check_callback(params, state); !checked) {
        // A callback check that fails with SSO_CANCELLED gets a 200 Cancelled page; every other
        // failure gets a 400 Invalid page.
        const bool denied = checked.error().message == "SSO_CANCELLED";
        TRY_VOID(write_callback_page(connection, denied ? "200 OK" : "400 Bad Request", scheme,
                                     denied ? CallbackPage::Cancelled : CallbackPage::Invalid));
        return fail(checked.error());
    }
    if (!params.code) return fail(AppError::other("SSO_CALLBACK_FAILED"));
    // The success page is written before the code is returned, so the browser is answered even if
    // later steps fail.
    TRY_VOID(write_callback_page(connection, "200 OK", scheme, CallbackPage::Success));
    return *params.code;
}

// POST {"idToken", "accessToken"} to the service; its answer passes through,
// keys in the service's own order.
Result<nlohmann::ordered_json> exchange_with_service(const FlowHttp& http, const std::string& api_base,
                                                     const std::string& id_token, const std::string& access_token) {
    HttpRequest request;
    request.method = "POST";
    // Trailing slashes are trimmed so the path joins with a single slash: "base/" becomes
    // "base/auth/oidc/desktop".
    request.url = trim_trailing_slashes(api_base) + "/auth/oidc/desktop";
    request.headers = {{"Content-Type", "application/json"}};
    request.body = nlohmann::json{{"idToken", id_token}, {"accessToken", access_token}}.dump();
    auto response = http.send(request);
    if (!response) {
        if (response.error().cancelled) return fail(cancelled());
        return fail(from_http_error(response.error().error));
    }
    // The body is parsed before the status is checked, so an error answer can pass its own code
    // through; an unparsable body fails even with a 2xx status.
    auto value = nlohmann::ordered_json::parse(response->body, nullptr, false);
    if (value.is_discarded()) return fail(from_http_error(HttpError{"error decoding response body", {}, false, false}));
    // Any 2xx returns the parsed value whatever its JSON type.
    if (response->status >= 200 && response->status <= 299) return value;
    if (value.is_object())
        if (auto code = value.find("code"); code != value.end() && code->is_string())
            return fail(AppError::other(code->get<std::string>()));
    return fail(AppError::other("SSO_DESKTOP_LOGIN_FAILED"));
}

}  // namespace

namespace sso {
// Looked up linearly: 404 gives "404 Not Found", while 299 gives "299 <unknown status code>".
std::string status_text(long status) {
    static const std::pair<long, const char*> kReasons[] = {
        {100, "Continue"}, {101, "Switching Protocols"}, {200, "OK"}, {201, "Created"}, {202, "Accepted"},
        {203, "Non Authoritative Information"}, {204, "No Content"}, {205, "Reset Content"},
        {206, "Partial Content"}, {300, "Multiple Choices"}, {301, "Moved Permanently"}, {302, "Found"},
        {303, "See Other"}, {304, "Not Modified"}, {305, "Use Proxy"}, {307, "Temporary Redirect"},
        {308, "Permanent Redirect"}, {400, "Bad Request"}, {401, "Unauthorized"}, {402, "Payment Required"},
        {403, "Forbidden"}, {404, "Not Found"}, {405, "Method Not Allowed"}, {406, "Not Acceptable"},
        {407, "Proxy Authentication Required"}, {408, "Request Timeout"}, {409, "Conflict"}, {410, "Gone"},
        {411, "Length Required"}, {412, "Precondition Failed"}, {413, "Payload Too Large"},
        {414, "URI Too Long"}, {415, "Unsupported Media Type"}, {416, "Range Not Satisfiable"},
        {417, "Expectation Failed"}, {418, "I'm a teapot"}, {421, "Misdirected Request"},
        {422, "Unprocessable Entity"}, {423, "Locked"}, {424, "Failed Dependency"}, {426, "Upgrade Required"},
        {428, "Precondition Required"}, {429, "Too Many Requests"}, {431, "Request Header Fields Too Large"},
        {451, "Unavailable For Legal Reasons"}, {500, "Internal Server Error"}, {501, "Not Implemented"},
        {502, "Bad Gateway"}, {503, "Service Unavailable"}, {504, "Gateway Timeout"},
        {505, "HTTP Version Not Supported"}, {506, "Variant Also Negotiates"}, {507, "Insufficient Storage"},
        {508, "Loop Detected"}, {510, "Not Extended"}, {511, "Network Authentication Required"},
    };
    for (const auto& [code, reason] : kReasons)
        if (code == status) return std::to_string(status) + " " + reason;
    return std::to_string(status) + " <unknown status code>";
}
}  // namespace sso

// The detailed cause goes only to the warning log; callers see just the generic
// SSO_DESKTOP_LOGIN_FAILED.
AppError login_failed(std::string_view cause) {
    log::warn(kTarget, "Talvenor OIDC 桌面授权失败", {{"error", std::string(cause)}});
    return AppError::other("SSO_DESKTOP_LOGIN_FAILED");
}

Result<nlohmann::ordered_json> run_desktop_sign_in(AppHandle& app, const SignInArgs& args, const WatchedFlag& abandon,
                                                   const SignInLimits& limits) {
    Secrets secrets;
    // Each failure text is scrubbed of every secret added so far; values not yet added are not
    // redacted.
    auto failed = [&secrets](const std::string& cause) { return fail(login_failed(secrets.scrub(cause))); };

    // The listener, its redirect address, and the flow's own client.
    sso::Listener listener = TRY(sso::bind_loopback_listener());
    // The redirect address carries the port the kernel chose, with path "/cb"; the token request
    // must repeat it exactly.
    const std::string redirect_uri = "http://127.0.0.1:" + std::to_string(listener.port) + "/cb";
    HttpOptions options;
    options.connect_timeout = limits.connect;
    options.extra_ca_pem = limits.extra_ca_pem;
    auto client = HttpClient::create(options);
    if (!client) return fail(from_http_error(HttpError{client.error().display(), {}, false, false}));
    // limits.request becomes each request's timeout, while limits.connect only bounds connecting.
    const FlowHttp http{**client, abandon, limits.request};

    // The issuer must be an address.
    if (!sso::parse_http_url(args.issuer)) return failed("issuer 地址无效：" + args.issuer);

    // Discovery, fetched and checked here: the issuer byte for byte.
    HttpRequest discovery;
    discovery.url = args.discovery_url;
    auto discovered = http.send(discovery);
    if (!discovered) {
        if (discovered.error().cancelled) return fail(cancelled());
        return fail(from_http_error(discovered.error().error));
    }
    // Discovery accepts any 2xx status, while the key set and token requests below need exactly
    // 200.
    if (discovered->status < 200 || discovered->status > 299)
        return failed("discovery 请求失败：HTTP " + sso::status_text(discovered->status) + " at " + args.discovery_url);
    auto metadata = sso::parse_provider_metadata(discovered->body);
    if (!metadata) return failed(metadata.error());
    // Plain string equality, so a trailing-slash difference between the two issuers already fails.
    if (metadata->issuer != args.issuer)
        return failed("discovery issuer 不匹配：" + metadata->issuer + " ≠ " + args.issuer);

    // The provider's key set.
    HttpRequest jwks_request;
    jwks_request.url = metadata->jwks_uri;
    jwks_request.headers = {{"Accept", "application/json"}};
    auto jwks = http.send(jwks_request);
    if (!jwks) {
        if (jwks.error().cancelled) return fail(cancelled());
        return failed("key set 请求失败：" + jwks.error().error.message);
    }
    if (jwks->status != 200) return failed("key set 请求失败：HTTP " + sso::status_text(jwks->status));
    // The media type is compared after lowercasing and dropping parameters.
    if (const std::string type = media_type(*jwks); type != "application/json" && type != "application/jwk-set+json")
        return failed("key set Content-Type 无效：" + type);
    const auto jwks_doc = nlohmann::json::parse(jwks->body, nullptr, false);
    auto keys = sso::parse_key_set(jwks_doc);
    if (!keys) return failed(keys.error());

    // The authorization address with PKCE, state and nonce.
    auto pkce = sso::make_pkce();
    auto state = sso::random_token(16);
    auto nonce = sso::random_token(16);
    if (!pkce || !state || !nonce) return failed("the system's random source failed");
    // Each secret is added right after it is made, so any later failure text that contains it is
    // scrubbed.
    secrets.add(pkce->verifier);
    secrets.add(*state);
    secrets.add(*nonce);
    const std::string authorization = sso::authorization_url({metadata->authorization_endpoint, args.client_id,
                                                               redirect_uri, *state, *nonce, pkce->challenge,
                                                               args.reauthorize});
    // The whole authorization address is added as well, after its parts.
    secrets.add(authorization);

    // The system browser.
    if (auto opened = app.open_url(authorization); !opened) return failed("无法打开系统浏览器：" + opened.error());

    // One connection, one read, one answer to the browser.
    sso::Socket connection = TRY(sso::accept_one(listener, limits.browser, abandon));
    const std::string request = TRY(sso::read_once(connection, kMaxCallbackBytes, limits.callback_read, abandon));
    const std::string code = TRY(judge_callback(connection, request, *state, args.desktop_scheme));
    secrets.add(code);

    // Redeem the code.
    if (!metadata->token_endpoint) return failed("provider metadata has no token_endpoint");
    HttpRequest token_request;
    token_request.method = "POST";
    token_request.url = *metadata->token_endpoint;
    token_request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}, {"Accept", "application/json"}};
    token_request.body = sso::token_request_body(code, pkce->verifier, args.client_id, redirect_uri);
    auto token_response = http.send(token_request);
    if (!token_response) {
        if (token_response.error().cancelled) return fail(cancelled());
        return failed("token 请求失败：" + token_response.error().error.message);
    }
    // When the failed answer is a JSON object with a string "error", that value is appended to the
    // logged cause.
    if (token_response->status != 200) {
        std::string cause = "token 请求失败：HTTP " + sso::status_text(token_response->status);
        const auto body = nlohmann::json::parse(token_response->body, nullptr, false);
        if (body.is_object() && body.contains("error") && body["error"].is_string())
            cause += " " + body["error"].get<std::string>();
        return failed(cause);
    }
    auto tokens = sso::parse_token_answer(token_response->body);
    if (!tokens) return failed(tokens.error());
    secrets.add(tokens->access_token);

    // The ID token, and the access token's hash when it names one.
    if (!tokens->id_token) return fail(AppError::other("SSO_IDENTITY_INVALID"));
    secrets.add(*tokens->id_token);
    auto verified = sso::verify_id_token(*tokens->id_token, *keys,
                                         {args.issuer, args.client_id, *nonce, unix_seconds(), 60});
    if (!verified) return failed(verified.error());
    // at_hash is optional; when present, it must equal the access token's hash under the ID
    // token's own alg.
    if (auto at_hash = verified->claims.find("at_hash"); at_hash != verified->claims.end()) {
        if (!at_hash->is_string()) return failed("ID token at_hash is not a text");
        auto computed = sso::access_token_hash(verified->alg, tokens->access_token);
        if (!computed) return failed(computed.error());
        // A mismatch gets its own code and is not logged.
        if (*computed != at_hash->get<std::string>()) return fail(AppError::other("SSO_IDENTITY_MISMATCH"));
    }

    // The service's session.
    return exchange_with_service(http, args.api_base, *tokens->id_token, tokens->access_token);
}

}  // namespace harbelle
