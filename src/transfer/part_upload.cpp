#include "transfer/part_upload.hpp"
#include "transfer/read_only_file.hpp"

#include "transfer/blocking.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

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

namespace {

// Freed part buffers kept for the next parts: fresh pages cost a fault each,
// so reuse keeps parts fast, and the cap keeps the spare memory bounded.
constexpr size_t kSpareBytes = 32u << 20;

struct SpareBuffers {
    std::mutex mutex;
    std::vector<std::pair<char*, size_t>> buffers;
    size_t bytes = 0;
};

SpareBuffers& spares() {
    static auto* pool = new SpareBuffers;  // outlives every worker at exit
    return *pool;
}

char* take_buffer(size_t size) {
    {
        auto& pool = spares();
        std::lock_guard lock(pool.mutex);
        for (auto it = pool.buffers.begin(); it != pool.buffers.end(); ++it) {
            if (it->second != size) continue;
            char* data = it->first;
            pool.bytes -= size;
            pool.buffers.erase(it);
            return data;
        }
    }
    void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    return static_cast<char*>(p);
}

void give_back(char* data, size_t size) {
    {
        auto& pool = spares();
        std::lock_guard lock(pool.mutex);
        if (pool.bytes + size <= kSpareBytes) {
            pool.buffers.emplace_back(data, size);
            pool.bytes += size;
            return;
        }
    }
    ::munmap(data, size);
}

}  // namespace

PartBuffer::PartBuffer(size_t size) : size_(size) {
    if (size > 0) data_ = take_buffer(size);
}

PartBuffer::~PartBuffer() {
    if (data_) give_back(data_, size_);
}

PartBuffer::PartBuffer(PartBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

PartBuffer& PartBuffer::operator=(PartBuffer&& other) noexcept {
    if (this != &other) {
        if (data_) give_back(data_, size_);
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

Result<PartBuffer> read_part(const std::string& path, uint64_t start, uint64_t end) {
    const auto file = TRY(ReadOnlyFile::open(path));
    const int fd = file.fd();
    PartBuffer bytes(static_cast<size_t>(end - start));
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

    auto bytes = on_blocking_pool<Result<PartBuffer>>(
        [path = part.path, start = part.start, end = part.end] { return read_part(path, start, end); });
    if (!bytes) return fail(AppError::other("读取分片失败：" + bytes.error()));
    if (!*bytes) return fail(bytes->error());
    if (cancelled(task_flag, attempt_flag)) return fail(AppError::other("上传已取消"));

    const PartBuffer body = std::move(**bytes);
    size_t sent = 0;
    HttpRequest request;
    request.method = "PUT";
    request.url = part.url;
    request.body_size = body.size();
    // A slow link still moves bytes and is left alone; a connection on which
    // nothing moves for a minute ends as a time-out, which the page retries.
    request.stall_timeout = kPartIdleTimeout;
    request.body_reader = [&body, &sent](char* out, size_t max) {
        const size_t take = std::min(max, body.size() - sent);
        std::memcpy(out, body.data() + sent, take);
        sent += take;
        return take;
    };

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
