#pragma once
// Text encodings the sign-in speaks: base64url (JOSE, PKCE), form encoding
// (authorization address, token request, callback query), and lossy UTF-8.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace harbelle::sso {

// base64url without padding.
std::string base64url_encode(std::string_view bytes);
// Strict: only the base64url alphabet, no padding, no stray bits.
std::optional<std::string> base64url_decode(std::string_view text);

// application/x-www-form-urlencoded serialisation of one name or value.
std::string form_encode(std::string_view text);
std::string form_encode_pairs(const std::vector<std::pair<std::string, std::string>>& pairs);
// "+" to a space, then "%XX" to its byte, then UTF-8 with invalid sequences
// replaced by U+FFFD.
std::string form_decode(std::string_view text);

// Bytes as UTF-8 text, each invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);
// Splits valid UTF-8 text on Unicode white space, dropping empty pieces.
std::vector<std::string_view> split_whitespace(std::string_view text);

}  // namespace harbelle::sso
