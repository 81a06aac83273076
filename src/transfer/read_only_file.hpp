#pragma once
// A file opened for reading, closed when the object goes.
#include "error/app_error.hpp"

#include <fcntl.h>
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

    static Result<ReadOnlyFile> open(const std::string& path) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return fail(AppError::io(std::string("open: ") + std::strerror(errno)));
        return ReadOnlyFile(fd);
    }

private:
    explicit ReadOnlyFile(int fd) : fd_(fd) {}
    int fd_;
};

}  // namespace harbelle
