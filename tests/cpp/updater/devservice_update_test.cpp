// The updater against the development service over HTTPS: its manifest, its
// pre-signed package addresses, its own minisign signatures (both forms), its
// fault switches and its recorded reports. Skipped when Node or the service's
// packages are not installed.
#include "../support/command_harness.hpp"
#include "commands/updater_commands.hpp"
#include "updater/check_run.hpp"
#include "updater/status.hpp"
#include "updater/update_meta.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern "C" char** environ;

namespace harbelle::updater_test {
namespace {

using namespace std::chrono_literals;

// One development service process on a free port with its own data folder.
class DevService {
public:
    bool start() {
        const auto service = std::filesystem::path(HARBELLE_SOURCE_DIR) / "devservice";
        if (!std::filesystem::exists(service / "node_modules" / "oidc-provider")) return false;
        data_ = dir_.path().string();
        const std::string log_path = data_ + "/service.log";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        const std::string main_js = (service / "src" / "main.js").string();
        const char* argv[] = {"node", main_js.c_str(), "--data", data_.c_str(), "--port", "0", "--quiet", nullptr};
        const int rc = posix_spawnp(&pid_, "node", &actions, nullptr, const_cast<char**>(argv), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) {
            pid_ = -1;
            return false;
        }
        // "DEVSERVICE READY <origin> ca=<path> port=<port>"
        std::string text;
        for (auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;) {
            std::ifstream log(log_path);
            text.assign(std::istreambuf_iterator<char>(log), {});
            const size_t ready = text.find("DEVSERVICE READY ");
            if (ready != std::string::npos && text.find('\n', ready) != std::string::npos) break;
            std::this_thread::sleep_for(100ms);
        }
        const size_t at = text.find("DEVSERVICE READY ");
        if (at == std::string::npos) return false;
        std::istringstream line(text.substr(at + 17));
        std::string ca;
        line >> origin_ >> ca;
        std::ifstream file(ca.substr(3));
        ca_pem_.assign(std::istreambuf_iterator<char>(file), {});
        auto client = HttpClient::create(HttpOptions{15000ms, 16, ca_pem_});
        if (!client || ca_pem_.empty()) return false;
        client_ = *client;
        return true;
    }

    ~DevService() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    nlohmann::json admin(const std::string& method, const std::string& path, const nlohmann::json& body = nullptr) {
        HttpRequest r;
        r.method = method;
        r.url = origin_ + path;
        if (!body.is_null()) {
            r.body = body.dump();
            r.headers = {{"Content-Type", "application/json"}};
        }
        auto response = client_->send(r);
        if (!response || response->body.empty()) return nullptr;
        return nlohmann::json::parse(response->body, nullptr, false);
    }

    std::string api_base() const { return origin_ + "/v1"; }
    const std::string& ca_pem() const { return ca_pem_; }
    const std::shared_ptr<HttpClient>& client() const { return client_; }

private:
    testing::TempDir dir_;
    pid_t pid_ = -1;
    std::string data_, origin_, ca_pem_;
    std::shared_ptr<HttpClient> client_;
};

DevService* g_service = nullptr;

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
    if (bits > 0) out += table[(acc << (6 - bits)) & 63];
    while (out.size() % 4) out += '=';
    return out;
}

class UpdateDevServiceTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        auto* service = new DevService;
        if (service->start()) g_service = service;
        else delete service;
    }
    static void TearDownTestSuite() {
        delete g_service;
        g_service = nullptr;
    }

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

    void publish(const std::string& version, nlohmann::json extra) {
        nlohmann::json body = {{"version", version}, {"packageBase64", base64_of(package)}, {"platform", "linux-x86_64"}};
        for (auto& [k, v] : extra.items()) body[k] = v;
        ASSERT_TRUE(g_service->admin("POST", "/__dev/updates", body).contains("version"));
    }
    std::vector<std::string> reports() {
        std::vector<std::string> out;
        const auto updates = g_service->admin("GET", "/__dev/updates");
        for (const auto& r : updates.at("reports")) out.push_back(r.at("raw").get<std::string>());
        return out;
    }
    nlohmann::json check() {
        auto answer = harness.call("check_update", {{"apiBase", g_service->api_base()}, {"edition", "cn"}});
        EXPECT_TRUE(answer) << answer.error();
        return answer ? std::get<nlohmann::json>(answer->value) : nlohmann::json();
    }

    testing::CommandHarness harness{register_updater_commands};
    const std::string package = "#!/bin/sh\nexit 0\n";
};

TEST_F(UpdateDevServiceTest, ChecksDownloadsAndVerifiesTheServicePackages) {
    EXPECT_EQ(check()["phase"], "noUpdate");
    EXPECT_TRUE(reports().empty());

    publish("0.5.0", {{"platform", "windows-x86_64"}, {"sign", true}});
    EXPECT_EQ(check()["phase"], "noUpdate");  // offered to another platform only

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
    publish("0.5.2", {{"sign", {{"prehashed", false}}}, {"mandatory", true}});
    s = check();
    EXPECT_EQ(s["phase"], "readyToInstall");
    EXPECT_EQ(s["mandatory"], true);
    auto stored = meta_get(*harness.state().store, kFailuresKey);
    EXPECT_EQ(stored ? *stored : std::nullopt, "0.5.2:0");
    const auto sent = reports();
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_NE(sent[1].find(R"("error":"Download request failed with status: 504 Gateway Timeout")"), std::string::npos);
    EXPECT_NE(sent[3].find(R"("ok":true)"), std::string::npos);
}

TEST_F(UpdateDevServiceTest, AForeignSignatureGoesStraightToFallback) {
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
