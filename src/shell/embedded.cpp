/*
 * Looks up built-in files by exact path and inflates their Brotli data.
 */
#include "shell/embedded.hpp"

#include <brotli/decode.h>

namespace harbelle {

const EmbeddedFile* find_embedded(std::span<const EmbeddedFile> files, std::string_view path) {
    for (const auto& f : files)
        if (path == f.path) return &f;
    return nullptr;
}

std::optional<std::string> decompress(const EmbeddedFile& file) {
    // The buffer is sized to original_size; a failed stream or a different decoded length gives
    // nullopt.
    std::string out(file.original_size, '\0');
    size_t decoded = out.size();
    const auto rc = BrotliDecoderDecompress(file.size, file.data, &decoded, reinterpret_cast<uint8_t*>(out.data()));
    if (rc != BROTLI_DECODER_RESULT_SUCCESS || decoded != file.original_size) return std::nullopt;
    return out;
}

}  // namespace harbelle
