/*
 * Tests the local file commands: MIME guessing by extension, file_info for a single path,
 * scan_upload_paths for walking picked folders, and read_file_bytes under a byte cap. Most tests
 * build a CommandHarness with register_transfer_commands, create fixtures in a TempDir and run
 * commands by name, then compare the JSON answer or the exact error text. guess_mime_type and
 * file_info are also called directly. Symlinks, named pipes and names that are not UTF-8 cover the
 * cases where entries are refused or skipped.
 */
#include "support/command_harness.hpp"
#include "commands/transfer_commands.hpp"
#include "transfer/local_files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <limits>
#include <set>

using namespace harbelle;
using harbelle::testing::CommandHarness;
using harbelle::testing::TempDir;
using nlohmann::json;

namespace {

// A command failure passes through as the unexpected string, so tests can compare error text
// directly; as_json is reached only on success.
std::expected<json, std::string> call_json(CommandHarness& h, const char* name, json args) {
    auto answer = h.call(name, std::move(args));
    if (!answer) return std::unexpected(answer.error());
    return answer->as_json();
}

}  // namespace

TEST(LocalFilesTest, MimeTypeByExtension) {
    // Matching ignores case (CLIP.MP4, pic.JpEg) and uses only the last extension (x.tar.gz gives
    // gzip). A bare leading dot, a trailing dot and an unlisted extension give nothing, while
    // .b.PNG shows that a later extension after a leading dot still counts. The two film paths
    // differ only in the leading M.
    const std::pair<const char*, const char*> cases[] = {
        {"/a/CLIP.MP4", "video/mp4"}, {"/a/notes.md", "text/plain"}, {"/a/x.tar.gz", "application/gzip"},
        {"/a/pic.JpEg", "image/jpeg"}, {"/a/noext", nullptr},         {"/a/.hidden", nullptr},
        {"/a/trailing.", nullptr},     {"/a/x.docx", nullptr},        {"/a/.b.PNG", "image/png"},
        {"/a/film.\xE2\x84\xAAV", nullptr}, {"/a/film.M\xE2\x84\xAAV", "video/x-matroska"},
    };
    for (const auto& [path, type] : cases) {
        SCOPED_TRACE(path);
        // A nullptr in the table becomes std::nullopt, so the check expects no type at all rather
        // than an empty string.
        EXPECT_EQ(guess_mime_type(path), type ? std::optional<std::string>(type) : std::nullopt);
    }
}

TEST(LocalFilesTest, FileInfo) {
    CommandHarness h{register_transfer_commands};
    TempDir dir;
    const auto mp4 = dir.write("Take1.MP4", "12345");
    dir.write("noext", "");
    // The link's own extension is unlisted, so the null mimeType below shows the type is guessed
    // from the link's name while the size of 5 comes from its target.
    std::filesystem::create_symlink(mp4, dir / "link.bin");
    // A named pipe made with POSIX mkfifo is neither a regular file nor a folder, and must get the
    // same not-a-file error as a directory.
    ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
    const auto bad_name = dir.write("bad-\xff.txt", "x");

    const auto take = call_json(h, "file_info", {{"path", mp4.string()}});
    ASSERT_TRUE(take) << take.error();
    // The answer holds exactly these four keys: size is the byte count of "12345", and the name
    // keeps its original case.
    EXPECT_EQ(*take, json({{"path", mp4.string()}, {"name", "Take1.MP4"}, {"size", 5}, {"mimeType", "video/mp4"}}));
    // A link describes its target but keeps its own name.
    const auto link = call_json(h, "file_info", {{"path", (dir / "link.bin").string()}});
    ASSERT_TRUE(link) << link.error();
    EXPECT_EQ((*link)["size"], 5);
    EXPECT_EQ((*link)["mimeType"], nullptr);
    EXPECT_EQ((*call_json(h, "file_info", {{"path", (dir / "noext").string()}}))["mimeType"], nullptr);

    // The directory and the pipe both get the not-a-file text with the path appended; a missing
    // path gets the general read/write text without a path.
    const std::pair<std::string, std::string> failures[] = {
        {dir.path().string(), "不是文件：" + dir.path().string()},
        {(dir / "pipe").string(), "不是文件：" + (dir / "pipe").string()},
        {(dir / "missing").string(), "文件读写失败"},
    };
    for (const auto& [path, text] : failures) {
        SCOPED_TRACE(path);
        const auto answer = call_json(h, "file_info", {{"path", path}});
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error(), text);
    }
    // A name that is not UTF-8 cannot travel as a JSON text at all; the
    // module itself refuses it.
    ASSERT_FALSE(file_info(bad_name.string()));
    EXPECT_EQ(file_info(bad_name.string()).error().display(), "文件名无法解析");
}

// The walk sees a file, nested folders, an empty folder, links to a file and to a folder, and a
// pipe inside S.
TEST(LocalFilesTest, ScanWalksFoldersDepthFirstAndSkipsLinksAndSpecialFiles) {
    CommandHarness h{register_transfer_commands};
    TempDir dir;
    const auto s = dir / "S";
    dir.write("S/P.PNG", "png!");
    dir.write("S/sub/inner.txt", "hello");
    dir.write("S/sub/deeper/clip.Mov", "m");
    std::filesystem::create_directories(s / "E");
    std::filesystem::create_symlink(s / "P.PNG", s / "link-to-file");
    std::filesystem::create_symlink(s / "sub", s / "link-to-dir");
    ASSERT_EQ(::mkfifo((s / "pipe").c_str(), 0600), 0);
    const auto single = dir.write("single.csv", "a,b");
    std::filesystem::create_symlink(single, dir / "picked-link");

    // The picks mix a folder, a plain file, a link to that file and the pipe. The call still
    // succeeds and the file set below has single.csv only once, so links and special files picked
    // directly are skipped rather than failing the scan.
    const auto result = call_json(
        h, "scan_upload_paths",
        {{"paths", {s.string(), single.string(), (dir / "picked-link").string(), (s / "pipe").string()}}});
    ASSERT_TRUE(result) << result.error();

    // Every folder after its parent; the picked folder first.
    const auto& dirs = (*result)["directories"];
    // Four folders: S, the empty S/E, S/sub and S/sub/deeper. link-to-dir adds none, so sub is
    // reached only through its real path.
    ASSERT_EQ(dirs.size(), 4u);
    EXPECT_EQ(dirs[0], json({"S"}));
    // Returns -1 for a missing folder, which then fails the EXPECT_GT checks below.
    auto index_of = [&](const json& segs) {
        for (size_t i = 0; i < dirs.size(); ++i)
            if (dirs[i] == segs) return static_cast<int>(i);
        return -1;
    };
    EXPECT_GT(index_of({"S", "E"}), 0);
    EXPECT_GT(index_of({"S", "sub", "deeper"}), index_of({"S", "sub"}));
    EXPECT_GT(index_of({"S", "sub"}), 0);

    // Each relativePath is dumped to a string, so the set compares whole paths no matter which
    // order the files come in.
    std::set<std::string> seen;
    for (const auto& f : (*result)["files"]) {
        seen.insert(f["relativePath"].dump());
        EXPECT_EQ(f["name"], f["relativePath"].back());
    }
    // single.csv, picked alone, has a one-segment relativePath, so relative paths start at the
    // picked item.
    EXPECT_EQ(seen, (std::set<std::string>{json({"S", "P.PNG"}).dump(), json({"S", "sub", "inner.txt"}).dump(),
                                           json({"S", "sub", "deeper", "clip.Mov"}).dump(),
                                           json({"single.csv"}).dump()}));
    for (const auto& f : (*result)["files"]) {
        if (f["name"] == "P.PNG") {
            EXPECT_EQ(f, json({{"path", (s / "P.PNG").string()}, {"name", "P.PNG"}, {"size", 4},
                               {"mimeType", "image/png"}, {"relativePath", {"S", "P.PNG"}}}));
        }
        if (f["name"] == "clip.Mov") {
            EXPECT_EQ(f["mimeType"], "video/quicktime");
        }
        if (f["name"] == "single.csv") {
            EXPECT_EQ(f["mimeType"], "text/csv");
        }
    }

    // A file picked alone gives no directories; a trailing separator names the folder.
    const auto alone = call_json(h, "scan_upload_paths", {{"paths", {(s / "E").string() + "/"}}});
    ASSERT_TRUE(alone) << alone.error();
    EXPECT_EQ(*alone, json({{"files", json::array()}, {"directories", {{"E"}}}}));
}

TEST(LocalFilesTest, ScanFailsWholeOnBadNamesAndUnreadableFolders) {
    CommandHarness h{register_transfer_commands};
    TempDir dir;
    dir.write("named/ok.txt", "1");
    dir.write("named/bad-\xff.txt", "1");
    // One undecodable name anywhere in the tree fails the whole scan; ok.txt is not returned on
    // its own.
    const auto bad = call_json(h, "scan_upload_paths", {{"paths", {(dir / "named").string()}}});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "文件或目录名无法解析");

    // The root, whose filename() under std::filesystem is empty, gets the same text as an
    // undecodable name.
    EXPECT_EQ(call_json(h, "scan_upload_paths", {{"paths", {"/"}}}).error(), "文件或目录名无法解析");
    EXPECT_EQ(call_json(h, "scan_upload_paths", {{"paths", {(dir / "missing").string()}}}).error(), "文件读写失败");

    if (::geteuid() != 0) {  // root reads any folder
        dir.write("locked/inner/x.txt", "1");
        // Only inner is locked, so the failure happens while descending: an unreadable subfolder
        // fails the whole scan rather than being skipped.
        std::filesystem::permissions(dir / "locked" / "inner", std::filesystem::perms::none);
        EXPECT_EQ(call_json(h, "scan_upload_paths", {{"paths", {(dir / "locked").string()}}}).error(), "文件读写失败");
        // The permissions are restored so the temporary tree can be removed afterwards.
        std::filesystem::permissions(dir / "locked" / "inner", std::filesystem::perms::owner_all);
    }
}

TEST(LocalFilesTest, ReadFileBytesIsBoundedByTheCap) {
    CommandHarness h{register_transfer_commands};
    TempDir dir;
    const std::string content = "0123456789";
    const auto file = dir.write("ten.bin", content);
    // Calls the harness directly instead of call_json, because a successful answer is raw bytes,
    // not JSON.
    auto read = [&](const std::string& path, uint64_t cap) {
        return h.call("read_file_bytes", {{"path", path}, {"maxBytes", cap}});
    };
    // A cap equal to the 10-byte size is accepted and a cap of 9 fails, so the limit is inclusive.
    const auto exact = read(file.string(), 10);
    ASSERT_TRUE(exact) << exact.error();
    ASSERT_TRUE(exact->is_bytes());
    EXPECT_EQ(std::get<std::string>(exact->value), content);
    EXPECT_EQ(read(file.string(), 9).error(), "PREVIEW_SOURCE_TOO_LARGE");
    EXPECT_EQ(read((dir / "missing").string(), 9).error(), "文件读写失败");
    // A file whose size says 0 but that yields more bytes (as one growing
    // while it is read does) stops at the cap.
    EXPECT_EQ(read("/proc/self/status", 10).error(), "PREVIEW_SOURCE_TOO_LARGE");
    // Every cap, up to the largest, reads such a file whole and no further.
    for (const uint64_t cap : {uint64_t{1} << 20, std::numeric_limits<uint64_t>::max() - 1,
                               std::numeric_limits<uint64_t>::max()}) {
        const auto whole = read("/proc/self/status", cap);
        ASSERT_TRUE(whole) << whole.error();
        const auto& text = std::get<std::string>(whole->value);
        EXPECT_TRUE(text.starts_with("Name:")) << cap;
        EXPECT_EQ(text.back(), '\n') << cap;
        // The bound of 64u << 10 = 65536 bytes shows that reading stopped at the file's end
        // instead of filling up to the cap.
        EXPECT_LT(text.size(), 64u << 10) << cap;
    }
}
