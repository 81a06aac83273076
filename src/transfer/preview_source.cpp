#include "transfer/preview_source.hpp"

#include "transfer/blocking.hpp"
#include "transfer/download.hpp"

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
    if (auto runtime = absolute_env("XDG_RUNTIME_DIR")) return *runtime / "harbelle-preview";
    if (auto cache = absolute_env("XDG_CACHE_HOME")) return *cache / "harbelle-preview";
    if (auto home = absolute_env("HOME")) return *home / ".cache" / "harbelle-preview";
    return fail(AppError::io("no runtime, cache or home folder"));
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
    auto done = download_to_file(client, url, path, never, [](uint64_t, std::optional<uint64_t>) {});
    if (!done) {
        ::unlink(part_path_of(path).c_str());
        ::unlink((part_path_of(path) + ".meta").c_str());
        return fail(done.error());
    }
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
