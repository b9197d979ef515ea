// A download that broke off part-way, continued by the next Download through update() with real
// ticks: the vendor is a real loopback server that can cut the package, honour or ignore Range,
// and replace the package.

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>

#include "launcher/package/partial_download.hpp"
#include "tests/app/app_harness.hpp"

namespace {

using namespace apptest;
using skyloom::create_app;
using skyloom::update;

// The vendor serves the digest under this same path with ".sha256" added.
const std::string PACKAGE_PATH = "/pkg/orvo-cli-2.0.0.tar.zst";

std::vector<std::string> english() {
    return {"en-US"};
}

// What one package request asked for and got.
struct PackageRequest {
    // Empty when the request carried no such header, which is how the tests tell a fresh download
    // from a resumed one.
    std::string range;
    std::string if_range;
    // Grows piece by piece while the answer is being sent, so it is final only once the transfer
    // has ended.
    std::size_t sent = 0;
};

// Offers 2.0.0 and serves its package under an ETag; it can cut the transfer after a number of
// bytes, and ignore Range.
class Vendor {
  public:
    // Every route is registered before start(), and the handlers reach the fields through `this`,
    // so a Vendor has to stay where it was built.
    explicit Vendor(std::string package) : package_(std::move(package)) {
        answer_checks(server_.http, [this] {
            return check_answer("update", "2.0.0", server_.base_url() + PACKAGE_PATH);
        });
        // The digest is computed on each request from the package held at that moment, so after
        // replace() it matches the new bytes.
        server_.http.Get(PACKAGE_PATH + ".sha256", [this](const auto&, auto& res) {
            std::lock_guard lock(mutex_);
            res.set_content(testsupport::sha256_hex(package_) + "\n", "text/plain");
        });
        server_.http.Get(PACKAGE_PATH, [this](const auto& req, auto& res) { serve(req, res); });
        server_.start();
    }

    std::string url() const { return server_.base_url(); }
    // Counts from the start of the package, not of the answer, and applies to the next package
    // request alone: serve() takes the value and resets it.
    void cut_after(std::size_t bytes) {
        with_lock([&] { cut_after_ = bytes; });
    }
    void ignore_range() {
        with_lock([&] { honour_range_ = false; });
    }
    // Bytes and tag change under one lock, so no request can see the new package with the old tag.
    void replace(std::string package, std::string etag) {
        with_lock([&] {
            package_ = std::move(package);
            etag_ = std::move(etag);
        });
    }
    std::vector<PackageRequest> requests() {
        std::lock_guard lock(mutex_);
        return requests_;
    }

  private:
    template <class F>
    void with_lock(F change) {
        std::lock_guard lock(mutex_);
        change();
    }

    void serve(const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(mutex_);
        requests_.push_back(
            {.range = req.get_header_value("Range"), .if_range = req.get_header_value("If-Range")});
        res.set_header("ETag", etag_);
        // httplib applies the Range itself after this handler; without ranges it sends it all.
        if (!honour_range_ ||
            (req.has_header("If-Range") && req.get_header_value("If-Range") != etag_))
            const_cast<httplib::Request&>(req).ranges.clear();
        // The provider keeps an index, not a reference: a later push_back may move the elements of
        // requests_.
        const std::size_t index = requests_.size() - 1;
        // httplib calls the provider after serve() has returned and released the lock, once for
        // each piece. Package and cut are captured by value, so neither replace() nor the reset
        // below changes an answer already under way.
        res.set_content_provider(
            package_.size(), "application/octet-stream",
            [this, index, package = package_, cut = cut_after_](
                std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                if (offset >= cut) return false;  // closes the connection
                // The pause stretches the transfer, so that ticks have a chance to see progress
                // between pieces.
                std::this_thread::sleep_for(2ms);
                // With a cut at 100000, offset 0 sends 65536 bytes, offset 65536 sends 34464, and
                // offset 100000 ends the transfer above. That check also keeps cut - offset from
                // wrapping below zero.
                const std::size_t piece = std::min({length, std::size_t{65536}, cut - offset});
                {
                    std::lock_guard lock(mutex_);
                    requests_[index].sent += piece;
                }
                return sink.write(package.data() + offset, piece);
            });
        // The provider already holds its own copy of the cut, so this only lets the next request
        // run to its end.
        cut_after_ = SIZE_MAX;
    }

    // Guards the fields from here to requests_, which the test's thread and the server's threads
    // share.
    std::mutex mutex_;
    std::string package_;
    std::string etag_ = "\"v1\"";
    std::size_t cut_after_ = SIZE_MAX;
    bool honour_range_ = true;
    std::vector<PackageRequest> requests_;
    // Declared last, so it is destroyed first, while the mutex and the data its handlers use still
    // exist.
    testsupport::LoopbackServer server_;
};

// The progress the downloading screen showed, and where the download led.
std::vector<float> download(App& app) {
    // Waits for the phase to leave Downloading, by success or by error; the caller has to check
    // which of the two it was.
    update(app, Message::Download{});
    std::vector<float> shown;
    EXPECT_TRUE(tick_until(
        app, [](const App& a) { return !a.phase.is<Phase::Downloading>(); },
        [&](const App& a) {
            // The phase is tested again so that no progress value is taken from the screen that
            // follows.
            if (a.phase.is<Phase::Downloading>()) shown.push_back(a.download_progress);
        }));
    return shown;
}

// Paired with 1.0.0 installed, on the main screen with 2.0.0 offered.
App start(const testsupport::TempDataDir& dir, const Vendor& vendor) {
    // Both the installed version and the config must be on disk before create_app, which reads
    // them and starts the check by itself.
    install_agent(dir, "1.0.0");
    write_config(dir, {{"server_url", vendor.url()}, {"token", "tok"}});
    App app = create_app(english);
    EXPECT_TRUE(tick_until(app, [](const App& a) { return a.phase.is<Phase::Ready>(); }));
    EXPECT_EQ(app.latest_version, "2.0.0");
    return app;
}

// The first download breaks off after 60 % and leaves its bytes in the partial file.
std::size_t break_download(App& app, Vendor& vendor, std::size_t size) {
    // Whole-number division rounds down: 1001 bytes give a cut at 600.
    const std::size_t cut = size * 6 / 10;
    vendor.cut_after(cut);
    download(app);
    EXPECT_TRUE(error_text(app).starts_with("Read failed: ")) << error_text(app);
    EXPECT_TRUE(std::filesystem::exists(orvo::partial_path("2.0.0")));
    return cut;
}

// Success also means that the partial file is gone, not just that the agent is in place.
void expect_installed(const App& app) {
    EXPECT_TRUE(app.phase.is<Phase::Ready>()) << error_text(app);
    EXPECT_EQ(app.installed_version, "2.0.0");
    EXPECT_TRUE(std::filesystem::exists(orvo::agent_path("2.0.0")));
    EXPECT_FALSE(std::filesystem::exists(orvo::partial_path("2.0.0")));
}

TEST(ResumeDownload, TheNextDownloadFetchesOnlyTheRestAndInstalls) {
    testsupport::TempDataDir dir;
    const std::string package = fake_agent_package();
    Vendor vendor(package);
    App app = start(dir, vendor);
    const std::size_t cut = break_download(app, vendor, package.size());

    const auto shown = download(app);
    expect_installed(app);
    const auto requests = vendor.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].range, "");
    EXPECT_EQ(requests[0].sent, cut);
    // The range is open-ended: with 600 bytes kept, the request reads "bytes=600-".
    EXPECT_EQ(requests[1].range, "bytes=" + std::to_string(cut) + "-");
    // The tag came with the first answer, so it must have outlived the failed download.
    EXPECT_EQ(requests[1].if_range, "\"v1\"");
    // Together the two answers add up to the package exactly: no byte was fetched twice.
    EXPECT_EQ(requests[1].sent, package.size() - cut);
    // The screen goes on from the kept 60 %, not from zero.
    const auto first_shown = std::ranges::find_if(shown, [](float p) { return p > 0.0f; });
    ASSERT_NE(first_shown, shown.end());
    // Slightly under 0.6, because the cut is rounded down and the progress is a float.
    EXPECT_GE(*first_shown, 0.59f);
}

TEST(ResumeDownload, AWholeAnswerStartsOverFromZero) {
    struct Case {
        const char* name;
        // An empty string means that the package stayed the same.
        std::function<std::string(Vendor&)> change;  // the package served afterwards
    };
    const std::vector<Case> cases = {
        {"server ignores Range",
         [](Vendor& vendor) {
             vendor.ignore_range();
             return std::string();
         }},
        {"package replaced",
         [](Vendor& vendor) {
             std::string replaced = fake_agent_package((2 << 20) + 4096);
             // The client still sends the "v1" tag, which no longer matches, so serve() drops the
             // range and sends the new package whole.
             vendor.replace(replaced, "\"v2\"");
             return replaced;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TempDataDir dir;
        const std::string package = fake_agent_package();
        Vendor vendor(package);
        App app = start(dir, vendor);
        break_download(app, vendor, package.size());
        const std::string served = c.change(vendor);

        download(app);
        expect_installed(app);
        const auto requests = vendor.requests();
        ASSERT_EQ(requests.size(), 2u);
        // Shows that the client did try to resume; sending everything was the server's choice.
        EXPECT_EQ(requests[1].if_range, "\"v1\"");
        EXPECT_EQ(requests[1].sent, served.empty() ? package.size() : served.size());
    }
}

TEST(ResumeDownload, ACorruptedPartialFailsTheDigestIsRemovedAndTheNextStartsOver) {
    testsupport::TempDataDir dir;
    const std::string package = fake_agent_package();
    Vendor vendor(package);
    App app = start(dir, vendor);
    break_download(app, vendor, package.size());
    {
        // Opening for both reading and writing keeps the contents; writing alone would empty the
        // file.
        std::fstream partial(orvo::partial_path("2.0.0"),
                             std::ios::in | std::ios::out | std::ios::binary);
        partial.seekg(-1, std::ios::end);
        const char last = static_cast<char>(partial.get());
        // Reading moved the position past the byte, so it is set back before writing. The
        // complement differs from any byte value, and the file keeps its length.
        partial.seekp(-1, std::ios::end);
        partial.put(static_cast<char>(~last));
    }

    download(app);
    EXPECT_TRUE(error_text(app).starts_with("SHA256 mismatch: expected " +
                                            testsupport::sha256_hex(package) + ", got "))
        << error_text(app);
    EXPECT_FALSE(std::filesystem::exists(orvo::partial_path("2.0.0")));

    download(app);
    expect_installed(app);
    const auto requests = vendor.requests();
    ASSERT_EQ(requests.size(), 3u);
    // The altered file was still resumed, since the damage shows only in the digest of the whole;
    // the request after its removal has no range.
    EXPECT_NE(requests[1].range, "");
    EXPECT_EQ(requests[2].range, "");
    EXPECT_EQ(requests[2].sent, package.size());
}

}  // namespace
