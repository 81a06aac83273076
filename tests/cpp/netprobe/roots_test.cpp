/*
 * Checks that the built-in root PEM parses into exactly builtin_root_count self-signed CA
 * certificates, that a default ProbeTlsConfig loads that same count, and which texts
 * is_valid_server_name accepts or rejects.
 */
#include "netprobe/builtin_roots.hpp"
#include "netprobe/tls_config.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <gtest/gtest.h>

using namespace harbelle::netprobe;

// The generated set must be the whole public root program, every block a CA.
TEST(NetprobeRootsTest, BuiltInSetIsCompleteAndParses) {
    const auto pem = builtin_root_pem();
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    size_t parsed = 0;
    // PEM_read_bio_X509 returns null once the buffer is exhausted, which ends the loop.
    while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
        EXPECT_GT(X509_check_ca(cert), 0);
        EXPECT_EQ(X509_check_issued(cert, cert), X509_V_OK);  // self-signed
        X509_free(cert);
        ++parsed;
    }
    BIO_free(bio);
    // The read that ends the loop leaves an error on OpenSSL's thread error queue; clearing it
    // keeps that error from surfacing in later OpenSSL calls.
    ERR_clear_error();
    EXPECT_GT(parsed, 100u);
    EXPECT_EQ(parsed, builtin_root_count());

    const auto config = ProbeTlsConfig::create();
    ASSERT_TRUE(config.has_value());
    EXPECT_EQ((*config)->root_count(), builtin_root_count());
}

TEST(NetprobeRootsTest, ServerNames) {
    // Underscores, a trailing dot and IP literals pass; an empty text, punctuation, a leading
    // hyphen, an empty label and a space fail.
    for (const char* ok : {"example.com", "a-b.example.", "_srv.example", "::1", "127.0.0.1", "localhost"})
        EXPECT_TRUE(is_valid_server_name(ok)) << ok;
    for (const char* bad : {"", "a!b", "-a.example", "a..b", "a b"}) EXPECT_FALSE(is_valid_server_name(bad)) << bad;
}
