#pragma once
// Sends one byte range of a local file to a pre-signed address and answers the
// object store's ETag. Cancellable through the task's and the attempt's flags,
// also while the object store keeps the request waiting.
#include "error/app_error.hpp"
#include "http/http_client.hpp"
#include "shell/runtime.hpp"

#include <chrono>
#include <cstdint>
#include <string>

namespace harbelle {

// One part is held in memory while it is sent and up to 8 run at once: a part
// size beyond this is refused instead of risking an allocation that aborts.
constexpr uint64_t kMaxPartBytes = 512ull << 20;

// A part attempt on which no byte has moved for this long is ended as a time-out.
constexpr std::chrono::seconds kPartIdleTimeout{60};

struct PartRequest {
    std::string path;
    std::string url;
    uint64_t start = 0;  // inclusive
    uint64_t end = 0;    // exclusive
};

// One part's bytes in memory of their own. A finished part's memory serves the
// next part or goes back to the system; at most 32 MiB is kept spare (heap
// arenas of the many pool threads would otherwise keep freed parts resident).
// The bytes of a reused buffer are overwritten whole before anyone reads them.
class PartBuffer {
public:
    PartBuffer() = default;
    explicit PartBuffer(size_t size);  // throws std::bad_alloc
    ~PartBuffer();
    PartBuffer(PartBuffer&& other) noexcept;
    PartBuffer& operator=(PartBuffer&& other) noexcept;
    PartBuffer(const PartBuffer&) = delete;
    PartBuffer& operator=(const PartBuffer&) = delete;

    char* data() const { return data_; }
    size_t size() const { return size_; }

private:
    char* data_ = nullptr;
    size_t size_ = 0;
};

// Reads exactly end - start bytes from `start`; a file shorter than `end` is Io.
Result<PartBuffer> read_part(const std::string& path, uint64_t start, uint64_t end);

// The ETag exactly as received. `task_flag` and `attempt_flag` cancel it at once.
Result<std::string> put_part(HttpClient& client, const PartRequest& part, const Flag& task_flag,
                             const Flag& attempt_flag);

}  // namespace harbelle
