/*
 * Computes the SHA-256 digest of a file as lower-case hex. The file is read in kHashReadSize
 * chunks into one reused buffer, and each chunk is fed to an OpenSSL EVP digest context. The
 * cancel flag is checked before every read, so a cancellation takes effect within one chunk.
 */
#include "hasher/sha256_file.hpp"
#include "transfer/read_only_file.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

namespace harbelle {

Result<std::string> sha256_file(const std::string& path, const WatchedFlag& cancel) {
    const auto file = TRY(ReadOnlyFile::open(path));
    // fd is borrowed from file, which stays in scope until the function returns.
    const int fd = file.fd();
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);

    // The EVP_MD_CTX_free deleter frees the context on every return path, including cancellation
    // and read errors.
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
        return fail(AppError::other("哈希任务失败：摘要初始化失败"));
    std::vector<unsigned char> buffer(kHashReadSize);
    for (;;) {
        if (cancel.get()) return fail(AppError::other("上传已取消"));
        const ssize_t got = ::read(fd, buffer.data(), buffer.size());
        if (got < 0) {
            // A read interrupted by a signal is retried instead of being reported as an error.
            if (errno == EINTR) continue;
            return fail(AppError::io(std::string("read: ") + std::strerror(errno)));
        }
        // read returns 0 at end of file; an empty file therefore reaches the final step with no
        // update calls.
        if (got == 0) break;
        EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<size_t>(got));
    }
    unsigned char digest[32];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx.get(), digest, &len);
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(64);
    // len is 32 for SHA-256, which gives 64 characters. Each byte is written high nibble first, so
    // 0xA7 becomes "a7".
    for (unsigned i = 0; i < len; ++i) {
        out.push_back(kHex[digest[i] >> 4]);
        out.push_back(kHex[digest[i] & 0xF]);
    }
    return out;
}

}  // namespace harbelle
