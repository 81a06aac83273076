#pragma once
// The desktop sign-in: discovery, the system browser, the loopback callback,
// the code redemption, the ID token's checks and the exchange with the
// service's "/auth/oidc/desktop".
#include "error/app_error.hpp"
#include "http/http_client.hpp"
#include "shell/app_handle.hpp"
#include "shell/runtime.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <string>
#include <string_view>

namespace harbelle {

// The six arguments of `sso_login`.
struct SignInArgs {
    std::string issuer;
    std::string discovery_url;
    std::string client_id;
    std::string api_base;
    std::string desktop_scheme;
    bool reauthorize = false;
};

// Wall-clock limits of one sign-in and the trust of its HTTP client; tests
// shorten the limits and name the roots of their own peer.
struct SignInLimits {
    std::chrono::milliseconds connect{15000};
    std::chrono::milliseconds request{30000};
    std::chrono::milliseconds browser{300000};
    std::chrono::milliseconds callback_read{15000};
    std::string extra_ca_pem = developer_ca_pem();
};

// Logs the cause (WARN, harbelle_desktop::sso) and answers "SSO_DESKTOP_LOGIN_FAILED".
// Causes never carry a token, code, verifier or state value.
AppError login_failed(std::string_view cause);

// The whole flow. Setting `abandon` ends it at whatever step it has reached,
// closing the listener, the connection and any request ("SSO_CANCELLED").
Result<nlohmann::ordered_json> run_desktop_sign_in(AppHandle& app, const SignInArgs& args, const WatchedFlag& abandon,
                                                   const SignInLimits& limits = {});

namespace sso {
// "404 Not Found": the code and its standard reason phrase.
std::string status_text(long status);
}

}  // namespace harbelle
