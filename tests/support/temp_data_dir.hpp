#pragma once

// A fresh data folder for one test: NESTARI_ORVO_DIR points at a new empty folder under the
// system's temporary folder while the object lives, and the folder is removed afterwards.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>

#include "tests/support/test_env.hpp"

namespace testsupport {

class TempDataDir {
  public:
    TempDataDir() {
        std::random_device rd;
        path_ = std::filesystem::temp_directory_path() /
                ("skyloom-test-" + std::to_string(rd()) + std::to_string(rd()));
        std::filesystem::create_directories(path_);
        set_env_path("NESTARI_ORVO_DIR", path_);
    }
    TempDataDir(const TempDataDir&) = delete;
    TempDataDir& operator=(const TempDataDir&) = delete;
    ~TempDataDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }

    const std::filesystem::path& path() const { return path_; }

    void write(const std::filesystem::path& relative, const std::string& bytes) const {
        auto full = path_ / relative;
        std::filesystem::create_directories(full.parent_path());
        std::ofstream(full, std::ios::binary) << bytes;
    }
    std::optional<std::string> read(const std::filesystem::path& relative) const {
        std::ifstream in(path_ / relative, std::ios::binary);
        if (!in) return std::nullopt;
        std::ostringstream out;
        out << in.rdbuf();
        return out.str();
    }

  private:
    EnvGuard restore_;
    std::filesystem::path path_;
};

}  // namespace testsupport
