#pragma once
// The package cache: "update-cache" beside the database, holding the last
// verified package ("package.bin") and what it is ("meta.json").
#include "error/app_error.hpp"
#include "shell/app_handle.hpp"

#include <filesystem>
#include <optional>
#include <string>

namespace harbelle {

struct CachedMeta {
    std::string version;
    bool mandatory = false;
};

Result<std::filesystem::path> update_cache_dir(const AppHandle& app);
// None on any read failure or an empty file.
std::optional<std::string> read_cached_package(const std::filesystem::path& folder);
// None unless "meta.json" is a JSON object with a text "version" and a boolean "mandatory".
std::optional<CachedMeta> read_cached_meta(const std::filesystem::path& folder);
std::string cached_meta_text(const CachedMeta& meta);
// Creates the folder, then replaces "package.bin", then "meta.json".
Status write_update_cache(const std::filesystem::path& folder, std::string_view bytes, const CachedMeta& meta);
// Removes the folder; any failure (a missing folder too) is only logged.
void remove_update_cache(const std::filesystem::path& folder);

}  // namespace harbelle
