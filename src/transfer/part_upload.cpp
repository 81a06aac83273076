#include "transfer/part_upload.hpp"

#include "transfer/blocking.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace harbelle {

namespace {

bool cancelled(const Flag& task_flag, const Flag& attempt_flag) { return task_flag->get() || attempt_flag->get(); }

// Visible ASCII and tabs only; anything else cannot be handed on as an ETag.
bool usable_etag(const std::string& value) {
    for (const unsigned char c : value)
        if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
    return true;
}

// Wakes `stop` whenever either flag is set, for as long as it lives.
class CancelLink {
public:
    // `stop` is held by value: a setter may still run the callback just after
    // the link is gone.
    CancelLink(const Flag& a, const Flag& b, const Flag& stop) : a_(a), b_(b) {
        auto wake = [stop] { stop->set(true); };
        id_a_ = a_->subscribe(wake);
        id_b_ = b_->subscribe(wake);
    }
    ~CancelLink() {
        a_->unsubscribe(id_a_);
        b_->unsubscribe(id_b_);
    }
    CancelLink(const CancelLink&) = delete;
    CancelLink& operator=(const CancelLink&) = delete;

private:
    Flag a_, b_;
    int id_a_ = 0, id_b_ = 0;
};

}  // namespace

Result<std::string> read_part(const std::string& path, uint64_t start, uint64_t end) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(AppError::io(std::string("open: ") + std::strerror(errno)));
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    std::string bytes(static_cast<size_t>(end - start), '\0');
    size_t held = 0;
    while (held < bytes.size()) {
        const ssize_t got = ::pread(fd, bytes.data() + held, bytes.size() - held, static_cast<off_t>(start + held));
        if (got < 0) {
            if (errno == EINTR) continue;
            return fail(AppError::io(std::string("read: ") + std::strerror(errno)));
        }
        if (got == 0) return fail(AppError::io("the file ends before the part's end"));
        held += static_cast<size_t>(got);
    }
    return bytes;
}

Result<std::string> put_part(HttpClient& client, const PartRequest& part, const Flag& task_flag,
                             const Flag& attempt_flag) {
    if (cancelled(task_flag, attempt_flag)) return fail(AppError::other("上传已取消"));
    if (part.end < part.start)
        return fail(AppError::other("读取分片失败：分片范围颠倒（起点 " + std::to_string(part.start) + " 大于终点 " +
                                    std::to_string(part.end) + "）"));
    const uint64_t size = part.end - part.start;
    if (size > kMaxPartBytes)
        return fail(AppError::other("读取分片失败：分片过大（" + std::to_string(size) + " 字节，上限 " +
                                    std::to_string(kMaxPartBytes) + " 字节）"));

    auto bytes = on_blocking_pool<Result<std::string>>(
        [path = part.path, start = part.start, end = part.end] { return read_part(path, start, end); });
    if (!bytes) return fail(AppError::other("读取分片失败：" + bytes.error()));
    if (!*bytes) return fail(bytes->error());
    if (cancelled(task_flag, attempt_flag)) return fail(AppError::other("上传已取消"));

    HttpRequest request;
    request.method = "PUT";
    request.url = part.url;
    request.body = std::move(**bytes);

    // Either flag being set stops the request at once. A flag whose entry was
    // removed is simply never set again, so the request goes on.
    Flag stop = make_flag(false);
    CancelLink link(task_flag, attempt_flag, stop);
    if (cancelled(task_flag, attempt_flag)) return fail(AppError::other("上传已取消"));

    auto discard = [](const char*, size_t) { return true; };
    auto response = client.send(request, discard, {}, stop.get());
    if (!response) {
        if (response.error().cancelled) return fail(AppError::other("上传已取消"));
        return fail(upload_network_error(response.error().error));
    }
    const long status = response->status;
    if (status < 200 || status > 299)
        return fail(AppError::other("UPLOAD_PART_FAILED:" + std::to_string(status) + ":分片上传失败"));
    auto etag = response->header("etag");
    if (etag) {
        while (!etag->empty() && (etag->back() == ' ' || etag->back() == '\t')) etag->pop_back();
    }
    if (!etag || !usable_etag(*etag))
        return fail(AppError::other("对象存储未返回 ETag（请检查 R2 桶 CORS 是否 exposeHeaders: ETag）"));
    return *etag;
}

}  // namespace harbelle
