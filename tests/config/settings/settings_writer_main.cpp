// A writer of one settings file, for the tests that race processes: adds
// the keys "<prefix>-0" .. "<prefix>-<count-1>" one update at a time, each
// update pausing between its read and its write so that writers overlap.
// Exits 0 when every update succeeded, 1 otherwise (the error on stderr).

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "config/settings/settings_file.h"
#include "platform/file/file.h"
#include "protocol/jsonvalue/codec.h"

using namespace quarn;

namespace {

platform::Result<jsonvalue::Object> readSettings(const std::string& path) {
  auto text = platform::ReadFile(path);
  if (!text) {
    if (platform::IsNotExist(text.error())) return jsonvalue::Object::New();
    return std::unexpected(text.error());
  }
  auto value = jsonvalue::DecodeStrict(*text);
  if (!value) return std::unexpected(value.error());
  if (!value->IsObject()) return platform::Fail("settings writer: not an object: " + path);
  return jsonvalue::CloneMap(value->AsObject());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <settings file> <prefix> <count>\n", argv[0]);
    return 2;
  }
  const std::string path = argv[1];
  const std::string prefix = argv[2];
  const int count = std::atoi(argv[3]);
  for (int i = 0; i < count; ++i) {
    auto updated = settings::UpdateSettingsFile(path, readSettings, [&](jsonvalue::Object& s) -> platform::Result<void> {
      std::this_thread::sleep_for(std::chrono::microseconds(500));
      s.Set(prefix + "-" + std::to_string(i), true);
      return {};
    });
    if (!updated) {
      std::fprintf(stderr, "%s\n", updated.error().message().c_str());
      return 1;
    }
  }
  return 0;
}
