/*
 * Reads remote objects into memory under a byte cap and PUTs preview objects. Both readers build a
 * GET request and pass it to get_capped. There, the header callback checks the status and any
 * declared length, and the body callback enforces the cap chunk by chunk while make_room grows the
 * buffer in bounded steps. put_object_bytes sends its body whole and throws away the answer's
 * body.
 */
#include "transfer/remote_reads.hpp"

#include "transfer/download.hpp"

#include <algorithm>
#include <limits>

namespace harbelle {

namespace {

// A chunked answer, or a missing, empty or non-digit length, gives none. Digits end at the first
// space or tab, so "1234 " reads as 1234. A value too big for 64 bits saturates to the maximum, so
// it still exceeds any cap.
std::optional<uint64_t> declared_length(const HttpResponse& response) {
    if (response.header("transfer-encoding")) return std::nullopt;
    const auto length = response.header("content-length");
    if (!length || length->empty()) return std::nullopt;
    uint64_t v = 0;
    for (char c : *length) {
        if (c == ' ' || c == '\t') break;
        if (c < '0' || c > '9') return std::nullopt;
        // A v above (max - 9) / 10 could overflow on v * 10 + 9, so the test runs before the
        // multiply.
        if (v > (std::numeric_limits<uint64_t>::max() - 9) / 10) return std::numeric_limits<uint64_t>::max();
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    return v;
}

// The first reservation trusts a declared length only this far; beyond it the
// buffer grows as bytes really arrive.
constexpr uint64_t kFirstReserve = 16u << 20;
// Growth steps are bounded, so a long body never asks for a huge block at once.
constexpr uint64_t kMaxGrowth = 256u << 20;

// Room for `needed` bytes, never more than `cap`.
void make_room(std::string& body, uint64_t needed, uint64_t cap) {
    // The step equals the current capacity, held between 64 KiB and 256 MiB. Growth therefore
    // doubles at first and then adds 256 MiB at a time. Example: capacity 1 MiB and 10 more bytes
    // needed gives a step of 1 MiB and a reservation of 2 MiB, unless the cap is lower.
    if (needed <= body.capacity()) return;
    const uint64_t held = body.capacity();
    const uint64_t step = std::clamp<uint64_t>(held, 64u << 10, kMaxGrowth);
    const uint64_t room = std::min(cap, std::max(needed, held + step));
    body.reserve(static_cast<size_t>(room));
}

// GETs `request` and answers its body when the status passes `accept`; a body
// longer than `cap` is refused on its declared length or as soon as it passes it.
Result<std::string> get_capped(HttpClient& client, const HttpRequest& request, uint64_t cap,
                               bool (*accept)(long), const char* status_message) {
    std::string body;
    long status = 0;
    bool too_large = false;
    auto on_headers = [&](const HttpResponse& response) {
        status = response.status;
        if (!accept(status)) return false;
        const auto length = declared_length(response);
        if (length && *length > cap) {
            too_large = true;
            return false;
        }
        try {
            if (length) body.reserve(static_cast<size_t>(std::min({*length, cap, kFirstReserve})));
        } catch (const std::exception&) {
            too_large = true;
            return false;
        }
        return true;
    };
    auto on_body = [&](const char* data, size_t size) {
        // Written as a subtraction so it cannot overflow; body.size() stays at or below cap
        // because this check comes before every append.
        if (size > cap - body.size()) {
            too_large = true;
            return false;
        }
        // Running out of memory is a body too large for this machine, not a crash.
        try {
            make_room(body, body.size() + size, cap);
            body.append(data, size);
        } catch (const std::exception&) {
            too_large = true;
            return false;
        }
        return true;
    };
    auto response = client.send(request, on_body, on_headers);
    // Checked in this order because a callback returning false ends the transfer as an error. The
    // size or status that caused the refusal is reported first, and only then the transport error.
    // A status of 0 means no headers arrived.
    if (too_large) return fail(AppError::other("PREVIEW_TOO_LARGE"));
    if (status != 0 && !accept(status)) return fail(AppError::api(static_cast<uint16_t>(status), status_message));
    if (!response) return fail(from_http_error(response.error().error));
    return body;
}

bool any_success(long status) { return status >= 200 && status <= 299; }
bool partial_content(long status) { return status == 206; }

}  // namespace

bool is_visible_ascii(const std::string& text) {
    for (const unsigned char c : text)
        if (c != '\t' && (c < 32 || c > 126)) return false;
    return true;
}

Result<std::string> read_remote_bytes(HttpClient& client, const std::string& url, uint64_t max_bytes) {
    if (!is_http_address(url)) return fail(AppError::other("文件地址无效"));
    HttpRequest request;
    request.url = url;
    return get_capped(client, request, max_bytes, any_success, "读取失败");
}

Result<std::string> read_remote_range(HttpClient& client, const std::string& url, uint64_t start, uint64_t end) {
    if (!is_http_address(url) || end < start) return fail(AppError::other("读取参数无效"));
    HttpRequest request;
    request.url = url;
    request.headers.emplace_back("Range", "bytes=" + std::to_string(start) + "-" + std::to_string(end));
    const uint64_t span = end - start;
    // The range is inclusive, so bytes 0 to 99 are 100 bytes and the cap is span + 1; at the
    // largest span the + 1 would wrap, so the span itself is kept.
    const uint64_t cap = span == std::numeric_limits<uint64_t>::max() ? span : span + 1;
    return get_capped(client, request, cap, partial_content, "范围读取失败");
}

Status put_object_bytes(HttpClient& client, const std::string& url, const std::string& content_type,
                        std::string body) {
    if (!is_http_address(url)) return fail(AppError::other("预签名地址无效"));
    HttpRequest request;
    request.method = "PUT";
    request.url = url;
    request.headers.emplace_back("Content-Type", content_type);
    request.body = std::move(body);
    auto discard = [](const char*, size_t) { return true; };
    auto response = client.send(request, discard);
    if (!response) return fail(from_http_error(response.error().error));
    if (!any_success(response->status))
        return fail(AppError::api(static_cast<uint16_t>(response->status), "预览对象上传失败"));
    return {};
}

}  // namespace harbelle
