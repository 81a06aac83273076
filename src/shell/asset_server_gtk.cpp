// Local files the pages were allowed to read, served two ways: the asset://
// scheme (images, fetches; byte ranges) and a loopback HTTPS server for
// <video>/<audio>, which WebKitGTK's media player will not load from a custom
// scheme. Both serve only paths in the asset scope; the media server also
// serves the page's own media files under "page/".
#include "error/log.hpp"
#include "shell/asset_server.hpp"
#include "shell/embedded.hpp"
#include "transfer/asset_scope.hpp"

#include <gio/gio.h>
#include <libsoup/soup.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>
#include <string>

namespace harbelle {
namespace {

constexpr const char* kPageOrigin = "harbelle://localhost";
// Responses to open-ended ranges are cut to this size; players ask for more.
constexpr goffset kMaxRangeChunk = 8 * 1024 * 1024;

std::string mime_for(const std::string& path) {
    static const std::map<std::string, std::string> types = {
        {".png", "image/png"},   {".jpg", "image/jpeg"},  {".jpeg", "image/jpeg"}, {".gif", "image/gif"},
        {".webp", "image/webp"}, {".bmp", "image/bmp"},   {".svg", "image/svg+xml"}, {".avif", "image/avif"},
        {".mp4", "video/mp4"},   {".m4v", "video/mp4"},   {".mov", "video/quicktime"}, {".webm", "video/webm"},
        {".mkv", "video/x-matroska"}, {".mp3", "audio/mpeg"}, {".m4a", "audio/mp4"}, {".aac", "audio/aac"},
        {".wav", "audio/wav"},   {".ogg", "audio/ogg"},   {".flac", "audio/flac"}, {".pdf", "application/pdf"},
        {".txt", "text/plain"}};
    const auto dot = path.rfind('.');
    if (dot == std::string::npos) return "application/octet-stream";
    std::string ext = path.substr(dot);
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    auto it = types.find(ext);
    return it == types.end() ? "application/octet-stream" : it->second;
}

struct ByteRange {
    goffset start = 0;
    goffset end = 0;  // inclusive
};

// Parses one "bytes=a-b", "bytes=a-" or "bytes=-n" range against `size`.
// nullopt: no usable range header (serve everything); start > end: unsatisfiable.
std::optional<ByteRange> parse_range(const char* header, goffset size) {
    if (!header) return std::nullopt;
    std::string h(header);
    if (h.rfind("bytes=", 0) != 0 || h.find(',') != std::string::npos) return std::nullopt;
    h = h.substr(6);
    const auto dash = h.find('-');
    if (dash == std::string::npos) return std::nullopt;
    const std::string a = h.substr(0, dash), b = h.substr(dash + 1);
    try {
        if (a.empty()) {
            if (b.empty()) return std::nullopt;
            const goffset n = std::stoll(b);
            if (n <= 0) return ByteRange{1, 0};
            return ByteRange{std::max<goffset>(0, size - n), size - 1};
        }
        const goffset start = std::stoll(a);
        goffset end = b.empty() ? std::min(size - 1, start + kMaxRangeChunk - 1) : std::stoll(b);
        if (start >= size || start < 0 || end < start) return ByteRange{1, 0};
        return ByteRange{start, std::min(end, size - 1)};
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::string decode_path(const std::string& encoded) {
    char* raw = g_uri_unescape_string(encoded.c_str(), nullptr);
    std::string out = raw ? raw : "";
    g_free(raw);
    return out;
}

void finish_text(WebKitURISchemeRequest* request, guint status, const std::string& text) {
    GBytes* bytes = g_bytes_new(text.data(), text.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(text.size()));
    webkit_uri_scheme_response_set_status(response, status, nullptr);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", "text/plain; charset=utf-8");
    soup_message_headers_append(headers, "Access-Control-Allow-Origin", kPageOrigin);
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

void on_asset_request(WebKitURISchemeRequest* request, gpointer) {
    const std::string uri = webkit_uri_scheme_request_get_uri(request);
    const std::string prefix = "asset://localhost/";
    if (uri.rfind(prefix, 0) != 0) return finish_text(request, 404, "not found");
    std::string encoded = uri.substr(prefix.size());
    if (auto q = encoded.find_first_of("?#"); q != std::string::npos) encoded.resize(q);
    const std::string path = decode_path(encoded);
    if (!asset_path_allowed(path)) return finish_text(request, 403, "ASSET_SCOPE_DENIED");

    GFile* file = g_file_new_for_path(path.c_str());
    GError* error = nullptr;
    GFileInfo* info = g_file_query_info(file, G_FILE_ATTRIBUTE_STANDARD_SIZE "," G_FILE_ATTRIBUTE_STANDARD_TYPE,
                                        G_FILE_QUERY_INFO_NONE, nullptr, &error);
    GFileInputStream* in = info ? g_file_read(file, nullptr, &error) : nullptr;
    g_object_unref(file);
    if (!in || g_file_info_get_file_type(info) != G_FILE_TYPE_REGULAR) {
        if (error) g_error_free(error);
        if (in) g_object_unref(in);
        if (info) g_object_unref(info);
        return finish_text(request, 404, "not found");
    }
    const goffset size = g_file_info_get_size(info);
    g_object_unref(info);

    SoupMessageHeaders* req_headers = webkit_uri_scheme_request_get_http_headers(request);
    const auto range = parse_range(req_headers ? soup_message_headers_get_one(req_headers, "Range") : nullptr, size);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", mime_for(path).c_str());
    soup_message_headers_append(headers, "Accept-Ranges", "bytes");
    soup_message_headers_append(headers, "Access-Control-Allow-Origin", kPageOrigin);
    soup_message_headers_append(headers, "Cache-Control", "no-store");

    if (range && range->start > range->end) {
        g_object_unref(in);
        soup_message_headers_unref(headers);
        return finish_text(request, 416, "range not satisfiable");
    }
    GInputStream* body = G_INPUT_STREAM(in);
    gint64 length = size;
    guint status = 200;
    if (range) {
        // Only the asked bytes go out: read them into memory (at most one chunk).
        if (!g_seekable_seek(G_SEEKABLE(in), range->start, G_SEEK_SET, nullptr, nullptr)) {
            g_object_unref(in);
            soup_message_headers_unref(headers);
            return finish_text(request, 500, "seek failed");
        }
        length = range->end - range->start + 1;
        GBytes* bytes = g_input_stream_read_bytes(G_INPUT_STREAM(in), static_cast<gsize>(length), nullptr, nullptr);
        g_object_unref(in);
        if (!bytes || static_cast<gint64>(g_bytes_get_size(bytes)) != length) {
            if (bytes) g_bytes_unref(bytes);
            soup_message_headers_unref(headers);
            return finish_text(request, 500, "read failed");
        }
        body = g_memory_input_stream_new_from_bytes(bytes);
        g_bytes_unref(bytes);
        status = 206;
        char content_range[96];
        std::snprintf(content_range, sizeof content_range, "bytes %lld-%lld/%lld", static_cast<long long>(range->start),
                      static_cast<long long>(range->end), static_cast<long long>(size));
        soup_message_headers_append(headers, "Content-Range", content_range);
    }
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(body, length);
    webkit_uri_scheme_response_set_status(response, status, nullptr);
    webkit_uri_scheme_response_set_content_type(response, mime_for(path).c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(body);
}

// --- loopback HTTPS media server ------------------------------------------------

// A fresh self-signed certificate for this process only, as PEM (cert + key).
std::optional<std::string> make_self_signed_pem(const char* ip) {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    if (!key || !cert) return std::nullopt;
    unsigned char serial[16];
    RAND_bytes(serial, sizeof serial);
    serial[0] &= 0x7f;
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert));
    BN_free(bn);
    X509_set_version(cert, 2);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 60L * 60 * 24 * 30);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(ip), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    const std::string san = std::string("IP:") + ip;
    if (X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, san.c_str())) {
        X509_add_ext(cert, ext, -1);
        X509_EXTENSION_free(ext);
    }
    X509_sign(cert, key, EVP_sha256());
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    const long len = BIO_get_mem_data(bio, &data);
    std::string pem(data, static_cast<size_t>(len));
    BIO_free(bio);
    X509_free(cert);
    EVP_PKEY_free(key);
    return pem;
}

struct MediaServer {
    SoupServer* server = nullptr;
    std::string token;
    std::string base;  // https://<ip>:<port>/<token>/
};

void on_media_request(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable*, gpointer data) {
    auto* media = static_cast<MediaServer*>(data);
    const std::string prefix = "/" + media->token + "/";
    const std::string p = path ? path : "";
    SoupMessageHeaders* headers = soup_server_message_get_response_headers(msg);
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
    GError* error = nullptr;
    GMappedFile* mapped = g_mapped_file_new(file_path.c_str(), FALSE, &error);
    if (!mapped) {
        if (error) g_error_free(error);
        soup_server_message_set_status(msg, 404, nullptr);
        return;
    }
    GBytes* bytes = g_mapped_file_get_bytes(mapped);
    g_mapped_file_unref(mapped);
    soup_message_headers_set_content_type(headers, mime_for(file_path).c_str(), nullptr);
    soup_message_headers_append(headers, "Accept-Ranges", "bytes");
    soup_message_body_append_bytes(soup_server_message_get_response_body(msg), bytes);
    g_bytes_unref(bytes);
    soup_server_message_set_status(msg, 200, nullptr);  // libsoup turns a Range request into 206 itself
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
    unsigned char raw[24];
    RAND_bytes(raw, sizeof raw);
    for (unsigned char c : raw) {
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02x", c);
        media->token += hex;
    }
    media->server = soup_server_new("tls-certificate", cert, nullptr);
    soup_server_add_handler(media->server, nullptr, on_media_request, media, nullptr);
    GInetAddress* address = g_inet_address_new_from_string(kIp);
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
