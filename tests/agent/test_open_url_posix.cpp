#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "desktop/agent/open_url.hpp"
#include "tests/agent/child_helpers.hpp"
#include "tests/support/fake_agent.hpp"
#include "tests/support/temp_data_dir.hpp"

namespace {

using namespace agenttest;

// PATH names only `folder` while the object lives.
class ScopedPath {
  public:
    explicit ScopedPath(const std::filesystem::path& folder) {
        if (const char* old = std::getenv("PATH")) previous_ = old;
        ::setenv("PATH", folder.c_str(), 1);
    }
    ~ScopedPath() {
        if (previous_)
            ::setenv("PATH", previous_->c_str(), 1);
        else
            ::unsetenv("PATH");
    }

  private:
    std::optional<std::string> previous_;
};

// The opener and the browser it starts outlive this program's pipes and files: they must not
// hold any of them open.
TEST(OpenUrl, TheOpenerInheritsOnlyTheStandardDescriptors) {
    testsupport::TempDataDir dir;
    // Here xdg-open is the fake agent, which logs its descriptors and ends as its script says.
    std::filesystem::create_directories(dir.path() / "bin");
    std::filesystem::create_symlink(testsupport::fake_agent_path(),
                                    dir.path() / "bin" / "xdg-open");
    const std::string url = "https://example.com/pair?code=ABC&step=2";
    testsupport::write_fake_script(dir.path(), {{url, {{"exit_code", 0}}}});

    const int inheritable = ::open("/dev/null", O_RDONLY);
    {
        ScopedPath path(dir.path() / "bin");
        skyloom::open_url(url);
    }
    ASSERT_TRUE(eventually([&] { return !testsupport::read_fake_log(dir.path()).empty(); }));
    ::close(inheritable);

    const auto run = testsupport::read_fake_log(dir.path()).at(0);
    // The opener reads its script after logging: it must be gone before its folder is.
    const long pid = run["pid"].get<long>();
    EXPECT_TRUE(eventually([&] { return !process_exists(pid); }));
    EXPECT_EQ(run["args"], nlohmann::json({url}));
    for (int fd : run["fds"].get<std::vector<int>>())
        EXPECT_LE(fd, 2) << "the opener holds fd " << fd;
}

}  // namespace
