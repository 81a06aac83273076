/*
 * Tests the cancel registry both through the transfer commands and directly. The cancel commands
 * insert or set a true flag under a task key or an upload-part attempt key. The finish commands
 * remove keys, and the table compares the whole registry before and after each command. The second
 * test contrasts remove_key, which leaves a subscriber's flag false, with close_key, which sets it
 * true. It also shows that a new subscription after removal starts false.
 */
#include "support/command_harness.hpp"
#include "commands/transfer_commands.hpp"
#include "transfer/cancel_registry.hpp"

#include <gtest/gtest.h>

#include <map>

using namespace harbelle;
using harbelle::testing::CommandHarness;

namespace {

// The registry as key -> value, for comparing whole states.
std::map<std::string, bool> snapshot(CancelRegistry& registry) {
    // Holds the registry's own mutex while copying, so the snapshot cannot interleave with a
    // change.
    std::lock_guard lock(registry.mutex);
    std::map<std::string, bool> out;
    for (const auto& [key, flag] : registry.flags) out[key] = flag->get();
    return out;
}

}  // namespace

TEST(CancelRegistryTest, CommandsFollowTheKeyRules) {
    struct Case {
        const char* name;
        std::map<std::string, bool> before;
        const char* command;
        nlohmann::json args;
        std::map<std::string, bool> after;
    };
    // The expected maps spell attempt keys as upload-part:<task>:<attempt>.
    const std::string t_a1 = "upload-part:T:a1", t_a2 = "upload-part:T:a2", tx_a1 = "upload-part:TX:a1";
    // In the finish_upload row, T and its two attempt keys go, while TX, TX's attempt and
    // upload-part:T (with no trailing colon) stay. Removal therefore matches upload-part:T:
    // exactly, not any id that starts with T.
    const Case cases[] = {
        {"cancel_upload inserts a true flag", {}, "cancel_upload", {{"taskId", "T"}}, {{"T", true}}},
        {"cancel_upload sets an existing flag", {{"T", false}}, "cancel_upload", {{"taskId", "T"}}, {{"T", true}}},
        {"cancel_upload_attempt uses the attempt key", {}, "cancel_upload_attempt",
         {{"taskId", "T"}, {"attemptId", "a1"}}, {{t_a1, true}}},
        {"finish_upload_part removes one attempt", {{t_a1, true}, {t_a2, false}}, "finish_upload_part",
         {{"taskId", "T"}, {"attemptId", "a1"}}, {{t_a2, false}}},
        {"finish_upload_part of a missing key changes nothing", {{"T", true}}, "finish_upload_part",
         {{"taskId", "T"}, {"attemptId", "zz"}}, {{"T", true}}},
        {"finish_upload leaves a task whose id merely begins alike",
         {{"T", true}, {t_a1, false}, {t_a2, true}, {"TX", false}, {tx_a1, true}, {"upload-part:T", false}},
         "finish_upload", {{"taskId", "T"}}, {{"TX", false}, {tx_a1, true}, {"upload-part:T", false}}},
        {"cancel_download inserts a true flag", {}, "cancel_download", {{"taskId", "D"}}, {{"D", true}}},
        {"finish_download removes the task key only", {{"D", false}, {"upload-part:D:1", false}}, "finish_download",
         {{"taskId", "D"}}, {{"upload-part:D:1", false}}},
        {"finish_download of a missing key changes nothing", {}, "finish_download", {{"taskId", "D"}}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh harness per row, so no flag leaks from one case into the next.
        CommandHarness h{register_transfer_commands};
        // subscribe_cancel inserts the key if needed; the returned flag is then set to the row's
        // starting value.
        for (const auto& [key, value] : c.before) subscribe_cancel(h.state().cancel_tokens, key)->set(value);
        auto answer = h.call(c.command, c.args);
        ASSERT_TRUE(answer) << answer.error();
        // Each of these commands answers JSON null.
        EXPECT_EQ(std::get<nlohmann::json>(answer->value), nullptr);
        EXPECT_EQ(snapshot(h.state().cancel_tokens), c.after);
    }
}

TEST(CancelRegistryTest, RemovalWakesDownloadsButNotParts) {
    CancelRegistry registry;
    // The part subscribes under its attempt key and the download under its task key; removal then
    // treats the two differently.
    Flag part = subscribe_cancel(registry, part_attempt_key("T", "a"));
    Flag download = subscribe_cancel(registry, "D");
    remove_key(registry, part_attempt_key("T", "a"));
    close_key(registry, "D");
    EXPECT_FALSE(part->get());    // a part goes on when its entry is finished
    EXPECT_TRUE(download->get());  // a download ends as cancelled
    // A later subscription under the same key starts afresh.
    EXPECT_FALSE(subscribe_cancel(registry, "D")->get());
}
