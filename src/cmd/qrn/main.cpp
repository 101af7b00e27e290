#include <cstdio>
#include <cstring>

#include <fmt/core.h>

namespace {
constexpr const char* kVersion = "0.1.32";
}

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "-v") == 0 || std::strcmp(argv[i], "-V") == 0 || std::strcmp(argv[i], "--version") == 0) {
      fmt::print("{} (qrn)\n", kVersion);
      return 0;
    }
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      fmt::print("usage: qrn [flags] [prompt...]\n");
      return 0;
    }
  }
  fmt::print(stderr, "qrn: the server is not built yet\n");
  return 1;
}
