/*
 * Serves one request for a local file: the path must first be in asset_scope's allowed set, then
 * the file is opened, sized with fstat and answered whole, as one byte range, or refused.
 * parse_byte_range turns a single-range Range header into a start and an inclusive end, and
 * asset_mime_type picks the Content-Type from the extension. A whole file travels as the open file
 * in the reply, while a range is read into body; length is set in both cases.
 */
#include "transfer/asset_file.hpp"

#include "transfer/asset_scope.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>

namespace harbelle {

namespace {

// Answers to open-ended ranges are cut to this size; players ask for more.
constexpr uint64_t kMaxRangeChunk = 8u << 20;

std::optional<uint64_t> parse_digits(const std::string& text) {
    // At most 19 digits, so the largest value, 9,999,999,999,999,999,999, stays below 2^64 and the
    // loop cannot overflow; signs, spaces and empty text are refused.
    if (text.empty() || text.size() > 19) return std::nullopt;
    uint64_t v = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    return v;
}

AssetReply text_reply(unsigned status, std::string text) {
    AssetReply reply;
    reply.status = status;
    reply.content_type = "text/plain; charset=utf-8";
    reply.headers = {{"Access-Control-Allow-Origin", kPageOrigin}};
    reply.length = text.size();
    reply.body = std::move(text);
    return reply;
}

}  // namespace

std::string asset_mime_type(const std::string& path) {
    static const std::map<std::string, std::string> types = {
        {".png", "image/png"},   {".jpg", "image/jpeg"},  {".jpeg", "image/jpeg"}, {".gif", "image/gif"},
        {".webp", "image/webp"}, {".bmp", "image/bmp"},   {".svg", "image/svg+xml"}, {".avif", "image/avif"},
        {".mp4", "video/mp4"},   {".m4v", "video/mp4"},   {".mov", "video/quicktime"}, {".webm", "video/webm"},
        {".mkv", "video/x-matroska"}, {".mp3", "audio/mpeg"}, {".m4a", "audio/mp4"}, {".aac", "audio/aac"},
        {".wav", "audio/wav"},   {".ogg", "audio/ogg"},   {".flac", "audio/flac"}, {".pdf", "application/pdf"},
        {".txt", "text/plain"}};
    const auto slash = path.rfind('/');
    const auto dot = path.rfind('.');
    // A dot before the last slash belongs to a directory, so /a.b/c has no extension. Matching
    // ignores case, so .PNG gives image/png.
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "application/octet-stream";
    std::string ext = path.substr(dot);
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    auto it = types.find(ext);
    return it == types.end() ? "application/octet-stream" : it->second;
}

ParsedRange parse_byte_range(const std::optional<std::string>& header, uint64_t size, uint64_t max_open_chunk) {
    // A missing header, another unit or a list of ranges gives None, and the whole file is
    // answered.
    if (!header || !header->starts_with("bytes=") || header->find(',') != std::string::npos) return {};
    const std::string spec = header->substr(6);
    const auto dash = spec.find('-');
    if (dash == std::string::npos) return {};
    const std::string a = spec.substr(0, dash), b = spec.substr(dash + 1);
    const ParsedRange unsatisfiable{RangeKind::Unsatisfiable, {}};
    if (a.empty()) {
        // The last n bytes.
        const auto n = parse_digits(b);
        if (!n) return {};
        if (*n == 0 || size == 0) return unsatisfiable;
        // For size 1000, bytes=-300 gives 700-999 and bytes=-5000 gives 0-999; bytes=-0, or any
        // suffix on an empty file, is unsatisfiable.
        return {RangeKind::Satisfiable, {size - std::min(*n, size), size - 1}};
    }
    const auto start = parse_digits(a);
    if (!start) return {};
    std::optional<uint64_t> end;
    if (!b.empty() && !(end = parse_digits(b))) return {};
    if (*start >= size || (end && *end < *start)) return unsatisfiable;
    // An end past the file is cut to the last byte: bytes=0-9999 on 1000 bytes gives 0-999. An
    // open range from 100 on a 20 MiB file stops at 100 + 8,388,608 - 1.
    const uint64_t last = end ? std::min(*end, size - 1) : std::min(size - 1, *start + max_open_chunk - 1);
    return {RangeKind::Satisfiable, {*start, last}};
}

AssetReply answer_asset_request(const std::string& path, const std::optional<std::string>& range_header) {
    if (!asset_path_allowed(path)) return text_reply(403, "ASSET_SCOPE_DENIED");
    auto file = ReadOnlyFile::open(path);
    if (!file) return text_reply(404, "not found");
    struct stat st{};
    if (::fstat(file->fd(), &st) != 0) return text_reply(404, "not found");
    const auto size = static_cast<uint64_t>(st.st_size);

    AssetReply reply;
    reply.content_type = asset_mime_type(path);
    reply.headers = {{"Accept-Ranges", "bytes"},
                     {"Access-Control-Allow-Origin", kPageOrigin},
                     {"Access-Control-Expose-Headers", "Content-Range, Content-Length, Accept-Ranges"},
                     {"Cache-Control", "no-store"}};
    const ParsedRange parsed = parse_byte_range(range_header, size, kMaxRangeChunk);
    if (parsed.kind == RangeKind::Unsatisfiable) {
        AssetReply refused = text_reply(416, "range not satisfiable");
        // The 416 answer names the full size, so the client can ask again within it.
        refused.headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
        return refused;
    }
    if (parsed.kind == RangeKind::None) {
        reply.length = size;
        // The open file is moved into the reply rather than read here, so length is its fstat
        // size.
        reply.file.emplace(std::move(*file));
        return reply;
    }
    // Only the asked bytes go out (at most one chunk for an open range).
    const ByteRange range = parsed.range;
    reply.length = range.end - range.start + 1;
    reply.body.resize(static_cast<size_t>(reply.length));
    size_t held = 0;
    while (held < reply.body.size()) {
        // pread reads at an absolute offset, so a short read just continues from where it stopped.
        // EINTR retries, and reaching the end of the file before the range is filled ends with
        // 500.
        const ssize_t got = ::pread(file->fd(), reply.body.data() + held, reply.body.size() - held,
                                    static_cast<off_t>(range.start + held));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return text_reply(500, "read failed");
        held += static_cast<size_t>(got);
    }
    reply.status = 206;
    reply.headers.emplace_back("Content-Range", "bytes " + std::to_string(range.start) + "-" +
                                                    std::to_string(range.end) + "/" + std::to_string(size));
    return reply;
}

}  // namespace harbelle
