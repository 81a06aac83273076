/*
 * Builds the back end's shared state and runs the startup wiring. build_app_state creates the data
 * folder, opens the database, reuses or creates the device identifier and makes the HTTP client.
 * setup_app installs that state in the caller's pointer, starts a background sweep of preview
 * copies, then prepares the main window, the tray and the deep-link listener. The first failing
 * step returns its text and the steps after it are skipped.
 */
#include "main/setup.hpp"

#include "error/log.hpp"
#include "shell/runtime.hpp"
#include "transfer/preview_source.hpp"
#include "window_behavior/display_watcher.hpp"
#include "window_behavior/launch_events.hpp"
#include "window_behavior/main_window.hpp"
#include "window_behavior/tray.hpp"

#include <openssl/rand.h>

#include <cstdio>
#include <system_error>

namespace harbelle {

std::string new_uuid_v4() {
    unsigned char b[16];
    // A failing random source is fatal rather than an error, so no identifier is ever built from
    // unfilled bytes.
    if (RAND_bytes(b, sizeof b) != 1) fatal("随机数生成失败");
    // Version nibble: the high four bits of byte 6 become 4, so 0xAB turns into 0x4B.
    b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
    // Variant bits: the top two bits of byte 8 become 10, so 0xFF turns into 0xBF.
    b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
    // 32 hex digits and 4 hyphens make 36 characters; the 37th byte holds the terminator.
    char out[37];
    std::snprintf(out, sizeof out, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                  b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    return out;
}

std::expected<std::unique_ptr<AppState>, std::string> build_app_state(const std::filesystem::path& data_dir) {
    std::error_code ec;
    std::filesystem::create_directories(data_dir, ec);
    if (ec) return std::unexpected("无法创建应用数据目录 " + data_dir.string() + "：" + ec.message());

    auto store = open_storage_raw(data_dir / "harbelle.db");
    if (!store) return std::unexpected("无法打开 harbelle.db：" + store.error());

    auto state = std::make_unique<AppState>();
    state->store = *store;

    auto stored = meta_get(*state->store, "device_id");
    if (!stored) return std::unexpected(stored.error().display() + "（" + stored.error().source + "）");
    // An identifier is generated only when none is stored, and it is written back at once, so
    // later runs keep the same one.
    if (*stored) {
        state->device_id = **stored;  // used whatever it holds, even an empty text
    } else {
        state->device_id = new_uuid_v4();
        if (auto r = meta_set(*state->store, "device_id", state->device_id); !r)
            return std::unexpected(r.error().display() + "（" + r.error().source + "）");
    }

    auto client = HttpClient::create(HttpOptions{std::chrono::milliseconds(15000), 16, developer_ca_pem()});
    if (!client) return std::unexpected(client.error().display());
    state->client = *client;
    state->sso_cancel_flag = make_flag(false);
    return state;
}

std::expected<void, std::string> setup_app(AppHandle& app, std::unique_ptr<AppState>& state,
                                           const std::vector<WindowDefinition>& windows) {
    auto built = build_app_state(app.app_data_dir());
    if (!built) return std::unexpected(built.error());
    // The state is installed before the tray is built, since build_tray receives state.get().
    state = std::move(*built);
    // Preview copies a crash left behind, swept off the main thread.
    rt::spawn_blocking([] { sweep_preview_dir(); });

    if (Window* window = main_window(app)) {
        // Only the first window definition sets the main window's minimum size and feeds the
        // display watcher, so an empty list is fatal here.
        if (windows.empty()) fatal("应用上下文缺少窗口定义");
        if (auto r = apply_min_size(*window, windows.front()); !r) return std::unexpected(r.error());
        watch_displays(app, windows.front());
    }
    if (auto r = build_tray(state.get(), app); !r) return std::unexpected(r.error());
    // The listener captures the app by reference, so it relies on the app handle outliving every
    // deep-link event.
    app.listen("deep-link://new-url", [&app](const std::string& payload) { on_deep_link_open(app, payload); });
    return {};
}

}  // namespace harbelle
