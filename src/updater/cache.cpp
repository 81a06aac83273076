/*
 * Keeps a downloaded update package and its version metadata in an "update-cache" folder under the
 * application data folder. write_update_cache writes package.bin and then meta.json. The two read
 * functions read them back independently, and each answers none on a read failure or malformed
 * content. remove_update_cache deletes the folder and only logs its failures.
 */
#include "updater/cache.hpp"

#include "error/log.hpp"
#include "updater/status.hpp"

#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>

namespace harbelle {

namespace {

std::optional<std::string> read_whole(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream out;
    out << in.rdbuf();
    // Only a read error counts; an empty file yields an empty string, which read_cached_package
    // then treats as no package.
    if (in.bad()) return std::nullopt;
    return std::move(out).str();
}

Status write_whole(const std::filesystem::path& file, std::string_view bytes) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    if (!out) return fail(AppError::io("cannot open " + file.filename().string() + " for writing"));
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) return fail(AppError::io("cannot write " + file.filename().string()));
    return {};
}

}  // namespace

Result<std::filesystem::path> update_cache_dir(const AppHandle& app) {
    try {
        const auto base = app.app_data_dir();
        if (base.empty()) return fail(AppError::other("no application data folder"));
        return base / "update-cache";
    } catch (const std::exception& e) {
        return fail(AppError::other(e.what()));
    }
}

std::optional<std::string> read_cached_package(const std::filesystem::path& folder) {
    auto bytes = read_whole(folder / "package.bin");
    if (!bytes || bytes->empty()) return std::nullopt;
    return bytes;
}

std::optional<CachedMeta> read_cached_meta(const std::filesystem::path& folder) {
    const auto text = read_whole(folder / "meta.json");
    if (!text) return std::nullopt;
    // Parsing without exceptions turns malformed JSON into a discarded value, which the is_object
    // test rejects along with wrong field types.
    const auto j = nlohmann::json::parse(*text, nullptr, false);
    if (!j.is_object() || !j.contains("version") || !j["version"].is_string() || !j.contains("mandatory") ||
        !j["mandatory"].is_boolean())
        return std::nullopt;
    return CachedMeta{j["version"].get<std::string>(), j["mandatory"].get<bool>()};
}

std::string cached_meta_text(const CachedMeta& meta) {
    nlohmann::ordered_json j;
    j["version"] = meta.version;
    j["mandatory"] = meta.mandatory;
    return j.dump();
}

Status write_update_cache(const std::filesystem::path& folder, std::string_view bytes, const CachedMeta& meta) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return fail(AppError::io(ec.message()));
    // The metadata is serialised before anything is written, so a serialisation failure leaves
    // both files untouched. A failed package write stops before meta.json is written.
    std::string meta_text;
    try {
        meta_text = cached_meta_text(meta);
    } catch (const std::exception& e) {
        return fail(AppError::json(e.what()));
    }
    TRY_VOID(write_whole(folder / "package.bin", bytes));
    TRY_VOID(write_whole(folder / "meta.json", meta_text));
    return {};
}

void remove_update_cache(const std::filesystem::path& folder) {
    std::error_code ec;
    const bool exists = std::filesystem::exists(folder, ec);
    // A folder that is already gone is still logged as a warning. remove_all runs only when the
    // existence check itself succeeded.
    if (!ec && !exists) {
        log::warn(kUpdaterLogTarget, "清理更新包缓存失败", {{"error", "the cache folder does not exist"}});
        return;
    }
    if (!ec) std::filesystem::remove_all(folder, ec);
    if (ec) log::warn(kUpdaterLogTarget, "清理更新包缓存失败", {{"error", ec.message()}});
}

}  // namespace harbelle
