/*
 * Tests downloading a remote object into a private preview folder, the cleaning of its file name,
 * and removal that refuses anything outside that folder. Other tests cover a link planted at the
 * folder path, a second download under the same name, the sweep of stale copies, and the allow
 * list for asset reads. PreviewFixture points XDG_CACHE_HOME and XDG_RUNTIME_DIR at temporary
 * folders for each test and restores them afterwards, so the preview folder resolves to
 * cache/harbelle-preview. A local TestHttpServer supplies the bodies and can reset, drip or stall
 * them.
 */
#include "support/command_harness.hpp"
#include "support/test_http_server.hpp"
#include "commands/transfer_commands.hpp"
#include "transfer/asset_scope.hpp"
#include "transfer/preview_source.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <thread>

using namespace harbelle;
using namespace harbelle::testing;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// Points the preview folder at a fresh cache folder for one test; the runtime
// folder is a small RAM-backed one and must never be used.
struct PreviewFixture : ::testing::Test {
    // Members are initialized in declaration order, so the saved variables are read before the
    // constructor body overwrites them.
    CommandHarness h{register_transfer_commands};
    TempDir cache, runtime;
    // An unset variable is saved as empty, and restore treats empty as unset, so a variable that
    // was set to an empty string comes back unset.
    std::string saved_cache = std::getenv("XDG_CACHE_HOME") ? std::getenv("XDG_CACHE_HOME") : "";
    std::string saved_runtime = std::getenv("XDG_RUNTIME_DIR") ? std::getenv("XDG_RUNTIME_DIR") : "";

    PreviewFixture() {
        ::setenv("XDG_CACHE_HOME", cache.path().c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
    }
    // Restoring in the destructor keeps one test's folders from leaking into later tests in the
    // same process.
    ~PreviewFixture() override {
        restore("XDG_CACHE_HOME", saved_cache);
        restore("XDG_RUNTIME_DIR", saved_runtime);
    }
    static void restore(const char* name, const std::string& value) {
        if (value.empty()) ::unsetenv(name);
        else ::setenv(name, value.c_str(), 1);
    }
    // The folder the code is expected to use under the redirected cache home.
    std::filesystem::path dir() const { return cache / "harbelle-preview"; }
};

}  // namespace

TEST(PreviewNameTest, CleaningKeepsOnlySafeCharacters) {
    // Cleaning drops every character outside its kept set instead of replacing it. Slashes and
    // spaces vanish and dots stay, so ../../ becomes ...., and the non-ASCII name keeps only .mp4;
    // an empty name stays empty.
    const std::pair<const char*, const char*> cases[] = {
        {"../../evil.mp4", "....evil.mp4"}, {"a b/c.mp4", "abc.mp4"}, {"片段.mp4", ".mp4"},
        {"take_1-final.MOV", "take_1-final.MOV"}, {"", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(clean_preview_file_name(in), out) << in;
}

TEST_F(PreviewFixture, DownloadsIntoAPrivateFolderAndRemovesOnlyItsFiles) {
    TestHttpServer server([](const TestRequest&) {
        TestResponse a;
        a.body = "frame bytes";
        return a;
    });
    // The fileName "a b/c.mp4" is saved as abc.mp4 after cleaning.
    const auto answer = h.call("download_preview_source", {{"url", server.url("/v?sig=1")}, {"fileName", "a b/c.mp4"}});
    ASSERT_TRUE(answer) << answer.error();
    const std::string path = std::get<json>(answer->value);
    EXPECT_EQ(path, (dir() / "abc.mp4").string());
    // The runtime folder stays empty, so nothing is staged there.
    EXPECT_TRUE(std::filesystem::is_empty(runtime.path()));
    EXPECT_TRUE(h.app().events("download-progress").empty());
    struct stat st{};
    // lstat is used instead of stat so that a link at the folder path would be seen as a link; the
    // mode must be exactly 0700.
    ASSERT_EQ(::lstat(dir().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // Unlike a b/c.mp4 above, these two names are refused outright with the invalid-name text.
    for (const char* bad : {"../../evil.mp4", "片段.mp4"}) {
        EXPECT_EQ(h.call("download_preview_source", {{"url", server.url("/v")}, {"fileName", bad}}).error(),
                  "临时文件名无效");
    }

    const std::string outside_text = "拒绝删除临时目录外的文件";
    std::filesystem::create_directories(dir() / "sub");
    std::ofstream(dir() / "sub" / "x.mp4") << "x";
    // Each path falls outside the rule in its own way: a file in a subfolder, a path through ..
    // that resolves back into the folder, a file of the same name in the parent, a bare relative
    // name, and the root. All get the same refusal text.
    const std::string refused[] = {(dir() / "sub" / "x.mp4").string(), (dir() / ".." / "harbelle-preview" / "abc.mp4").string(),
                                   (cache / "abc.mp4").string(), "abc.mp4", "/"};
    for (const auto& p : refused) EXPECT_EQ(h.call("remove_preview_source", {{"path", p}}).error(), outside_text) << p;
    // The refused calls left the downloaded file in place.
    EXPECT_TRUE(std::filesystem::exists(path));
    ASSERT_TRUE(h.call("remove_preview_source", {{"path", path}}));
    EXPECT_FALSE(std::filesystem::exists(path));
    // Removing the same path a second time fails with the read/write text, so a missing file is
    // not treated as success.
    EXPECT_EQ(h.call("remove_preview_source", {{"path", path}}).error(), "文件读写失败");
}

TEST_F(PreviewFixture, AFailedSourceLeavesNoPartFile) {
    TestHttpServer server([](const TestRequest&) {
        TestResponse a;
        a.body = std::string(5000, 'v');
        a.reset_after = 2000;
        return a;
    });
    const auto answer = h.call("download_preview_source", {{"url", server.url("/v")}, {"fileName", "clip.mp4"}});
    EXPECT_EQ(answer.error(), "网络请求失败，请稍后重试");
    // The preview folder exists but is empty after the failure, so the partly written file was
    // removed.
    EXPECT_TRUE(std::filesystem::is_empty(dir()));
}

TEST_F(PreviewFixture, APlantedLinkIsNotUsedAsThePreviewFolder) {
    TempDir elsewhere;
    // A link to another folder already sits at the preview folder path before any download.
    std::filesystem::create_directory_symlink(elsewhere.path(), dir());
    TestHttpServer server([](const TestRequest&) { return TestResponse{}; });
    // The download refuses the link with the read/write text instead of writing through it.
    EXPECT_EQ(h.call("download_preview_source", {{"url", server.url("/v")}, {"fileName", "a.png"}}).error(),
              "文件读写失败");
    EXPECT_TRUE(std::filesystem::is_empty(elsewhere.path()));
}

TEST_F(PreviewFixture, ASecondSourceOfTheSameNameLeavesTheFirstOneAlone) {
    const std::string object(1500, 'v');
    TestHttpServer server([&](const TestRequest&) {
        TestResponse a;
        a.body = object;
        // 1500 bytes in drips of 100 every 30ms take about 15 × 30 = 450ms, so the first download
        // is still running when the second one starts.
        a.drip_bytes = 100;
        a.drip_every = 30ms;
        return a;
    });
    auto first = h.start("download_preview_source", {{"url", server.url("/v")}, {"fileName", "clip.mp4"}});
    const auto part = dir() / "clip.mp4.part";
    while (!std::filesystem::exists(part) || std::filesystem::file_size(part) == 0) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(h.call("download_preview_source", {{"url", server.url("/v")}, {"fileName", "clip.mp4"}}).error(),
              "该文件正在下载中");
    // The refused second call leaves the first download's part file in place.
    EXPECT_TRUE(std::filesystem::exists(part));
    const auto answer = first.get();
    ASSERT_TRUE(answer) << answer.error();
    std::ifstream in(dir() / "clip.mp4", std::ios::binary);
    // The final file holds all 1500 bytes, so the refused call neither truncated nor interleaved
    // the first download's data.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), object);
}

TEST_F(PreviewFixture, CopiesOlderThanADayAreSweptAtStart) {
    std::filesystem::create_directory(dir());
    // owner_all gives the folder mode 0700; the refusals below show the sweep acts only on such a
    // folder.
    std::filesystem::permissions(dir(), std::filesystem::perms::owner_all);
    // 25 hours is past the one-day age limit.
    const auto stale_time = std::filesystem::file_time_type::clock::now() - std::chrono::hours(25);
    for (const char* name : {"old.mp4", "old.mp4.part"}) {
        std::ofstream(dir() / name) << "stale";
        std::filesystem::last_write_time(dir() / name, stale_time);
    }
    std::ofstream(dir() / "fresh.mp4") << "in use";
    std::filesystem::create_directory(dir() / "sub");
    std::filesystem::last_write_time(dir() / "sub", stale_time);

    // The count is 2, for old.mp4 and old.mp4.part. fresh.mp4 is new, and the stale sub is a
    // folder, which is left in place.
    EXPECT_EQ(sweep_preview_dir(), 2u);
    EXPECT_FALSE(std::filesystem::exists(dir() / "old.mp4"));
    EXPECT_FALSE(std::filesystem::exists(dir() / "old.mp4.part"));
    EXPECT_TRUE(std::filesystem::exists(dir() / "fresh.mp4"));
    EXPECT_TRUE(std::filesystem::exists(dir() / "sub"));

    // A folder open to others, or a link in its place, is not ours to sweep.
    std::filesystem::last_write_time(dir() / "fresh.mp4", stale_time);
    std::filesystem::permissions(dir(), std::filesystem::perms::all);
    EXPECT_EQ(sweep_preview_dir(), 0u);
    // The real folder is moved aside and a link takes its place, with 0700 restored on the target,
    // so only the link is at fault.
    std::filesystem::rename(dir(), cache / "real");
    std::filesystem::create_directory_symlink(cache / "real", dir());
    std::filesystem::permissions(cache / "real", std::filesystem::perms::owner_all);
    EXPECT_EQ(sweep_preview_dir(), 0u);
    EXPECT_TRUE(std::filesystem::exists(cache / "real" / "fresh.mp4"));
}

TEST(AssetScopeTest, AllowsThePathAndItsCanonicalForm) {
    CommandHarness h{register_transfer_commands};
    TempDir dir;
    const auto real = dir.write("real.png", "png");
    std::filesystem::create_symlink(real, dir / "alias.png");
    const std::string alias = (dir / "alias.png").string();
    const std::string dotted = (dir / "." / "real.png").string();
    // Nothing is allowed before allow_asset_read is called.
    EXPECT_FALSE(asset_path_allowed(real.string()));
    // Allowing the alias also allows the canonical path of its target.
    ASSERT_TRUE(h.call("allow_asset_read", {{"path", alias}}));
    EXPECT_TRUE(asset_path_allowed(alias));
    EXPECT_TRUE(asset_path_allowed(std::filesystem::canonical(real).string()));
    // A dotted spelling of the same file is not allowed, so lookups do not resolve the queried
    // path.
    EXPECT_FALSE(asset_path_allowed(dotted));

    const std::string missing = (dir / "not-yet.mp4").string();
    // A path that does not exist yet can still be allowed, and is then matched as given.
    ASSERT_TRUE(h.call("allow_asset_read", {{"path", missing}}));
    EXPECT_TRUE(asset_path_allowed(missing));

    // A relative path is refused with an error starting with ASSET_SCOPE_DENIED and is not added
    // to the list.
    EXPECT_TRUE(h.call("allow_asset_read", {{"path", "relative.png"}}).error().starts_with("ASSET_SCOPE_DENIED: "));
    EXPECT_FALSE(asset_path_allowed("relative.png"));
}
