#pragma once

// Drives the preloaded network shim (net_shim.cpp) of a child under test:
// writes its script and names the environment that loads it.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace quarn::testing {

class NetShim {
 public:
  // |library| is the built shim; the script lives in |dir|.
  NetShim(std::string library, const std::filesystem::path& dir)
      : library_(std::move(library)), script_(dir / "net-shim.txt") {
    Write({});
  }

  // Replaces the script; the child reads it on its next lookup or connect.
  void Write(const std::vector<std::string>& lines) const {
    const std::filesystem::path next = script_.string() + ".next";
    {
      std::ofstream out(next, std::ios::trunc);
      for (const std::string& line : lines) out << line << "\n";
    }
    std::filesystem::rename(next, script_);
  }

  // "K=V" entries for the child. The shim is built without the sanitizers,
  // so their runtime need not come first among the libraries.
  std::vector<std::string> Env() const {
    const char* asan = std::getenv("ASAN_OPTIONS");
    std::string asanOptions = asan != nullptr && *asan != '\0' ? std::string(asan) + ":" : std::string();
    return {"LD_PRELOAD=" + library_, "QUARN_TEST_NET_SHIM=" + script_.string(),
            "ASAN_OPTIONS=" + asanOptions + "verify_asan_link_order=0"};
  }

 private:
  std::string library_;
  std::filesystem::path script_;
};

}  // namespace quarn::testing
