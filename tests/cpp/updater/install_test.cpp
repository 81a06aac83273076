// Installing: the package runs as an installer in passive mode only after its
// signature verified, on the page's request or on quit.
#include "update_fixture.hpp"

#include "updater/cache.hpp"
#include "updater/check_run.hpp"
#include "updater/install.hpp"
#include "updater/scheduler.hpp"
#include "updater/update_meta.hpp"

#include <fstream>
#include <sstream>
#include <thread>

namespace harbelle::updater_test {
namespace {

// Builds on the shared fixture. Packages are shell scripts, so "installing" means running one and
// inspecting the marker file it appends to.
class UpdateInstallTest : public UpdateTest {
protected:
    // This file exists only if some package actually ran.
    std::filesystem::path marker() const { return harness_.dir() / "installer-ran"; }
    // A stub installer that records its arguments.
    std::string installer() const { return "#!/bin/sh\necho \"$@\" >> '" + marker().string() + "'\n"; }
    // A missing marker reads as empty text.
    std::string marker_text() const {
        std::ifstream in(marker());
        std::ostringstream out;
        out << in.rdbuf();
        return out.str();
    }
    // Runs a real check against the fake service, so the package is downloaded, signature-verified
    // and held in the pending slot before any install call.
    void make_ready(const std::string& bytes) {
        service_.offer("0.5.0", bytes);
        ASSERT_TRUE(run_update_check(state(), app(), service_.api_base(), "cn"));
        ASSERT_EQ(status_json()["phase"], "readyToInstall");
    }
    // The slot is read under its mutex because updater threads also use it.
    bool pending_present() {
        std::lock_guard lock(state().pending_update_mutex);
        return state().pending_update.has_value();
    }
};

TEST_F(UpdateInstallTest, InstallsTheVerifiedPackageInPassiveModeAndExits) {
    // The installer is started apart from the call, so its marker is polled. Exit code 0 shows the
    // app asked to quit. The cache folder is removed and the last report is a successful install.
    make_ready(installer());
    auto answer = harness().call("install_pending_update", args());
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(app().exit_code(), 0);
    ASSERT_TRUE(eventually([&] { return marker_text() == "--passive\n"; })) << marker_text();
    EXPECT_EQ(status_json()["phase"], "installing");
    EXPECT_EQ(status_json()["version"], "0.5.0");
    EXPECT_FALSE(std::filesystem::exists(cache_dir()));
    const auto reports = service_.reports();
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back()["stage"], "install");
    EXPECT_EQ(reports.back()["ok"], true);
    EXPECT_EQ(reports.back()["targetVersion"], "0.5.0");
}

TEST_F(UpdateInstallTest, FailedStartRefillsTheSlotAndReports) {
    // These bytes have no interpreter line, so starting them as a program fails.
    make_ready("no interpreter line: not a program");
    // A temporary folder of this test's own, to see what the install leaves in it.
    const auto tmp = harness_.dir() / "tmp";
    std::filesystem::create_directory(tmp);
    const char* saved = std::getenv("TMPDIR");
    const std::string saved_tmp = saved ? saved : "";
    ::setenv("TMPDIR", tmp.c_str(), 1);
    auto answer = harness().call("install_pending_update", args());
    // TMPDIR is restored before any assertion can end the test early, so later tests see the
    // original value.
    if (saved) ::setenv("TMPDIR", saved_tmp.c_str(), 1);
    else ::unsetenv("TMPDIR");
    EXPECT_TRUE(std::filesystem::is_empty(tmp));
    ASSERT_FALSE(answer);
    EXPECT_NE(answer.error().find("failed to start the installer"), std::string::npos) << answer.error();
    // -1 means no exit was requested.
    EXPECT_EQ(app().exit_code(), -1);
    // After the failed start the package is put back into the slot, so the user can retry.
    EXPECT_TRUE(pending_present());
    const auto s = status_json();
    EXPECT_EQ(s["phase"], "failed");
    EXPECT_EQ(s["version"], "0.5.0");
    EXPECT_EQ(s["error"], update_error_message(answer.error()));
    EXPECT_EQ(s["fallbackUrl"], fallback_url());
    const auto reports = service_.reports();
    // The second-to-last report is the earlier successful download, and the last is the failed
    // install carrying the same error text as the answer.
    ASSERT_GE(reports.size(), 2u);
    EXPECT_EQ(reports[reports.size() - 2]["ok"], true);
    EXPECT_EQ(reports.back()["stage"], "install");
    EXPECT_EQ(reports.back()["ok"], false);
    EXPECT_EQ(reports.back()["error"], answer.error());
}

TEST_F(UpdateInstallTest, OnlyReadyToInstallInstallsAndAnEmptySlotFails) {
    // With no status set and an empty slot, the call succeeds and emits no status. Install acts
    // only from readyToInstall.
    ASSERT_TRUE(harness().call("install_pending_update", args()));
    EXPECT_TRUE(statuses().empty());

    make_ready(installer());
    {
        std::lock_guard lock(state().pending_update_mutex);
        // The status stays readyToInstall while the slot empties. The install must then fail with
        // the fixed message and set phase failed.
        state().pending_update.reset();  // a skip raced with the run
    }
    auto answer = harness().call("install_pending_update", args());
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "没有待安装的更新");
    EXPECT_EQ(status_json()["phase"], "failed");
    EXPECT_EQ(status_json()["error"], "没有待安装的更新");
    EXPECT_FALSE(std::filesystem::exists(marker()));
}

TEST_F(UpdateInstallTest, RestoredPackageGetsTheOfferedUpdateOrIsStale) {
    // A restored cache carries no update from the endpoint. The install fetches one, and because
    // the service now offers 0.6.0 rather than the cached 0.5.0, it fails. Both the cache folder
    // and the slot are cleared.
    ASSERT_TRUE(write_update_cache(cache_dir(), installer(), {"0.5.0", true}));
    ASSERT_TRUE(restore_cached_update(state(), app(), service_.api_base(), "cn"));
    service_.offer("0.6.0", installer());
    auto answer = harness().call("install_pending_update", args());
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "更新包已过期，请重新检查更新");
    const auto s = status_json();
    EXPECT_EQ(s["phase"], "failed");
    EXPECT_EQ(s["version"], "0.5.0");
    EXPECT_EQ(s["mandatory"], true);
    EXPECT_EQ(s["error"], "更新包已过期，请重新检查更新");
    EXPECT_FALSE(std::filesystem::exists(cache_dir()));
    EXPECT_FALSE(pending_present());

    // Offered again: the endpoint's update is fetched and the package runs.
    ASSERT_TRUE(write_update_cache(cache_dir(), installer(), {"0.5.0", false}));
    ASSERT_TRUE(restore_cached_update(state(), app(), service_.api_base(), "cn"));
    service_.offer("0.5.0", installer());
    ASSERT_TRUE(harness().call("install_pending_update", args()));
    EXPECT_TRUE(eventually([&] { return marker_text() == "--passive\n"; }));
}

TEST_F(UpdateInstallTest, TamperedCachedPackageNeverRuns) {
    const std::string genuine = installer();
    // The tampered bytes differ from the genuine package that the service signs, so verification
    // must reject them.
    std::string tampered = genuine + "echo tampered >> '" + marker().string() + "'\n";
    ASSERT_TRUE(write_update_cache(cache_dir(), tampered, {"0.5.0", false}));
    service_.offer("0.5.0", genuine);
    ASSERT_TRUE(restore_cached_update(state(), app(), service_.api_base(), "cn"));
    // The genuine signature is attached to the tampered bytes. install_on_close then logs its
    // failure and leaves the retry for the next start.
    attach_cached_update(state(), service_.api_base(), "cn", "0.5.0");

    LogCapture log;
    install_on_close(state(), app());
    EXPECT_NE(log.text().find("关窗自动安装失败，留给下次启动重试"), std::string::npos);

    // The second restore shows that the quit path kept the cache. The explicit install then fails
    // on the signature, drops slot and cache, and reports the failure.
    ASSERT_TRUE(restore_cached_update(state(), app(), service_.api_base(), "cn"));
    auto answer = harness().call("install_pending_update", args());
    ASSERT_FALSE(answer);
    EXPECT_NE(answer.error().find("signature"), std::string::npos);
    EXPECT_EQ(status_json()["error"], "更新包校验失败");
    EXPECT_FALSE(pending_present());
    EXPECT_FALSE(std::filesystem::exists(cache_dir()));
    EXPECT_EQ(service_.reports().back()["ok"], false);

    // Gives a wrongly started package time to write the marker before its absence is checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(std::filesystem::exists(marker()));
    EXPECT_EQ(app().exit_code(), -1);
}

TEST_F(UpdateInstallTest, QuitInstallsOnceUnlessSkippedOrDetached) {
    make_ready(installer());
    // A skipped version makes install_on_close drop the pending package without running it.
    ASSERT_TRUE(meta_set(*state().store, kSkipVersionKey, "0.5.0"));
    install_on_close(state(), app());
    EXPECT_FALSE(pending_present());  // dropped

    // Writing an empty string clears the skip.
    ASSERT_TRUE(meta_set(*state().store, kSkipVersionKey, ""));
    ASSERT_TRUE(restore_cached_update(state(), app(), service_.api_base(), "cn"));
    install_on_close(state(), app());  // restored, no update attached
    EXPECT_FALSE(std::filesystem::exists(marker()));
    EXPECT_EQ(app().exit_code(), -1);

    make_ready(installer());
    // A ready package is installed once on quit. The second call finds the slot empty, no status
    // event is emitted, and the cache folder stays in place.
    const size_t events = statuses().size();
    install_on_close(state(), app());
    install_on_close(state(), app());  // the slot is empty now
    EXPECT_EQ(app().exit_code(), 0);
    ASSERT_TRUE(eventually([&] { return marker_text() == "--passive\n"; }));
    // Waits long enough that a second run of the installer would have appended another line.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(marker_text(), "--passive\n");
    EXPECT_EQ(statuses().size(), events);  // the quit path changes no status
    EXPECT_TRUE(std::filesystem::exists(cache_dir()));
}

}  // namespace
}  // namespace harbelle::updater_test
