/*
 * Reads local files for upload and preview: it checks names, guesses MIME types from extensions,
 * scans folders into relative paths and reads bounded byte contents. The filesystem work in
 * file_info, scan_upload_paths and read_file_bytes runs on the blocking pool through
 * on_blocking_pool, and a thrown exception there comes back as an error. Scanner walks directories
 * depth-first and fills one ScanResult, which to_json then turns into the page's shape.
 */
#include "transfer/local_files.hpp"
#include "transfer/read_only_file.hpp"

#include "transfer/blocking.hpp"
#include "transfer/huge_pages.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace harbelle {

namespace {

std::string errno_text(const std::string& what) { return what + ": " + std::strerror(errno); }

// The final component of a path, as the page's path names it: trailing
// separators and "." are ignored; "..", the root and the empty path have none.
std::optional<std::string> final_component(std::string path) {
    // Example: "/a/b/./" loses its trailing "/" to become "/a/b/.", loses "/." to become "/a/b",
    // and the name is "b". A lone "/" is never stripped, so its name is empty and it has none.
    for (;;) {
        while (path.size() > 1 && path.back() == '/') path.pop_back();
        if (path.size() > 2 && path.ends_with("/.")) {
            path.resize(path.size() - 2);
            continue;
        }
        break;
    }
    // With no slash the whole path is the name, so "." and ".." are refused here as well.
    const auto slash = path.rfind('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") return std::nullopt;
    return name;
}

// Keys are lower-case ASCII and are matched whole against the lower-cased last extension only, so
// "a.tar.gz" maps through "gz".
const std::pair<const char*, const char*> kMimeTypes[] = {
    {"md", "text/plain"},        {"txt", "text/plain"},          {"log", "text/plain"},
    {"csv", "text/csv"},         {"htm", "text/html"},           {"html", "text/html"},
    {"json", "application/json"}, {"pdf", "application/pdf"},    {"png", "image/png"},
    {"jpg", "image/jpeg"},       {"jpeg", "image/jpeg"},         {"gif", "image/gif"},
    {"bmp", "image/bmp"},        {"webp", "image/webp"},         {"avif", "image/avif"},
    {"tif", "image/tiff"},       {"tiff", "image/tiff"},         {"ico", "image/x-icon"},
    {"svg", "image/svg+xml"},    {"mp4", "video/mp4"},           {"webm", "video/webm"},
    {"mov", "video/quicktime"},  {"mkv", "video/x-matroska"},    {"m4v", "video/x-m4v"},
    {"avi", "video/x-msvideo"},  {"wmv", "video/x-ms-wmv"},      {"mpg", "video/mpeg"},
    {"mpeg", "video/mpeg"},      {"3gp", "video/3gpp"},          {"flv", "video/x-flv"},
    {"mp3", "audio/mpeg"},       {"zip", "application/zip"},     {"gz", "application/gzip"},
    {"tgz", "application/gzip"}, {"7z", "application/x-7z-compressed"}, {"rar", "application/vnd.rar"},
};

// Follows symbolic links, unlike the lstat checks in Scanner.
Result<struct stat> stat_following(const std::string& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return fail(AppError::io(errno_text("stat")));
    return st;
}

// Collects every regular file and directory under the given paths. Each entry's segments start at
// the given item's own final component, and the first failure aborts the whole scan with no
// partial result.
class Scanner {
public:
    Result<ScanResult> run(const std::vector<std::string>& paths) {
        for (const auto& path : paths) {
            auto name = final_component(path);
            if (!name || !is_valid_utf8(*name)) return fail(AppError::other("文件或目录名无法解析"));
            struct stat st{};
            // lstat, so a top-level path that is a symbolic link is neither walked nor added.
            if (::lstat(path.c_str(), &st) != 0) return fail(AppError::io(errno_text("lstat")));
            if (S_ISDIR(st.st_mode)) {
                TRY_VOID(walk(path, {*name}));
            } else if (S_ISREG(st.st_mode)) {
                TRY_VOID(add_file(path, {*name}));
            }
            // Links are left out; so are FIFOs, sockets and devices, which are
            // not files and would block a later read forever.
        }
        return std::move(result_);
    }

private:
    Status walk(const std::string& dir, std::vector<std::string> segments) {
        // The folder is recorded before it is opened, so an empty folder still appears, and each
        // folder comes before its contents.
        result_.directories.push_back(segments);
        DIR* handle = ::opendir(dir.c_str());
        if (!handle) return fail(AppError::io(errno_text("opendir")));
        struct Closer {
            DIR* d;
            ~Closer() { ::closedir(d); }
        } closer{handle};
        for (;;) {
            // readdir returns null both at the end and on error; only a cleared errno tells the
            // two apart.
            errno = 0;
            const dirent* entry = ::readdir(handle);
            if (!entry) {
                if (errno != 0) return fail(AppError::io(errno_text("readdir")));
                return {};
            }
            const std::string name = entry->d_name;
            if (name == "." || name == "..") continue;
            if (!is_valid_utf8(name)) return fail(AppError::other("文件或目录名无法解析"));
            const std::string child = dir.ends_with('/') ? dir + name : dir + "/" + name;
            unsigned char type = entry->d_type;
            // Some filesystems give no type; lstat decides, and anything that is neither a folder
            // nor a regular file is treated as a link and skipped.
            if (type == DT_UNKNOWN) {
                struct stat st{};
                if (::lstat(child.c_str(), &st) != 0) return fail(AppError::io(errno_text("lstat")));
                type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
            }
            auto child_segments = segments;
            child_segments.push_back(name);
            if (type == DT_DIR) {
                TRY_VOID(walk(child, std::move(child_segments)));
            } else if (type == DT_REG) {
                TRY_VOID(add_file(child, std::move(child_segments)));
            }
        }
    }

    // The file's name is the last segment, and its size is taken at scan time.
    Status add_file(const std::string& path, std::vector<std::string> segments) {
        const auto st = TRY(stat_following(path));
        ScannedFile file;
        file.source = {path, segments.back(), static_cast<uint64_t>(st.st_size), guess_mime_type(path)};
        file.relative_path = std::move(segments);
        result_.files.push_back(std::move(file));
        return {};
    }

    ScanResult result_;
};

}  // namespace

// Rejects stray continuation bytes, lead bytes from 0xF8 up, truncated sequences, overlong forms,
// surrogates and code points above U+10FFFF.
bool is_valid_utf8(std::string_view text) {
    size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        size_t len = 0;
        uint32_t cp = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            len = 2, cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3, cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4, cp = c & 0x07;
        } else {
            return false;
        }
        if (i + len > text.size()) return false;
        for (size_t k = 1; k < len; ++k) {
            const auto cc = static_cast<unsigned char>(text[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        // Example: "\xC0\x80" decodes to 0 in two bytes and is overlong; "\xED\xA0\x80" decodes to
        // U+D800, a surrogate.
        const bool overlong = (len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000);
        if (overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += len;
    }
    return true;
}

std::optional<std::string> guess_mime_type(const std::string& path) {
    const auto name = final_component(path);
    if (!name) return std::nullopt;
    const auto dot = name->rfind('.');
    // A name with no dot, or whose only dot is the first character (".png"), has no extension.
    if (dot == std::string::npos || dot == 0) return std::nullopt;
    std::string ext = name->substr(dot + 1);
    if (!is_valid_utf8(ext)) return std::nullopt;
    // The Kelvin sign is the one non-ASCII letter that lower-cases into a
    // letter of the table.
    for (size_t at; (at = ext.find("\xE2\x84\xAA")) != std::string::npos;) ext.replace(at, 3, "k");
    // Only ASCII letters are lowered, so "Photo.JPG" becomes "jpg" and maps to image/jpeg.
    for (auto& c : ext)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    for (const auto& [key, type] : kMimeTypes)
        if (ext == key) return std::string(type);
    return std::nullopt;
}

// Follows symbolic links, so a link to a regular file is accepted with the target's size.
Result<UploadSource> file_info(const std::string& path) {
    auto st = on_blocking_pool<Result<struct stat>>([path] { return stat_following(path); });
    // The outer error means the blocking task threw; the inner one is a failed stat.
    if (!st) return fail(AppError::io(st.error()));
    if (!*st) return fail(st->error());
    // Folders, FIFOs, sockets and devices are not files to upload.
    if (!S_ISREG((*st)->st_mode)) return fail(AppError::other("不是文件：" + path));
    auto name = final_component(path);
    if (!name || !is_valid_utf8(*name)) return fail(AppError::other("文件名无法解析"));
    return UploadSource{path, *name, static_cast<uint64_t>((*st)->st_size), guess_mime_type(path)};
}

// paths are copied into the task so it does not depend on the caller's vector while it runs on the
// pool.
Result<ScanResult> scan_upload_paths(const std::vector<std::string>& paths) {
    auto result = on_blocking_pool<Result<ScanResult>>([paths] { return Scanner().run(paths); });
    if (!result) return fail(AppError::other("目录扫描失败：" + result.error()));
    return std::move(*result);
}

// Reads a whole file only when it holds at most max_bytes, checking both the size up front and the
// bytes actually read. A file that shrinks is returned short; a file that grows past the cap
// fails.
Result<std::string> read_file_bytes(const std::string& path, uint64_t max_bytes) {
    auto result = on_blocking_pool<Result<std::string>>([path, max_bytes]() -> Result<std::string> {
        const auto st = TRY(stat_following(path));
        if (static_cast<uint64_t>(st.st_size) > max_bytes) return fail(AppError::other("PREVIEW_SOURCE_TOO_LARGE"));
        const auto file = TRY(ReadOnlyFile::open(path));
        const int fd = file.fd();
        // Read at most one byte past the cap: a file that grew since the size
        // check is refused instead of being read whole.
        std::string bytes = zeroed_bytes(static_cast<size_t>(st.st_size));
        size_t held = 0;
        for (;;) {
            // The buffer is full: either the file has ended or it has grown since stat.
            if (held == bytes.size()) {
                if (held > max_bytes) return fail(AppError::other("PREVIEW_SOURCE_TOO_LARGE"));
                // Probe for the end first: growing the buffer would copy it.
                char probe = 0;
                const ssize_t more = ::read(fd, &probe, 1);
                if (more < 0 && errno == EINTR) continue;
                if (more < 0) return fail(AppError::io(errno_text("read")));
                if (more == 0) break;
                // held <= max_bytes here, so the room left cannot wrap.
                const uint64_t room_left = max_bytes - held;
                // Example: max_bytes 10, stat said 4, the file now holds 20. After 4 bytes the
                // probe gets one more, room_left is 6, so the buffer grows to 11; reading fills it
                // to 11, and the next pass fails since 11 > 10. Steps are capped at 1 MiB.
                const uint64_t step = room_left < (1u << 20) ? room_left + 1 : (1u << 20);
                bytes.resize(held + static_cast<size_t>(step));
                bytes[held++] = probe;
                continue;
            }
            const ssize_t got = ::read(fd, bytes.data() + held, bytes.size() - held);
            if (got < 0) {
                if (errno == EINTR) continue;
                return fail(AppError::io(errno_text("read")));
            }
            // An empty file reaches here at once with held 0, giving an empty string.
            if (got == 0) break;
            held += static_cast<size_t>(got);
        }
        if (held > max_bytes) return fail(AppError::other("PREVIEW_SOURCE_TOO_LARGE"));
        bytes.resize(held);
        return bytes;
    });
    if (!result) return fail(AppError::io(result.error()));
    return std::move(*result);
}

// mimeType is null when no extension matched.
nlohmann::ordered_json to_json(const UploadSource& source) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["path"] = source.path;
    out["name"] = source.name;
    out["size"] = source.size;
    out["mimeType"] = source.mime_type ? nlohmann::ordered_json(*source.mime_type) : nlohmann::ordered_json(nullptr);
    return out;
}

// Each file carries its relativePath segments, and directories is a list of segment lists in scan
// order.
nlohmann::ordered_json to_json(const ScanResult& result) {
    nlohmann::ordered_json files = nlohmann::ordered_json::array();
    for (const auto& f : result.files) {
        auto entry = to_json(f.source);
        entry["relativePath"] = f.relative_path;
        files.push_back(std::move(entry));
    }
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["files"] = std::move(files);
    out["directories"] = result.directories;
    return out;
}

}  // namespace harbelle
