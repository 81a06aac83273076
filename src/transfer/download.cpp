#include "transfer/download.hpp"

#include "transfer/blocking.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <vector>

namespace harbelle {

namespace {

constexpr size_t kWriteBuffer = 1 << 20;

// What identifies the object a part file belongs to.
struct Validator {
    std::string etag;           // strong ETag, or empty
    std::string last_modified;  // or empty
    std::optional<uint64_t> size;

    bool usable() const { return !etag.empty() || !last_modified.empty(); }
};

std::string meta_path_of(const std::string& part) { return part + ".meta"; }

std::optional<Validator> read_validator(const std::string& meta) {
    std::ifstream in(meta);
    if (!in) return std::nullopt;
    auto j = nlohmann::json::parse(in, nullptr, false);
    if (!j.is_object()) return std::nullopt;
    Validator v;
    if (j.contains("etag") && j["etag"].is_string()) v.etag = j["etag"];
    if (j.contains("lastModified") && j["lastModified"].is_string()) v.last_modified = j["lastModified"];
    if (j.contains("size") && j["size"].is_number_unsigned()) v.size = j["size"].get<uint64_t>();
    return v.usable() ? std::optional(v) : std::nullopt;
}

// A weak ETag cannot vouch for a byte range, so it is not kept.
Validator validator_of(const HttpResponse& response, std::optional<uint64_t> total) {
    Validator v;
    if (auto etag = response.header("etag"); etag && !etag->starts_with("W/")) v.etag = *etag;
    if (auto modified = response.header("last-modified")) v.last_modified = *modified;
    v.size = total;
    return v;
}

bool write_validator(const std::string& meta, const Validator& v) {
    if (!v.usable()) {
        std::error_code ec;
        std::filesystem::remove(meta, ec);
        return true;
    }
    nlohmann::json j = {{"etag", v.etag}, {"lastModified", v.last_modified}};
    if (v.size) j["size"] = *v.size;
    // Written aside and renamed, so a crash never leaves half a validator.
    const std::string temporary = meta + ".tmp";
    {
        std::ofstream out(temporary, std::ios::trunc);
        out << j.dump();
        if (!out.flush()) return false;
    }
    return ::rename(temporary.c_str(), meta.c_str()) == 0;
}

std::optional<uint64_t> parse_u64(const std::string& text) {
    if (text.empty() || text.size() > 20) return std::nullopt;
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const uint64_t next = v * 10 + static_cast<uint64_t>(c - '0');
        if (next / 10 != v) return std::nullopt;
        v = next;
    }
    return v;
}

// An exact body length: a Content-Length on an answer that is not chunked.
std::optional<uint64_t> exact_length(const HttpResponse& response) {
    if (response.header("transfer-encoding")) return std::nullopt;
    auto length = response.header("content-length");
    if (!length) return std::nullopt;
    while (!length->empty() && (length->back() == ' ' || length->back() == '\t')) length->pop_back();
    return parse_u64(*length);
}

// "bytes <first>-<last>/<total or *>"
struct ContentRange {
    uint64_t first = 0;
    std::optional<uint64_t> total;
};

std::optional<ContentRange> parse_content_range(const std::string& value) {
    if (!value.starts_with("bytes ")) return std::nullopt;
    const auto dash = value.find('-', 6), slash = value.find('/', 6);
    if (dash == std::string::npos || slash == std::string::npos || dash > slash) return std::nullopt;
    auto first = parse_u64(value.substr(6, dash - 6));
    if (!first) return std::nullopt;
    ContentRange range{*first, parse_u64(value.substr(slash + 1))};
    return range;
}

void remove_quietly(const std::string& path) { ::unlink(path.c_str()); }

// Destinations with a download running in this process.
struct ActiveDestinations {
    std::mutex mutex;
    std::set<std::string> paths;
};
ActiveDestinations& active_destinations() {
    static auto* active = new ActiveDestinations;
    return *active;
}

class DestinationClaim {
public:
    explicit DestinationClaim(std::string key) : key_(std::move(key)) {
        auto& active = active_destinations();
        std::lock_guard lock(active.mutex);
        claimed_ = active.paths.insert(key_).second;
    }
    ~DestinationClaim() {
        if (!claimed_) return;
        auto& active = active_destinations();
        std::lock_guard lock(active.mutex);
        active.paths.erase(key_);
    }
    bool claimed() const { return claimed_; }

private:
    std::string key_;
    bool claimed_ = false;
};

// The part file being written, with a write buffer of its own.
class PartWriter {
public:
    ~PartWriter() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool open(const std::string& path, bool append) {
        if (fd_ >= 0) ::close(fd_);
        buffer_.clear();
        fd_ = append ? ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC)
                     : ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd_ < 0) error_ = std::string("open: ") + std::strerror(errno);
        buffer_.reserve(kWriteBuffer);
        return fd_ >= 0;
    }
    // Pieces are gathered up to 1 MiB, and never held longer than 200 ms, so a
    // slow download is on disk about as soon as it is reported.
    bool write(const char* data, size_t size) {
        buffer_.insert(buffer_.end(), data, data + size);
        const bool stale = std::chrono::steady_clock::now() - last_flush_ >= std::chrono::milliseconds(200);
        return (buffer_.size() < kWriteBuffer && !stale) || flush();
    }
    bool flush() {
        size_t done = 0;
        while (done < buffer_.size()) {
            const ssize_t n = ::write(fd_, buffer_.data() + done, buffer_.size() - done);
            if (n < 0) {
                if (errno == EINTR) continue;
                error_ = std::string("write: ") + std::strerror(errno);
                return false;
            }
            done += static_cast<size_t>(n);
        }
        buffer_.clear();
        last_flush_ = std::chrono::steady_clock::now();
        return true;
    }
    bool close() {
        const bool flushed = fd_ < 0 || flush();
        const bool closed = fd_ < 0 || ::close(fd_) == 0;
        if (flushed && !closed) error_ = std::string("close: ") + std::strerror(errno);
        fd_ = -1;
        return flushed && closed;
    }
    bool is_open() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    const std::string& error() const { return error_; }

private:
    int fd_ = -1;
    std::vector<char> buffer_;
    std::chrono::steady_clock::time_point last_flush_ = std::chrono::steady_clock::now();
    std::string error_;
};

enum class Outcome { Done, Cancelled, Status, Mismatch, IoError, NetError };

struct Attempt {
    Outcome outcome = Outcome::Done;
    long status = 0;
    std::string io_error;
    HttpError net_error;
    uint64_t downloaded = 0;  // bytes of the part file this download stands for
    std::optional<uint64_t> total;
};

// A 206 continues the part file only when it names the very object the part
// file was written from: the validator sent in If-Range must come back, and
// the other one, when both are known and answered, must match too.
bool same_object(const HttpResponse& response, const Validator& known, uint64_t existing) {
    const auto range = parse_content_range(response.header("content-range").value_or(""));
    if (!range || range->first != existing) return false;
    if (known.size && range->total && range->total != known.size) return false;
    const auto etag = response.header("etag");
    const auto modified = response.header("last-modified");
    if (!known.etag.empty()) {
        if (etag != known.etag) return false;
        return known.last_modified.empty() || !modified || *modified == known.last_modified;
    }
    return modified == known.last_modified && !(etag && !etag->starts_with("W/"));
}

// One GET from `existing` bytes on; writes the part file and its validator.
// The writer stays open afterwards, so completion can be checked through it.
Attempt fetch_once(HttpClient& client, const std::string& url, const std::string& part, uint64_t existing,
                   const std::optional<Validator>& known, const Flag& cancel, const ProgressCallback& progress,
                   PartWriter& writer) {
    HttpRequest request;
    request.url = url;
    if (existing > 0) {
        request.headers.emplace_back("Range", "bytes=" + std::to_string(existing) + "-");
        request.headers.emplace_back("If-Range", known->etag.empty() ? known->last_modified : known->etag);
    }
    Attempt attempt;
    uint64_t& downloaded = attempt.downloaded;
    std::optional<uint64_t>& total = attempt.total;

    auto on_headers = [&](const HttpResponse& response) {
        attempt.status = response.status;
        if (response.status < 200 || response.status > 299) {
            attempt.outcome = Outcome::Status;
            return false;
        }
        const bool partial = response.status == 206;
        const auto length = exact_length(response);
        if (partial && existing > 0 && !same_object(response, *known, existing)) {
            // Another object, or another place in it.
            attempt.outcome = Outcome::Mismatch;
            return false;
        }
        const uint64_t offset = partial ? existing : 0;
        total = length ? std::optional(offset + *length) : std::nullopt;
        // A fresh start: the old validator goes first and the new one is written
        // only once the part file is truncated, so old bytes never sit beside a
        // new validator.
        if (!partial) remove_quietly(meta_path_of(part));
        if (!writer.open(part, partial)) {
            attempt.outcome = Outcome::IoError;
            attempt.io_error = writer.error();
            return false;
        }
        if (!partial && !write_validator(meta_path_of(part), validator_of(response, total))) {
            attempt.outcome = Outcome::IoError;
            attempt.io_error = "validator not written";
            return false;
        }
        progress(offset, total);
        downloaded = offset;
        return true;
    };
    auto on_body = [&](const char* data, size_t size) {
        downloaded += size;
        if (!writer.write(data, size) || (total && downloaded == *total && !writer.flush())) {
            attempt.outcome = Outcome::IoError;
            attempt.io_error = writer.error();
            return false;
        }
        progress(downloaded, total);
        return true;
    };

    auto response = client.send(request, on_body, on_headers, cancel.get());
    if (!response && response.error().cancelled) {
        attempt.outcome = Outcome::Cancelled;
        return attempt;
    }
    if (!response && !response.error().aborted) {
        attempt.outcome = Outcome::NetError;
        attempt.net_error = response.error().error;
    }
    // Keep what arrived, whatever ended the transfer.
    if (writer.is_open() && !writer.flush() && attempt.outcome == Outcome::Done) {
        attempt.outcome = Outcome::IoError;
        attempt.io_error = writer.error();
    }
    if (attempt.outcome != Outcome::Done) writer.close();
    return attempt;
}

// The part file at `part` is the very file this download wrote, holding
// exactly the bytes it received (and the declared total, when there is one).
Status check_own_part(const PartWriter& writer, const std::string& part, const Attempt& attempt) {
    struct stat own{}, named{};
    if (::fstat(writer.fd(), &own) != 0) return fail(AppError::io(std::string("fstat: ") + std::strerror(errno)));
    if (::lstat(part.c_str(), &named) != 0 || named.st_dev != own.st_dev || named.st_ino != own.st_ino)
        return fail(AppError::io("the part file was replaced or removed while downloading"));
    const auto length = static_cast<uint64_t>(own.st_size);
    if (length != attempt.downloaded || (attempt.total && length != *attempt.total))
        return fail(AppError::io("the part file holds " + std::to_string(length) + " bytes, not the " +
                                 std::to_string(attempt.downloaded) + " received"));
    return {};
}


// The download proper, once its destination is claimed.
Status download_claimed(HttpClient& client, const std::string& url, const std::string& part,
                        const std::string& meta, const Flag& cancel, const ProgressCallback& progress,
                        const std::string& dest) {
    PartWriter writer;
    Attempt attempt;
    bool restarted_416 = false;
    for (;;) {
        struct stat st{};
        uint64_t existing = ::stat(part.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
        std::optional<Validator> known = existing > 0 ? read_validator(meta) : std::nullopt;
        if (existing > 0 && !known) {
            // Nothing says which object these bytes belong to: start again.
            if (::unlink(part.c_str()) != 0 && errno != ENOENT)
                return fail(AppError::io(std::string("unlink: ") + std::strerror(errno)));
            existing = 0;
        }

        attempt = fetch_once(client, url, part, existing, known, cancel, progress, writer);
        switch (attempt.outcome) {
            case Outcome::Cancelled: return fail(AppError::other("DOWNLOAD_CANCELLED"));
            case Outcome::NetError: return fail(from_http_error(attempt.net_error));
            case Outcome::IoError: return fail(AppError::io(attempt.io_error));
            case Outcome::Mismatch:
                // Never splice: start over.
                if (::unlink(part.c_str()) != 0 && errno != ENOENT)
                    return fail(AppError::io(std::string("unlink: ") + std::strerror(errno)));
                remove_quietly(meta);
                continue;
            case Outcome::Status:
            case Outcome::Done: break;
        }
        const long status = attempt.status;
        if (status == 416) {
            if (existing == 0 || restarted_416) return fail(AppError::api(416, "下载失败"));
            restarted_416 = true;
            // Looping on the same 416 would never end: a part file that cannot be
            // removed is an error of its own.
            if (::unlink(part.c_str()) != 0 && errno != ENOENT)
                return fail(AppError::io(std::string("unlink: ") + std::strerror(errno)));
            remove_quietly(meta);
            continue;
        }
        if (status == 401 || status == 403 || status == 410) return fail(AppError::other("DOWNLOAD_URL_EXPIRED"));
        if (status < 200 || status > 299) return fail(AppError::api(static_cast<uint16_t>(status), "下载失败"));
        if (cancel->get()) return fail(AppError::other("DOWNLOAD_CANCELLED"));
        break;
    }

    // Only the file this download wrote is moved, and only when it is whole.
    if (!writer.is_open()) return fail(AppError::io("the answer never opened the part file"));
    TRY_VOID(check_own_part(writer, part, attempt));
    auto moved = on_blocking_pool<int>([&] { return ::rename(part.c_str(), dest.c_str()) == 0 ? 0 : errno; });
    if (!moved) return fail(AppError::io(moved.error()));
    if (*moved != 0) return fail(AppError::io(std::string("rename: ") + std::strerror(*moved)));
    if (!writer.close()) return fail(AppError::io(writer.error()));
    remove_quietly(meta);
    return {};
}

}  // namespace

bool is_http_address(const std::string& url) { return url.starts_with("https://") || url.starts_with("http://"); }

std::string part_path_of(const std::string& dest) { return dest + ".part"; }

Status download_to_file(HttpClient& client, const std::string& url, const std::string& dest, const Flag& cancel,
                        const ProgressCallback& progress, DownloadOptions options) {
    const std::string part = part_path_of(dest);
    const std::string meta = meta_path_of(part);

    // One part file is never written by two downloads at once, and a download
    // touches no file before it holds its destination.
    std::error_code ec;
    const auto absolute = std::filesystem::absolute(part, ec).lexically_normal().string();
    DestinationClaim claim(ec ? part : absolute);
    auto discard_part = [&] {
        remove_quietly(part);
        remove_quietly(meta);
    };
    if (cancel->get()) {
        if (claim.claimed()) discard_part();
        return fail(AppError::other("DOWNLOAD_CANCELLED"));
    }
    if (!claim.claimed()) return fail(AppError::other("该文件正在下载中"));
    if (!is_http_address(url)) return fail(AppError::other("文件地址无效"));

    auto done = download_claimed(client, url, part, meta, cancel, progress, dest);
    if (!done && (options.discard_part_on_failure || done.error().message == "DOWNLOAD_CANCELLED")) discard_part();
    return done;
}

DownloadProgressEmitter::DownloadProgressEmitter(AppHandle& app, std::string task_id)
    : app_(app), task_id_(std::move(task_id)), last_(std::chrono::steady_clock::now()) {}

void DownloadProgressEmitter::operator()(uint64_t downloaded, std::optional<uint64_t> total) {
    const auto now = std::chrono::steady_clock::now();
    if (downloaded != total.value_or(0) && now - last_ < std::chrono::milliseconds(200)) return;
    last_ = now;
    nlohmann::ordered_json payload = nlohmann::ordered_json::object();
    payload["taskId"] = task_id_;
    payload["downloaded"] = downloaded;
    payload["total"] = total ? nlohmann::ordered_json(*total) : nlohmann::ordered_json(nullptr);
    app_.emit_ordered("download-progress", payload);
}

}  // namespace harbelle
