#pragma once
// Bounded reads of remote objects into memory, and the raw PUT of a preview
// object. Only http and https addresses are taken.
#include "error/app_error.hpp"
#include "http/http_client.hpp"

#include <cstdint>
#include <string>

namespace harbelle {

// The whole body when it is at most `max_bytes` ("PREVIEW_TOO_LARGE" otherwise).
Result<std::string> read_remote_bytes(HttpClient& client, const std::string& url, uint64_t max_bytes);
// Bytes `start` to `end`, both inclusive; only a 206 answer is taken.
Result<std::string> read_remote_range(HttpClient& client, const std::string& url, uint64_t start, uint64_t end);
// PUTs `body` with the given Content-Type and nothing else of our own.
Status put_object_bytes(HttpClient& client, const std::string& url, const std::string& content_type,
                        std::string body);

// True when every byte is a tab or visible ASCII (32 to 126).
bool is_visible_ascii(const std::string& text);

}  // namespace harbelle
