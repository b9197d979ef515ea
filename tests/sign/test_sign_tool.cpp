/*
 * Runs the signing program as a child process and holds its results against the launcher's own
 * functions for reading and verifying signatures. The tests work in temporary folders: keygen
 * writes a private key and prints the public one, sign reads a checksum file and leaves a ".sig"
 * beside it, and verify or the orvo functions judge that signature. Exit code 0 stands for
 * success, 1 for refused input and 2 for a call without its key option.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "launcher/package/package_signature.hpp"
#include "tests/demo/child.hpp"
#include "tests/support/temp_data_dir.hpp"

namespace fs = std::filesystem;

namespace {

// Puts the program's path in front, so callers pass only the subcommand and its arguments. An
// empty result equals no number, so it fails every comparison with an expected code.
std::optional<int> sign_tool(std::vector<std::string> args,
                             std::vector<std::string>* lines = nullptr) {
    args.insert(args.begin(), SKYLOOM_SIGN_PATH);
    auto finished = demotest::run_to_end(args);
    if (lines) *lines = finished.lines;
    return finished.exit_code;
}

// Binary mode keeps the comparison of key files byte for byte; a file that cannot be opened reads
// as empty.
std::string contents(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The vendor's whole round: a key, a signature beside the digest, and a check of it, with the
// private key owner-only and never replaced by a second keygen.
TEST(SignTool, MakesAnOwnerOnlyKeyAndSignaturesTheLauncherAccepts) {
    testsupport::TempDataDir dir;
    const fs::path key = dir.path() / "vendor.pem";
    const fs::path checksum = dir.path() / "orvo-cli-1.1.0.tar.zst.sha256";
    const std::string digest(64, 'c');
    // The temporary stream closes at the end of this statement, so the digest is on disk before
    // the tool starts.
    std::ofstream(checksum) << digest << "\n";

    // With a zero mask, inherited by the tool, the key's mode is exactly what the tool asked for.
    // The old mask returns before the first ASSERT, which could leave the test early.
    const mode_t old_mask = ::umask(0);
    std::vector<std::string> printed;
    const auto made = sign_tool({"keygen", "--key", key.string()}, &printed);
    ::umask(old_mask);
    ASSERT_EQ(made, 0);
    ASSERT_EQ(printed.size(), 1u);
    const std::string public_key = printed[0];
    ASSERT_TRUE(orvo::read_public_key(public_key));
    EXPECT_EQ(fs::status(key).permissions() & fs::perms::mask,
              fs::perms::owner_read | fs::perms::owner_write);
    // Exit code 1 alone would not show that the key survived, so its text is compared too.
    const std::string pem = contents(key);
    EXPECT_EQ(sign_tool({"keygen", "--key", key.string()}), 1);
    EXPECT_EQ(contents(key), pem);

    ASSERT_EQ(sign_tool({"sign", "--key", key.string(), "1.1.0", checksum.string()}), 0);
    auto signature = orvo::read_package_signature(contents(checksum.string() + ".sig"));
    ASSERT_TRUE(signature);
    // The digest goes in without the newline that ends the checksum file: the signature has to
    // cover the digest, not the file's raw text.
    EXPECT_TRUE(orvo::verify_package_signature("1.1.0", digest, *signature,
                                               std::vector<std::string>{public_key}));

    EXPECT_EQ(sign_tool({"verify", "--public-key", public_key, "1.1.0", checksum.string()}), 0);
    // Only the version differs from the call above, so the signature must be bound to it.
    EXPECT_EQ(sign_tool({"verify", "--public-key", public_key, "1.1.1", checksum.string()}), 1);
}

// A delta's signature vouches for its one pair of versions, and never for a package.
TEST(SignTool, SignsADeltaForItsPairOfVersions) {
    testsupport::TempDataDir dir;
    const fs::path key = dir.path() / "vendor.pem";
    std::vector<std::string> printed;
    ASSERT_EQ(sign_tool({"keygen", "--key", key.string()}, &printed), 0);
    const std::vector<std::string> keys{printed.at(0)};
    const fs::path checksum = dir.path() / "orvo-cli-1.1.0.tar.zst.from-1.0.0.delta.sha256";
    const std::string digest(64, 'd');
    std::ofstream(checksum) << digest << "\n";

    ASSERT_EQ(sign_tool({"sign", "--key", key.string(), "--delta-from", "1.0.0", "1.1.0",
                         checksum.string()}),
              0);
    auto signature = orvo::read_package_signature(contents(checksum.string() + ".sig"));
    ASSERT_TRUE(signature);
    EXPECT_TRUE(orvo::verify_delta_signature("1.1.0", "1.0.0", digest, *signature, keys));
    EXPECT_FALSE(orvo::verify_delta_signature("1.1.0", "0.9.0", digest, *signature, keys));
    // Version, digest and key are all right here; only the kind of signature is wrong.
    EXPECT_FALSE(orvo::verify_package_signature("1.1.0", digest, *signature, keys));
    EXPECT_EQ(sign_tool({"verify", "--public-key", keys[0], "--delta-from", "1.0.0", "1.1.0",
                         checksum.string()}),
              0);
    EXPECT_EQ(sign_tool({"verify", "--public-key", keys[0], "1.1.0", checksum.string()}), 1);
    EXPECT_EQ(sign_tool({"sign", "--key", key.string(), "--delta-from", "../1.0", "1.1.0",
                         checksum.string()}),
              1);
}

TEST(SignTool, RefusesWhatCouldNeverMatchAPackage) {
    testsupport::TempDataDir dir;
    const fs::path key = dir.path() / "vendor.pem";
    ASSERT_EQ(sign_tool({"keygen", "--key", key.string()}), 0);
    // The length is right and C is a hex digit, so only the letter case can cause the refusal.
    const fs::path upper = dir.path() / "upper.sha256";
    std::ofstream(upper) << std::string(64, 'C') << "\n";
    const fs::path good = dir.path() / "good.sha256";
    std::ofstream(good) << std::string(64, 'c') << "\n";

    EXPECT_EQ(sign_tool({"sign", "--key", key.string(), "1.0.0", upper.string()}), 1);
    EXPECT_EQ(sign_tool({"sign", "--key", key.string(), "../1.0", good.string()}), 1);
    // Here the key option names a checksum file, which holds no key.
    EXPECT_EQ(sign_tool({"sign", "--key", upper.string(), "1.0.0", good.string()}), 1);
    EXPECT_FALSE(fs::exists(upper.string() + ".sig"));
    EXPECT_FALSE(fs::exists(good.string() + ".sig"));
    EXPECT_EQ(sign_tool({"sign", "1.0.0", good.string()}), 2);
}

}  // namespace
