#pragma once
// A fake update service on loopback (manifest, package, reports) signing with
// a throwaway minisign key pair, and a real AppState over a temporary folder.
#include "../support/command_harness.hpp"
#include "../support/test_http_server.hpp"
#include "commands/updater_commands.hpp"
#include "updater/status.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace harbelle::updater_test {

// A key pair made with the minisign tool for this test process.
struct TestKeys {
    std::string public_key;  // base64 of the public key file, as the program stores it
    std::string folder;
};
const TestKeys& test_keys();
// Base64 of the signature file; `legacy` signs with the plain Ed algorithm.
std::string sign(const std::string& bytes, bool legacy = false);
// A second, unrelated key pair's public key.
std::string other_public_key();

// What the fake service answers; tests change it between calls.
struct ServicePlan {
    int check_status = 204;
    nlohmann::json manifest;       // used when check_status is 200
    std::string package;           // bytes served at /pkg
    bool package_length = true;    // send Content-Length (else chunked)
    std::deque<int> package_faults;  // statuses answered before the package, one per request
    std::chrono::milliseconds check_stall{0};
    std::chrono::milliseconds package_stall{0};
    std::chrono::milliseconds report_stall{0};
};

class UpdateService {
public:
    UpdateService();
    std::string api_base() const { return server_.url("/v1"); }
    std::string package_url() const { return server_.url("/pkg"); }
    // Offers `version` with `bytes` signed by the test key.
    void offer(const std::string& version, const std::string& bytes, nlohmann::json extra = nlohmann::json::object());
    ServicePlan& plan() { return plan_; }
    std::mutex& mutex() { return mutex_; }

    std::vector<testing::TestRequest> requests(const std::string& path_prefix) const;
    std::vector<std::string> report_bodies() const;
    std::vector<nlohmann::json> reports() const;

private:
    testing::TestResponse answer(const testing::TestRequest& request);
    mutable std::mutex mutex_;
    ServicePlan plan_;
    testing::TestHttpServer server_;
};

class UpdateTest : public ::testing::Test {
protected:
    UpdateTest();
    ~UpdateTest() override;

    AppState& state() { return harness_.state(); }
    testing::HeadlessApp& app() { return harness_.app(); }
    testing::CommandHarness& harness() { return harness_; }
    std::filesystem::path cache_dir() const { return harness_.dir() / "update-cache"; }
    nlohmann::json args() const { return {{"apiBase", service_.api_base()}, {"edition", "cn"}}; }
    std::string fallback_url() const { return service_.api_base() + "/app/download?edition=cn&platform=linux-x86_64"; }

    std::vector<nlohmann::json> statuses() { return harness_.app().events("updater-state"); }
    nlohmann::json status_json() { return nlohmann::json::parse(update_status_text(update_status_snapshot(state()))); }
    std::optional<std::string> meta(std::string_view key);
    // Waits up to 5 s for `ready`.
    static bool eventually(const std::function<bool()>& ready);

    UpdateService service_;
    testing::CommandHarness harness_{register_updater_commands};
};

// Collects the log lines written while it lives.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    std::string text();  // ends the capture

private:
    bool done_ = false;
    std::string text_;
};

}  // namespace harbelle::updater_test
