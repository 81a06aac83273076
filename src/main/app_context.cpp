/*
 * Builds the application's configuration from two JSON texts: app-context, which gives product
 * data, a checked semantic version, the window list and security and plugin settings, and
 * capabilities. build_application_context takes both texts from the embedded, compressed files,
 * and build_application_context_from parses them. Every failure is returned as a message string
 * rather than thrown.
 */
#include "main/app_context.hpp"

#include "shell/embedded.hpp"

#include <regex>

namespace harbelle {

std::expected<SemVer, std::string> parse_semver(const std::string& text) {
    // Numbers have no leading zeros. The pre-release part is captured and build metadata is
    // matched but dropped, so "1.2.3-beta.1+abc" gives {1, 2, 3, "beta.1"}, and with no
    // pre-release part m[4] is empty.
    static const std::regex re(R"(^(0|[1-9]\d*)\.(0|[1-9]\d*)\.(0|[1-9]\d*)(?:-([0-9A-Za-z.-]+))?(?:\+[0-9A-Za-z.-]+)?$)");
    std::smatch m;
    if (!std::regex_match(text, m, re)) return std::unexpected("not a semantic version: " + text);
    try {
        // stoi throws for a number too large for int, such as "99999999999.0.0", and the catch
        // reports it.
        return SemVer{std::stoi(m[1]), std::stoi(m[2]), std::stoi(m[3]), m[4].str()};
    } catch (const std::exception&) {
        return std::unexpected("version number out of range: " + text);
    }
}

std::expected<ApplicationContext, std::string> build_application_context_from(const std::string& app_json,
                                                                               const std::string& capabilities_json) {
    // Missing keys and wrong types make at() and the conversions throw; the catch below turns any
    // such exception into one error message.
    try {
        const auto app = nlohmann::json::parse(app_json);
        ApplicationContext ctx;
        ctx.product_name = app.at("productName");
        ctx.version_text = app.at("version");
        auto version = parse_semver(ctx.version_text);
        if (!version) return std::unexpected(version.error());
        ctx.version = *version;
        ctx.identifier = app.at("identifier");
        ctx.description = app.at("package").at("description");
        for (const auto& w : app.at("windows")) {
            WindowDefinition d;
            d.label = w.at("label");
            d.url = w.at("url");
            d.title = w.at("title");
            d.width = w.at("width");
            d.height = w.at("height");
            d.min_width = w.at("minWidth");
            d.min_height = w.at("minHeight");
            // These keys are optional and take the defaults shown; the keys read with at() above
            // are required.
            d.create = w.value("create", true);
            d.center = w.value("center", false);
            d.decorations = w.value("decorations", true);
            d.resizable = w.value("resizable", true);
            d.visible = w.value("visible", true);
            d.skip_taskbar = w.value("skipTaskbar", false);
            d.drag_drop = w.value("dragDropEnabled", true);
            d.maximized = w.value("maximized", false);
            d.fullscreen = w.value("fullscreen", false);
            ctx.windows.push_back(std::move(d));
        }
        ctx.csp = app.at("security").at("csp");
        ctx.plugins = app.at("plugins");
        // Anything thrown while parsing or reading the capabilities text is caught by the same
        // handler.
        ctx.capabilities = parse_capabilities(nlohmann::json::parse(capabilities_json));
        return ctx;
    } catch (const std::exception& e) {
        return std::unexpected(std::string("application context is invalid: ") + e.what());
    }
}

std::expected<ApplicationContext, std::string> build_application_context() {
    const auto files = embedded_config_files();
    const auto* app = find_embedded(files, "/app-context.json");
    const auto* caps = find_embedded(files, "/capabilities.json");
    if (!app || !caps) return std::unexpected("embedded configuration is missing");
    // Missing files and failed decompression are reported apart, as missing or damaged
    // configuration.
    auto app_text = decompress(*app);
    auto caps_text = decompress(*caps);
    if (!app_text || !caps_text) return std::unexpected("embedded configuration is damaged");
    return build_application_context_from(*app_text, *caps_text);
}

}  // namespace harbelle
