/*
 * Builds the HTML page and the raw HTTP/1.1 response that the loopback listener sends to the
 * browser once the callback has been judged. texts_for picks the wording, glyph and accent colour
 * for the page kind. callback_page_html splices those with the fixed stylesheet and SVG constants
 * into one document. callback_answer puts a status line and headers in front of it, and
 * write_callback_page hands the finished bytes to sso::write_all on a connection the caller
 * already holds. Nothing is cached: each call rebuilds the page.
 */
#include "sso/callback_page.hpp"

namespace harbelle {

namespace {

// Bilingual wording and visual marks for one page kind. Every member points at a string literal,
// so the struct owns nothing and is returned by value.
struct PageTexts {
    const char* title_zh;
    const char* title_en;
    const char* message_zh;
    const char* message_en;
    const char* glyph;
    const char* colour;
};

// Success and Cancelled return their own texts. Invalid breaks out of the switch into the shared
// fallback below, which also catches any value outside the three enumerators.
PageTexts texts_for(CallbackPage page) {
    switch (page) {
        case CallbackPage::Success:
            return {"授权信息已接收", "Authorization received", "正在完成登录，请返回 Harbelle。",
                    "Return to Harbelle while we finish signing you in.", "✓", "#34d399"};
        case CallbackPage::Cancelled:
            return {"已取消登录", "Sign-in cancelled", "你已拒绝本次授权，Harbelle 不会建立登录会话。",
                    "Authorization was denied. No Harbelle session was created.", "×", "#a9a6c8"};
        case CallbackPage::Invalid:
            break;
    }
    return {"无法验证授权回调", "Callback could not be verified", "请返回 Harbelle，重新发起登录。",
            "Return to Harbelle and start the sign-in again.", "!", "#fb7185"};
}

// The whole stylesheet is inlined, so the page needs no further request to the listener; the
// answer sends Connection: close. The reduced-motion query turns off the background drift and the
// button transition.
constexpr std::string_view kStyle = R"css(
*{box-sizing:border-box;margin:0;padding:0}
html,body{min-height:100%}
body{min-height:100vh;display:grid;place-items:center;padding:40px;overflow:hidden;color:#f5f3ff;
font-family:"Inter","PingFang SC","Microsoft YaHei","Noto Sans CJK SC",system-ui,-apple-system,"Segoe UI",sans-serif;
background:radial-gradient(circle at 18% 20%,rgba(124,58,237,.35),transparent 45%),
radial-gradient(circle at 82% 28%,rgba(34,211,238,.22),transparent 42%),
radial-gradient(circle at 50% 88%,rgba(236,72,153,.22),transparent 46%),#05010f}
.aurora{position:fixed;inset:0;pointer-events:none;z-index:0}
.aurora span{position:absolute;width:46vmax;height:46vmax;border-radius:50%;filter:blur(90px);opacity:.45;
animation:drift 18s ease-in-out infinite alternate}
.aurora span:nth-child(1){background:#7c3aed;top:-18vmax;left:-12vmax}
.aurora span:nth-child(2){background:#06b6d4;top:-10vmax;right:-16vmax;animation-delay:-6s;animation-duration:22s}
.aurora span:nth-child(3){background:#ec4899;bottom:-20vmax;left:20vmax;animation-delay:-12s;animation-duration:25s}
@keyframes drift{from{transform:translate3d(0,0,0) scale(1)}to{transform:translate3d(6vmax,4vmax,0) scale(1.15)}}
.card{position:relative;z-index:1;width:100%;max-width:480px;padding:40px;border-radius:24px;text-align:center;
background:rgba(17,12,36,.72);border:1px solid rgba(255,255,255,.08);
box-shadow:0 24px 80px rgba(5,1,15,.65);backdrop-filter:blur(18px);-webkit-backdrop-filter:blur(18px)}
.brand{display:flex;align-items:center;justify-content:center;gap:10px;margin-bottom:28px;font-size:20px;font-weight:700;letter-spacing:.02em}
.brand svg{width:34px;height:34px;color:#c4b5fd}
.brand .product{font-weight:300;color:#c7c3e6}
.icon{width:64px;height:64px;margin:0 auto 20px;border-radius:50%;display:grid;place-items:center;font-size:32px;
font-weight:700;line-height:1;border:2px solid currentColor;background:rgba(255,255,255,.04)}
h1{font-size:24px;font-weight:700;margin-bottom:6px}
.english-title{font-size:15px;color:#b9b5d9;margin-bottom:18px}
.message{font-size:15px;line-height:1.7;color:#e4e1f7}
.english-message{font-size:13px;line-height:1.6;color:#9d99bf;margin-top:4px}
#return-app{display:inline-flex;align-items:center;gap:8px;margin-top:28px;padding:12px 22px;border-radius:12px;
color:#fff;text-decoration:none;font-size:15px;font-weight:600;
background:linear-gradient(135deg,#7c3aed,#2563eb);box-shadow:0 10px 30px rgba(37,99,235,.35);
transition:transform .18s ease,box-shadow .18s ease}
#return-app:hover{transform:translateY(-2px);box-shadow:0 14px 36px rgba(37,99,235,.45)}
#return-app:focus-visible{outline:2px solid #22d3ee;outline-offset:3px}
#return-app svg{width:18px;height:18px}
.hint{margin-top:28px;padding-top:18px;border-top:1px solid rgba(255,255,255,.08);font-size:12px;line-height:1.7;color:#8f8bb3}
@media (prefers-reduced-motion:reduce){.aurora span{animation:none}#return-app{transition:none}}
@media (max-width:520px){body{padding:20px}.card{padding:32px 24px}}
)css";

// Brand mark whose stroke and fill use currentColor, so the .brand svg rule decides its colour.
constexpr std::string_view kLogo =
    R"svg(<svg viewBox="0 0 32 32" fill="none" stroke="currentColor" stroke-width="2.4" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true"><path d="M6 23V9l10 8 10-8v14"/><path d="M6 27h20"/><circle cx="16" cy="6" r="1.6" fill="currentColor" stroke="none"/></svg>)svg";

// Icon for the return link; it takes the link's text colour through currentColor.
constexpr std::string_view kArrow =
    R"svg(<svg viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true"><path d="M15 3h6v6"/><path d="M10 14 21 3"/><path d="M18 13v6a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2V8a2 2 0 0 1 2-2h6"/></svg>)svg";

}  // namespace

// Appends the document in a fixed order: head with meta tags and the inline style, the decorative
// layer, then the card with brand, icon, titles, messages, return link and hint. desktop_scheme is
// the only caller-supplied text placed in the page; everything else comes from texts_for and the
// constants above.
std::string callback_page_html(CallbackPage page, std::string_view desktop_scheme) {
    const PageTexts t = texts_for(page);
    const std::string link = std::string(desktop_scheme) + "://open";
    std::string html;
    html += "<!doctype html>\n<html lang=\"zh-CN\">\n<head>\n<meta charset=\"utf-8\">\n";
    html += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
    // Stops the browser from passing this page's address, query included, as referrer to whatever
    // it loads or opens next.
    html += "<meta name=\"referrer\" content=\"no-referrer\">\n";
    html += "<title>" + std::string(t.title_zh) + " · Talvenor.Harbelle</title>\n";
    html += "<style>" + std::string(kStyle) + "</style>\n</head>\n<body>\n";
    html += "<div class=\"aurora\" aria-hidden=\"true\"><span></span><span></span><span></span></div>\n";
    html += "<main class=\"card\">\n";
    html += "<div class=\"brand\">" + std::string(kLogo) + "<span>Talvenor<span class=\"product\">.Harbelle</span></span></div>\n";
    // The inline colour sets currentColor for the icon box, so the glyph and the circular border
    // from the .icon rule both take the accent for this page kind.
    html += "<div class=\"icon\" style=\"color:" + std::string(t.colour) + "\">" + t.glyph + "</div>\n";
    html += "<h1>" + std::string(t.title_zh) + "</h1>\n";
    html += "<p class=\"english-title\">" + std::string(t.title_en) + "</p>\n";
    html += "<p class=\"message\">" + std::string(t.message_zh) + "</p>\n";
    html += "<p class=\"english-message\">" + std::string(t.message_en) + "</p>\n";
    html += "<a id=\"return-app\" href=\"" + link + "\">" + std::string(kArrow) + "<span>返回苓泊应用 · Return to Harbelle</span></a>\n";
    html += "<p class=\"hint\">授权流程已结束，可以安全关闭当前标签页（浏览器不允许网页自动关闭）。<br>"
            "The authorization flow has finished. It is safe to close this tab manually.</p>\n";
    html += "</main>\n</body>\n</html>\n";
    return html;
}

// status is the code and reason together; for example, "400 Bad Request" gives "HTTP/1.1 400 Bad
// Request". Content-Length is html.size(), which counts the UTF-8 bytes, not characters, so the
// Chinese text is measured correctly. no-store keeps the page out of the browser cache.
std::string callback_answer(std::string_view status, std::string_view desktop_scheme, CallbackPage page) {
    const std::string html = callback_page_html(page, desktop_scheme);
    std::string answer = "HTTP/1.1 " + std::string(status) + "\r\n";
    answer += "Content-Type: text/html; charset=utf-8\r\n";
    answer += "Content-Length: " + std::to_string(html.size()) + "\r\n";
    answer += "Cache-Control: no-store\r\nConnection: close\r\n\r\n";
    return answer + html;
}

Status write_callback_page(sso::Socket& connection, std::string_view status, std::string_view desktop_scheme,
                           CallbackPage page) {
    // The whole response is built before the first byte is written. write_all's status is returned
    // unchanged, and the connection is not closed here.
    return sso::write_all(connection, callback_answer(status, desktop_scheme, page));
}

}  // namespace harbelle
