// The updater against the development service over HTTPS: its manifest, its
// pre-signed package addresses, its own minisign signatures (both forms), its
// fault switches and its recorded reports. Skipped when Node or the service's
// packages are not installed.
#include "../support/command_harness.hpp"
#include "../support/dev_service.hpp"
#include "commands/updater_commands.hpp"
#include "updater/check_run.hpp"
#include "updater/status.hpp"
#include "updater/update_meta.hpp"

#include <gtest/gtest.h>

namespace harbelle::updater_test {
namespace {

using namespace std::chrono_literals;
using testing::DevService;

// Set by SetUpTestSuite only when the service starts. It stays null otherwise, and SetUp then
// skips every test in the suite.
DevService* g_service = nullptr;

// Standard base64 encoder. Each byte pushes 8 bits into acc, and a character is emitted whenever 6
// or more bits are pending. The tail is padded with zero bits, then with '=' up to a multiple of
// four. Example: "Ma" gives T (19), then W (22), then the 4 leftover bits shifted left by 2 give E
// (4), so the result is "TWE=".
std::string base64_of(const std::string& bytes) {
    static const char* table = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    uint32_t acc = 0;
    int bits = 0;
    for (unsigned char c : bytes) {
        acc = (acc << 8) | c;
        bits += 8;
        while (bits >= 6) out += table[(acc >> (bits -= 6)) & 63];
    }
    // The 2 or 4 leftover bits are shifted into the top of a final sextet. The uint32 accumulator
    // may wrap, but only its low bits are ever read.
    if (bits > 0) out += table[(acc << (6 - bits)) & 63];
    while (out.size() % 4) out += '=';
    return out;
}

class UpdateDevServiceTest : public ::testing::Test {
protected:
    // One service process is shared by the whole suite. If it cannot start, the object is deleted
    // at once.
    static void SetUpTestSuite() {
        auto* service = new DevService;
        if (service->start()) g_service = service;
        else delete service;
    }
    static void TearDownTestSuite() {
        delete g_service;
        g_service = nullptr;
    }

    // Reset clears faults and DELETE clears published updates and reports, so each test starts
    // empty. The updater trusts the service's own signing key and CA, and its retry pauses are
    // tiny so injected faults cost little time.
    void SetUp() override {
        if (!g_service) GTEST_SKIP() << "the development service cannot run here (node or its packages missing)";
        g_service->admin("POST", "/__dev/reset", nlohmann::json::object());
        g_service->admin("DELETE", "/__dev/updates");
        auto& settings = harness.state().updater_settings;
        settings.public_key = g_service->admin("GET", "/__dev/updates/public-key").at("publicKeyBase64");
        settings.extra_ca_pem = g_service->ca_pem();
        settings.retry_pauses = {10ms, 20ms};
        harness.state().client = g_service->client();
    }

    // Publishes the fixed shell-script package for linux-x86_64. Keys in extra are copied over the
    // body, so {"platform","windows-x86_64"} retargets it and a "sign" entry chooses the signature
    // form. The answer must echo a version.
    void publish(const std::string& version, nlohmann::json extra) {
        nlohmann::json body = {{"version", version}, {"packageBase64", base64_of(package)}, {"platform", "linux-x86_64"}};
        for (auto& [k, v] : extra.items()) body[k] = v;
        ASSERT_TRUE(g_service->admin("POST", "/__dev/updates", body).contains("version"));
    }
    // Returns raw report texts in arrival order, so tests can compare exact key order and not just
    // parsed values.
    std::vector<std::string> reports() {
        std::vector<std::string> out;
        const auto updates = g_service->admin("GET", "/__dev/updates");
        for (const auto& r : updates.at("reports")) out.push_back(r.at("raw").get<std::string>());
        return out;
    }
    // Runs the real check_update command with edition cn. On failure it records a test failure and
    // returns null JSON, so the caller's comparisons fail instead of throwing.
    nlohmann::json check() {
        auto answer = harness.call("check_update", {{"apiBase", g_service->api_base()}, {"edition", "cn"}});
        EXPECT_TRUE(answer) << answer.error();
        return answer ? answer->as_json() : nlohmann::json();
    }

    testing::CommandHarness harness{register_updater_commands};
    const std::string package = "#!/bin/sh\nexit 0\n";
};

TEST_F(UpdateDevServiceTest, ChecksDownloadsAndVerifiesTheServicePackages) {
    EXPECT_EQ(check()["phase"], "noUpdate");
    EXPECT_TRUE(reports().empty());

    publish("0.5.0", {{"platform", "windows-x86_64"}, {"sign", true}});
    EXPECT_EQ(check()["phase"], "noUpdate");  // offered to another platform only

    // mandatory is sent as the string "true". The status still shows false, so only a JSON boolean
    // makes an update mandatory.
    publish("0.5.1", {{"sign", {{"prehashed", true}}}, {"mandatory", "true"}});
    auto s = check();
    EXPECT_EQ(s["phase"], "readyToInstall");
    EXPECT_EQ(s["version"], "0.5.1");
    EXPECT_EQ(s["mandatory"], false);
    EXPECT_EQ(reports(), (std::vector<std::string>{
                             R"({"deviceId":"test-device","edition":"cn","error":null,"fromVersion":"0.4.0",)"
                             R"("installMethod":"upgrade","ok":true,"platform":"linux-x86_64","stage":"download",)"
                             R"("targetVersion":"0.5.1"})"}));

    // The legacy signature form, after the package fails twice.
    g_service->admin("POST", "/__dev/faults",
                     {{"path", "/objects/updates/*"}, {"action", "status"}, {"status", 504}, {"times", 2}});
    // The two injected 504s hit this package's download, and the third attempt succeeds.
    publish("0.5.2", {{"sign", {{"prehashed", false}}}, {"mandatory", true}});
    s = check();
    EXPECT_EQ(s["phase"], "readyToInstall");
    EXPECT_EQ(s["mandatory"], true);
    // The failures entry has the form version:count and reads 0 after the eventual success.
    auto stored = meta_get(*harness.state().store, kFailuresKey);
    EXPECT_EQ(stored ? *stored : std::nullopt, "0.5.2:0");
    // Four reports in total: 0.5.1's download first, then the one carrying the 504 error, and last
    // the successful download.
    const auto sent = reports();
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_NE(sent[1].find(R"("error":"Download request failed with status: 504 Gateway Timeout")"), std::string::npos);
    EXPECT_NE(sent[3].find(R"("ok":true)"), std::string::npos);
}

TEST_F(UpdateDevServiceTest, AForeignSignatureGoesStraightToFallback) {
    // The service signs the bytes "other", and that signature is then attached to 0.6.0's
    // different package. The signature is valid but does not match, so verification fails with no
    // retry: exactly one report, at stage verify.
    nlohmann::json other = {{"version", "0.5.9"}, {"packageBase64", base64_of("other")}, {"sign", true}};
    const auto signed_other = g_service->admin("POST", "/__dev/updates", other);
    publish("0.6.0", {{"signature", signed_other.at("signature")}});
    const auto s = check();
    EXPECT_EQ(s["phase"], "fallback");
    EXPECT_EQ(s["error"], "更新包校验失败");
    EXPECT_EQ(s["fallbackUrl"], g_service->api_base() + "/app/download?edition=cn&platform=linux-x86_64");
    const auto sent = reports();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_NE(sent[0].find(R"("stage":"verify")"), std::string::npos);
}

}  // namespace
}  // namespace harbelle::updater_test
