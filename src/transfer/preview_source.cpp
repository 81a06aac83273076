#include "transfer/preview_source.hpp"

#include "transfer/blocking.hpp"
#include "transfer/download.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace harbelle {

namespace {

std::string errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

std::optional<std::filesystem::path> absolute_env(const char* name) {
    const char* value = std::getenv(name);
    if (!value || *value != '/') return std::nullopt;
    return std::filesystem::path(value);
}

Result<std::filesystem::path> make_private_dir() {
    const auto dir = TRY(preview_dir());
    std::error_code ec;
    std::filesystem::create_directories(dir.parent_path(), ec);
    if (ec) return fail(AppError::io("create parent: " + ec.message()));
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail(AppError::io(errno_text("mkdir")));
    // Opened without following a link, so a link planted in its place is refused.
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return fail(AppError::io(errno_text("open preview folder")));
    struct stat st{};
    const bool checked = ::fstat(fd, &st) == 0;
    bool ok = checked && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
    if (ok && (st.st_mode & 077) != 0) ok = ::fchmod(fd, 0700) == 0;
    ::close(fd);
    if (!ok) return fail(AppError::io("preview folder is not a private folder of this user"));
    return dir;
}

}  // namespace

std::string clean_preview_file_name(const std::string& name) {
    std::string out;
    for (const char c : name) {
        const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                          c == '_' || c == '-';
        if (keep) out.push_back(c);
    }
    return out;
}

Result<std::filesystem::path> preview_dir() {
    // The cache folder, not the runtime folder: that one is a small RAM-backed
    // file system, and a video's source may be gigabytes.
    if (auto cache = absolute_env("XDG_CACHE_HOME")) return *cache / "harbelle-preview";
    if (auto home = absolute_env("HOME")) return *home / ".cache" / "harbelle-preview";
    return fail(AppError::io("no cache or home folder"));
}

size_t sweep_preview_dir(std::chrono::seconds max_age) {
    const auto dir = preview_dir();
    if (!dir) return 0;
    const int fd = ::open(dir->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return 0;
    struct stat st{};
    // Only our own private folder is swept; anything else is left alone.
    if (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
        ::close(fd);
        return 0;
    }
    DIR* listing = ::fdopendir(fd);
    if (!listing) {
        ::close(fd);
        return 0;
    }
    const auto oldest = std::chrono::system_clock::now() - max_age;
    const time_t cutoff = std::chrono::system_clock::to_time_t(oldest);
    size_t removed = 0;
    while (const dirent* entry = ::readdir(listing)) {
        struct stat file{};
        if (::fstatat(fd, entry->d_name, &file, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(file.st_mode)) continue;
        if (file.st_mtime < cutoff && ::unlinkat(fd, entry->d_name, 0) == 0) ++removed;
    }
    ::closedir(listing);
    return removed;
}

Result<std::filesystem::path> ensure_preview_dir() {
    auto made = on_blocking_pool<Result<std::filesystem::path>>(make_private_dir);
    if (!made) return fail(AppError::io(made.error()));
    return std::move(*made);
}

Result<std::string> download_preview_source(HttpClient& client, const std::string& url,
                                            const std::string& file_name) {
    const std::string cleaned = clean_preview_file_name(file_name);
    if (cleaned.empty() || cleaned.front() == '.') return fail(AppError::other("临时文件名无效"));
    const auto dir = TRY(ensure_preview_dir());
    const std::string path = (dir / cleaned).string();
    // A flag of its own that nothing sets: a preview source is never cancelled.
    const Flag never = make_flag(false);
    // A failed source leaves no part file, but only its own: one refused because
    // another source of the same name runs touches nothing.
    TRY_VOID(download_to_file(client, url, path, never, [](uint64_t, std::optional<uint64_t>) {},
                              {.discard_part_on_failure = true}));
    return path;
}

Status remove_preview_source(const std::string& path) {
    const std::filesystem::path target(path);
    const auto dir = TRY(preview_dir());
    // Compared by components, without resolving anything: "..", links and
    // sub-folders never match.
    if (!target.has_parent_path() || target.parent_path() != dir || !target.has_filename())
        return fail(AppError::other("拒绝删除临时目录外的文件"));
    auto removed = on_blocking_pool<int>([path] { return ::unlink(path.c_str()) == 0 ? 0 : errno; });
    if (!removed) return fail(AppError::io(removed.error()));
    if (*removed != 0) return fail(AppError::io(std::string("unlink: ") + std::strerror(*removed)));
    return {};
}

}  // namespace harbelle
