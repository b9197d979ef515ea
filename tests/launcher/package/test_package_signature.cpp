/*
 * Checks the signatures that vouch for downloaded packages, first as plain values, then through
 * whole installations against local servers. Two key pairs made at run time sign a version and a
 * digest, and the value tests hand the result straight to the reader and the verifier. The
 * fixture's server gives out a package, its digest and whatever signature the test has put in a
 * field, and records the requests in order. Its tests set that field, run the installer, then
 * compare errors, log text, recorded requests and files left on disk. The last test redirects from
 * a TLS server to a plain one.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "cmake_key_verdicts.hpp"
#include "launcher/data/paths.hpp"
#include "launcher/data/version_store.hpp"
#include "launcher/package/install.hpp"
#include "launcher/package/package_signature.hpp"
#include "tests/launcher/net/tls_server.hpp"
#include "tests/support/loopback_server.hpp"
#include "tests/support/package_builder.hpp"
#include "tests/support/temp_data_dir.hpp"
#include "tools/sign/signing.hpp"

namespace fs = std::filesystem;

namespace {

// The static is made on the first call and shared from then on, so signatures and public keys
// taken in different tests belong to the same pair. A failed generation throws from value().
const signing::KeyPair& key_a() {
    static const signing::KeyPair pair = signing::generate_key_pair().value();
    return pair;
}
const signing::KeyPair& key_b() {
    static const signing::KeyPair pair = signing::generate_key_pair().value();
    return pair;
}

std::string sign(const signing::KeyPair& key, const std::string& version,
                 const std::string& sha256) {
    return signing::sign_package(key.private_pem, version, sha256).value();
}

const std::string DIGEST(64, 'a');

// Success becomes an empty string, so an unexpected success shows up as a failed comparison;
// calling error() on a result that holds a value would be undefined.
std::string error_of(const std::expected<std::string, std::string>& result) {
    return result ? "" : result.error();
}

// Pins the exact bytes that get signed. The differing first lines keep a package signature from
// passing for a delta signature, and the delta message names both versions in argument order.
TEST(PackageSignatureTest, TheSignedMessageBindsVersionAndDigest) {
    EXPECT_EQ(orvo::package_signing_message("1.2.3", DIGEST),
              "orvo-cli package\n1.2.3\n" + DIGEST + "\n");
    EXPECT_EQ(orvo::delta_signing_message("1.2.3", "1.2.2", DIGEST),
              "orvo-cli delta\n1.2.3\n1.2.2\n" + DIGEST + "\n");
}

TEST(PackageSignatureTest, OnlyTheCanonicalBase64OfSixtyFourBytesReads) {
    const std::string good = sign(key_a(), "1.0.0", DIGEST);  // ends in one line break
    const std::string bare = good.substr(0, good.size() - 1);
    // 64 bytes are 21 groups of three, giving 84 characters, and one byte over, giving two
    // characters and "==".
    ASSERT_EQ(bare.size(), 88u);
    // Character 85 carries the last two bits of byte 64 and four spare bits that must be zero. B
    // is 000001 and C is 000010, so either one sets a spare bit while the length stays 88.
    const std::string other_tail = bare.substr(0, 85) + (bare[85] == 'B' ? "C" : "B") + "==";
    struct Case {
        std::string text;
        bool reads;
    };
    // Length alone does not settle it: 65 bytes also encode to 88 characters, but with a single
    // "=", while 63 bytes give 84 with no padding. One "\n" at the end is allowed; "\r\n", a
    // second "\n" or a leading space is not.
    const Case cases[] = {
        {good, true},
        {bare, true},
        {"", false},
        {"\n", false},
        {bare + "\r\n", false},
        {bare + "\n\n", false},
        {" " + bare, false},
        {bare.substr(0, 86), false},          // padding left off
        {bare.substr(0, 84) + "AA==", true},  // other bytes, still 64 of them
        {other_tail, false},                  // bits past the last byte set
        {orvo::to_base64(std::vector<unsigned char>(63)), false},
        {orvo::to_base64(std::vector<unsigned char>(65)), false},
        {bare.substr(0, 40) + "*" + bare.substr(41), false},
        {std::string(88, '='), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto read = orvo::read_package_signature(c.text);
        EXPECT_EQ(read.has_value(), c.reads);
        if (!c.reads) {
            EXPECT_EQ(read.error(), "the signature file is not base64 of 64 bytes");
        }
    }
    // The encoder adds no line break, so the round trip gives the bare text even though the input
    // had one.
    EXPECT_EQ(orvo::to_base64(*orvo::read_package_signature(good)), bare);
}

// A key the build accepts must read at run time, or every installation would fail.
TEST(PackageSignatureTest, TheBuildsKeyCheckAndTheReaderAgreeOnEveryLastCharacter) {
    for (const auto& [last, valid] : CMAKE_KEY_VERDICTS) {
        // These 44 characters spell 32 bytes: 43 letters carry 258 bits, two more than needed. The
        // spare two sit in the last letter, so with the rest fixed at A the verdict hangs on that
        // letter alone.
        const std::string key = std::string(42, 'A') + last + "=";
        EXPECT_EQ(orvo::read_public_key(key).has_value(), valid) << key;
    }
}

TEST(PackageSignatureTest, AnyListedKeyVerifiesAndAMisspelledKeyIsReported) {
    const auto signature = *orvo::read_package_signature(sign(key_a(), "1.0.0", DIGEST));
    const std::string a = key_a().public_base64, b = key_b().public_base64;
    using Keys = std::vector<std::string>;
    EXPECT_TRUE(orvo::verify_package_signature("1.0.0", DIGEST, signature, Keys{a}));
    EXPECT_TRUE(orvo::verify_package_signature("1.0.0", DIGEST, signature, Keys{b, a}));
    EXPECT_EQ(orvo::verify_package_signature("1.0.0", DIGEST, signature, Keys{b}).error(),
              "no trusted key signed version 1.0.0 with digest " + DIGEST);
    // The first key matches the signature, yet the call still fails: a malformed entry is reported
    // even when a good key stands before it.
    EXPECT_EQ(orvo::verify_package_signature("1.0.0", DIGEST, signature, Keys{a, "abc"}).error(),
              "the key \"abc\" is not base64 of 32 bytes");
    EXPECT_EQ(signing::public_key_of(key_a().private_pem), a);
}

TEST(PackageSignatureTest, OnlyAPublishedDigestIsSigned) {
    // White space on both sides is dropped, including a Windows line ending.
    EXPECT_EQ(signing::published_digest("\n " + DIGEST + "\r\n"), DIGEST);
    // The digest text itself is part of the signed message, so only 64 lower-case hex digits pass.
    // Upper case, a missing digit, a letter past f, a file name after the digest and an empty text
    // are refused.
    for (const std::string& bad : {std::string(64, 'A'), std::string(63, 'a'), DIGEST + "  f",
                                   std::string(64, 'g'), std::string()})
        EXPECT_FALSE(signing::published_digest(bad)) << bad;
}

// A loopback vendor serving one resumable package with its digest and its signature.
class SignedInstallTest : public ::testing::Test {
  protected:
    testsupport::TempDataDir data;
    std::string package = testsupport::build_tar_zst(
        {testsupport::file_entry(std::string(orvo::AGENT_EXECUTABLE), "#!/bin/sh\n", 0755)});
    // Computed from the package, so it must stay declared after it. A test may overwrite it to
    // publish a digest the package does not have.
    std::string digest = testsupport::sha256_hex(package);
    std::optional<std::string> signature;  // none: the server answers 404
    std::mutex mutex;
    std::vector<std::string> targets;
    // Declared last so that it is destroyed first: its handler uses the members above through
    // `this`.
    testsupport::LoopbackServer server;

    void SetUp() override {
        server.http.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(mutex);
            // Recorded before the answer is chosen, so a request that ends in 404 is listed too.
            targets.push_back(req.target);
            if (req.target.ends_with(".sha256.sig")) {
                if (signature)
                    res.set_content(*signature, "text/plain");
                else
                    res.status = 404;
            } else if (req.target.ends_with(".sha256")) {
                res.set_content(digest + "\n", "text/plain");
            } else {
                // A validator makes the package one a broken download would keep.
                res.set_header("ETag", "\"pkg\"");
                res.set_content(package, "application/octet-stream");
            }
        });
        server.start();
    }

    std::string url() const { return server.base_url() + "/pkg.tar.zst"; }

    // Installs as version 1.0.0 with the given keys. The log is copied out on failure as well, so
    // a test can check what was not written.
    std::expected<std::string, std::string> install(std::vector<std::string> keys,
                                                    std::string* log = nullptr) {
        // The settings hold only a pointer to this stream, so it has to outlive the install call.
        std::ostringstream out;
        orvo::InstallSettings settings{.package = {}, .checksum = {}, .log = &out};
        settings.package_keys = std::move(keys);
        auto result = orvo::install_package(
            url(), "1.0.0", [](float) {}, settings);
        if (log) *log = out.str();
        return result;
    }

    // Lists files at any depth but no directories, so empty folders left by a failed install do
    // not count, while a kept partial download does.
    std::vector<std::string> files_left() const {
        std::vector<std::string> found;
        for (const auto& entry : fs::recursive_directory_iterator(data.path()))
            if (!entry.is_directory()) found.push_back(entry.path().string());
        return found;
    }
};

TEST_F(SignedInstallTest, OnlyAPackageATrustedKeySignedForThisVersionInstalls) {
    const std::string a = key_a().public_base64, b = key_b().public_base64;
    const std::string signed_by_a = sign(key_a(), "1.0.0", digest);
    const std::string no_key =
        "Signature check failed: no trusted key signed version 1.0.0 "
        "with digest " +
        digest;
    const std::string unreadable =
        "Signature check failed: the signature file is not base64 of 64 bytes";
    struct Case {
        const char* what;
        std::optional<std::string> signature;
        std::vector<std::string> keys;
        std::string failure;  // empty: installed
    };
    // The rows with another key, version or digest hold well-formed signatures that fail only in
    // verification. The unreadable rows fail earlier, in decoding: 48 bytes make 64 characters of
    // valid base64, wrong only in length.
    const Case cases[] = {
        {"signed", signed_by_a, {a}, ""},
        {"no line break", signed_by_a.substr(0, 88), {a}, ""},
        {"old and new key", signed_by_a, {b, a}, ""},
        {"new key first", sign(key_b(), "1.0.0", digest), {b, a}, ""},
        {"missing",
         std::nullopt,
         {a},
         "Signature check failed: " + url() + ".sha256.sig: status code 404"},
        {"garbage", "not a signature\n", {a}, unreadable},
        {"empty", "", {a}, unreadable},
        {"wrong length", orvo::to_base64(std::vector<unsigned char>(48)), {a}, unreadable},
        {"another key", sign(key_b(), "1.0.0", digest), {a}, no_key},
        {"another version", sign(key_a(), "1.0.1", digest), {a}, no_key},
        {"another digest", sign(key_a(), "1.0.0", std::string(64, '0')), {a}, no_key},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The handler reads this field when the request arrives, so it must be set before install
        // runs.
        signature = c.signature;
        std::string log;
        auto result = install(c.keys, &log);
        if (c.failure.empty()) {
            ASSERT_TRUE(result) << result.error();
            // The two lines are matched as one piece, which also fixes their order: digest first,
            // signature right after.
            EXPECT_NE(log.find("  SHA256 verified\n  Signature verified\n"), std::string::npos);
            // Clears the installed version, since later rows expect no file at all under the data
            // folder.
            fs::remove_all(orvo::data_dir() / "orvo-versions");
            fs::remove(orvo::data_dir() / "orvo-cli-current");
        } else {
            EXPECT_EQ(error_of(result), c.failure);
            EXPECT_EQ(log.find("Signature verified"), std::string::npos);
            // Not even the kept download: these bytes are no more trusted next time.
            EXPECT_EQ(files_left(), std::vector<std::string>{});
        }
    }
}

TEST_F(SignedInstallTest, AnOversizedSignatureIsNotReadPastItsLimit) {
    // One byte past the limit, the smallest size that must be refused.
    signature = std::string(orvo::SIGNATURE_MAX_BYTES + 1, 'A');
    auto result = install({key_a().public_base64});
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with("Signature check failed: ")) << result.error();
    EXPECT_EQ(files_left(), std::vector<std::string>{});
}

// Only a package whose digest the vendor signed is parsed at all: the digest and its signature
// come first, and bytes that then do not match it leave no version behind.
TEST_F(SignedInstallTest, TheSignedDigestIsCheckedBeforeThePackageIsFetched) {
    const std::string a = key_a().public_base64;
    signature = sign(key_a(), "1.0.0", digest);
    ASSERT_TRUE(install({a}));
    // With keys set, the package is requested last, after its digest and signature.
    EXPECT_EQ(targets, (std::vector<std::string>{"/pkg.tar.zst.sha256", "/pkg.tar.zst.sha256.sig",
                                                 "/pkg.tar.zst"}));
    fs::remove_all(orvo::data_dir() / "orvo-versions");
    fs::remove(orvo::data_dir() / "orvo-cli-current");

    targets.clear();
    // Key b is not listed, so the install stops after the signature and the package is never
    // requested.
    signature = sign(key_b(), "1.0.0", digest);
    ASSERT_FALSE(install({a}));
    EXPECT_EQ(targets,
              (std::vector<std::string>{"/pkg.tar.zst.sha256", "/pkg.tar.zst.sha256.sig"}));

    const std::string other = testsupport::sha256_hex("other");
    // Digest and signature now agree with each other, so the check passes and the package is
    // fetched; only its real hash then gives it away.
    digest = other;
    signature = sign(key_a(), "1.0.0", other);
    EXPECT_EQ(error_of(install({a})),
              "SHA256 mismatch: expected " + other + ", got " + testsupport::sha256_hex(package));
    EXPECT_FALSE(fs::exists(orvo::version_dir("1.0.0")));
    // The ETag would let a broken download be kept for resuming, but after a mismatch nothing
    // stays.
    EXPECT_EQ(files_left(), std::vector<std::string>{});
}

TEST_F(SignedInstallTest, WithoutKeysNoSignatureIsAskedFor) {
    signature = "garbage";
    std::string log;
    ASSERT_TRUE(install({}, &log));
    // Without keys the order turns round, package first and digest second, and the unreadable
    // signature does no harm because it is not requested.
    EXPECT_EQ(targets, (std::vector<std::string>{"/pkg.tar.zst", "/pkg.tar.zst.sha256"}));
    EXPECT_EQ(log.find("Signature"), std::string::npos);
}

TEST(SignedInstallOverHttpsTest, TheSignatureOfAPackageOnHttpsStaysThere) {
    testsupport::TempDataDir data;
    const std::string package = testsupport::build_tar_zst(
        {testsupport::file_entry(std::string(orvo::AGENT_EXECUTABLE), "#!/bin/sh\n", 0755)});
    const std::string digest = testsupport::sha256_hex(package);
    testsupport::LoopbackServer plain;
    // Declared after the plain server, and so destroyed before it, because its redirect handler
    // asks that server for its address.
    testsupport::TlsServer tls;
    tls.http().Get("/p", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(package, "application/octet-stream");
    });
    tls.http().Get("/p.sha256", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(digest, "text/plain");
    });
    tls.http().Get("/p.sha256.sig", [&](const httplib::Request&, httplib::Response& res) {
        res.set_redirect(plain.base_url() + "/p.sha256.sig");
    });
    plain.http.Get("/p.sha256.sig", [&](const httplib::Request&, httplib::Response& res) {
        // This signature is a valid one by the listed key, so the install can fail only because of
        // where it came from.
        res.set_content(sign(key_a(), "1.0.0", digest), "text/plain");
    });
    plain.start();
    tls.start();
    orvo::InstallSettings settings{.package = {.ca_file = tls.ca_file()},
                                   .checksum = {.ca_file = tls.ca_file()},
                                   .log = nullptr};
    settings.package_keys = {key_a().public_base64};

    auto result = orvo::install_package(
        tls.base_url() + "/p", "1.0.0", [](float) {}, settings);

    // The error names the plain address the redirect led to, not the one first asked for.
    EXPECT_EQ(error_of(result), "Signature check failed: " + plain.base_url() +
                                    "/p.sha256.sig: refused, plain http after https");
}

}  // namespace
