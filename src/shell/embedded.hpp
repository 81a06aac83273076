#pragma once
// Files built into the executable: the front end (Brotli-compressed) and the
// configuration documents.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace harbelle {

struct EmbeddedFile {
    const char* path;  // begins with "/"
    const char* mime;
    const unsigned char* data;  // Brotli stream
    size_t size;
    size_t original_size;
};

// Generated at build time.
std::span<const EmbeddedFile> embedded_web_assets();
std::span<const EmbeddedFile> embedded_config_files();

const EmbeddedFile* find_embedded(std::span<const EmbeddedFile> files, std::string_view path);
std::optional<std::string> decompress(const EmbeddedFile& file);

}  // namespace harbelle
