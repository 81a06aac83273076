/*
 * Builds AppError values and renders them two ways. display() gives the page a fixed text per
 * kind: only Api and Other carry their own message, and UploadNetwork carries its class. debug()
 * names the variant and its fields for logs. from_http_error and upload_network_error log the raw
 * client error once as a warning, then keep it in source and http. upload_network_error classifies
 * a failure first by the time-out bit, then by words found in the lowered message chain.
 */
#include "error/app_error.hpp"

#include "error/log.hpp"

#include <algorithm>

namespace harbelle {

namespace {
constexpr std::string_view kTarget = "harbelle_desktop::error";

// Joins the message and every source text with no separator, then lowers ASCII A-Z only. Any other
// byte, including those of multi-byte UTF-8 text, passes through unchanged.
std::string lowered_chain(const HttpError& e) {
    std::string text = e.message;
    for (const auto& s : e.sources) text += s;
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) {
        return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
    });
    return text;
}

bool contains_any(const std::string& text, std::initializer_list<std::string_view> words) {
    return std::any_of(words.begin(), words.end(),
                       [&](std::string_view w) { return text.find(w) != std::string::npos; });
}

// The trailing return covers a value outside the enum, which the switch does not name.
const char* kind_name(AppError::Kind k) {
    switch (k) {
        case AppError::Kind::Http: return "Http";
        case AppError::Kind::UploadNetwork: return "UploadNetwork";
        case AppError::Kind::Io: return "Io";
        case AppError::Kind::Json: return "Json";
        case AppError::Kind::Db: return "Db";
        case AppError::Kind::Api: return "Api";
        case AppError::Kind::Other: return "Other";
    }
    return "Other";
}
}  // namespace

AppError AppError::api(uint16_t status, std::string message) {
    AppError e;
    e.kind = Kind::Api;
    e.status = status;
    e.message = std::move(message);
    return e;
}

AppError AppError::other(std::string text) {
    AppError e;
    e.kind = Kind::Other;
    e.message = std::move(text);
    return e;
}

std::string AppError::display() const {
    switch (kind) {
        case Kind::Http: return "网络请求失败，请稍后重试";
        // The page text carries the class, as in UPLOAD_NETWORK:tls: followed by the fixed text.
        case Kind::UploadNetwork: return "UPLOAD_NETWORK:" + kind_text + ":网络请求失败，请稍后重试";
        case Kind::Io: return "文件读写失败";
        case Kind::Json: return "数据解析失败";
        case Kind::Db: return "本地数据库错误";
        // The status number comes first, then the server's message.
        case Kind::Api: return "服务端返回错误 " + std::to_string(status) + "：" + message;
        case Kind::Other: return message;
    }
    return message;
}

std::string AppError::debug() const {
    std::string out = kind_name(kind);
    switch (kind) {
        case Kind::Http: return out + " { source: \"" + http.message + "\" }";
        case Kind::UploadNetwork:
            return out + " { kind: \"" + kind_text + "\", source: \"" + http.message + "\" }";
        case Kind::Io:
        case Kind::Json:
        case Kind::Db: return out + " { source: \"" + source + "\" }";
        case Kind::Api:
            return out + " { status: " + std::to_string(status) + ", message: \"" + message + "\" }";
        case Kind::Other: return out + "(\"" + message + "\")";
    }
    return out;
}

AppError from_http_error(const HttpError& e) {
    log::warn(kTarget, "网络请求失败，原始错误仅入日志", {{"error", e.message}});
    AppError out;
    out.kind = AppError::Kind::Http;
    out.http = e;
    out.source = e.message;
    return out;
}

AppError upload_network_error(const HttpError& e) {
    const std::string text = lowered_chain(e);
    std::string kind;
    // Order decides ties. A time-out wins over any words; tls, certificate or ssl come next, then
    // reset, broken pipe or closed; connect is the fallback. For example, "TLS handshake:
    // connection reset" becomes tls, while "Connection closed" with no time-out becomes reset.
    if (e.timeout) kind = "timeout";
    else if (contains_any(text, {"tls", "certificate", "ssl"})) kind = "tls";
    else if (contains_any(text, {"reset", "broken pipe", "closed"})) kind = "reset";
    else kind = "connect";
    log::warn(kTarget, "分片上传网络失败，原始错误仅入日志", {{"kind", kind}, {"error", e.message}});
    AppError out;
    out.kind = AppError::Kind::UploadNetwork;
    out.kind_text = kind;
    out.http = e;
    out.source = e.message;
    return out;
}

}  // namespace harbelle
