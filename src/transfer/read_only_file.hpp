#pragma once
// A file opened for reading, closed when the object goes.
#include "error/app_error.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

namespace harbelle {

class ReadOnlyFile {
public:
    ReadOnlyFile(ReadOnlyFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    ReadOnlyFile& operator=(ReadOnlyFile&&) = delete;
    ~ReadOnlyFile() {
        if (fd_ >= 0) ::close(fd_);
    }
    int fd() const { return fd_; }
    // Hands the descriptor over; the caller closes it.
    int release() { return std::exchange(fd_, -1); }

    // Opens a regular file only. The open itself never waits (a FIFO swapped in
    // after a check would block it for ever), and once the descriptor is known
    // to be a regular file, reads block as usual.
    static Result<ReadOnlyFile> open(const std::string& path) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0) return fail(AppError::io(std::string("open: ") + std::strerror(errno)));
        ReadOnlyFile file(fd);
        struct stat st{};
        if (::fstat(fd, &st) != 0) return fail(AppError::io(std::string("fstat: ") + std::strerror(errno)));
        if (!S_ISREG(st.st_mode)) return fail(AppError::io("not a regular file"));
        const int flags = ::fcntl(fd, F_GETFL);
        if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
            return fail(AppError::io(std::string("fcntl: ") + std::strerror(errno)));
        return file;
    }

private:
    explicit ReadOnlyFile(int fd) : fd_(fd) {}
    int fd_;
};

}  // namespace harbelle
