#pragma once
// The answer to one request for an allowed local file on the asset scheme:
// scope check, byte ranges and the headers the page needs. It opens and reads
// files, so the shell runs it off its main thread.
#include "http/http_client.hpp"
#include "transfer/read_only_file.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace harbelle {

// The only origin the page's requests come from.
inline constexpr const char* kPageOrigin = "harbelle://localhost";

struct AssetReply {
    unsigned status = 200;
    std::string content_type;
    HeaderList headers;                // besides Content-Type
    std::string body;                  // a range's bytes, or a short text
    std::optional<ReadOnlyFile> file;  // set instead of `body` for a whole file
    uint64_t length = 0;               // bytes of the answer's body
};

// The MIME type the page's elements expect for a file name's extension.
std::string asset_mime_type(const std::string& path);

// One "bytes=a-b", "bytes=a-" or "bytes=-n" range of a file of `size` bytes.
// An open-ended range is cut to `max_open_chunk` bytes (players ask for more).
struct ByteRange {
    uint64_t start = 0;
    uint64_t end = 0;  // inclusive
};
enum class RangeKind { None, Satisfiable, Unsatisfiable };
struct ParsedRange {
    RangeKind kind = RangeKind::None;  // None: no usable header, answer the whole file
    ByteRange range;
};
ParsedRange parse_byte_range(const std::optional<std::string>& header, uint64_t size, uint64_t max_open_chunk);

// `path` is the decoded path of the request. Never waits on a FIFO or device.
AssetReply answer_asset_request(const std::string& path, const std::optional<std::string>& range_header);

}  // namespace harbelle
