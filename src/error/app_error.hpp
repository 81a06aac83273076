#pragma once
// Every back-end operation answers a value or an AppError. The display text is
// the only part of an error a page ever sees; sources stay in the logs.
#include <cstdint>
#include <expected>
#include <string>
#include <utility>
#include <vector>

namespace harbelle {

// An error of the HTTP client, flattened: its own text, the texts of its source
// chain and whether the client reported a time-out.
struct HttpError {
    std::string message;
    std::vector<std::string> sources;
    bool timeout = false;
    bool connect = false;  // failed before a connection was made (DNS, refused)
};

struct AppError {
    enum class Kind { Http, UploadNetwork, Io, Json, Db, Api, Other };

    Kind kind = Kind::Other;
    std::string kind_text;   // UploadNetwork: "timeout", "tls", "reset" or "connect"
    std::string source;      // raw cause, for logs only (Http, UploadNetwork, Io, Json, Db)
    uint16_t status = 0;     // Api
    std::string message;     // Api message or Other text
    HttpError http;          // Http, UploadNetwork

    static AppError io(std::string cause) { return make(Kind::Io, std::move(cause)); }
    static AppError json(std::string cause) { return make(Kind::Json, std::move(cause)); }
    static AppError db(std::string cause) { return make(Kind::Db, std::move(cause)); }
    static AppError api(uint16_t status, std::string message);
    static AppError other(std::string text);

    // The text a page receives.
    std::string display() const;
    // Variant name and fields, for logs and diagnostics only.
    std::string debug() const;

private:
    static AppError make(Kind k, std::string cause) {
        AppError e;
        e.kind = k;
        e.source = std::move(cause);
        return e;
    }
};

template <class T>
using Result = std::expected<T, AppError>;
using Status = std::expected<void, AppError>;

inline std::unexpected<AppError> fail(AppError e) { return std::unexpected(std::move(e)); }

// Turns an HTTP client error into Http, logging the raw error once.
AppError from_http_error(const HttpError& e);
// Classifies a failed part upload at the network level (UploadNetwork).
AppError upload_network_error(const HttpError& e);

}  // namespace harbelle

// Early return on error: `auto v = TRY(expr);` yields the value or returns the error.
#define TRY(expr)                                                    \
    ({                                                               \
        auto&& try_result_ = (expr);                                 \
        if (!try_result_) return std::unexpected(std::move(try_result_).error()); \
        std::move(try_result_).value();                              \
    })
#define TRY_VOID(expr)                                               \
    do {                                                             \
        auto&& try_result_ = (expr);                                 \
        if (!try_result_) return std::unexpected(std::move(try_result_).error()); \
    } while (0)
