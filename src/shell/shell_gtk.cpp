// The GTK 3 + WebKitGTK implementation of the desktop shell.
#include "error/log.hpp"
#include "shell/asset_server.hpp"
#include "shell/bridge_script.hpp"
#include "shell/embedded.hpp"
#include "shell/gtk_facilities.hpp"
#include "shell/platform_commands.hpp"
#include "shell/shell.hpp"
#include "shell/single_instance.hpp"

#include <gio/gunixfdlist.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <future>
#include <map>
#include <memory>
#include <regex>
#include <string>

namespace harbelle {
namespace {

// The bridge compares a request's Origin header with kPageOrigin exactly and sends kPageOrigin
// back as Access-Control-Allow-Origin. kTarget is the log target of this file's warnings.
constexpr const char* kPageOrigin = "harbelle://localhost";
constexpr const char* kTarget = "harbelle_desktop";

// Runs a closure on the GTK main loop.
void post_main(std::function<void()> fn) {
    // GLib carries only a pointer, so the closure lives on the heap until the destroy notify
    // deletes it after its one run. When the calling thread already owns the default context, GLib
    // runs the function at once instead of queueing it.
    auto* heap = new std::function<void()>(std::move(fn));
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// g_uri_unescape_string gives null on a malformed escape; this turns that into an empty string.
std::string percent_decode(const char* text) {
    char* raw = g_uri_unescape_string(text, nullptr);
    if (!raw) return {};
    std::string out(raw);
    g_free(raw);
    return out;
}

// Wraps a GtkWindow owned by GTK. Sizes and positions go out in physical pixels: GTK's logical
// pixels times the widget's whole-number scale factor.
class GtkMainWindow : public Window {
public:
    GtkMainWindow(GtkWindow* window, std::string label) : window_(window), label_(std::move(label)) {}
    std::string label() const override { return label_; }
    void minimize() override { gtk_window_iconify(window_); }
    void unminimize() override { gtk_window_deiconify(window_); }
    void show() override { gtk_widget_show(GTK_WIDGET(window_)); }
    void hide() override { gtk_widget_hide(GTK_WIDGET(window_)); }
    void set_focus() override { gtk_window_present(window_); }
    bool is_visible() const override { return gtk_widget_get_visible(GTK_WIDGET(window_)); }
    bool is_minimized() const override {
        GdkWindow* w = gtk_widget_get_window(GTK_WIDGET(window_));
        // There is no GdkWindow until the widget is realized, so a window that was never shown
        // counts as not minimized.
        return w && (gdk_window_get_state(w) & GDK_WINDOW_STATE_ICONIFIED);
    }
    void set_skip_taskbar(bool skip) override { gtk_window_set_skip_taskbar_hint(window_, skip); }
    void set_title(const std::string& title) override { gtk_window_set_title(window_, title.c_str()); }
    void toggle_maximize() override {
        if (gtk_window_is_maximized(window_)) gtk_window_unmaximize(window_);
        else gtk_window_maximize(window_);
    }
    bool is_maximized() const override { return gtk_window_is_maximized(window_); }
    // Starts a move with button 1 at the pointer's current position. Without a seat or pointer
    // device, it does nothing.
    void start_dragging() override {
        GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window_));
        GdkSeat* seat = gdk_display_get_default_seat(display);
        GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
        if (!pointer) return;
        int x = 0, y = 0;
        gdk_device_get_position(pointer, nullptr, &x, &y);
        gtk_window_begin_move_drag(window_, 1, x, y, GDK_CURRENT_TIME);
    }
    void set_min_size(int width, int height) override {
        GdkGeometry hints{};
        hints.min_width = width;
        hints.min_height = height;
        gtk_window_set_geometry_hints(window_, nullptr, &hints, GDK_HINT_MIN_SIZE);
    }
    Platform<bool> is_decorated() const override { return gtk_window_get_decorated(window_); }
    Platform<double> scale_factor() const override { return gtk_widget_get_scale_factor(GTK_WIDGET(window_)); }
    // The frame extents include the decorations, so this can be larger than inner_size. Example: a
    // frame of 800x600 at scale 2 gives 1600x1200.
    Platform<PhysicalSize> outer_size() const override {
        GdkWindow* w = gtk_widget_get_window(GTK_WIDGET(window_));
        if (!w) return std::unexpected(std::string("窗口尚未创建"));
        GdkRectangle frame{};
        gdk_window_get_frame_extents(w, &frame);
        const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(window_));
        return PhysicalSize{static_cast<uint32_t>(frame.width * scale), static_cast<uint32_t>(frame.height * scale)};
    }
    Platform<PhysicalSize> inner_size() const override {
        int width = 0, height = 0;
        gtk_window_get_size(window_, &width, &height);
        const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(window_));
        return PhysicalSize{static_cast<uint32_t>(width * scale), static_cast<uint32_t>(height * scale)};
    }
    // The 1e-9 keeps floating-point noise from costing a pixel: 800.0000000001 stays 800, while
    // 800.3 becomes 801.
    Platform<void> set_min_logical_size(double width, double height) override {
        // Whole logical pixels, rounded up so the minimum is never below the asked size.
        set_min_size(static_cast<int>(std::ceil(width - 1e-9)), static_cast<int>(std::ceil(height - 1e-9)));
        return {};
    }
    Platform<void> set_logical_size(double width, double height) override {
        // The cast truncates, so 800.7 logical pixels asks for 800.
        gtk_window_resize(window_, static_cast<int>(width), static_cast<int>(height));
        return {};
    }
    Platform<void> center(double logical_width, double logical_height) override {
        GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window_));
        GdkWindow* w = gtk_widget_get_window(GTK_WIDGET(window_));
        // Picks the monitor holding the window once it is realized, else the primary, else the
        // first. GDK may report no primary monitor, which is why the last step exists.
        GdkMonitor* monitor = w ? gdk_display_get_monitor_at_window(display, w) : gdk_display_get_primary_monitor(display);
        if (!monitor) monitor = gdk_display_get_monitor(display, 0);
        if (!monitor) return std::unexpected(std::string("没有可用的显示器"));
        GdkRectangle area{};
        gdk_monitor_get_workarea(monitor, &area);
        // Not the window's current size: a resize asked for just before is still on its way.
        const int width = static_cast<int>(logical_width), height = static_cast<int>(logical_height);
        // Example: a work area at x=0 that is 1920 wide and a window 800 wide give x = 560. The
        // work area leaves out panels.
        gtk_window_move(window_, area.x + (area.width - width) / 2, area.y + (area.height - height) / 2);
        return {};
    }
    Platform<void> unmaximize() override {
        gtk_window_unmaximize(window_);
        return {};
    }
    Platform<std::vector<DisplaySnapshot>> available_monitors() const override {
        GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window_));
        if (!display) return std::unexpected(std::string("没有显示连接"));
        std::vector<DisplaySnapshot> out;
        const int n = gdk_display_get_n_monitors(display);
        for (int i = 0; i < n; ++i) {
            GdkMonitor* m = gdk_display_get_monitor(display, i);
            if (!m) continue;
            GdkRectangle g{};
            gdk_monitor_get_geometry(m, &g);
            const int scale = gdk_monitor_get_scale_factor(m);
            // Each monitor is scaled by its own factor. Example: a 1920x1080 logical monitor at
            // x=1920 with scale 2 reports position 3840 and size 3840x2160.
            out.push_back({static_cast<double>(scale), g.x * scale, g.y * scale, static_cast<uint32_t>(g.width * scale),
                           static_cast<uint32_t>(g.height * scale)});
        }
        return out;
    }
    GtkWindow* gtk() const { return window_; }

private:
    GtkWindow* window_;
    std::string label_;
};

// Owns the web context, the web view and the main window, and serves both URI schemes. Commands on
// worker threads reach the page through emit, run_on_main, exit and open_url, and each of these
// posts its work to the main loop.
class GtkShell final : public AppHandle {
public:
    GtkShell(ShellConfig config) : config_(std::move(config)) {}

    int run(int argc, char** argv);

    // AppHandle
    void emit(const std::string& event, const nlohmann::json& payload) override {
        // error_handler_t::replace turns invalid UTF-8 in strings into U+FFFD instead of throwing.
        dispatch_script(event, payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    }
    void dispatch_script(const std::string& event, const std::string& payload_json) {
        // The event name is JSON-encoded so a quote in it cannot break the script. The payload is
        // inserted as is and must already be JSON. The guard drops the event when the page has no
        // shell object yet.
        std::string script = "window.__HARBELLE_SHELL__&&window.__HARBELLE_SHELL__.dispatch(" +
                             nlohmann::json(event).dump() + "," + payload_json + ")";
        // WebKit calls belong on the main loop. view_ is null until create_window has run, and
        // stays null when no window is created; events are then dropped.
        post_main([this, script] {
            if (view_)
                webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                                    nullptr);
        });
    }
    void emit_ordered(const std::string& event, const nlohmann::ordered_json& payload) override {
        dispatch_script(event, payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    }
    Window* main_window() override { return window_ ? window_.get() : nullptr; }
    void run_on_main(std::function<void()> fn) override { post_main(std::move(fn)); }
    // The code is stored before the quit is queued, so run() returns it after gtk_main ends. With
    // several calls, the last store before that read wins.
    void exit(int code) override {
        exit_code_ = code;
        post_main([] { gtk_main_quit(); });
    }
    std::filesystem::path app_data_dir() const override {
        return std::filesystem::path(g_get_user_data_dir()) / config_.context.identifier;
    }
    std::expected<void, std::string> open_url(const std::string& url) override {
        // Launching goes through GIO on the main loop; callers on workers wait for it.
        if (g_main_context_is_owner(g_main_context_default())) return open_external_address(url);
        auto done = std::make_shared<std::promise<std::expected<void, std::string>>>();
        auto result = done->get_future();
        post_main([url, done] { done->set_value(open_external_address(url)); });
        return result.get();
    }
    Platform<void> create_tray(TraySpec spec) override {
        // Reuses the icon that set_window_icon put on the window. Without a window, or if the icon
        // failed to load, the tray gets null.
        GdkPixbuf* icon = window_ ? gtk_window_get_icon(window_->gtk()) : nullptr;
        return create_gtk_tray(std::move(spec), icon);
    }
    bool tray_host_available() const override { return gtk_tray_host_available(); }
    void listen(const std::string& event, std::function<void(const std::string&)> handler) override {
        // A multimap keeps several handlers per event in the order they were added, and
        // deliver_to_listeners calls them in that order.
        listeners_.emplace(event, std::move(handler));
    }
    std::filesystem::path executable_path() const override {
        std::error_code ec;
        // On Linux /proc/self/exe links to the running binary. If it cannot be read, the result is
        // an empty path.
        auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
        return ec ? std::filesystem::path() : p;
    }

private:
    void create_window();
    void set_window_icon(GtkWindow* window);
    static void on_page_request(WebKitURISchemeRequest* request, gpointer self);
    static void on_ipc_request(WebKitURISchemeRequest* request, gpointer self);
    void handle_ipc(WebKitURISchemeRequest* request);
    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
    void request_close();
    void deliver_to_listeners(const std::string& event, const std::string& payload);
    void on_launch(LaunchRequest request);
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType, gpointer self);
    void load_home();
    void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason);

    ShellConfig config_;
    WebKitWebContext* context_ = nullptr;
    WebKitWebView* view_ = nullptr;
    std::unique_ptr<GtkMainWindow> window_;
    // Atomic because exit can run on a worker while run() reads the value after the loop.
    std::atomic<int> exit_code_{0};
    // Base address from start_media_server, handed to the bridge script; when empty it becomes
    // null.
    std::optional<std::string> media_base_;
    std::multimap<std::string, std::function<void(const std::string&)>> listeners_;  // back-end listeners
    // Physical pixels. Starts at 0x0, so the first configure event with a real size always emits a
    // resize.
    std::pair<int, int> last_size_{0, 0};
    // Times of recent page-process exits; entries older than a minute are dropped at each exit.
    std::vector<std::chrono::steady_clock::time_point> page_deaths_;
};

// --- responses --------------------------------------------------------------

using Headers = std::vector<std::pair<std::string, std::string>>;

// The string moves to the heap and the GBytes points into its buffer without a copy. The free
// function deletes the string when the last reference goes.
GBytes* bytes_of(std::string body) {
    auto* holder = new std::string(std::move(body));
    return g_bytes_new_with_free_func(holder->data(), holder->size(),
                                      [](gpointer p) { delete static_cast<std::string*>(p); }, holder);
}

// Answers a request with the given body; takes over `bytes`.
void finish_with_bytes(WebKitURISchemeRequest* request, int status, const char* content_type, GBytes* bytes,
                       const Headers& extra = {}) {
    // The memory stream takes its own reference to the bytes, so dropping the caller's reference
    // leaves the stream as owner. The size is read first.
    const gsize size = g_bytes_get_size(bytes);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
    g_object_unref(stream);
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
    // set_http_headers replaces every header, so the content type goes in here too.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", content_type);
    for (const auto& [k, v] : extra) soup_message_headers_append(headers, k.c_str(), v.c_str());
    // The type is set on the response as well as in the header list that replaces all headers.
    webkit_uri_scheme_response_set_content_type(response, content_type);
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
}

void finish(WebKitURISchemeRequest* request, int status, const char* content_type, std::string body,
            const Headers& extra = {}) {
    finish_with_bytes(request, status, content_type, bytes_of(std::move(body)), extra);
}

const Headers& bridge_headers() {
    // The page's origin differs from the bridge scheme, so every bridge answer needs the
    // allow-origin header. no-store keeps command results out of the cache.
    static const Headers headers = {{"Access-Control-Allow-Origin", kPageOrigin}, {"Cache-Control", "no-store"}};
    return headers;
}

// Byte answers from this size on go to the page process in one message (see
// web_process/byte_stash.cpp); smaller ones are cheaper as a plain stream.
constexpr gsize kStashFromBytes = 256 * 1024;
// kStashMessage names the user message sent to the page process. kStashedType tells the page that
// the body is a ticket number rather than the bytes.
constexpr const char* kStashMessage = "harbelle-bytes";
constexpr const char* kStashedType = "application/x-harbelle-stashed-bytes";

// One stash on its way: a referenced request, bytes owned until the reply, and the ticket the page
// process files them under.
struct PendingStash {
    WebKitURISchemeRequest* request;
    GBytes* bytes;
    guint64 ticket;
};

// A reply means the page process kept the bytes under the ticket, so only the ticket text is sent.
// An error gives a null reply, and the bytes are streamed instead. Both paths give up the bytes,
// and the request reference taken in finish_bytes_answer is released here.
void on_stash_reply(GObject* view, GAsyncResult* result, gpointer data) {
    auto* pending = static_cast<PendingStash*>(data);
    WebKitUserMessage* reply = webkit_web_view_send_message_to_page_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
    if (reply) {
        g_object_unref(reply);
        g_bytes_unref(pending->bytes);
        finish(pending->request, 200, kStashedType, std::to_string(pending->ticket), bridge_headers());
    } else {
        // No page process extension to keep them: stream the bytes instead.
        finish_with_bytes(pending->request, 200, "application/octet-stream", pending->bytes, bridge_headers());
    }
    g_object_unref(pending->request);
    delete pending;
}

// A sealed in-memory file holding the bytes, or -1.
int sealed_memory_file(GBytes* bytes) {
    // MFD_CLOEXEC keeps the descriptor out of child processes started with exec. MFD_ALLOW_SEALING
    // is needed to add the seals after writing.
    int fd = memfd_create("harbelle-answer", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0) return -1;
    gsize size = 0;
    const char* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    // Loops over partial writes and retries on EINTR. A zero write or any other error closes the
    // file and returns -1, and the caller then streams the bytes.
    for (gsize done = 0; done < size;) {
        const ssize_t n = write(fd, data + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            close(fd);
            return -1;
        }
        done += static_cast<gsize>(n);
    }
    // Sealed after filling, so the receiving process can rely on size and content never changing.
    // F_SEAL_SEAL forbids any later change to the seals.
    fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL);
    return fd;
}

// A byte answer ready to send: large ones already copied into a sealed
// in-memory file, which the command's worker does so the main loop does not.
struct ByteAnswer {
    GBytes* bytes;
    int fd;
};

// Example: a 100 KiB body gets fd -1 and is streamed; a 1 MiB body is copied into a sealed file,
// unless that fails and yields -1.
ByteAnswer prepare_bytes(std::string body) {
    GBytes* bytes = bytes_of(std::move(body));
    return {bytes, g_bytes_get_size(bytes) < kStashFromBytes ? -1 : sealed_memory_file(bytes)};
}

void finish_bytes_answer(WebKitURISchemeRequest* request, ByteAnswer answer) {
    WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
    // Without a file or a view, the bytes are streamed, and an unused file is closed.
    if (answer.fd < 0 || !view) {
        if (answer.fd >= 0) close(answer.fd);
        finish_with_bytes(request, 200, "application/octet-stream", answer.bytes, bridge_headers());
        return;
    }
    // The counter starts at 1 and goes up by one for each stash, across all requests of the
    // process.
    static std::atomic<guint64> next_ticket{1};
    auto* pending = new PendingStash{request, answer.bytes, next_ticket++};
    // The send is asynchronous, so this extra reference keeps the request alive until
    // on_stash_reply releases it.
    g_object_ref(request);
    GUnixFDList* fds = g_unix_fd_list_new_from_array(&answer.fd, 1);  // owns the fd from here
    // Carries the ticket and the byte count as two 64-bit numbers; the file itself travels in the
    // fd list.
    GVariant* params = g_variant_new("(tt)", pending->ticket, static_cast<guint64>(g_bytes_get_size(answer.bytes)));
    webkit_web_view_send_message_to_page(view, webkit_user_message_new_with_fd_list(kStashMessage, params, fds),
                                         nullptr, on_stash_reply, pending);
    g_object_unref(fds);
}

// Runs on the main loop. An error becomes a 400 response with the message as a JSON string. Bytes
// are stashed or streamed. JsonText is sent as written. Any other value is dumped, with invalid
// UTF-8 replaced.
void finish_bridge(WebKitURISchemeRequest* request, std::expected<Answer, std::string> answer) {
    const Headers& cors = bridge_headers();
    if (!answer) {
        finish(request, 400, "application/json", nlohmann::json(answer.error()).dump(), cors);
        return;
    }
    if (answer->is_bytes()) {
        // In this path the copy into a sealed file runs on the main loop. The respond closure in
        // handle_ipc does it on the command's thread instead.
        finish_bytes_answer(request, prepare_bytes(std::move(std::get<std::string>(answer->value))));
        return;
    }
    if (const auto* text = std::get_if<JsonText>(&answer->value)) {
        finish(request, 200, "application/json", text->text, cors);
        return;
    }
    const auto& value = std::get<nlohmann::json>(answer->value);
    finish(request, 200, "application/json", value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), cors);
}

// --- page scheme --------------------------------------------------------------

void GtkShell::on_page_request(WebKitURISchemeRequest* request, gpointer self_ptr) {
    // An empty path or "/" serves /index.html.
    auto* self = static_cast<GtkShell*>(self_ptr);
    std::string path = webkit_uri_scheme_request_get_path(request) ? webkit_uri_scheme_request_get_path(request) : "/";
    if (path.empty() || path == "/") path = "/index.html";
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    if (!g_str_has_prefix(uri, "harbelle://localhost/")) {
        finish(request, 404, "text/plain; charset=utf-8", "not found");
        return;
    }
    const auto* file = find_embedded(embedded_web_assets(), path);
    if (!file) {
        finish(request, 404, "text/plain; charset=utf-8", "not found");
        return;
    }
    auto body = decompress(*file);
    if (!body) {
        finish(request, 500, "text/plain; charset=utf-8", "damaged asset");
        return;
    }
    // Every page carries the context's Content-Security-Policy; no-cache makes WebKit check again
    // before reusing a stored copy.
    finish(request, 200, file->mime, std::move(*body),
           {{"Content-Security-Policy", self->config_.context.csp}, {"Cache-Control", "no-cache"}});
}

// --- command bridge -----------------------------------------------------------

std::string read_body(WebKitURISchemeRequest* request) {
    // Reads in 64 KiB chunks until the end of the stream. A read error (-1) also stops the loop,
    // so the body is whatever arrived before it. A request without a body gives an empty string.
    std::string body;
    GInputStream* stream = webkit_uri_scheme_request_get_http_body(request);
    if (!stream) return body;
    char buf[65536];
    for (;;) {
        gssize n = g_input_stream_read(stream, buf, sizeof buf, nullptr, nullptr);
        if (n <= 0) break;
        body.append(buf, static_cast<size_t>(n));
    }
    g_object_unref(stream);
    return body;
}

void GtkShell::on_ipc_request(WebKitURISchemeRequest* request, gpointer self) {
    static_cast<GtkShell*>(self)->handle_ipc(request);
}

// Checks the caller, answers preflights, takes the command name from the path, collects headers
// and body, and then either runs a plugin command on the main loop or hands the call to
// config_.dispatch, whose answer comes back through respond.
void GtkShell::handle_ipc(WebKitURISchemeRequest* request) {
    SoupMessageHeaders* in_headers = webkit_uri_scheme_request_get_http_headers(request);
    const char* origin = in_headers ? soup_message_headers_get_one(in_headers, "Origin") : nullptr;
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    // Only our own page in our own view may use the bridge.
    if (webkit_uri_scheme_request_get_web_view(request) != view_ || !origin || std::string(origin) != kPageOrigin) {
        finish(request, 403, "application/json", nlohmann::json("命令桥只接受本程序页面的调用").dump());
        return;
    }
    // CORS preflight: allows POST with any headers, and lets WebKit reuse this answer for 600
    // seconds.
    if (method && std::string(method) == "OPTIONS") {
        finish(request, 204, "text/plain", "",
               {{"Access-Control-Allow-Origin", kPageOrigin},
                {"Access-Control-Allow-Methods", "POST"},
                {"Access-Control-Allow-Headers", "*"},
                // Spares most calls their preflight (WebKit keeps at most 10 minutes).
                {"Access-Control-Max-Age", "600"}});
        return;
    }
    std::string path = webkit_uri_scheme_request_get_path(request) ? webkit_uri_scheme_request_get_path(request) : "";
    // The name is the path minus its leading slash, percent-decoded. Example:
    // "/plugin%3Adialog%7Copen" gives "plugin:dialog|open".
    std::string name = percent_decode(path.c_str() + (path.empty() ? 0 : 1));

    CommandCall call;
    call.name = name;
    std::string content_type;
    if (in_headers) {
        SoupMessageHeadersIter iter;
        soup_message_headers_iter_init(&iter, in_headers);
        const char *k = nullptr, *v = nullptr;
        while (soup_message_headers_iter_next(&iter, &k, &v)) {
            std::string key(k);
            // Header names are lower-cased, so content-type is found in any case, and commands see
            // one spelling. Values are kept as sent, and repeated headers each stay in the list.
            for (auto& c : key) c = static_cast<char>(g_ascii_tolower(c));
            if (key == "content-type") content_type = v;
            call.headers.emplace_back(std::move(key), v);
        }
    }
    std::string body = read_body(request);
    // A prefix test, so "application/octet-stream; x=y" also takes the raw path, with args null.
    // Any other type with an empty body gets {}. Everything else must parse as JSON, without
    // exceptions; a parse failure answers with an error.
    if (content_type.rfind("application/octet-stream", 0) == 0) {
        call.raw_body = std::move(body);
        call.args = nullptr;
    } else if (body.empty()) {
        call.args = nlohmann::json::object();
    } else {
        auto parsed = nlohmann::json::parse(body, nullptr, false);
        if (parsed.is_discarded()) {
            finish_bridge(request, std::unexpected("命令 " + name + " 的参数不是有效的 JSON"));
            return;
        }
        call.args = std::move(parsed);
    }

    // Plugin commands are checked against the capability list for the main window and run here on
    // the main loop; they never reach config_.dispatch.
    if (name.rfind("plugin:", 0) == 0) {
        CallerInfo caller{"main", true};
        if (!capability_allows(config_.context.capabilities, name, caller)) {
            finish_bridge(request, std::unexpected(name + " 未获授权（不在能力清单中）"));
            return;
        }
        // Dialogs answer later from a callback, so the request holds a reference until then. The
        // text after '|' names the dialog command, so "plugin:dialog|open" passes "open".
        if (name.rfind("plugin:dialog|", 0) == 0) {
            g_object_ref(request);
            run_file_dialog(window_ ? window_->gtk() : nullptr, name.substr(name.find('|') + 1), call.args,
                            [request](std::expected<Answer, std::string> answer) {
                                finish_bridge(request, std::move(answer));
                                g_object_unref(request);
                            });
            return;
        }
        // request_close is handed over so a platform command that closes the window lets the page
        // decide, just as the window's close button does.
        PlatformContext pc{window_.get(), &config_.context, this, [this] { request_close(); }};
        finish_bridge(request, run_platform_command(pc, name, call.args));
        return;
    }

    // The reference lasts until respond has answered. respond may run on any thread: byte answers
    // are copied into a sealed file on that thread, and only finishing moves to the main loop.
    // Other answers sit in a shared_ptr, so std::function can copy the posted closure without
    // copying the answer.
    g_object_ref(request);
    auto respond = [request](std::expected<Answer, std::string> answer) {
        if (answer && answer->is_bytes()) {
            auto bytes = prepare_bytes(std::move(std::get<std::string>(answer->value)));
            post_main([request, bytes] {
                finish_bytes_answer(request, bytes);
                g_object_unref(request);
            });
            return;
        }
        auto shared = std::make_shared<std::expected<Answer, std::string>>(std::move(answer));
        post_main([request, shared] {
            finish_bridge(request, std::move(*shared));
            g_object_unref(request);
        });
    };
    // An unknown name is answered at once, and the reference taken above is released here.
    if (!config_.dispatch(std::move(call), respond)) {
        finish_bridge(request, std::unexpected(command_not_found_text(name)));
        g_object_unref(request);
    }
}

// --- window -------------------------------------------------------------------

gboolean GtkShell::on_delete(GtkWidget*, GdkEvent*, gpointer self_ptr) {
    // Returning TRUE stops GTK from destroying the window; request_close decides what happens.
    static_cast<GtkShell*>(self_ptr)->request_close();
    return TRUE;
}

// The script yields dispatch's result, or 0 when the page has no shell object. Only a positive
// number counts as handled. A missing shell object, a script error (null value) or a result of 0
// all quit with code 0.
void GtkShell::request_close() {
    auto* self = this;
    // The page decides what a close request means; with nobody listening, quit.
    webkit_web_view_evaluate_javascript(
        self->view_,
        "window.__HARBELLE_SHELL__?window.__HARBELLE_SHELL__.dispatch('window://close-requested',null):0", -1,
        nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            auto* shell = static_cast<GtkShell*>(data);
            JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
            const bool handled = value && jsc_value_is_number(value) && jsc_value_to_int32(value) > 0;
            if (value) g_object_unref(value);
            if (!handled) shell->exit(0);
        },
        self);
}

// Runs the handlers on the calling thread, one after another, in the order they were added.
void GtkShell::deliver_to_listeners(const std::string& event, const std::string& payload) {
    auto [first, last] = listeners_.equal_range(event);
    for (auto it = first; it != last; ++it) it->second(payload);
}

// A later start of the program handed its arguments over: the running
// instance comes forward, and a desktop-scheme address becomes a deep link.
void GtkShell::on_launch(LaunchRequest request) {
    // The deep-link schemes come from plugins.deep-link.desktop.schemes, and entries that are not
    // strings are skipped. The matching URLs go to listeners as a single JSON array string.
    if (config_.second_instance) config_.second_instance(*this);
    std::vector<std::string> schemes;
    // value() with a default gives an empty object when deep-link is absent, so the checks below
    // fail and no scheme is collected.
    const auto& deep_link = config_.context.plugins.value("deep-link", nlohmann::json::object());
    if (deep_link.contains("desktop") && deep_link["desktop"].contains("schemes") &&
        deep_link["desktop"]["schemes"].is_array())
        for (const auto& s : deep_link["desktop"]["schemes"])
            if (s.is_string()) schemes.push_back(s.get<std::string>());
    const auto urls = deep_link_arguments(request.args, schemes);
    if (!urls.empty()) deliver_to_listeners("deep-link://new-url", nlohmann::json(urls).dump());
}

gboolean GtkShell::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                    gpointer) {
    // Response decisions (showing or downloading a resource) are left to WebKit's default
    // handling.
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    WebKitURIRequest* req = webkit_navigation_action_get_request(action);
    const char* uri = webkit_uri_request_get_uri(req);
    const bool ours = uri && g_str_has_prefix(uri, "harbelle://localhost/");
    // Sandboxed document frames are srcdoc frames. WebKit never loads
    // about:srcdoc into the top frame, and the bridge answers only our origin,
    // so these frames get their document and nothing else.
    const bool srcdoc_frame = type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri && g_strcmp0(uri, "about:srcdoc") == 0;
    if (srcdoc_frame) return FALSE;
    // Every new-window request is refused: http and https addresses open outside the program, and
    // any other address is dropped. Top-level navigation to anything but our pages is refused too.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION || !ours) {
        // Never a second web view with the bridge, and never navigate away from our pages.
        if (uri && type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION &&
            (g_str_has_prefix(uri, "http://") || g_str_has_prefix(uri, "https://")))
            open_external_address(uri);
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    // FALSE lets WebKit apply its default, which loads the page.
    return FALSE;
}

void GtkShell::set_window_icon(GtkWindow* window) {
    const auto* file = find_embedded(embedded_web_assets(), "/boot-logo.svg");
    auto svg = file ? decompress(*file) : std::nullopt;
    GError* error = nullptr;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    // Drawn straight at icon size: drawing the 1024 px artwork whole delays the first paint by some 50 ms.
    g_signal_connect(loader, "size-prepared", G_CALLBACK(+[](GdkPixbufLoader* l, int, int, gpointer) {
                         gdk_pixbuf_loader_set_size(l, 256, 256);
                     }),
                     nullptr);
    // && stops at the first failure, so ok is false when the artwork is missing or the write or
    // close fails; the error then holds the reason.
    bool ok = svg && gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(svg->data()), svg->size(), &error) &&
              gdk_pixbuf_loader_close(loader, &error);
    // The loader keeps the pixbuf, and the window takes its own reference to it.
    GdkPixbuf* pixbuf = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
    if (pixbuf) {
        gtk_window_set_icon(window, pixbuf);
    } else {
        const std::string reason = error ? error->message : "the icon artwork is missing";
        log::warn(kTarget, "failed to load the default window icon from the application icon resource: ",
                  {{"error", reason}});
    }
    if (error) g_error_free(error);
    // The loader is closed before unref on every path; a loader finalized without a close makes
    // gdk-pixbuf warn.
    if (!ok) gdk_pixbuf_loader_close(loader, nullptr);
    g_object_unref(loader);
}

void GtkShell::create_window() {
    // at(0) throws when no window is defined; run() calls this only when the list is not empty.
    const WindowDefinition& def = config_.context.windows.at(0);
    GtkWidget* widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* window = GTK_WINDOW(widget);
    gtk_window_set_title(window, def.title.c_str());
    gtk_window_set_default_size(window, def.width, def.height);
    gtk_window_set_decorated(window, def.decorations);
    gtk_window_set_resizable(window, def.resizable);
    gtk_window_set_skip_taskbar_hint(window, def.skip_taskbar);
    if (def.center) gtk_window_set_position(window, GTK_WIN_POS_CENTER);
    window_ = std::make_unique<GtkMainWindow>(window, def.label);
    window_->set_min_size(def.min_width, def.min_height);
    set_window_icon(window);

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // The bridge script is called with the media base address, or null. It is injected at document
    // start, only into the top frame, so it exists before the page's own scripts run and subframes
    // never get it.
    const std::string bridge = std::string(kBridgeScript) + "(" +
                               (media_base_ ? nlohmann::json(*media_base_).dump() : std::string("null")) + ");";
    WebKitUserScript* script = webkit_user_script_new(bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);

    // The view uses context_, where run() registered the schemes. It is marked as driven by
    // automation only when the config asks for it.
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager", content,
                                         "is-controlled-by-automation", config_.automation ? TRUE : FALSE, nullptr));
    g_object_unref(content);
    WebKitSettings* settings = webkit_web_view_get_settings(view_);
    // Turns off developer tools, windows opened by script, swipe navigation and WebRTC.
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
    webkit_settings_set_enable_webrtc(settings, FALSE);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view_));

    g_signal_connect(widget, "delete-event", G_CALLBACK(on_delete), this);
    if (def.drag_drop)
        attach_file_drops(view_, [this](const nlohmann::json& event) { emit("window://drag-drop", event); });
    g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
    // Returning null means WebKit never makes a second view for window.open or target links;
    // decide-policy has already sent http and https ones outside.
    g_signal_connect(view_, "create", G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* {
                         return nullptr;
                     }),
                     nullptr);
    // A page process that dies (a decoder crash, memory) leaves the window
    // blank: load the pages again, unless it keeps dying at once.
    g_signal_connect(view_, "web-process-terminated",
                     G_CALLBACK(+[](WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer self) {
                         static_cast<GtkShell*>(self)->on_web_process_terminated(view, reason);
                     }),
                     this);
    // Only our pages may sit in the top frame.
    g_signal_connect(view_, "load-changed", G_CALLBACK(+[](WebKitWebView* view, WebKitLoadEvent event, gpointer self) {
                         // If a load that is not one of our pages commits anyway, the home page is
                         // loaded again.
                         const char* uri = webkit_web_view_get_uri(view);
                         if (event == WEBKIT_LOAD_COMMITTED && uri && !g_str_has_prefix(uri, "harbelle://localhost/"))
                             static_cast<GtkShell*>(self)->load_home();
                     }),
                     this);
    // WebDriver ends its session by closing the view.
    g_signal_connect(view_, "close", G_CALLBACK(+[](WebKitWebView*, gpointer self) {
                         static_cast<GtkShell*>(self)->exit(0);
                     }),
                     this);
    g_signal_connect(widget, "focus-in-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                         // Returning FALSE lets GTK go on with its own focus handling.
                         static_cast<GtkShell*>(self)->emit("window://focus", true);
                         return FALSE;
                     }),
                     this);
    g_signal_connect(widget, "focus-out-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                         static_cast<GtkShell*>(self)->emit("window://focus", false);
                         return FALSE;
                     }),
                     this);
    g_signal_connect(widget, "configure-event",
                     G_CALLBACK(+[](GtkWidget* w, GdkEventConfigure* e, gpointer self) -> gboolean {
                         // Moves configure the window too; only a new size is a resize. Physical pixels.
                         auto* shell = static_cast<GtkShell*>(self);
                         const int scale = gtk_widget_get_scale_factor(w);
                         // Example: an 800x600 configure at scale 2 gives 1600x1200. A move that
                         // keeps that size returns before emitting.
                         const auto size = std::make_pair(e->width * scale, e->height * scale);
                         if (size == shell->last_size_) return FALSE;
                         shell->last_size_ = size;
                         shell->emit("window://resized", {{"width", size.first}, {"height", size.second}});
                         return FALSE;
                     }),
                     this);

    // The page starts loading before the window is shown, and the window is shown only when its
    // definition is visible.
    load_home();
    if (def.visible) gtk_widget_show_all(widget);
}

void GtkShell::load_home() {
    const std::string url = std::string(kPageOrigin) + "/" + config_.context.windows.at(0).url;
    webkit_web_view_load_uri(view_, url.c_str());
}

void GtkShell::on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason) {
    // The reason serves only the log entries.
    const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED                 ? "crashed"
                      : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "memory limit"
                                                                           : "terminated by the program";
    const auto now = std::chrono::steady_clock::now();
    // Three deaths within a minute: the pages themselves kill it; stop there.
    std::erase_if(page_deaths_, [&](auto t) { return now - t > std::chrono::minutes(1); });
    page_deaths_.push_back(now);
    if (page_deaths_.size() > 3) {
        log::warn(kTarget, "网页进程反复退出，不再重新载入页面", {{"reason", why}});
        return;
    }
    log::warn(kTarget, "网页进程已退出，重新载入页面", {{"reason", why}});
    load_home();
}

void trust_developer_certificate(WebKitWebContext* context) {
#ifdef HARBELLE_DEVELOPER_BUILD
    const char* path = std::getenv("HARBELLE_DEV_SERVER_CERT");
    if (!path || !*path) return;
    GError* error = nullptr;
    GTlsCertificate* cert = g_tls_certificate_new_from_file(path, &error);
    if (!cert) {
        log::warn(kTarget, "开发服务证书读取失败", {{"error", error ? error->message : ""}});
        if (error) g_error_free(error);
        return;
    }
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    webkit_web_context_allow_tls_certificate_for_host(context, cert, "127.0.0.1");
    webkit_web_context_allow_tls_certificate_for_host(context, cert, "localhost");
    G_GNUC_END_IGNORE_DEPRECATIONS
    g_object_unref(cert);
#else
    (void)context;
#endif
}

// A second start forwards its arguments to the running instance and returns before GTK connects to
// the display. The first instance builds the web context, registers its schemes, creates the
// window and runs setup, then runs the loop until exit quits it.
int GtkShell::run(int argc, char** argv) {
    LaunchRequest self;
    for (int i = 1; i < argc; ++i) self.args.emplace_back(argv[i]);
    if (char* cwd = g_get_current_dir()) {
        self.cwd = cwd;
        g_free(cwd);
    }
    const auto socket_path = single_instance_socket_path(g_get_user_runtime_dir(), config_.context.identifier);
    // Forwarded ends this process with 0. Otherwise this process is the first, and later starts
    // arrive through on_launch.
    if (claim_single_instance(socket_path, self, [this](LaunchRequest r) { on_launch(std::move(r)); }) ==
        InstanceClaim::Forwarded)
        return 0;

    if (!gtk_init_check(&argc, &argv)) fatal("应用启动失败：无法连接到显示服务（DISPLAY 未设置或不可用）");

    // The profile keeps WebKit's data and cache in separate subfolders under the app data folder.
    const auto profile = app_data_dir() / "EBWebView";
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
        "base-data-directory", (profile / "data").c_str(), "base-cache-directory", (profile / "cache").c_str(), nullptr);
    context_ = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    // The document-viewer model is WebKit's smallest cache setting.
    webkit_web_context_set_cache_model(context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    // Our page process extension (large byte answers) sits next to the executable.
    g_signal_connect(context_, "initialize-web-extensions",
                     G_CALLBACK(+[](WebKitWebContext* context, gpointer self) {
                         // The folder is found when the page process starts, next to the
                         // executable, where the extension for stashed bytes sits.
                         const auto dir = static_cast<GtkShell*>(self)->executable_path().parent_path() /
                                          "web-extensions";
                         webkit_web_context_set_web_extensions_directory(context, dir.c_str());
                     }),
                     this);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
    // Both schemes are made secure, so pages there are secure contexts, and CORS-enabled, so the
    // page can fetch from ipc with the headers above.
    for (const char* scheme : {"harbelle", "ipc"}) {
        webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
    }
    // this is passed with no destroy notify; run_shell never frees the shell, so the pointer stays
    // valid.
    webkit_web_context_register_uri_scheme(context_, "harbelle", on_page_request, this, nullptr);
    webkit_web_context_register_uri_scheme(context_, "ipc", on_ipc_request, this, nullptr);
    register_asset_scheme(context_);
    // Must run before create_window, which builds the bridge script from media_base_.
    media_base_ = start_media_server(context_);
    trust_developer_certificate(context_);

    if (config_.automation) {
        webkit_web_context_set_automation_allowed(context_, TRUE);
        // Gives the automation session the program's name and version. create-web-view returns the
        // existing view, so the driver works the main window instead of a new one.
        g_signal_connect(context_, "automation-started",
                         G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
                             WebKitApplicationInfo* info = webkit_application_info_new();
                             webkit_application_info_set_name(info, "harbelle");
                             webkit_application_info_set_version(info, 0, 4, 0);
                             webkit_automation_session_set_application_info(session, info);
                             webkit_application_info_unref(info);
                             g_signal_connect(session, "create-web-view",
                                              G_CALLBACK(+[](WebKitAutomationSession*, gpointer s) -> WebKitWebView* {
                                                  return static_cast<GtkShell*>(s)->view_;
                                              }),
                                              self);
                         }),
                         this);
    }

    // When the first window is not to be created, view_ stays null and emitted events are dropped.
    if (!config_.context.windows.empty() && config_.context.windows[0].create) create_window();

    // Setup runs once the loop is ready, before any page command is dispatched:
    // the bridge only answers from the loop, which has not turned yet.
    if (auto ok = config_.setup(*this); !ok) fatal("应用初始化失败：" + ok.error());

    gtk_main();
    // exit stores the code before it queues the quit; with no exit call the result is 0.
    return exit_code_.load();
}

}  // namespace

int run_shell(int argc, char** argv, ShellConfig config) {
    // The shell lives until the process ends; detached workers may still post to it.
    auto* shell = new GtkShell(std::move(config));
    // run returns only after gtk_main ends, or at once with 0 when the start was forwarded.
    return shell->run(argc, argv);
}

}  // namespace harbelle
