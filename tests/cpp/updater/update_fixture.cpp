/*
 * Shared updater test fixture. One minisign key pair per process, made with the command-line tool,
 * signs every package the fake service offers. The service answers the manifest, package and
 * report paths from a plan guarded by a mutex, and the server records each request for later
 * queries. UpdateTest gives the updater short timings when built and, when torn down, stops the
 * scheduler, cancels any running check and waits for background tasks. LogCapture captures
 * standard output under a debug filter until its text is read.
 */
#include "update_fixture.hpp"

#include "error/log.hpp"
#include "storage/storage.hpp"

#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace harbelle::updater_test {

namespace {

// Reads the whole file in binary. A missing file gives an empty string.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Standard base64 in 3-byte groups. One or two trailing bytes are padded with "==" or "=".
// Example: "Ma" leaves two bytes, n = 0x4D6100, giving T, W, E and "=", so "TWE=".
std::string base64(const std::string& bytes) {
    static const char* table = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        const uint32_t n = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8) | uint8_t(bytes[i + 2]);
        for (int s : {18, 12, 6, 0}) out += table[(n >> s) & 63];
    }
    if (i + 1 == bytes.size()) {
        const uint32_t n = uint8_t(bytes[i]) << 16;
        out += table[(n >> 18) & 63];
        out += table[(n >> 12) & 63];
        out += "==";
    } else if (i + 2 == bytes.size()) {
        const uint32_t n = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8);
        out += table[(n >> 18) & 63];
        out += table[(n >> 12) & 63];
        out += table[(n >> 6) & 63];
        out += '=';
    }
    return out;
}

// Output is discarded. A nonzero status, such as when minisign is missing, throws so setup fails
// loudly.
void run(const std::string& command) {
    if (std::system((command + " >/dev/null 2>&1").c_str()) != 0)
        throw std::runtime_error("command failed: " + command);
}

// Each call makes a new password-less (-W) pair in its own subfolder. The folder object is never
// deleted, so the key files stay available.
TestKeys make_keys() {
    static testing::TempDir* dir = new testing::TempDir();  // lives for the whole test process
    const std::string folder = dir->path().string() + "/k" + std::to_string(std::rand());
    std::filesystem::create_directories(folder);
    run("minisign -G -W -p " + folder + "/key.pub -s " + folder + "/key.sec");
    return {base64(read_file(folder + "/key.pub")), folder};
}

}  // namespace

// Made on first use and shared for the rest of the process.
const TestKeys& test_keys() {
    static const TestKeys keys = make_keys();
    return keys;
}

// A separate static, so it is a different key pair from test_keys.
std::string other_public_key() {
    static const TestKeys keys = make_keys();
    return keys.public_key;
}

// Every signature goes through one shared file in the key folder, so calls are serialized. -l
// selects the legacy form, -x names the signature file and -t sets the trusted comment.
std::string sign(const std::string& bytes, bool legacy) {
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    const auto& keys = test_keys();
    const std::string file = keys.folder + "/package";
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
    run(std::string("minisign -S ") + (legacy ? "-l " : "") + "-s " + keys.folder + "/key.sec -m " + file + " -x " +
        file + ".minisig -t 'test package'");
    return base64(read_file(file + ".minisig"));
}

UpdateService::UpdateService() : server_([this](const testing::TestRequest& r) { return answer(r); }) {}

// Signing runs before the lock is taken, so minisign never runs while the service mutex is held.
// Status 200 makes the manifest be served, and keys in extra replace or add manifest fields.
void UpdateService::offer(const std::string& version, const std::string& bytes, nlohmann::json extra) {
    const std::string signature = sign(bytes);
    std::lock_guard lock(mutex_);
    plan_.check_status = 200;
    plan_.package = bytes;
    plan_.manifest = {{"version", version}, {"url", package_url()}, {"signature", signature}, {"notes", "n"}};
    for (auto& [k, v] : extra.items()) plan_.manifest[k] = v;
}

// Routes on the request target under the plan's mutex. Checks use the planned status and stall,
// and only a 200 gets the manifest body. Each /pkg request consumes one queued fault status before
// the package is served, chunked when package_length is false. Reports get 204. Anything else gets
// 404.
testing::TestResponse UpdateService::answer(const testing::TestRequest& request) {
    testing::TestResponse out;
    std::lock_guard lock(mutex_);
    if (request.target.starts_with("/v1/app/update?")) {
        out.stall = plan_.check_stall;
        out.status = plan_.check_status;
        if (out.status == 200) {
            out.headers = {{"Content-Type", "application/json"}};
            out.body = plan_.manifest.dump();
        }
    } else if (request.target == "/pkg") {
        if (!plan_.package_faults.empty()) {
            out.status = plan_.package_faults.front();
            plan_.package_faults.pop_front();
            out.body = "fault";
        } else {
            out.body = plan_.package;
            out.stall = plan_.package_stall;
            if (!plan_.package_length) out.framing = testing::TestResponse::Framing::Chunked;
        }
    } else if (request.target == "/v1/app/update/report") {
        out.status = 204;
        out.stall = plan_.report_stall;
    } else {
        out.status = 404;
    }
    return out;
}

// Filters the server's recorded requests by target prefix.
std::vector<testing::TestRequest> UpdateService::requests(const std::string& path_prefix) const {
    std::vector<testing::TestRequest> out;
    for (auto& r : server_.requests())
        if (r.target.starts_with(path_prefix)) out.push_back(r);
    return out;
}

std::vector<std::string> UpdateService::report_bodies() const {
    std::vector<std::string> out;
    for (auto& r : requests("/v1/app/update/report")) out.push_back(r.body);
    return out;
}

// Parsing throws if a report body is not JSON.
std::vector<nlohmann::json> UpdateService::reports() const {
    std::vector<nlohmann::json> out;
    for (auto& body : report_bodies()) out.push_back(nlohmann::json::parse(body));
    return out;
}

// Pauses of 100 and 400 ms keep retries short. The 30 s interval means only a scheduler's first
// run falls within a test.
UpdateTest::UpdateTest() {
    auto& settings = state().updater_settings;
    settings.public_key = test_keys().public_key;
    settings.retry_pauses = {std::chrono::milliseconds(100), std::chrono::milliseconds(400)};
    settings.scheduler_interval = std::chrono::seconds(30);
    settings.report_timeout = std::chrono::seconds(2);
}

// Order matters: stop the scheduler, then set the running check's flag through a copy taken under
// its mutex, then wait for the background-task count to reach zero. A timeout adds a failure
// instead of hanging.
UpdateTest::~UpdateTest() {
    state().updater_settings.scheduler_stop->set(true);
    {
        Flag running;
        std::lock_guard lock(state().check_task_mutex);
        running = state().check_task;
        if (running) running->set(true);
    }
    if (!eventually([&] { return *state().updater_settings.background_tasks == 0; }))
        ADD_FAILURE() << "updater tasks still running";
}

// An absent key and a failed read both come back as nullopt.
std::optional<std::string> UpdateTest::meta(std::string_view key) {
    auto v = meta_get(*state().store, key);
    return v ? *v : std::nullopt;
}

// Polls every 10 ms. After the deadline it checks once more, so a condition that turns true at the
// very end still counts.
bool UpdateTest::eventually(const std::function<bool()>& ready) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < until) {
        if (ready()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return ready();
}

LogCapture::LogCapture() {
    log::set_filter("harbelle=debug,warn");
    ::testing::internal::CaptureStdout();
}

// Ends the capture even if text() was never called, so stdout capture and the debug filter are
// undone.
LogCapture::~LogCapture() { text(); }

// Only the first call collects the output and restores the info filter. Later calls return the
// stored text.
std::string LogCapture::text() {
    if (!done_) {
        done_ = true;
        text_ = ::testing::internal::GetCapturedStdout();
        log::set_filter("harbelle=info,warn");
    }
    return text_;
}

}  // namespace harbelle::updater_test
