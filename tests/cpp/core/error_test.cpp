/*
 * Checks the user-facing text of each AppError kind, and how upload_network_error sorts HTTP
 * errors into the reset, tls, timeout and connect kinds. Every upload kind is shown with the
 * UPLOAD_NETWORK prefix and the generic network text.
 */
#include "error/app_error.hpp"

#include <gtest/gtest.h>

using harbelle::AppError;
using harbelle::HttpError;

TEST(AppErrorTest, DisplayTexts) {
    EXPECT_EQ(AppError::io("x").display(), "文件读写失败");
    EXPECT_EQ(AppError::json("x").display(), "数据解析失败");
    EXPECT_EQ(AppError::db("x").display(), "本地数据库错误");
    EXPECT_EQ(AppError::api(503, "busy").display(), "服务端返回错误 503：busy");
    EXPECT_EQ(AppError::other("SSO_CANCELLED").display(), "SSO_CANCELLED");
    // The raw HTTP message ("boom") does not reach the displayed text.
    EXPECT_EQ(harbelle::from_http_error(HttpError{"boom"}).display(), "网络请求失败，请稍后重试");
}

TEST(AppErrorTest, UploadNetworkClassification) {
    struct Case {
        HttpError error;
        const char* kind;
    };
    // The second case shows a TLS message classified as tls although its cause mentions a reset.
    // The third shows that setting the third field gives timeout despite a tls cause. The cases
    // mix upper and lower case.
    const Case cases[] = {
        {{"error sending request", {"Connection reset by peer"}}, "reset"},
        {{"TLS handshake", {"connection reset"}}, "tls"},
        {{"operation timed out", {"tls"}, true}, "timeout"},
        {{"dns error", {"failed to lookup address"}}, "connect"},
        {{"invalid peer CERTIFICATE"}, "tls"},
        {{"Broken pipe"}, "reset"},
        {{"connection closed before message completed"}, "reset"},
    };
    for (const auto& c : cases) {
        const AppError e = harbelle::upload_network_error(c.error);
        // The HTTP message is streamed on failure, so a failing row names its case.
        EXPECT_EQ(e.kind_text, c.kind) << c.error.message;
        EXPECT_EQ(e.display(), std::string("UPLOAD_NETWORK:") + c.kind + ":网络请求失败，请稍后重试");
    }
}
