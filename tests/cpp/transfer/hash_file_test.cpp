#include "support/command_harness.hpp"
#include "commands/transfer_commands.hpp"
#include "transfer/cancel_registry.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>

using namespace harbelle;
using harbelle::testing::CommandHarness;
using namespace std::chrono_literals;

namespace {
std::expected<std::string, std::string> hash(CommandHarness& h, const std::string& path, const char* task) {
    auto answer = h.call("hash_file", {{"path", path}, {"taskId", task}});
    if (!answer) return std::unexpected(answer.error());
    return std::get<nlohmann::json>(answer->value).get<std::string>();
}
}  // namespace

TEST(HashFileTest, DigestsAndFailures) {
    CommandHarness h{register_transfer_commands};
    const auto empty = h.dir().write("empty", "");
    const auto abc = h.dir().write("abc", "abc");
    // Crosses the 1 MiB read boundary.
    const auto big = h.dir().write("big", std::string((1 << 20) + 3, 'a'));
    EXPECT_EQ(hash(h, empty, "t1"), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(hash(h, abc, "t1"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(hash(h, big, "t1"), "f5e25b6b994188fdb721357d459785dc479934edfd40f95658a45ab2ce2d8027");
    EXPECT_EQ(hash(h, (h.dir() / "missing").string(), "t1").error(), "文件读写失败");
}

TEST(HashFileTest, CancelBeforeAndDuring) {
    CommandHarness h{register_transfer_commands};
    // A sparse 64 GiB file: hashing it takes far longer than any bound below,
    // even on a fast machine, and reading it costs no disk.
    const auto huge = h.dir() / "huge";
    h.dir().write("huge", "");
    ASSERT_EQ(::truncate(huge.c_str(), 64ll << 30), 0);

    ASSERT_TRUE(h.call("cancel_upload", {{"taskId", "before"}}));
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(hash(h, huge, "before").error(), "上传已取消");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);

    auto running = h.start("hash_file", {{"path", huge.string()}, {"taskId", "during"}});
    ASSERT_EQ(running.wait_for(150ms), std::future_status::timeout);
    const auto cancelled_at = std::chrono::steady_clock::now();
    ASSERT_TRUE(h.call("cancel_upload", {{"taskId", "during"}}));
    // Bounds are loose for a loaded machine; the whole hash would take far longer.
    ASSERT_EQ(running.wait_for(5s), std::future_status::ready);
    EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at, 2s);
    EXPECT_EQ(running.get().error(), "上传已取消");
    // The registry entry stays until the task is finished.
    EXPECT_TRUE(h.state().cancel_tokens.flags.contains("during"));
}
