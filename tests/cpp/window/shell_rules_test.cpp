/*
 * Checks the rules that guard opening external addresses and a second launch: which addresses the
 * opener accepts, how a launch request survives encoding and decoding, which arguments count as
 * deep links and where the single-instance socket lives.
 */
#include "shell/platform_commands.hpp"
#include "shell/single_instance.hpp"

#include <gtest/gtest.h>

using namespace harbelle;

TEST(Opener, AcceptsOnlyMailTelAndWebAddresses) {
    // Schemes match case-sensitively with nothing before them and need content after them, so an
    // uppercase scheme, a leading space or a scheme alone is refused.
    const std::pair<const char*, bool> cases[] = {
        {"mailto:someone@example.com", true},
        {"tel:12345", true},
        {"http://example.com", true},
        {"https://example.com/path?q=1", true},
        {"javascript:alert(1)", false},
        {"file:///etc/passwd", false},
        {"data:text/html,hi", false},
        {"word", false},
        {"https://", false},
        {"mailto:", false},
        {" https://example.com", false},
        {"HTTPS://example.com", false},
    };
    for (const auto& [address, accepted] : cases) EXPECT_EQ(opener_accepts(address), accepted) << address;
}

TEST(SingleInstance, LaunchRequestWireFormAndDeepLinks) {
    const LaunchRequest sent{{"--flag", "talvenor-harbelle-universal://open?a=1", "名字"}, "/home/u"};
    auto received = decode_launch_request(encode_launch_request(sent));
    ASSERT_TRUE(received);
    EXPECT_EQ(received->args, sent.args);
    EXPECT_EQ(received->cwd, sent.cwd);
    // Empty text, an array, wrong field types and truncated JSON must each fail to decode.
    for (const char* bad : {"", "[]", R"({"args":"x","cwd":"/"})", R"({"args":[1],"cwd":"/"})", "{"})
        EXPECT_FALSE(decode_launch_request(bad)) << bad;

    const std::vector<std::string> schemes = {"talvenor-harbelle-universal"};
    EXPECT_EQ(deep_link_arguments(sent.args, schemes),
              std::vector<std::string>{"talvenor-harbelle-universal://open?a=1"});
    // A bare scheme name, a longer scheme sharing the same prefix and a scheme not in the list are
    // all dropped.
    EXPECT_TRUE(deep_link_arguments({"talvenor-harbelle-universal", "talvenor-harbelle-universalx:a",
                                     "https://x"},
                                    schemes)
                    .empty());
    // The socket sits in the given runtime directory, named after the identifier plus the current
    // user id.
    EXPECT_EQ(single_instance_socket_path("/run/user/1", "com.orbelane.harbelle.cn"),
              "/run/user/1/com.orbelane.harbelle.cn-" + std::to_string(getuid()) + ".sock");
}
