// The scheduler, the start-up restore of the cache, and the commands.
#include "update_fixture.hpp"

#include "updater/cache.hpp"
#include "updater/scheduler.hpp"
#include "updater/update_meta.hpp"

#include <thread>

namespace harbelle::updater_test {
namespace {

using UpdateSchedulerTest = UpdateTest;

// Table-driven: each case rebuilds the cache folder and sets the skip value. It then checks
// whether restore returned a package, whether the folder survived, and that exactly one status
// event is emitted only on restore. Only the skipped case and the package-without-meta case keep
// the folder. The others delete it.
TEST_F(UpdateSchedulerTest, RestoreOffersOnlyANewerIntactPackage) {
    struct Case {
        const char* name;
        std::optional<std::string> meta;
        std::optional<std::string> package;
        const char* skip;
        bool restored;
        bool folder_kept;
    };
    const Case cases[] = {
        {"same version", R"({"version":"0.4.0","mandatory":false})", "pkg", "", false, false},
        {"older", R"({"version":"0.3.9","mandatory":false})", "pkg", "", false, false},
        {"skipped", R"({"version":"0.5.0","mandatory":false})", "pkg", "0.5.0", false, true},
        {"meta without package", R"({"version":"0.5.0","mandatory":false})", std::nullopt, "", false, false},
        {"empty package", R"({"version":"0.5.0","mandatory":false})", "", "", false, false},
        {"package without meta", std::nullopt, "pkg", "", false, true},
        {"newer", R"({"version":"0.5.0","mandatory":true})", "pkg", "", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a fresh folder, so files from the previous case cannot leak in.
        std::filesystem::remove_all(cache_dir());
        std::filesystem::create_directories(cache_dir());
        if (c.meta) harness().dir().write("update-cache/meta.json", *c.meta);
        if (c.package) harness().dir().write("update-cache/package.bin", *c.package);
        ASSERT_TRUE(meta_set(*state().store, kSkipVersionKey, c.skip));
        const size_t events = statuses().size();
        EXPECT_EQ(restore_cached_update(state(), app(), service_.api_base(), "cn").has_value(), c.restored);
        EXPECT_EQ(std::filesystem::exists(cache_dir()), c.folder_kept);
        EXPECT_EQ(statuses().size(), events + (c.restored ? 1 : 0));
    }
    // "newer" is the last case, so its status is the one left to inspect.
    const auto s = status_json();
    EXPECT_EQ(s["phase"], "readyToInstall");
    EXPECT_EQ(s["version"], "0.5.0");
    EXPECT_EQ(s["mandatory"], true);
    EXPECT_EQ(s["fallbackUrl"], fallback_url());
    std::lock_guard lock(state().pending_update_mutex);
    ASSERT_TRUE(state().pending_update);
    // Restore loads only the bytes and attaches no endpoint update.
    EXPECT_FALSE(state().pending_update->update);
    EXPECT_EQ(state().pending_update->bytes, "pkg");
    // Restoring never contacts the service.
    EXPECT_TRUE(service_.requests("/").empty());
}

// The cached 0.5.0 matches what the service offers. The scheduler is started twice, as on a page
// reload, and the restored status comes first. The endpoint update is then attached to the cached
// bytes.
TEST_F(UpdateSchedulerTest, StartRestoresThenReattachesAndChecksOnce) {
    const std::string pkg = "cached package";
    ASSERT_TRUE(write_update_cache(cache_dir(), pkg, {"0.5.0", false}));
    service_.offer("0.5.0", pkg);
    ASSERT_TRUE(harness().call("start_update_scheduler", args()));
    ASSERT_TRUE(harness().call("start_update_scheduler", args()));  // a reload: one scheduler only
    EXPECT_EQ(statuses().front()["phase"], "readyToInstall");
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(state().pending_update_mutex);
        return state().pending_update && state().pending_update->update;
    }));
    // Every call's re-attach runs although the scheduler holds a worker for good.
    ASSERT_TRUE(eventually([&] { return update_status_snapshot(state()).phase == UpdatePhase::ReadyToInstall &&
                                        service_.requests("/v1/app/update?").size() >= 3; }));
    // Waits further to show that no fourth check arrives.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // Two re-attach checks and one scheduled run; its cache hit downloads nothing.
    EXPECT_EQ(service_.requests("/v1/app/update?").size(), 3u);
    // The scheduled run finds the package in the cache, so /pkg is never requested.
    EXPECT_TRUE(service_.requests("/pkg").empty());
}

// A new store counts as a fresh install. Exactly one launch report is sent, with fromVersion null
// and installMethod fresh, and the current version 0.4.0 is recorded as last seen.
TEST_F(UpdateSchedulerTest, FreshInstallReportsLaunchOnce) {
    ASSERT_FALSE(state().store->preexisting());
    ASSERT_TRUE(harness().call("start_update_scheduler", args()));
    ASSERT_TRUE(eventually([&] { return update_status_snapshot(state()).phase == UpdatePhase::NoUpdate; }));
    const auto bodies = service_.report_bodies();
    ASSERT_EQ(bodies.size(), 1u);
    EXPECT_EQ(bodies[0], R"({"deviceId":"test-device","edition":"cn","error":null,"fromVersion":null,)"
                         R"("installMethod":"fresh","ok":true,"platform":"linux-x86_64","stage":"launch",)"
                         R"("targetVersion":"0.4.0"})");
    EXPECT_EQ(meta(kLastSeenVersionKey), "0.4.0");
}

TEST_F(UpdateSchedulerTest, UpgradedInstallOnlyRecordsTheVersion) {
    // Reopening the same database marks it preexisting, so start treats this as an upgrade. It
    // records the version but sends no report.
    auto reopened = open_storage_raw(harness().dir() / "harbelle.db");
    ASSERT_TRUE(reopened);
    ASSERT_TRUE((*reopened)->preexisting());
    state().store = *reopened;
    // A 100 ms interval lets three checks arrive well inside eventually's 5 s limit.
    state().updater_settings.scheduler_interval = std::chrono::milliseconds(100);
    ASSERT_TRUE(harness().call("start_update_scheduler", args()));
    // Runs at once and again after each pause.
    ASSERT_TRUE(eventually([&] { return service_.requests("/v1/app/update?").size() >= 3; }));
    EXPECT_EQ(meta(kLastSeenVersionKey), "0.4.0");
    EXPECT_TRUE(service_.report_bodies().empty());
}

TEST_F(UpdateSchedulerTest, CancelDuringTheAutomaticCheckLeavesNoTrace) {
    // A 3 s stall keeps the automatic check in the checking phase while the cancel is tested.
    service_.plan().check_stall = std::chrono::seconds(3);
    ASSERT_TRUE(harness().call("start_update_scheduler", args()));
    ASSERT_TRUE(eventually([&] { return service_.requests("/v1/app/update?").size() == 1; }));
    ASSERT_EQ(update_status_snapshot(state()).phase, UpdatePhase::Checking);

    LogCapture log;
    ASSERT_TRUE(harness().call("cancel_check"));
    const auto idle = status_json();
    EXPECT_EQ(idle["phase"], "idle");
    EXPECT_EQ(idle["fallbackUrl"], fallback_url());
    // 300 ms, far below the 3 s stall, is enough for the worker to notice the cancel and log it.
    // It must emit no further status after the idle one.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_NE(log.text().find("自动检查已被挂断"), std::string::npos);
    EXPECT_EQ(statuses().back(), idle);
    EXPECT_EQ(status_json(), idle);
    // launch report only
    EXPECT_EQ(service_.reports().size(), 1u);

    const size_t events = statuses().size();
    // The first cancel consumed the handle, so this one changes nothing.
    ASSERT_TRUE(harness().call("cancel_check"));  // the slot is empty now
    EXPECT_EQ(statuses().size(), events);
}

TEST_F(UpdateSchedulerTest, CancelOutsideCheckingOnlyTakesTheHandle) {
    // Outside the checking phase, cancel only takes the handle. It neither sets the flag nor
    // touches the downloading status.
    state().check_task = make_flag(false);
    const Flag handle = state().check_task;
    set_update_status(state(), app(), {UpdatePhase::Downloading, "0.5.0", false, 10});
    ASSERT_TRUE(harness().call("cancel_check"));
    EXPECT_FALSE(handle->get());
    EXPECT_FALSE(state().check_task);
    EXPECT_EQ(status_json()["phase"], "downloading");
}

TEST_F(UpdateSchedulerTest, CommandsStateSkipAndManualCheck) {
    auto state_answer = harness().call("update_state");
    ASSERT_TRUE(state_answer);
    const auto* state_text = std::get_if<JsonText>(&state_answer->value);
    ASSERT_TRUE(state_text);
    // Before any status is set, the answer equals the text of a default status.
    EXPECT_EQ(state_text->text, update_status_text({}));  // the six keys in their order

    // Field order is phase, version, mandatory, progress, error, fallbackUrl, as the downloading
    // text in the next test shows.
    set_update_status(state(), app(), {UpdatePhase::ReadyToInstall, "0.5.0", true, std::nullopt, std::nullopt, "u"});
    {
        std::lock_guard lock(state().pending_update_mutex);
        state().pending_update = PendingUpdate{std::nullopt, "b", "0.5.0"};
    }
    // An empty version is accepted but changes nothing.
    ASSERT_TRUE(harness().call("skip_update", {{"version", ""}}));
    EXPECT_EQ(status_json()["phase"], "readyToInstall");
    // Skipping the pending version writes it to the store, empties the slot and returns to idle.
    // The fallback URL "u" is kept.
    ASSERT_TRUE(harness().call("skip_update", {{"version", "0.5.0"}}));
    EXPECT_EQ(status_json(), nlohmann::json::parse(update_status_text({UpdatePhase::Idle, std::nullopt, false,
                                                                       std::nullopt, std::nullopt, "u"})));
    EXPECT_EQ(meta(kSkipVersionKey), "0.5.0");
    EXPECT_FALSE(state().pending_update);
    EXPECT_FALSE(harness().call("skip_update", nlohmann::json::object()));  // missing argument

    // A manual check clears both the skip and the failure counter. Here the service offers
    // nothing, so the answer is noUpdate.
    ASSERT_TRUE(meta_set(*state().store, kFailuresKey, "0.5.0:3"));
    auto checked = harness().call("check_update", args());
    ASSERT_TRUE(checked);
    const auto answer = checked->as_json();
    EXPECT_EQ(answer["phase"], "noUpdate");
    EXPECT_EQ(answer["fallbackUrl"], fallback_url());
    EXPECT_EQ(meta(kSkipVersionKey), "");
    EXPECT_EQ(meta(kFailuresKey), "");

    // An unusable API base fails the command.
    auto bad = harness().call("check_update", {{"apiBase", "nowhere"}, {"edition", "cn"}});
    ASSERT_FALSE(bad);
}

// The pages mirror the status by its text, so answers and events keep the six keys in order.
TEST_F(UpdateSchedulerTest, AnswersAndEventsKeepTheStatusKeyOrder) {
    // Extracts the raw text of an answer. A failed or non-text answer gives a placeholder that
    // cannot match.
    auto answer_text = [](const std::expected<Answer, std::string>& answer) {
        EXPECT_TRUE(answer) << (answer ? "" : answer.error());
        const auto* text = answer ? std::get_if<JsonText>(&answer->value) : nullptr;
        return text ? text->text : std::string("(not JSON text)");
    };
    auto last_event = [this] {
        const auto sent = app().event_texts("updater-state");
        return sent.empty() ? std::string("(no event)") : sent.back();
    };
    const std::string downloading =
        R"({"phase":"downloading","version":"0.5.0","mandatory":true,"progress":42,"error":null,"fallbackUrl":"u"})";
    const std::string no_update =
        R"({"phase":"noUpdate","version":null,"mandatory":false,"progress":null,"error":null,"fallbackUrl":)" +
        nlohmann::json(fallback_url()).dump() + "}";

    set_update_status(state(), app(), {UpdatePhase::Downloading, "0.5.0", true, 42, std::nullopt, "u"});
    struct Case {
        const char* what;
        std::string text;
        std::string expected;
    };
    // Elements of a braced list are evaluated in order. The first event is therefore read before
    // check_update runs, and the last one after it.
    const std::vector<Case> cases = {
        {"event of a set status", last_event(), downloading},
        {"update_state", answer_text(harness().call("update_state")), downloading},
        {"check_update", answer_text(harness().call("check_update", args())), no_update},
        {"event of the check's end", last_event(), no_update},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.text, c.expected);
    }
}

}  // namespace
}  // namespace harbelle::updater_test
