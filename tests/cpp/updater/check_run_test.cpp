// The check run against a loopback update service with real signatures.
#include "update_fixture.hpp"

#include "updater/cache.hpp"
#include "updater/check_run.hpp"
#include "updater/update_meta.hpp"

#include <fstream>

namespace harbelle::updater_test {
namespace {

using UpdateCheckRunTest = UpdateTest;

// A fixed package body, so the pending update and the cache can be compared byte for byte.
const std::string kPackage(300000, 'p');

// With no offer, the run emits only two statuses and sends no telemetry.
TEST_F(UpdateCheckRunTest, NoUpdateSendsNothingAndKeepsTheDownloadPage) {
    ASSERT_TRUE(run_update_check(state(), app(), service_.api_base(), "cn"));
    const auto events = statuses();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0]["phase"], "checking");
    EXPECT_EQ(events[1]["phase"], "noUpdate");
    EXPECT_EQ(events[1]["fallbackUrl"], fallback_url());
    EXPECT_TRUE(service_.report_bodies().empty());

    const auto checks = service_.requests("/v1/app/update?");
    ASSERT_EQ(checks.size(), 1u);
    // The expected query fixes the parameter order: edition, platform, current, deviceId.
    EXPECT_EQ(checks[0].target, "/v1/app/update?edition=cn&platform=linux-x86_64&current=0.4.0&deviceId=test-device");
    EXPECT_EQ(checks[0].header("accept"), "application/json");
    // The check request carries no authorization header.
    EXPECT_FALSE(checks[0].header("authorization"));
}

TEST_F(UpdateCheckRunTest, DownloadsVerifiesCachesAndReportsWithProgress) {
    struct Case {
        nlohmann::json mandatory;
        bool expected;
    };
    // Only a JSON boolean true makes the update mandatory; the string "true", the number 1 and a
    // missing key all give false.
    for (const Case& c : {Case{nullptr, false}, Case{"true", false}, Case{1, false}, Case{true, true}}) {
        SCOPED_TRACE(c.mandatory.dump());
        // Clearing the cache makes each case download again instead of taking the verified cached
        // copy.
        std::filesystem::remove_all(cache_dir());
        service_.offer("0.5.0", kPackage, c.mandatory.is_null() ? nlohmann::json::object()
                                                               : nlohmann::json{{"mandatory", c.mandatory}});
        ASSERT_TRUE(run_update_check(state(), app(), service_.api_base(), "cn"));
        const auto s = status_json();
        EXPECT_EQ(s["phase"], "readyToInstall");
        EXPECT_EQ(s["version"], "0.5.0");
        EXPECT_EQ(s["mandatory"], c.expected);
        // Progress is cleared to null once the package is ready.
        EXPECT_EQ(s["progress"], nullptr);
        EXPECT_EQ(s["fallbackUrl"], fallback_url());
        // pending_update is shared with the run, so it is read under its mutex.
        std::lock_guard lock(state().pending_update_mutex);
        ASSERT_TRUE(state().pending_update);
        EXPECT_EQ(state().pending_update->bytes, kPackage);
        EXPECT_TRUE(state().pending_update->update);
        EXPECT_EQ(read_cached_package(cache_dir()), kPackage);
        EXPECT_EQ(read_cached_meta(cache_dir())->mandatory, c.expected);
    }
    EXPECT_EQ(service_.requests("/pkg")[0].header("accept"), "application/octet-stream");

    // Progress: 0 first, only changes after, ending at 100; other keys kept.
    std::vector<int> progress;
    // statuses() covers all four runs, so the downloading events of every run are collected here.
    for (const auto& e : statuses())
        if (e["phase"] == "downloading") {
            progress.push_back(e["progress"]);
            EXPECT_EQ(e["version"], "0.5.0");
            EXPECT_EQ(e["fallbackUrl"], fallback_url());
        }
    ASSERT_GE(progress.size(), 2u);
    EXPECT_EQ(progress.front(), 0);
    EXPECT_EQ(progress.back(), 100);
    // Only changed values are emitted, so each run gives at most 101 (0 to 100), and four runs at
    // most 404.
    EXPECT_LE(progress.size(), 4u * 101);

    const auto reports = service_.reports();
    // One successful download report per run, four runs in all.
    ASSERT_EQ(reports.size(), 4u);
    EXPECT_EQ(reports[0]["stage"], "download");
    EXPECT_EQ(reports[0]["ok"], true);
    EXPECT_EQ(reports[0]["targetVersion"], "0.5.0");
    EXPECT_EQ(reports[0]["fromVersion"], "0.4.0");
}

TEST_F(UpdateCheckRunTest, WithoutContentLengthProgressStaysAtZero) {
    service_.offer("0.5.0", kPackage);
    service_.plan().package_length = false;
    ASSERT_TRUE(run_update_check(state(), app(), service_.api_base(), "cn"));
    std::vector<std::string> seen;
    for (const auto& e : statuses()) seen.push_back(e["phase"].get<std::string>() + ":" + e["progress"].dump());
    // Without a length no percentage can be computed, so the single downloading event stays at 0.
    EXPECT_EQ(seen, (std::vector<std::string>{"checking:null", "downloading:0", "readyToInstall:null"}));
}

TEST_F(UpdateCheckRunTest, SkippedVersionAndExhaustedCountNeverDownload) {
    service_.offer("0.5.0", kPackage);
    // The skip key matches the offered version, so the run reports noUpdate.
    ASSERT_TRUE(meta_set(*state().store, kSkipVersionKey, "0.5.0"));
    ASSERT_TRUE(run_update_check(state(), app(), service_.api_base(), "cn"));
    EXPECT_EQ(status_json()["phase"], "noUpdate");

    ASSERT_TRUE(meta_set(*state().store, kSkipVersionKey, ""));
    // A count of 3 recorded for the offered version sends the run straight to fallback, with no
    // package request and no report.
    ASSERT_TRUE(meta_set(*state().store, kFailuresKey, "0.5.0:3"));
    ASSERT_TRUE(run_update_check(state(), app(), service_.api_base(), "cn"));
    const auto s = status_json();
    EXPECT_EQ(s["phase"], "fallback");
    EXPECT_EQ(s["version"], "0.5.0");
    EXPECT_EQ(s["error"], nullptr);
    EXPECT_TRUE(service_.requests("/pkg").empty());
    EXPECT_TRUE(service_.report_bodies().empty());
}

TEST_F(UpdateCheckRunTest, TwoFailuresThenSuccessRetriesAfterBothPauses) {
    service_.offer("0.5.0", kPackage);
    // The first two package requests fail with 500 and the third succeeds.
    service_.plan().package_faults = {500, 500};
    const auto started = std::chrono::steady_clock::now();
    LogCapture log;
    ASSERT_TRUE(run_update_check(state(), app(), service_.api_base(), "cn"));
    const auto elapsed = std::chrono::steady_clock::now() - started;
    const std::string lines = log.text();

    EXPECT_EQ(status_json()["phase"], "readyToInstall");
    // A successful download resets the version's failure count to 0.
    EXPECT_EQ(meta(kFailuresKey), "0.5.0:0");
    EXPECT_EQ(service_.requests("/pkg").size(), 3u);
    // At least the sum of the two back-off pauses must have passed.
    EXPECT_GE(elapsed, std::chrono::milliseconds(500));  // the two pauses, 100 ms and 400 ms here
    EXPECT_NE(lines.find("更新包下载失败，退避重试"), std::string::npos);
    EXPECT_NE(lines.find("attempt=1"), std::string::npos) << lines;
    EXPECT_NE(lines.find("attempt=2"), std::string::npos);
    // The retries do not touch the status: one downloading record before the progress.
    int downloading_at_zero = 0;
    // Retries emit no new downloading event, so the count at 0 stays at one.
    for (const auto& e : statuses()) downloading_at_zero += e["phase"] == "downloading" && e["progress"] == 0;
    EXPECT_EQ(downloading_at_zero, 1);

    const auto reports = service_.reports();
    // Each attempt is reported: two failures, whose error quotes the HTTP status, then one
    // success.
    ASSERT_EQ(reports.size(), 3u);
    EXPECT_EQ(reports[0]["error"], "Download request failed with status: 500 Internal Server Error");
    EXPECT_EQ(reports[1]["ok"], false);
    EXPECT_EQ(reports[2]["ok"], true);
}

TEST_F(UpdateCheckRunTest, FailuresEndInFallbackWithTheUserMessage) {
    struct Case {
        const char* name;
        std::function<void()> prepare;
        const char* message;
        size_t package_requests;
        const char* stage;
    };
    // Each case gives the expected user message, the number of package requests and the report
    // stage.
    const Case cases[] = {
        {"404", [&] { service_.plan().package_faults = {404, 404, 404}; }, "更新服务暂时不可用", 3, "download"},
        {"504", [&] { service_.plan().package_faults = {504, 504, 504}; }, "网络超时", 3, "download"},
        {"tampered",
         [&] {
             // The plan is shared with the server thread, so it is changed under the service's
             // mutex.
             std::lock_guard lock(service_.mutex());
             service_.plan().package = kPackage + "x";
         },
         "更新包校验失败", 1, "verify"},
        {"dns",
         [&] {
             // A label longer than 63 bytes fails inside the resolver library; nothing is sent.
             std::lock_guard lock(service_.mutex());
             service_.plan().manifest["url"] = "http://" + std::string(70, 'a') + ".invalid/pkg";
         },
         "网络连接失败", 0, "download"},
        {"refused",
         [&] {
             std::lock_guard lock(service_.mutex());
             // Port 1 refuses the connection, so the package endpoint is never reached.
             service_.plan().manifest["url"] = "http://127.0.0.1:1/pkg";
         },
         "网络连接失败", 0, "download"},
        {"accepted, then stalled",
         [&] {
             std::lock_guard lock(service_.mutex());
             // The one-second stall timeout expires long before the five-minute stall, on each of
             // the three attempts.
             state().updater_settings.download_stall_timeout = std::chrono::seconds(1);
             service_.plan().manifest["url"] = service_.package_url();
             service_.plan().package_stall = std::chrono::minutes(5);
         },
         "网络超时", 3, "download"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Request and report counts accumulate across cases, so each case compares differences.
        const size_t before = service_.requests("/pkg").size();
        const size_t reports_before = service_.reports().size();
        // Resetting the failure count gives every case its full three attempts instead of an early
        // fallback.
        ASSERT_TRUE(meta_set(*state().store, kFailuresKey, ""));
        service_.offer("0.5.0", kPackage);
        c.prepare();
        ASSERT_TRUE(run_update_check(state(), app(), service_.api_base(), "cn"));
        const auto s = status_json();
        EXPECT_EQ(s["phase"], "fallback");
        EXPECT_EQ(s["version"], "0.5.0");
        EXPECT_EQ(s["error"], c.message);
        EXPECT_EQ(service_.requests("/pkg").size() - before, c.package_requests);
        const auto reports = service_.reports();
        const size_t sent = reports.size() - reports_before;
        // A verify failure is reported once; a download failure once per attempt, three times.
        EXPECT_EQ(sent, std::string(c.stage) == "verify" ? 1u : 3u);
        for (size_t i = reports_before; i < reports.size(); ++i) EXPECT_EQ(reports[i]["stage"], c.stage);
    }
    // The last case leaves three failures recorded for the version.
    EXPECT_EQ(meta(kFailuresKey), "0.5.0:3");
}

TEST_F(UpdateCheckRunTest, FailedCheckIsReportedAndShown) {
    service_.plan().check_status = 500;
    ASSERT_TRUE(run_update_check(state(), app(), service_.api_base(), "cn"));
    const auto s = status_json();
    EXPECT_EQ(s["phase"], "failed");
    EXPECT_EQ(s["error"], "更新服务暂时不可用");
    EXPECT_EQ(s["version"], nullptr);
    EXPECT_EQ(s["fallbackUrl"], fallback_url());
    const auto bodies = service_.report_bodies();
    ASSERT_EQ(bodies.size(), 1u);
    // The body has its keys in alphabetical order, and targetVersion repeats the current version
    // because no target is known.
    EXPECT_EQ(bodies[0],
              R"({"deviceId":"test-device","edition":"cn","error":"Update check failed with status: 500 Internal )"
              R"(Server Error","fromVersion":"0.4.0","installMethod":"upgrade","ok":false,"platform":"linux-x86_64",)"
              R"("stage":"check","targetVersion":"0.4.0"})");

    // A service that cannot be reached: the report fails quietly, the status still says why.
    LogCapture log;
    // Both the check and the report fail against this address; only the report failure goes to the
    // log.
    ASSERT_TRUE(run_update_check(state(), app(), "http://127.0.0.1:1/v1", "cn"));
    EXPECT_EQ(status_json()["error"], "网络连接失败");
    EXPECT_NE(log.text().find("更新遥测上报失败"), std::string::npos);
}

TEST_F(UpdateCheckRunTest, SilentEndpointTimesOut) {
    // The 200 ms check timeout expires long before the two-second stall.
    state().updater_settings.check_timeout = std::chrono::milliseconds(200);
    service_.plan().check_stall = std::chrono::seconds(2);
    ASSERT_TRUE(run_update_check(state(), app(), service_.api_base(), "cn"));
    EXPECT_EQ(status_json()["phase"], "failed");
    EXPECT_EQ(status_json()["error"], "网络超时");
    const auto reports = service_.reports();
    ASSERT_EQ(reports.size(), 1u);
    // The report carries the timeout text, while the status shows the user message.
    EXPECT_NE(reports[0]["error"].get<std::string>().find("timed out"), std::string::npos);
}

TEST_F(UpdateCheckRunTest, SilentReportEndpointDoesNotHoldTheRun) {
    state().updater_settings.report_timeout = std::chrono::milliseconds(200);
    service_.plan().check_status = 500;
    service_.plan().report_stall = std::chrono::seconds(30);
    LogCapture log;
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(run_update_check(state(), app(), service_.api_base(), "cn"));
    // The run ends far sooner than the 30-second stall because the report times out at 200 ms.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    EXPECT_EQ(status_json()["phase"], "failed");
    EXPECT_NE(log.text().find("更新遥测上报失败"), std::string::npos);
}

TEST_F(UpdateCheckRunTest, UnusableAddressFailsTheRunAndTheStatus) {
    // An address that cannot be used fails the run itself, sets the failed status and sends no
    // request.
    auto r = run_update_check(state(), app(), "not-an-address", "cn");
    ASSERT_FALSE(r);
    EXPECT_EQ(status_json()["phase"], "failed");
    EXPECT_TRUE(service_.requests("/").empty());
}

TEST_F(UpdateCheckRunTest, VerifiedCacheIsUsedWithoutDownload) {
    service_.offer("0.5.0", kPackage);
    ASSERT_TRUE(write_update_cache(cache_dir(), kPackage, {"0.5.0", false}));
    // Using the verified cache also resets the recorded failure count to 0.
    ASSERT_TRUE(meta_set(*state().store, kFailuresKey, "0.5.0:1"));
    ASSERT_TRUE(run_update_check(state(), app(), service_.api_base(), "cn"));
    EXPECT_EQ(status_json()["phase"], "readyToInstall");
    EXPECT_TRUE(service_.requests("/pkg").empty());
    EXPECT_TRUE(service_.report_bodies().empty());
    EXPECT_EQ(meta(kFailuresKey), "0.5.0:0");

    // A cached copy that fails verification is downloaded again.
    ASSERT_TRUE(write_update_cache(cache_dir(), kPackage + "x", {"0.5.0", false}));
    ASSERT_TRUE(run_update_check(state(), app(), service_.api_base(), "cn"));
    EXPECT_EQ(service_.requests("/pkg").size(), 1u);
    EXPECT_EQ(read_cached_package(cache_dir()), kPackage);
}

TEST_F(UpdateCheckRunTest, UnwritableCacheStillEndsReady) {
    service_.offer("0.5.0", kPackage);
    // A plain file at the cache path makes writing the cache fail.
    std::ofstream(cache_dir()) << "a file where the folder should be";
    LogCapture log;
    ASSERT_TRUE(run_update_check(state(), app(), service_.api_base(), "cn"));
    const std::string lines = log.text();
    EXPECT_EQ(status_json()["phase"], "readyToInstall");
    size_t warnings = 0;
    // Counts every occurrence of the warning in the log; exactly one is expected.
    for (size_t at = lines.find("更新包落盘失败"); at != std::string::npos; at = lines.find("更新包落盘失败", at + 1))
        ++warnings;
    EXPECT_EQ(warnings, 1u);
}

}  // namespace
}  // namespace harbelle::updater_test
