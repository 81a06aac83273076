#pragma once
// The page the browser shows on the loopback address once the sign-in has
// judged the callback, and the whole HTTP answer that carries it.
#include "error/app_error.hpp"
#include "sso/loopback.hpp"

#include <string>
#include <string_view>

namespace harbelle {

enum class CallbackPage { Success, Cancelled, Invalid };

// One HTML document, Chinese first; no script and no external resource.
std::string callback_page_html(CallbackPage page, std::string_view desktop_scheme);
// Status line, headers (exact UTF-8 Content-Length) and the page.
std::string callback_answer(std::string_view status, std::string_view desktop_scheme, CallbackPage page);
// Writes the whole answer; Io when writing fails. The connection stays open.
Status write_callback_page(sso::Socket& connection, std::string_view status, std::string_view desktop_scheme,
                           CallbackPage page);

}  // namespace harbelle
