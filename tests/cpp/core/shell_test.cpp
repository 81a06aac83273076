/*
 * Tests the application context built from the embedded configuration, capability and
 * filesystem-scope checks, the opener's address rule, scheme-handler registration, and the log
 * filter and line layout. EnvOverride points HOME and the XDG directories at a temporary directory
 * for the registration test and restores them afterwards. The filter test changes the global log
 * filter, so its later checks depend on the order of its set_filter calls.
 */
#include "error/log.hpp"
#include "main/app_context.hpp"
#include "shell/capabilities.hpp"
#include "shell/platform_commands.hpp"
#include "shell/scheme_registration.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

using namespace harbelle;

namespace {
std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Sets an environment variable for one scope. The destructor restores the previous value, or
// unsets the variable if it had none.
struct EnvOverride {
    std::string name;
    std::optional<std::string> old;
    EnvOverride(const char* n, const std::string& value) : name(n) {
        if (const char* v = std::getenv(n)) old = v;
        setenv(n, value.c_str(), 1);
    }
    ~EnvOverride() {
        if (old) setenv(name.c_str(), old->c_str(), 1);
        else unsetenv(name.c_str());
    }
};
}  // namespace

TEST(AppContextTest, BuildsFromEmbeddedConfiguration) {
    auto ctx = build_application_context();
    ASSERT_TRUE(ctx) << ctx.error();
    EXPECT_EQ(ctx->version_text, "0.4.0");
    EXPECT_EQ(ctx->identifier, "com.orbelane.harbelle.cn");
    // The length of the policy text is fixed, so any edit to the CSP fails this check.
    EXPECT_EQ(ctx->csp.size(), 436u);
    // WebAssembly may be compiled (the PDF reader's image decoders), text may not be run as code.
    EXPECT_NE(ctx->csp.find("script-src 'self' 'wasm-unsafe-eval';"), std::string::npos);
    // The search includes the leading quote, so 'wasm-unsafe-eval' does not match it.
    EXPECT_EQ(ctx->csp.find("'unsafe-eval'"), std::string::npos);
    ASSERT_EQ(ctx->windows.size(), 1u);
    const auto& w = ctx->windows[0];
    EXPECT_EQ(w.label, "main");
    EXPECT_EQ(w.width, 1280);
    EXPECT_EQ(w.min_height, 720);
    EXPECT_FALSE(w.decorations);
    EXPECT_TRUE(w.center);
    EXPECT_EQ(ctx->capabilities.allowed.size(), 125u);
    EXPECT_EQ(ctx->plugins.at("deep-link").dump(), R"({"desktop":{"schemes":["talvenor-harbelle-universal"]}})");
    // A version needs three numeric parts, and a pre-release suffix is accepted.
    EXPECT_FALSE(parse_semver("0.4").has_value());
    EXPECT_TRUE(parse_semver("1.2.3-beta.1").has_value());
}

TEST(CapabilityTest, AllowsOnlyGrantedKeysFromLocalMainWindow) {
    const auto ctx = build_application_context().value();
    const auto& caps = ctx.capabilities;
    const CallerInfo main{"main", true};
    EXPECT_TRUE(capability_allows(caps, "plugin:window|minimize", main));
    // Only the label "main" with a true second field passes. A different label, or main with
    // false, is refused.
    EXPECT_FALSE(capability_allows(caps, "plugin:window|minimize", {"other", true}));
    EXPECT_FALSE(capability_allows(caps, "plugin:window|minimize", {"main", false}));
    for (const char* refused : {"plugin:window|set_size", "plugin:window|set_decorations", "plugin:updater|check",
                                "plugin:deep-link|register", "device_id"})
        EXPECT_FALSE(capability_allows(caps, refused, main)) << refused;
    // The allowed map keeps a collection per key; is_maximized holds two entries.
    EXPECT_EQ(caps.allowed.at("plugin:window|is_maximized").size(), 2u);

    const std::string data = "/home/u/.local/share/com.orbelane.harbelle.cn";
    std::vector<std::string> allow, deny;
    // Each allow pattern's text before its first slash (the whole pattern when it has none) is
    // replaced by the data directory. For example "P/x" becomes data + "/x".
    for (auto s : caps.fs_allow) allow.push_back(s.replace(0, s.find('/') == std::string::npos ? s.size() : s.find('/'), data));
    for (auto s : caps.fs_deny) deny.push_back(s.replace(0, s.find('/'), data));
    EXPECT_TRUE(fs_scope_allows(allow, deny, data + "/harbelle.db"));
    EXPECT_TRUE(fs_scope_allows(allow, deny, data + "/a/b/c.txt"));
    // This path sits under an allowed directory but matches a deny pattern, and the deny wins.
    EXPECT_FALSE(fs_scope_allows(allow, deny, data + "/EBWebView/Default/x"));
    EXPECT_FALSE(fs_scope_allows(allow, deny, "/etc/passwd"));
}

TEST(OpenerTest, AddressRule) {
    for (const char* ok : {"https://example.org/x", "http://a.b", "mailto:someone@example.org", "tel:12345"})
        EXPECT_TRUE(opener_accepts(ok)) << ok;
    // Refused: file and javascript schemes, https with no host, ftp, and the app's own scheme.
    for (const char* bad : {"file:///etc/passwd", "javascript:alert(1)", "https://", "ftp://host/x", "harbelle://localhost/"})
        EXPECT_FALSE(opener_accepts(bad)) << bad;
}

TEST(SchemeRegistrationTest, WritesDesktopEntryAndDefaultHandlerAgainAndAgain) {
    harbelle::testing::TempDir home;
    EnvOverride h("HOME", home.path().string());
    EnvOverride d("XDG_DATA_HOME", (home.path() / "data").string());
    EnvOverride c("XDG_CONFIG_HOME", (home.path() / "config").string());
    std::filesystem::create_directories(home.path() / "config");
    // A file already exists with another default and an Added Associations section, which must
    // survive the rewrite.
    std::ofstream(home.path() / "config" / "mimeapps.list")
        << "[Default Applications]\ntext/html=firefox.desktop\n\n[Added Associations]\nimage/png=viewer.desktop;\n";

    const SchemeRegistration reg{"talvenor-harbelle-universal", "com.orbelane.harbelle.cn", "/opt/My App/harbelle"};
    ASSERT_TRUE(register_scheme_handler(reg));
    // Registering twice must leave the same files, with no duplicate handler line.
    ASSERT_TRUE(register_scheme_handler(reg));
    const auto entry = slurp(home.path() / "data/applications/com.orbelane.harbelle.cn.talvenor-harbelle-universal.desktop");
    // The Exec path is quoted because it contains a space, and %u passes the opened URL.
    EXPECT_NE(entry.find("Exec=\"/opt/My App/harbelle\" %u\n"), std::string::npos) << entry;
    EXPECT_NE(entry.find("MimeType=x-scheme-handler/talvenor-harbelle-universal;"), std::string::npos);
    EXPECT_NE(entry.find("Name=URL:com.orbelane.harbelle.cn protocol"), std::string::npos);
    const auto mime = slurp(home.path() / "config/mimeapps.list");
    // The new handler line goes at the end of the Default Applications section, before the blank
    // line, and every other line is kept.
    EXPECT_EQ(mime,
              "[Default Applications]\ntext/html=firefox.desktop\n"
              "x-scheme-handler/talvenor-harbelle-universal=com.orbelane.harbelle.cn.talvenor-harbelle-universal.desktop\n"
              "\n[Added Associations]\nimage/png=viewer.desktop;\n");
}

TEST(LogTest, FilterFallbackAndLineLayout) {
    // An unknown level or empty names make the filter invalid.
    EXPECT_FALSE(log::parse_filter_ok("harbelle=loud"));
    EXPECT_FALSE(log::parse_filter_ok("=,="));
    // After an invalid filter, harbelle targets still log at Info but not Debug, and other targets
    // only from Warn.
    log::set_filter("harbelle=loud");
    EXPECT_TRUE(log::enabled(log::Level::Info, "harbelle_desktop::updater"));
    EXPECT_FALSE(log::enabled(log::Level::Debug, "harbelle_desktop"));
    EXPECT_FALSE(log::enabled(log::Level::Info, "webkit"));
    EXPECT_TRUE(log::enabled(log::Level::Warn, "webkit"));
    log::set_filter("harbelle=debug");
    EXPECT_TRUE(log::enabled(log::Level::Debug, "harbelle_desktop::sso"));
    log::set_filter("harbelle=info,warn");
    const std::string line = log::format_line(log::Level::Warn, "harbelle_desktop::error", "网络请求失败，原始错误仅入日志",
                                              {{"error", "connection refused"}}, false);
    // The pattern pins a UTC timestamp with microseconds, two spaces, a level padded to five
    // characters, then target, message and fields as key="value".
    EXPECT_TRUE(std::regex_search(line, std::regex(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  WARN harbelle_desktop::error: 网络请求失败，原始错误仅入日志 error="connection refused"$)")))
        << line;
}
