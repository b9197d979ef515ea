// The install through a delta from the installed version, against a loopback vendor serving
// deltas made by the vendor's own library, and every way the delta path gives way to the whole
// package.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "launcher/data/marker.hpp"
#include "launcher/data/paths.hpp"
#include "launcher/package/delta_install.hpp"
#include "launcher/package/install.hpp"
#include "launcher/package/partial_download.hpp"
#include "tests/support/loopback_server.hpp"
#include "tests/support/package_builder.hpp"
#include "tests/support/temp_data_dir.hpp"
#include "tools/delta/delta_make.hpp"
#include "tools/delta/package_tree.hpp"
#include "tools/sign/signing.hpp"

namespace fs = std::filesystem;
using testsupport::file_entry;

namespace {

const std::string AGENT(orvo::AGENT_EXECUTABLE);
const std::string A = "1.0.0";
const std::string B = "1.1.0";
// The package's path with the installed version added. The tests give the installer only the
// package URL, so it has to arrive at this name itself.
const std::string DELTA = "/pkg.tar.zst.from-1.0.0.delta";

// The seed moves the values by a step that grows every 5000 bytes, so the two libraries agree in
// their first 5000 bytes and differ after that. At i = 5000, seed 1 gives (35000 + 1) % 251 = 112
// and seed 2 gives 113.
std::string library_bytes(unsigned seed) {
    std::string bytes;
    for (unsigned i = 0; i < 200000; ++i)
        bytes += static_cast<char>((i * 7 + seed * (i / 5000)) % 251);
    return bytes;
}

// The line decides the library as well: "new" takes seed 2 and anything else seed 1. So "old" and
// "older" differ in the agent only, and README is the same in all.
std::string package_of(const std::string& agent_line) {
    return testsupport::build_tar_zst({
        file_entry(AGENT, testsupport::agent_program("echo " + agent_line + "\n"), 0755),
        file_entry("lib.so", library_bytes(agent_line == "new" ? 2 : 1), 0644),
        file_entry("README", "the same in both\n", 0644),
    });
}

// Made once, on first use, and then shared, so the signatures published by the fixture match the
// public key that install hands to the installer.
const signing::KeyPair& key() {
    static const signing::KeyPair pair = signing::generate_key_pair().value();
    return pair;
}

// What one install call left behind: the installed version or the error, the progress values in
// the order they came, and the log text.
struct Outcome {
    std::expected<std::string, std::string> result;
    std::vector<float> reports;
    std::string log;
};

// Runs the installer against a local server that answers from a map, so a test sets up a vendor by
// filling or erasing map entries. The members are public because the FallBack cases change them
// from lambdas outside the class.
class DeltaInstallTest : public ::testing::Test {
  public:
    testsupport::TempDataDir data;
    std::string package_a = package_of("old");
    std::string package_b = package_of("new");
    std::map<std::string, std::string> files;  // by path; anything else is a 404
    // The handler runs on the server's threads, so tests take this lock before they touch targets
    // or ranges.
    std::mutex mutex;
    std::vector<std::string> targets;
    std::vector<std::string> ranges;  // "path range" of each request that asked for one
    // Declared last, so it is destroyed first, before the map, the lists and the mutex its handler
    // uses.
    testsupport::LoopbackServer server;

    void SetUp() override {
        server.http.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(mutex);
            // Recorded before the lookup, so a request that ends in a 404 counts as fetched too.
            targets.push_back(req.path);
            const auto found = files.find(req.path);
            if (found == files.end()) {
                res.status = 404;
                return;
            }
            if (req.has_header("Range"))
                ranges.push_back(req.path + " " + req.get_header_value("Range"));
            // The tag is the quoted digest of the content, so it changes whenever the content
            // does. The test of the broken-off download builds its validator in the same form.
            res.set_header("ETag", "\"" + testsupport::sha256_hex(found->second) + "\"");
            // The full content is handed over even for a range request; httplib cuts out the range
            // that was asked for.
            res.set_content(found->second, "application/octet-stream");
        });
        server.start();
        publish("/a.tar.zst", package_a, A);
        publish("/pkg.tar.zst", package_b, B);
    }

    // Puts up the package, its digest and a signature over version and digest, each under its own
    // path. Publishing again under the same path replaces all three.
    void publish(const std::string& path, const std::string& bytes, const std::string& version) {
        files[path] = bytes;
        files[path + ".sha256"] = testsupport::sha256_hex(bytes) + "\n";
        files[path + ".sha256.sig"] =
            signing::sign_package(key().private_pem, version, testsupport::sha256_hex(bytes))
                .value();
    }

    // The version numbers are passed apart from the packages, so a test can make a delta whose
    // manifest names versions its content does not belong to. The packages go through files
    // because the reader takes a path, and these are removed before the result is opened.
    std::string made_delta(const std::string& from, const std::string& to,
                           const std::string& from_version, const std::string& to_version) {
        const fs::path from_file = data.path() / "from.tar.zst",
                       to_file = data.path() / "to.tar.zst";
        std::ofstream(from_file, std::ios::binary) << from;
        std::ofstream(to_file, std::ios::binary) << to;
        auto made = delta_tool::make_delta(delta_tool::read_package_tree(from_file).value(),
                                           delta_tool::read_package_tree(to_file).value(),
                                           from_version, to_version);
        fs::remove(from_file);
        fs::remove(to_file);
        return made.value().bytes;
    }

    // The delta, its digest and its signature, as the vendor publishes them.
    void publish_delta(const std::string& bytes) {
        // Computed from the bytes as given, so even a damaged delta gets a fitting digest and
        // signature. It passes the download checks and is refused only when it is applied.
        const auto digest = testsupport::sha256_hex(bytes);
        files[DELTA] = bytes;
        files[DELTA + ".sha256"] = digest + "\n";
        // The new version comes before the old one in this call.
        files[DELTA + ".sha256.sig"] = signing::sign_delta(key().private_pem, B, A, digest).value();
    }

    Outcome install(const std::string& path, const std::string& version, bool with_keys) {
        std::ostringstream log;
        std::vector<float> reports;
        orvo::InstallSettings settings;
        settings.log = &log;
        // Cleared first, so the outcome depends on with_keys alone and not on keys the settings
        // start with.
        settings.package_keys.clear();
        if (with_keys) settings.package_keys = {signing::public_key_of(key().private_pem).value()};
        auto result = orvo::install_package(
            server.base_url() + path, version, [&](float f) { reports.push_back(f); }, settings);
        return {std::move(result), std::move(reports), log.str()};
    }

    bool fetched(const std::string& path) {
        std::lock_guard lock(mutex);
        return std::ranges::count(targets, path) > 0;
    }
};

std::size_t count_of(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// How often the progress went back: once when the whole package follows a delta.
std::size_t restarts(const std::vector<float>& reports) {
    // Adds 1 for each value lower than the one before it: 0.2, 0.9, 0.1, 1.0 gives 1. Equal values
    // do not count, and an empty list gives 0.
    std::size_t n = 0;
    for (std::size_t i = 1; i < reports.size(); ++i) n += reports[i] < reports[i - 1];
    return n;
}

bool no_kept_download() {
    for (const auto& entry : fs::directory_iterator(orvo::versions_dir()))
        if (entry.path().filename().string().starts_with(".partial-")) return false;
    return true;
}

TEST_F(DeltaInstallTest, ADeltaFromTheCurrentVersionBuildsTheNewOneWithoutThePackage) {
    publish_delta(made_delta(package_a, package_b, A, B));
    for (bool with_keys : {false, true}) {
        SCOPED_TRACE(with_keys ? "with keys" : "without keys");
        // Makes 1.0.0 the current version, the starting point of the delta.
        ASSERT_TRUE(install("/a.tar.zst", A, with_keys).result);
        {
            std::lock_guard lock(mutex);
            // Forgets the requests of the first install, so the checks below see those of the
            // update only.
            targets.clear();
        }

        auto out = install("/pkg.tar.zst", B, with_keys);

        ASSERT_EQ(out.result.value_or(out.result.error()), B) << out.log;
        EXPECT_EQ(orvo::read_current_version(), B);
        {  // closed before the folder is removed below, as Windows requires
            std::ifstream agent(orvo::version_dir(B) / AGENT, std::ios::binary);
            EXPECT_EQ(std::string(std::istreambuf_iterator<char>(agent), {}),
                      testsupport::agent_program("echo new\n"));
        }
        EXPECT_NE(
            out.log.find("  Delta from 1.0.0: " + std::to_string(files[DELTA].size()) + " bytes\n"),
            std::string::npos)
            << out.log;
        EXPECT_NE(out.log.find("  Delta applied\n"), std::string::npos);
        EXPECT_EQ(count_of(out.log, "Delta not used"), 0u) << out.log;
        // The decisive check: the new version was built without the whole package being asked for.
        EXPECT_FALSE(fetched("/pkg.tar.zst"));
        // The signature is fetched exactly when keys are set.
        EXPECT_EQ(fetched(DELTA + ".sha256.sig"), with_keys);
        EXPECT_TRUE(no_kept_download());
        // The next round starts from A again.
        fs::remove_all(orvo::version_dir(B));
    }
}

TEST_F(DeltaInstallTest, ABrokenOffDeltaDownloadContinuesWhereItStopped) {
    publish_delta(made_delta(package_a, package_b, A, B));
    ASSERT_TRUE(install("/a.tar.zst", A, false).result);
    const std::string& delta = files[DELTA];
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    {  // the first half of it arrived before the break
        // Plays the part of an earlier install that broke off. The URL, validator and size must
        // fit what the server offers now, so the kept half belongs to the same delta. The block
        // closes the file before the installer opens it.
        auto kept = orvo::PartialFile::create(
            orvo::partial_path(orvo::delta_partial_name(B, A)),
            {.url = server.base_url() + DELTA,
             .validator = "\"" + testsupport::sha256_hex(delta) + "\"",
             .created = std::chrono::duration_cast<std::chrono::seconds>(now).count(),
             .size = delta.size()});
        ASSERT_TRUE(kept);
        ASSERT_TRUE(kept->append(std::as_bytes(std::span(delta).first(delta.size() / 2))));
    }

    auto out = install("/pkg.tar.zst", B, false);

    ASSERT_EQ(out.result.value_or(out.result.error()), B) << out.log;
    EXPECT_NE(out.log.find("  Delta applied\n"), std::string::npos) << out.log;
    std::lock_guard lock(mutex);
    // One range request and no other, beginning at the first missing byte. For a delta of 1001
    // bytes the kept half is 500 and the range "bytes=500-".
    EXPECT_EQ(ranges,
              std::vector<std::string>{DELTA + " bytes=" + std::to_string(delta.size() / 2) + "-"});
    EXPECT_TRUE(no_kept_download());
}

// One way for the delta to fail. The change in arrange is made after 1.0.0 is installed, so it can
// touch the installed files as well as the server. An empty cause accepts any reason.
struct FallBack {
    std::string name;
    std::function<void(DeltaInstallTest&)> arrange;
    std::string cause;  // the start of what follows "Delta not used: "
    bool with_keys = false;
};

TEST_F(DeltaInstallTest, EveryFailureOfTheDeltaSaysWhyOnceAndInstallsTheWholePackage) {
    const std::string good = made_delta(package_a, package_b, A, B);
    const std::vector<FallBack> cases = {
        {"none published", [](DeltaInstallTest&) {}, "no delta from 1.0.0 is published"},
        {"no delta behind its digest",
         [&](DeltaInstallTest& t) {
             // Digest and signature stay up while the delta is gone, so the failure comes from the
             // download itself and not from "no delta is published".
             t.publish_delta(good);
             t.files.erase(DELTA);
         },
         "Download failed: "},
        {"a digest that does not match",
         [&](DeltaInstallTest& t) {
             t.publish_delta(good);
             t.files[DELTA + ".sha256"] = std::string(64, 'a') + "\n";
         },
         "SHA256 mismatch: expected aaaa"},
        {"keys built in, no signature",
         [&](DeltaInstallTest& t) {
             t.publish_delta(good);
             t.files.erase(DELTA + ".sha256.sig");
         },
         "Signature check failed: ", true},
        {"keys built in, signed for another pair",
         [&](DeltaInstallTest& t) {
             // The right key signs the right digest, but for an update from 0.9.0. The signature
             // covers the version pair, so it must not pass for this one.
             t.publish_delta(good);
             t.files[DELTA + ".sha256.sig"] =
                 signing::sign_delta(key().private_pem, B, "0.9.0", testsupport::sha256_hex(good))
                     .value();
         },
         "Signature check failed: no trusted key", true},
        {"a local file of the installed version changed",
         [&](DeltaInstallTest& t) {
             t.publish_delta(good);
             std::ofstream(orvo::version_dir(A) / "lib.so", std::ios::binary) << "changed";
         },
         ""},
        {"a patch that does not apply",
         [&](DeltaInstallTest& t) {
             std::string broken = good;
             // XOR with a nonzero value is certain to change the byte.
             broken[broken.size() - 40] ^= 0x5a;
             t.publish_delta(broken);
         },
         ""},
        {"a manifest for another version",
         [&](DeltaInstallTest& t) {
             t.publish_delta(t.made_delta(t.package_a, t.package_b, A, "1.2.0"));
         },
         ""},
        {"a tree without the agent",
         [](DeltaInstallTest& t) {
             // This delta is sound and can be applied; the refusal comes from the check that the
             // finished tree holds the agent.
             const auto bare = testsupport::build_tar_zst({file_entry("README", "only\n", 0644)});
             t.publish_delta(t.made_delta(t.package_a, bare, A, B));
         },
         "Extract failed: the package holds no " + AGENT},
        {"a manifest for another installed version",
         [&](DeltaInstallTest& t) {
             t.publish_delta(t.made_delta(package_of("older"), t.package_b, "0.9.0", B));
         },
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Takes down what the previous case published and removes the version it installed, so
        // each case begins with no delta on the server.
        files.erase(DELTA);
        files.erase(DELTA + ".sha256");
        files.erase(DELTA + ".sha256.sig");
        fs::remove_all(orvo::version_dir(B));
        const auto first = install("/a.tar.zst", A, c.with_keys);
        ASSERT_TRUE(first.result) << first.result.error() << "\n" << first.log;
        c.arrange(*this);

        auto out = install("/pkg.tar.zst", B, c.with_keys);

        ASSERT_EQ(out.result.value_or(out.result.error()), B) << out.log;
        EXPECT_EQ(orvo::read_current_version(), B);
        // The reason must be logged once, neither left out nor repeated on the way to the whole
        // package.
        EXPECT_EQ(count_of(out.log, "  Delta not used: "), 1u) << out.log;
        EXPECT_NE(out.log.find("  Delta not used: " + c.cause), std::string::npos) << out.log;
        EXPECT_EQ(count_of(out.log, "Delta applied"), 0u);
        // Progress may go back once, when the whole package starts over after a delta that had
        // already reported some. A delta that fails earlier causes no step back.
        EXPECT_LE(restarts(out.reports), 1u);
        EXPECT_TRUE(fetched("/pkg.tar.zst"));
        EXPECT_TRUE(no_kept_download());
    }
}

TEST_F(DeltaInstallTest, OnlyWhenTheWholePackageFailsDoesTheUserSeeAnError) {
    publish_delta(made_delta(package_a, package_b, A, B));
    // The two false digests use different letters, so the error text shows which failure reached
    // the user: the package's "cccc" and not the delta's "bbbb".
    files[DELTA + ".sha256"] = std::string(64, 'b') + "\n";
    files["/pkg.tar.zst.sha256"] = std::string(64, 'c') + "\n";
    ASSERT_TRUE(install("/a.tar.zst", A, false).result);

    auto out = install("/pkg.tar.zst", B, false);

    ASSERT_FALSE(out.result);
    EXPECT_TRUE(out.result.error().starts_with("SHA256 mismatch: expected cccc"))
        << out.result.error();
    // The failed update leaves the old version current, and the delta's own failure appears only
    // in the log.
    EXPECT_EQ(orvo::read_current_version(), A);
    EXPECT_EQ(count_of(out.log, "  Delta not used: "), 1u);
}

}  // namespace
