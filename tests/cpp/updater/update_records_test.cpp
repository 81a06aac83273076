// Plain records and rules of the updater: status JSON, versions, stored
// counts, user messages, signatures, the cache files and report bodies.
#include "update_fixture.hpp"

#include "updater/cache.hpp"
#include "updater/check_run.hpp"
#include "updater/facility.hpp"
#include "updater/minisign.hpp"
#include "updater/report.hpp"
#include "updater/update_meta.hpp"
#include "updater/version.hpp"

#include "../support/temp_dir.hpp"

#include <sodium.h>

#include <fstream>

namespace harbelle::updater_test {
namespace {

// Decodes standard base64 with libsodium into a buffer sized to the input, which is never shorter
// than the decoded bytes, then trims it to the length reported in len.
std::string from_base64(const std::string& text) {
    std::string out(text.size(), '\0');
    size_t len = 0;
    sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                      &len, nullptr, sodium_base64_VARIANT_ORIGINAL);
    out.resize(len);
    return out;
}

std::string to_base64(const std::string& bytes) {
    // sodium_base64_ENCODED_LEN counts the terminating NUL that sodium_bin2base64 writes, so the
    // buffer includes it and the last character is dropped afterwards; 16 bytes give 25, then 24.
    std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);
    return out;
}

TEST(UpdateRecordsTest, StatusJsonKeepsAllSixKeysInOrder) {
    // A default status is idle with each optional field written as null, in a fixed key order
    // without spaces; the substr checks below compare only the leading phase key, 19 and 25
    // characters, to pin the camel-case phase names.
    EXPECT_EQ(update_status_text({}),
              R"({"phase":"idle","version":null,"mandatory":false,"progress":null,"error":null,"fallbackUrl":null})");
    const UpdateStatus downloading{UpdatePhase::Downloading, "0.5.0", true, 42, std::nullopt, "https://x/app/download"};
    EXPECT_EQ(update_status_text(downloading),
              R"({"phase":"downloading","version":"0.5.0","mandatory":true,"progress":42,"error":null,)"
              R"("fallbackUrl":"https://x/app/download"})");
    EXPECT_EQ(update_status_text({UpdatePhase::NoUpdate}).substr(0, 19), R"({"phase":"noUpdate")");
    EXPECT_EQ(update_status_text({UpdatePhase::ReadyToInstall}).substr(0, 25), R"({"phase":"readyToInstall")");
}

TEST(UpdateRecordsTest, VersionPartsAndOrder) {
    using Parts = std::vector<uint64_t>;
    // The expectations show which dot-separated pieces survive: only whole unsigned numbers,
    // optionally with a leading plus, that fit in 64 bits; "x", "3-beta", "V1", an empty piece,
    // "-2" and 2^64 are dropped and the rest stay in order.
    EXPECT_EQ(parse_version_parts("1.2.3"), (Parts{1, 2, 3}));
    EXPECT_EQ(parse_version_parts("1.x.3"), (Parts{1, 3}));
    EXPECT_EQ(parse_version_parts("1.2.3-beta"), (Parts{1, 2}));
    EXPECT_EQ(parse_version_parts("V1.2"), (Parts{2}));
    EXPECT_EQ(parse_version_parts("+1..-2.18446744073709551616.7"), (Parts{1, 7}));

    struct Case {
        const char* cached;
        bool newer;
    };
    for (const Case& c : {Case{"0.4.1", true}, Case{"0.4.0", false}, Case{"0.4.0.1", true}, Case{"0.4", false},
                          Case{"0.10.0", true}, Case{"0.3.9", false}})
        EXPECT_EQ(is_newer_version_text(c.cached, "0.4.0"), c.newer) << c.cached;
    EXPECT_EQ(compare_version_parts({1, 2}, {1, 2, 0}), std::strong_ordering::less);

    // The check's own order: semantic versions, pre-releases below releases.
    EXPECT_EQ(compare_semver("0.4.1", "0.4.0"), std::strong_ordering::greater);
    EXPECT_EQ(compare_semver("0.4.0-rc.1", "0.4.0"), std::strong_ordering::less);
    // Numeric pre-release identifiers compare as numbers, so rc.2 sorts below rc.10.
    EXPECT_EQ(compare_semver("0.4.0-rc.2", "0.4.0-rc.10"), std::strong_ordering::less);
    EXPECT_EQ(compare_semver("0.4.0", "0.4.0"), std::strong_ordering::equal);
    // A version without three parts gives no ordering, so the result tests false.
    EXPECT_FALSE(compare_semver("0.4", "0.4.0"));
}

TEST(UpdateRecordsTest, FailureCountOfStoredValue) {
    struct Case {
        const char* stored;
        uint32_t count;
    };
    // Values have the form version:count; a count comes back only when the version matches and the
    // rest is one unsigned number fitting 32 bits, optionally with a plus, so 4294967295 is kept
    // while 4294967296, a second colon, a minus, letters or nothing give 0.
    const Case cases[] = {{"0.5.0:3", 3},  {"0.6.0:7", 0}, {"0.5.0:+2", 2}, {"0.5.0:-1", 0},
                          {"0.5.0:a", 0},  {"0.5.0", 0},   {"0.5.0:", 0},   {"0.5.0:+", 0},
                          {"", 0},         {"0.5.0:4294967295", 4294967295u}, {"0.5.0:4294967296", 0},
                          {"0.5.0:1:2", 0}};
    for (const auto& c : cases) EXPECT_EQ(failure_count_from(c.stored, "0.5.0"), c.count) << c.stored;
}

TEST(UpdateRecordsTest, UserMessages) {
    struct Case {
        const char* text;
        const char* message;
    };
    // Raw error texts map to fixed messages by content: a signature failure, 404 and 500 statuses,
    // timeouts from a 408 or 504 status or from the transport, an unresolved host, and anything
    // else falls back to a generic message.
    const Case cases[] = {
        {"signature verification failed: the package does not match its signature", "更新包校验失败"},
        {"Download request failed with status: 404 Not Found", "更新服务暂时不可用"},
        {"Download request failed with status: 504 Gateway Timeout", "网络超时"},
        {"Download request failed with status: 408 Request Timeout", "网络超时"},
        {"error sending request: operation timed out: Timeout was reached", "网络超时"},
        {"error sending request: Couldn't resolve host name", "网络连接失败"},
        {"error decoding response body: Failure when receiving data from the peer", "未知错误"},
        {"Update check failed with status: 500 Internal Server Error", "更新服务暂时不可用"},
    };
    for (const auto& c : cases) EXPECT_EQ(update_error_message(c.text), c.message) << c.text;
    EXPECT_EQ(status_with_reason(404), "404 Not Found");
    EXPECT_EQ(status_with_reason(599), "599 <unknown status code>");
}

TEST(UpdateRecordsTest, CheckAddressIsBuiltVerbatim) {
    // The base is joined with the path and query as given, with the platform fixed to
    // linux-x86_64.
    EXPECT_EQ(update_check_url("https://h/v1", "cn", "0.4.0", "d-1"),
              "https://h/v1/app/update?edition=cn&platform=linux-x86_64&current=0.4.0&deviceId=d-1");
    // The endpoint check refuses a path with no scheme and a file address, and accepts plain http
    // to a loopback address with a port and query.
    EXPECT_FALSE(check_update_endpoint("h/v1/app/update"));
    EXPECT_FALSE(check_update_endpoint("file:///etc/passwd"));
    EXPECT_TRUE(check_update_endpoint("http://127.0.0.1:1/v1/app/update?x=1"));
}

TEST(UpdateRecordsTest, MinisignBothAlgorithmsAndTheTrustedComment) {
    const std::string data = "installer bytes\n";
    const std::string key = test_keys().public_key;
    // sign's second argument selects the other of the two algorithms, and both must verify against
    // the same key.
    EXPECT_TRUE(verify_minisign(data, sign(data), key));
    EXPECT_TRUE(verify_minisign(data, sign(data, true), key));

    // Each refusal must carry an error mentioning signature, whether the bytes changed, the key
    // differs, the signature is not base64 or the key is empty.
    auto expect_signature_failure = [&](const std::string& bytes, const std::string& signature,
                                        const std::string& public_key) {
        auto r = verify_minisign(bytes, signature, public_key);
        ASSERT_FALSE(r);
        EXPECT_NE(r.error().find("signature"), std::string::npos) << r.error();
    };
    expect_signature_failure("installer bytes!", sign(data), key);
    expect_signature_failure("installer bytes!", sign(data, true), key);
    expect_signature_failure(data, sign(data), other_public_key());
    expect_signature_failure(data, "not base64 at all", key);
    expect_signature_failure(data, sign(data), "");

    // A changed trusted comment breaks the global signature.
    std::string sig_file = from_base64(sign(data));
    const auto at = sig_file.find("test package");
    ASSERT_NE(at, std::string::npos);
    sig_file.replace(at, 4, "best");
    expect_signature_failure(data, to_base64(sig_file), key);
}

TEST(UpdateRecordsTest, BuiltInKeyIsOneLineOfTheKeyFile) {
    const std::string key = updater_public_key(UpdaterSettings{});
    EXPECT_EQ(key.size(), 152u);
    EXPECT_TRUE(parse_minisign_public_key(key));
}

TEST(UpdateRecordsTest, CacheFilesReadStrictly) {
    testing::TempDir dir;
    EXPECT_FALSE(read_cached_meta(dir.path()));
    // Writing stores meta.json as compact JSON with version before mandatory, with the package
    // bytes beside it.
    ASSERT_TRUE(write_update_cache(dir.path(), "pkg", {"0.4.1", true}));
    std::ifstream meta(dir / "meta.json");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(meta), {}), R"({"version":"0.4.1","mandatory":true})");
    EXPECT_EQ(read_cached_package(dir.path()), "pkg");

    // Unknown keys are tolerated, while a missing mandatory field, a non-string version, an array
    // or truncated JSON each make the read fail.
    dir.write("meta.json", R"({"version":"0.4.2","mandatory":false,"extra":1})");
    ASSERT_TRUE(read_cached_meta(dir.path()));
    EXPECT_EQ(read_cached_meta(dir.path())->version, "0.4.2");
    for (const char* bad : {R"({"version":"0.4.2"})", R"({"version":1,"mandatory":false})", "[]", "{"})
    {
        dir.write("meta.json", bad);
        EXPECT_FALSE(read_cached_meta(dir.path())) << bad;
    }
    // An empty package file counts as no cached package.
    dir.write("package.bin", "");
    EXPECT_FALSE(read_cached_package(dir.path()));

    // Removing a directory that does not exist is reported through the log, which the capture
    // checks.
    LogCapture log;
    remove_update_cache(dir / "missing");
    EXPECT_NE(log.text().find("清理更新包缓存失败"), std::string::npos);
}

TEST(UpdateRecordsTest, ReportBodiesByteForByte) {
    // Keys come out sorted alphabetically with the device id merged in and the platform fixed;
    // absent error and fromVersion become null, and quotes inside the error are escaped.
    EXPECT_EQ(update_report_body({"cn", "0.4.0", "launch", true, std::nullopt, std::nullopt, "fresh"}, "dev-1"),
              R"({"deviceId":"dev-1","edition":"cn","error":null,"fromVersion":null,"installMethod":"fresh",)"
              R"("ok":true,"platform":"linux-x86_64","stage":"launch","targetVersion":"0.4.0"})");
    EXPECT_EQ(update_report_body({"cn", "0.5.0", "verify", false, "bad \"sig\"", "0.4.0", "upgrade"}, "dev-1"),
              R"({"deviceId":"dev-1","edition":"cn","error":"bad \"sig\"","fromVersion":"0.4.0",)"
              R"("installMethod":"upgrade","ok":false,"platform":"linux-x86_64","stage":"verify",)"
              R"("targetVersion":"0.5.0"})");
}

}  // namespace
}  // namespace harbelle::updater_test
