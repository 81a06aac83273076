#pragma once
// What the pages need of local files: one picked file's description, the
// expansion of picked or dropped paths into files and folders, and a whole
// file read bounded by a cap. Only regular files count as files.
#include "error/app_error.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace harbelle {

struct UploadSource {
    std::string path;
    std::string name;
    uint64_t size = 0;
    std::optional<std::string> mime_type;
};

struct ScannedFile {
    UploadSource source;
    std::vector<std::string> relative_path;
};

struct ScanResult {
    std::vector<ScannedFile> files;
    std::vector<std::vector<std::string>> directories;
};

// The MIME type by the final component's extension (case-insensitive), or none.
std::optional<std::string> guess_mime_type(const std::string& path);

Result<UploadSource> file_info(const std::string& path);
Result<ScanResult> scan_upload_paths(const std::vector<std::string>& paths);
// The whole file when it holds at most `max_bytes` bytes, also when it grows
// while being read ("PREVIEW_SOURCE_TOO_LARGE" otherwise).
Result<std::string> read_file_bytes(const std::string& path, uint64_t max_bytes);

nlohmann::ordered_json to_json(const UploadSource& source);
nlohmann::ordered_json to_json(const ScanResult& result);

// True when `text` is well-formed UTF-8.
bool is_valid_utf8(std::string_view text);

}  // namespace harbelle
