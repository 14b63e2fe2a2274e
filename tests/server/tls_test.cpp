// PEM reading, certificate sets and their reload. The handshake itself is
// checked against openssl and curl by https_checks.py.
#include <gtest/gtest.h>

#include "platform/system.h"
#include "server/connection.h"
#include "server/pem.h"
#include "server/tls.h"
#include "server/tls_reload.h"
#include "fixtures/temp_dir.h"

namespace karvo::server {
namespace {

std::string data(const std::string& name) {
    auto bytes = platform::read_file(std::string(KARVO_TESTS_DIR) + "/server/tls_data/" + name);
    EXPECT_TRUE(bytes.ok()) << name;
    return bytes.ok() ? *bytes : std::string();
}

std::string block(std::string_view label, std::string_view body = "QUJD") {
    return "-----BEGIN " + std::string(label) + "-----\n" + std::string(body) + "\n-----END " + std::string(label) +
           "-----\n";
}

TEST(Pem, BlocksInOrderWhateverSurroundsThem) {
    const std::string cert = block("CERTIFICATE");
    const std::string text = "Bag Attributes\r\n    localKeyID: 01\r\n-----BEGIN CERTIFICATE-----\r\nQUJD\r\n"
                             "-----END CERTIFICATE-----  \r\nsubject=CN = x\n" + block("PRIVATE KEY");
    const auto blocks = pem_blocks(text);
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_EQ(blocks[0].label, "CERTIFICATE");
    EXPECT_EQ(blocks[0].text, cert);
    EXPECT_EQ(blocks[1].label, "PRIVATE KEY");
    // Half-written files give their complete blocks only.
    EXPECT_EQ(pem_blocks(cert + "-----BEGIN CERTIFICATE-----\nQU").size(), 1u);
    EXPECT_EQ(pem_blocks("-----BEGIN CERTIFICATE-----\nQUJD\n-----END PRIVATE KEY-----\n" + cert).size(), 0u);
    EXPECT_EQ(pem_blocks("-----BEGIN A-----\n-----BEGIN B-----\nQUJD\n-----END B-----\n").size(), 0u);
}

TEST(Pem, CertificatesAndKeysAreCheckedByLabel) {
    struct Case {
        std::string text;
        std::string certificates;  // the error, or "" when the text is a chain
        std::string key;           // the error, or "" when the text holds one usable key
    };
    const std::string encrypted_legacy = "-----BEGIN RSA PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\nQUJD\n"
                                         "-----END RSA PRIVATE KEY-----\n";
    const Case cases[] = {
        {block("CERTIFICATE") + block("CERTIFICATE"), "", "unexpected PEM block CERTIFICATE"},
        {"", "no PEM certificate found", "no PEM private key found"},
        {block("PRIVATE KEY"), "unexpected PEM block PRIVATE KEY", ""},
        {block("EC PARAMETERS") + block("EC PRIVATE KEY"), "unexpected PEM block EC PARAMETERS", ""},
        {block("RSA PRIVATE KEY"), "unexpected PEM block RSA PRIVATE KEY", ""},
        {block("PRIVATE KEY") + block("PRIVATE KEY"), "unexpected PEM block PRIVATE KEY", "more than one private key"},
        {block("ENCRYPTED PRIVATE KEY"), "unexpected PEM block ENCRYPTED PRIVATE KEY",
         "encrypted private keys are not supported"},
        {encrypted_legacy, "unexpected PEM block RSA PRIVATE KEY", "encrypted private keys are not supported"},
    };
    for (const Case& c : cases) {
        const auto certificates = pem_certificates(c.text);
        EXPECT_EQ(certificates.ok() ? "" : certificates.error().message(), c.certificates) << c.text;
        const auto key = pem_private_key(c.text);
        EXPECT_EQ(key.ok() ? "" : key.error().message(), c.key) << c.text;
    }
}

TEST(TlsCredentials, ErrorsNameTheFileAtFault) {
    const TlsFiles files{"c.pem", "k.pem", "ca.pem"};
    struct Case {
        TlsMaterial material;
        std::string error_start;  // "" when the set loads
    };
    const Case cases[] = {
        {{data("first.pem"), data("first.key"), data("second.pem")}, ""},
        {{data("first.pem"), data("first-sec1.key"), std::nullopt}, ""},
        {{data("first.pem"), data("second.key"), std::nullopt},
         "TLS key file k.pem: does not match the certificate in c.pem"},
        {{data("first.key"), data("first.key"), std::nullopt},
         "TLS certificate file c.pem: unexpected PEM block PRIVATE KEY"},
        {{block("CERTIFICATE"), data("first.key"), std::nullopt}, "TLS certificate file c.pem: X509 - "},
        {{data("first.pem"), block("PRIVATE KEY"), std::nullopt}, "TLS key file k.pem: PK - "},
        {{data("first.pem"), data("first.key"), ""}, "TLS client CA file ca.pem: no PEM certificate found"},
    };
    for (const Case& c : cases) {
        const auto made = make_credentials(files, c.material);
        if (c.error_start.empty()) {
            EXPECT_TRUE(made.ok()) << made.error().long_form();
        } else {
            ASSERT_FALSE(made.ok()) << c.error_start;
            EXPECT_TRUE(made.error().long_form().starts_with(c.error_start)) << made.error().long_form();
        }
    }
    const auto missing = load_credentials({"/nonexistent/c.pem", "k.pem"});
    ASSERT_FALSE(missing.ok());
    EXPECT_TRUE(missing.error().long_form().starts_with("TLS certificate file /nonexistent/c.pem: "));
}

TEST(TlsReloader, ChecksAtMostOnceASecondAndKeepsTheLastGoodSet) {
    testing::TempDir dir;
    const TlsFiles files{dir.write("c.pem", data("first.pem")), dir.write("k.pem", data("first.key"))};
    const auto initial = load_credentials(files);
    ASSERT_TRUE(initial.ok()) << initial.error().long_form();
    std::uint64_t now = 0;
    std::vector<std::string> warnings;
    TlsReloader reloader(files, *initial, [&] { return now; },
                         [&](std::string_view line) { warnings.emplace_back(line); });
    const auto* first = reloader.current().get();

    dir.write("c.pem", data("second.pem") + "\n");  // another size, so the change shows whatever the clock's grain
    dir.write("k.pem", data("second.key"));
    now = 999999999;
    EXPECT_EQ(reloader.current().get(), first) << "checked within the second";
    now = 1000000000;
    const auto* second = reloader.current().get();
    EXPECT_NE(second, first);

    dir.write("k.pem", data("first.key") + "\n");  // mismatched pair
    for (int i = 2; i < 5; ++i) {
        now = std::uint64_t(i) * 1000000000;
        EXPECT_EQ(reloader.current().get(), second);
    }
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_TRUE(warnings[0].starts_with("warning: TLS files changed but could not be loaded; the previous "
                                        "certificate stays in use: TLS key file " + files.key_file + ": does not match"))
        << warnings[0];
    EXPECT_TRUE(warnings[0].ends_with("\n"));

    dir.write("c.pem", data("first.pem") + "\n\n");
    now = 5000000000;
    EXPECT_NE(reloader.current().get(), second);
    EXPECT_EQ(warnings.size(), 1u);
}

// A client that keeps failing its handshake must not flood the log: the
// first failure at once, then one line a minute at most with the count.
TEST(HandshakeFailures, FirstAtOnceThenOneLineAMinute) {
    constexpr std::uint64_t kSecond = 1000000000;
    std::uint64_t now = 5 * kSecond;
    std::vector<std::string> lines;
    HandshakeFailures failures([&] { return now; }, [&](std::string_view line) { lines.emplace_back(line); });
    failures.tick();
    EXPECT_TRUE(lines.empty());
    failures.failed("X509 - Certificate verification failed");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "warning: TLS handshake failed: X509 - Certificate verification failed (1 failed since the "
                        "server started)\n");
    now += 10 * kSecond;
    failures.failed("SSL - b");
    failures.failed("SSL - c");
    now += 49 * kSecond;
    failures.tick();
    EXPECT_EQ(lines.size(), 1u);
    now += kSecond;  // a minute after the first line
    failures.tick();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], "warning: 2 TLS handshakes failed, the last: SSL - c (3 failed since the server started)\n");
    now += 600 * kSecond;
    failures.tick();  // nothing new, nothing said
    EXPECT_EQ(lines.size(), 2u);
    failures.failed("SSL - d");  // long after the last line: at once
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[2], "warning: TLS handshake failed: SSL - d (4 failed since the server started)\n");
    EXPECT_EQ(failures.total(), 4u);
}

}  // namespace
}  // namespace karvo::server
