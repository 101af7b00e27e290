#pragma once

// A private temporary directory for one benchmark's configuration and
// project, removed with everything in it at the end.

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace quarn::bench {

class BenchDir {
 public:
  explicit BenchDir(std::string_view prefix = "qrn-bench-") {
    std::string pattern = (std::filesystem::temp_directory_path() / (std::string(prefix) + "XXXXXX")).string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
    std::filesystem::create_directories(path_ / "project");
  }
  ~BenchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  BenchDir(const BenchDir&) = delete;
  BenchDir& operator=(const BenchDir&) = delete;
  std::string join(std::string_view rel) const { return (path_ / rel).string(); }

 private:
  std::filesystem::path path_;
};

}  // namespace quarn::bench
