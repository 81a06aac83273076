// Loaded by WebKit into the page's web process (never into the program).
//
// WebKitGTK hands a custom-scheme answer to the page in 8 KiB pieces, each its
// own message between the processes, and the page re-gathers them; a 16 MiB
// answer then costs thousands of messages. For large byte answers the shell
// instead sends one message ("harbelle-bytes": ticket and size, plus a sealed
// in-memory file holding the bytes); this module keeps the file under the
// ticket and replies, and only then does the shell answer the page's request
// with the ticket. The page collects them with
// `__HARBELLE_TAKE_BYTES__(ticket)`, which gives an ArrayBuffer once (null for
// a ticket it does not hold). A new document in the main frame drops whatever
// the old one left uncollected.
#include "transfer/huge_pages.hpp"

#include <webkit2/webkit-web-extension.h>

#include <gio/gunixfdlist.h>

#include <cerrno>
#include <map>
#include <unistd.h>

namespace {

constexpr const char* kMessage = "harbelle-bytes";
constexpr const char* kTakeFunction = "__HARBELLE_TAKE_BYTES__";

struct Kept {
    int fd;
    guint64 size;
};

struct Stash {
    std::map<guint64, Kept> kept;
    void clear() {
        for (auto& [ticket, file] : kept) close(file.fd);
        kept.clear();
    }
    ~Stash() { clear(); }
};

Stash* stash_of(WebKitWebPage* page) {
    auto* stash = static_cast<Stash*>(g_object_get_data(G_OBJECT(page), "harbelle-stash"));
    if (!stash) {
        stash = new Stash;
        g_object_set_data_full(G_OBJECT(page), "harbelle-stash", stash,
                               [](gpointer p) { delete static_cast<Stash*>(p); });
    }
    return stash;
}

gboolean on_message(WebKitWebPage* page, WebKitUserMessage* message, gpointer) {
    if (g_strcmp0(webkit_user_message_get_name(message), kMessage) != 0) return FALSE;
    GVariant* params = webkit_user_message_get_parameters(message);
    GUnixFDList* fds = webkit_user_message_get_fd_list(message);
    if (!params || !g_variant_is_of_type(params, G_VARIANT_TYPE("(tt)")) || !fds ||
        g_unix_fd_list_get_length(fds) != 1)
        return FALSE;
    guint64 ticket = 0, size = 0;
    g_variant_get(params, "(tt)", &ticket, &size);
    const int fd = g_unix_fd_list_get(fds, 0, nullptr);
    if (fd < 0) return FALSE;
    auto& kept = stash_of(page)->kept;
    if (auto old = kept.find(ticket); old != kept.end()) close(old->second.fd);
    kept[ticket] = Kept{fd, size};
    webkit_user_message_send_reply(message, webkit_user_message_new(kMessage, nullptr));
    return TRUE;
}

// Reads the whole file into `out`; false when it is shorter.
bool read_all(int fd, char* out, guint64 size) {
    for (guint64 done = 0; done < size;) {
        const ssize_t n = pread(fd, out + done, size - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<guint64>(n);
    }
    return true;
}

JSCValue* take_bytes(double ticket, gpointer stash_ptr) {
    auto* stash = static_cast<Stash*>(stash_ptr);
    JSCContext* context = jsc_context_get_current();
    auto it = ticket >= 0 ? stash->kept.find(static_cast<guint64>(ticket)) : stash->kept.end();
    if (it == stash->kept.end()) return jsc_value_new_null(context);
    const Kept file = it->second;
    stash->kept.erase(it);
    // JavaScriptCore keeps array buffers in its own cage, so the bytes are
    // read into one it allocates.
    JSCValue* array = jsc_value_new_typed_array(context, JSC_TYPED_ARRAY_UINT8, file.size);
    gsize length = 0;
    auto* out = static_cast<char*>(jsc_value_typed_array_get_data(array, &length));
    harbelle::advise_huge_pages(out, length);
    const bool whole = length == file.size && read_all(file.fd, out, file.size);
    close(file.fd);
    JSCValue* buffer = whole ? jsc_value_typed_array_get_buffer(array) : jsc_value_new_null(context);
    g_object_unref(array);
    return buffer;
}

void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame, gpointer) {
    if (!webkit_frame_is_main_frame(frame)) return;
    Stash* stash = stash_of(page);
    stash->clear();
    JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, world);
    JSCValue* take = jsc_value_new_function(context, kTakeFunction, G_CALLBACK(take_bytes), stash, nullptr,
                                            JSC_TYPE_VALUE, 1, G_TYPE_DOUBLE);
    jsc_context_set_value(context, kTakeFunction, take);
    g_object_unref(take);
    g_object_unref(context);
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
    g_signal_connect(page, "user-message-received", G_CALLBACK(on_message), nullptr);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
    g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
    g_signal_connect(webkit_script_world_get_default(), "window-object-cleared",
                     G_CALLBACK(on_window_object_cleared), nullptr);
}
