// One upload and one download through the development service's object
// storage over HTTPS, as the pages drive them: init, presign, put_part per
// part, complete, then the download address, download_file and a range read.
// Skipped when Node or the service's packages are not installed.
#include "commands/transfer_commands.hpp"
#include "support/command_harness.hpp"
#include "support/dev_service.hpp"

#include <gtest/gtest.h>

#include <fstream>

using namespace harbelle;
using namespace harbelle::testing;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

// One JSON call of the service on `client`; `token` adds the bearer.
json call(const DevService& service, HttpClient& client, const std::string& method, const std::string& path,
          const json& body = nullptr, const std::string& token = "") {
    // The URL is the service origin plus path; a non-null body is sent as JSON with its content
    // type.
    HttpRequest r;
    r.method = method;
    r.url = service.origin() + path;
    if (!token.empty()) r.headers.emplace_back("Authorization", "Bearer " + token);
    if (!body.is_null()) {
        r.body = body.dump();
        r.headers.emplace_back("Content-Type", "application/json");
    }
    auto response = client.send(r);
    // A failed send or an empty body gives null. parse with exceptions off gives a discarded value
    // on bad JSON, so callers check is_object or contains instead of catching.
    if (!response || response->body.empty()) return nullptr;
    return json::parse(response->body, nullptr, false);
}

}  // namespace

TEST(DevServiceTransferTest, UploadInPartsThenDownloadAndReadARange) {
    DevService service;
    // Without the service the test is skipped, not failed.
    if (!service.start()) GTEST_SKIP() << "the development service cannot run here (node or its packages missing)";
    CommandHarness h{register_transfer_commands};
    // The transfer commands use the state's client, so it must trust the service's CA before any
    // command runs.
    h.state().client = HttpClient::create(HttpOptions{std::chrono::milliseconds(15000), 16, service.ca_pem()}).value();
    auto& client = *h.state().client;

    const auto info = call(service, client, "GET", "/__dev");
    ASSERT_TRUE(info.is_object());
    // Opens a session for the demo user that /__dev reports; its access token is the bearer for
    // every later call.
    const auto session = call(service, client, "POST", "/__dev/users/" + info["demoUserId"].get<std::string>() + "/session",
                              json::object());
    const std::string token = session.at("accessToken");

    // 12 MiB and a bit: three parts of the service's part size.
    std::string content(12 * 1024 * 1024 + 12345, '\0');
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 7919) >> 3);
    const std::string path = h.dir().write("take.mov", content).string();
    // hash_file's result is sent as the sha256 field of the init body.
    const auto digest = h.call("hash_file", {{"path", path}, {"taskId", "up"}});
    ASSERT_TRUE(digest) << digest.error();

    const auto init = call(service, client, "POST", "/v1/uploads/init",
                           {{"clientRequestId", "6f1c1d9e-4c1a-4a9b-9d6e-2f0b8f3a1c77"},
                            {"name", "take.mov"},
                            {"size", content.size()},
                            {"sha256", std::get<json>(digest->value)},
                            {"mimeType", "video/quicktime"}},
                           token);
    ASSERT_TRUE(init.contains("sessionId")) << init.dump();
    const std::string session_id = init["sessionId"];
    // Part size and part count come from the service's init answer, not from the test.
    const uint64_t part_size = init["partSize"], parts = init["totalParts"];
    json numbers = json::array();
    // Part numbers start at 1, which the offset formula below relies on.
    for (uint64_t n = 1; n <= parts; ++n) numbers.push_back(n);
    const auto presigned = call(service, client, "POST", "/v1/uploads/" + session_id + "/parts",
                                {{"partNumbers", numbers}}, token);

    json done = json::array();
    for (const auto& p : presigned.at("parts")) {
        const uint64_t n = p["partNumber"];
        // Part n covers [(n-1)*part_size, min(n*part_size, size)). For example, with a part_size
        // of 5 MiB, part 3 would start at 10 MiB and end at the file's last byte.
        const uint64_t start = (n - 1) * part_size, end = std::min<uint64_t>(n * part_size, content.size());
        // Each part is sent under its own attempt id. The etag that put_part returns is collected
        // for the complete call.
        const auto etag = h.call("put_part", {{"path", path}, {"url", p["url"]}, {"start", start}, {"end", end},
                                              {"taskId", "up"}, {"attemptId", std::to_string(n)}});
        ASSERT_TRUE(etag) << etag.error();
        done.push_back({{"partNumber", n}, {"etag", std::get<json>(etag->value)}});
        // The part's attempt key is cleared as soon as that part is done.
        ASSERT_TRUE(h.call("finish_upload_part", {{"taskId", "up"}, {"attemptId", std::to_string(n)}}));
    }
    const auto completed =
        call(service, client, "POST", "/v1/uploads/" + session_id + "/complete", {{"parts", done}}, token);
    ASSERT_TRUE(completed.contains("node")) << completed.dump();
    // finish_upload drops the task key once the service has accepted the upload.
    ASSERT_TRUE(h.call("finish_upload", {{"taskId", "up"}}));

    const auto address = call(service, client, "GET", "/v1/files/" + completed["node"]["id"].get<std::string>() +
                                                 "/download-url", nullptr, token);
    const std::string url = address.at("url");
    const auto dest = h.dir() / "copy.mov";
    // The download runs under its own task id, separate from the upload's.
    const auto downloaded = h.call("download_file", {{"url", url}, {"dest", dest.string()}, {"taskId", "down"}});
    ASSERT_TRUE(downloaded) << downloaded.error();
    std::ifstream in(dest, std::ios::binary);
    EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(in), {}) == content);
    // The last progress event reports the full size as both downloaded and total.
    EXPECT_EQ(h.app().events("download-progress").back(),
              json({{"taskId", "down"}, {"downloaded", content.size()}, {"total", content.size()}}));

    // The end is inclusive: 5 MiB - 3 through 5 MiB + 4 is eight bytes, offsets 5242877 to
    // 5242884.
    const auto range = h.call("read_remote_range", {{"url", url}, {"start", 5 * 1024 * 1024 - 3}, {"end", 5 * 1024 * 1024 + 4}});
    ASSERT_TRUE(range) << range.error();
    EXPECT_EQ(std::get<std::string>(range->value), content.substr(5 * 1024 * 1024 - 3, 8));
}
