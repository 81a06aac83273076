// Local files the pages were allowed to read, served two ways: the asset://
// scheme (images, fetches; byte ranges) and a loopback HTTPS server for
// <video>/<audio>, which WebKitGTK's media player will not load from a custom
// scheme. Both serve only regular files in the asset scope, opened and read
// off the main loop; the media server also serves the page's own media files
// under "page/".
#include "error/log.hpp"
#include "shell/asset_server.hpp"
#include "shell/embedded.hpp"
#include "transfer/asset_file.hpp"
#include "transfer/asset_scope.hpp"
#include "transfer/read_only_file.hpp"

#include <gio/gio.h>
#include <gio/gunixinputstream.h>
#include <libsoup/soup.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <optional>
#include <string>

namespace harbelle {
namespace {

// GLib decodes every %XX escape here; text it cannot unescape comes out as the empty path.
std::string decode_path(const std::string& encoded) {
    char* raw = g_uri_unescape_string(encoded.c_str(), nullptr);
    std::string out = raw ? raw : "";
    g_free(raw);
    return out;
}

// Work that opens or reads files runs on a worker thread, never on the main
// loop (a slow disk or a FIFO would freeze the window); `finish` then runs back
// on the main loop with what the work produced.
template <class Job>
void run_off_main(Job* job) {
    // The task owns the job and deletes it through the task-data destroy function only after the
    // completion callback has run finish. work runs on GLib's thread pool, and finish runs in the
    // main context that was current when the task was created.
    GTask* task = g_task_new(nullptr, nullptr,
                             [](GObject*, GAsyncResult* result, gpointer) {
                                 static_cast<Job*>(g_task_get_task_data(G_TASK(result)))->finish();
                             },
                             nullptr);
    g_task_set_task_data(task, job, [](gpointer data) { delete static_cast<Job*>(data); });
    g_task_run_in_thread(task, [](GTask* t, gpointer, gpointer data, GCancellable*) {
        static_cast<Job*>(data)->work();
        g_task_return_boolean(t, TRUE);
    });
    // The running task keeps itself alive until it has returned and its callback has run, so the
    // creator's reference can go at once.
    g_object_unref(task);
}

struct AssetJob {
    // The reference taken in on_asset_request is released as the last step of finish.
    WebKitURISchemeRequest* request;  // held until finished
    std::string path;
    std::optional<std::string> range;
    std::optional<AssetReply> answer;

    void work() { answer.emplace(answer_asset_request(path, range)); }
    void finish() {
        // work always runs before the completion callback, so answer is set here.
        AssetReply& reply = *answer;
        GInputStream* body = nullptr;
        if (reply.file) {
            // The stream takes over the descriptor and closes it (TRUE); without a file the
            // in-memory body is wrapped in a memory stream instead.
            body = g_unix_input_stream_new(reply.file->release(), TRUE);
        } else {
            GBytes* bytes = g_bytes_new(reply.body.data(), reply.body.size());
            body = g_memory_input_stream_new_from_bytes(bytes);
            g_bytes_unref(bytes);
        }
        // WebKit is told reply.length rather than the size of the stream's data.
        WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(body, static_cast<gint64>(reply.length));
        webkit_uri_scheme_response_set_status(response, reply.status, nullptr);
        webkit_uri_scheme_response_set_content_type(response, reply.content_type.c_str());
        SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        soup_message_headers_append(headers, "Content-Type", reply.content_type.c_str());
        // Content-Type goes both into the response and into the header list, ahead of the reply's
        // own headers.
        for (const auto& [name, value] : reply.headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
        webkit_uri_scheme_response_set_http_headers(response, headers);
        webkit_uri_scheme_request_finish_with_response(request, response);
        g_object_unref(response);
        g_object_unref(body);
        g_object_unref(request);
    }
};

void on_asset_request(WebKitURISchemeRequest* request, gpointer) {
    const std::string uri = webkit_uri_scheme_request_get_uri(request);
    const std::string prefix = "asset://localhost/";
    // A URI without the expected prefix becomes an empty path, which answer_asset_request still
    // receives; query and fragment are cut before decoding.
    std::string encoded = uri.rfind(prefix, 0) == 0 ? uri.substr(prefix.size()) : std::string();
    if (auto q = encoded.find_first_of("?#"); q != std::string::npos) encoded.resize(q);
    auto* job = new AssetJob{WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request)), decode_path(encoded), std::nullopt, std::nullopt};
    SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
    // The Range header is read here on the main loop and copied into the job before it moves to
    // the worker.
    if (const char* range = headers ? soup_message_headers_get_one(headers, "Range") : nullptr) job->range = range;
    run_off_main(job);
}

// --- loopback HTTPS media server ------------------------------------------------

// A fresh self-signed certificate for this process only, as PEM (cert + key).
std::optional<std::string> make_self_signed_pem(const char* ip) {
    // The result is a P-256 key with a self-signed certificate whose subject and issuer are
    // CN=<ip>, with an IP subject alternative name, returned as certificate then key in one PEM
    // text.
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    if (!key || !cert) return std::nullopt;
    unsigned char serial[16];
    RAND_bytes(serial, sizeof serial);
    // Clearing the top bit keeps the DER-encoded serial a positive integer.
    serial[0] &= 0x7f;
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert));
    BN_free(bn);
    // Version value 2 means an X.509 v3 certificate, which the extension added below needs.
    X509_set_version(cert, 2);
    // Validity runs from one hour back to thirty days ahead, so a verifier whose clock lags by up
    // to an hour still accepts it.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 60L * 60 * 24 * 30);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(ip), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // The certificate is both issuer and subject for the extension context, as it signs itself.
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    const std::string san = std::string("IP:") + ip;
    if (X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, san.c_str())) {
        X509_add_ext(cert, ext, -1);
        X509_EXTENSION_free(ext);
    }
    X509_sign(cert, key, EVP_sha256());
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    // The key is written unencrypted after the certificate, so g_tls_certificate_new_from_pem can
    // read both from one text.
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    const long len = BIO_get_mem_data(bio, &data);
    std::string pem(data, static_cast<size_t>(len));
    BIO_free(bio);
    X509_free(cert);
    EVP_PKEY_free(key);
    return pem;
}

// Built once by start_media_server and kept in g_media.
struct MediaServer {
    SoupServer* server = nullptr;
    std::string token;
    std::string base;  // https://<ip>:<port>/<token>/
};

// Maps an allowed file for the media server (regular files only, opened
// without waiting), then answers on the main loop.
struct MediaJob {
    // The message is paused and referenced in on_media_request; bytes stays null unless work maps
    // the file.
    SoupServerMessage* msg;  // paused and held until finished
    std::string path;
    GBytes* bytes;

    void work() {
        // Any failure to open or map leaves bytes null, which finish answers with 404; the mapping
        // is read-only.
        auto file = ReadOnlyFile::open(path);
        if (!file) return;
        GMappedFile* mapped = g_mapped_file_new_from_fd(file->fd(), FALSE, nullptr);
        if (!mapped) return;
        // The GBytes keeps the mapping alive after the GMappedFile reference is dropped.
        bytes = g_mapped_file_get_bytes(mapped);
        g_mapped_file_unref(mapped);
    }
    void finish() {
        SoupMessageHeaders* headers = soup_server_message_get_response_headers(msg);
        if (bytes) {
            soup_message_headers_set_content_type(headers, asset_mime_type(path).c_str(), nullptr);
            soup_message_headers_append(headers, "Accept-Ranges", "bytes");
            soup_message_headers_append(headers, "Access-Control-Expose-Headers",
                                        "Content-Range, Content-Length, Accept-Ranges");
            // The response body takes its own reference to the bytes, so ours is released right
            // after.
            soup_message_body_append_bytes(soup_server_message_get_response_body(msg), bytes);
            g_bytes_unref(bytes);
            soup_server_message_set_status(msg, 200, nullptr);  // libsoup turns a Range request into 206 itself
        } else {
            soup_server_message_set_status(msg, 404, nullptr);
        }
        // Unpausing lets libsoup send the answer; the reference taken before the hand-off is then
        // dropped.
        soup_server_message_unpause(msg);
        g_object_unref(msg);
    }
};

void on_media_request(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable*, gpointer data) {
    auto* media = static_cast<MediaServer*>(data);
    // Paths without the "/<token>/" prefix and methods other than GET or HEAD get the same 404 as
    // missing files.
    const std::string prefix = "/" + media->token + "/";
    const std::string p = path ? path : "";
    SoupMessageHeaders* headers = soup_server_message_get_response_headers(msg);
    // The CORS header is added before any branch, so every answer carries it, 404s and 403s
    // included.
    soup_message_headers_append(headers, "Access-Control-Allow-Origin", kPageOrigin);
    const char* method = soup_server_message_get_method(msg);
    if (p.rfind(prefix, 0) != 0 || (strcmp(method, "GET") != 0 && strcmp(method, "HEAD") != 0)) {
        soup_server_message_set_status(msg, 404, nullptr);
        return;
    }
    // The page's own media (under "page/"): the player cannot load them from
    // the page scheme either.
    if (const std::string rest = p.substr(prefix.size()); rest.rfind("page/", 0) == 0) {
        const EmbeddedFile* file = find_embedded(embedded_web_assets(), rest.substr(4));
        auto body = file ? decompress(*file) : std::nullopt;
        if (!body) {
            soup_server_message_set_status(msg, 404, nullptr);
            return;
        }
        soup_message_headers_set_content_type(headers, file->mime, nullptr);
        soup_message_headers_append(headers, "Accept-Ranges", "bytes");
        soup_message_body_append(soup_server_message_get_response_body(msg), SOUP_MEMORY_COPY, body->data(),
                                 body->size());
        soup_server_message_set_status(msg, 200, nullptr);
        return;
    }
    // The path arrives percent-decoded once more than we encoded it: decode our own layer.
    const std::string file_path = decode_path(p.substr(prefix.size()));
    if (!asset_path_allowed(file_path)) {
        soup_server_message_set_status(msg, 403, nullptr);
        return;
    }
    // The message must be paused before the reply is deferred to the worker, or libsoup would
    // answer it when this handler returns.
    soup_server_message_pause(msg);
    run_off_main(new MediaJob{SOUP_SERVER_MESSAGE(g_object_ref(msg)), file_path, nullptr});
}

MediaServer* g_media = nullptr;

}  // namespace

void register_asset_scheme(WebKitWebContext* context) {
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, "asset");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "asset");
    webkit_web_context_register_uri_scheme(context, "asset", on_asset_request, nullptr, nullptr);
}

std::optional<std::string> start_media_server(WebKitWebContext* context) {
    // Its own loopback address, so that its certificate never stands in for
    // another local service's.
    constexpr const char* kIp = "127.0.0.2";
    auto pem = make_self_signed_pem(kIp);
    if (!pem) return std::nullopt;
    GError* error = nullptr;
    GTlsCertificate* cert = g_tls_certificate_new_from_pem(pem->c_str(), -1, &error);
    if (!cert) {
        log::warn("harbelle_desktop", "媒体服务证书生成失败", {{"error", error ? error->message : ""}});
        if (error) g_error_free(error);
        return std::nullopt;
    }
    auto* media = new MediaServer;
    // 24 random bytes give a 48-character lower-case hex token; hex has room for two digits and
    // the NUL.
    unsigned char raw[24];
    RAND_bytes(raw, sizeof raw);
    for (unsigned char c : raw) {
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02x", c);
        media->token += hex;
    }
    media->server = soup_server_new("tls-certificate", cert, nullptr);
    // A null path registers the handler for every request; the MediaServer is its user data.
    soup_server_add_handler(media->server, nullptr, on_media_request, media, nullptr);
    GInetAddress* address = g_inet_address_new_from_string(kIp);
    // Port 0 lets the system choose, and the chosen port is read back from the server's URIs.
    GSocketAddress* socket_address = g_inet_socket_address_new(address, 0);
    const bool listening = soup_server_listen(media->server, socket_address, SOUP_SERVER_LISTEN_HTTPS, &error);
    g_object_unref(socket_address);
    g_object_unref(address);
    if (!listening) {
        log::warn("harbelle_desktop", "媒体服务启动失败", {{"error", error ? error->message : ""}});
        if (error) g_error_free(error);
        g_object_unref(cert);
        return std::nullopt;
    }
    GSList* uris = soup_server_get_uris(media->server);
    // The port is taken from the first URI, or 0 when there is none.
    const int port = uris ? g_uri_get_port(static_cast<GUri*>(uris->data)) : 0;
    g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    webkit_web_context_allow_tls_certificate_for_host(context, cert, kIp);
    G_GNUC_END_IGNORE_DEPRECATIONS
    g_object_unref(cert);
    media->base = "https://" + std::string(kIp) + ":" + std::to_string(port) + "/" + media->token + "/";
    g_media = media;
    return media->base;
}

}  // namespace harbelle
