#pragma once
// The one loopback request the sign-in accepts: its target read as a URL on
// "http://127.0.0.1", and its query values checked against what was sent.
#include "error/app_error.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace harbelle {

struct CallbackParams {
    std::optional<std::string> code;
    std::optional<std::string> state;
    std::optional<std::string> error;
};

// The path must be exactly "/cb"; else "SSO_STATE_INVALID".
Result<CallbackParams> parse_callback_target(std::string_view target);
// "SSO_STATE_INVALID" for a missing or different state, "SSO_CANCELLED" when
// the user denied; a missing code is the caller's business.
Status check_callback(const CallbackParams& params, std::string_view expected_state);

namespace sso {
// The path and query of an absolute "http:" URL after WHATWG parsing (dot
// segments resolved); nullopt when the URL does not parse.
struct HttpUrlParts {
    std::string host;
    std::string path;
    std::optional<std::string> query;
};
std::optional<HttpUrlParts> parse_http_url(std::string_view url);
}  // namespace sso

}  // namespace harbelle
