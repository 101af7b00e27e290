#include "config/settings/settings_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "protocol/jsonvalue/codec.h"
#include "support/child.h"
#include "support/temp_dir.h"

namespace quarn::settings {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Processes that each add many keys to one settings file, all at once: every
// update of every process is in the file at the end, and neither the lock
// file nor a temporary stays behind.
TEST(SettingsFileTest, UpdatesFromRacingProcessesAreNeverLost) {
  testing::TempDir dir;
  // The directory does not exist yet: the first writer makes it.
  const std::string path = dir.Join(".quarn/settings.local.json").string();
  constexpr int kWriters = 6;
  constexpr int kUpdates = 40;
  std::vector<std::unique_ptr<testing::Child>> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.push_back(std::make_unique<testing::Child>(
        std::vector<std::string>{SETTINGS_WRITER_BINARY, path, "w" + std::to_string(w), std::to_string(kUpdates)}));
    ASSERT_TRUE(writers.back()->started());
  }
  for (auto& writer : writers) {
    EXPECT_EQ(writer->Wait(60s), 0) << writer->ReadAllStderr(1s);
  }
  auto text = dir.ReadFile(".quarn/settings.local.json");
  ASSERT_TRUE(text.has_value());
  auto value = jsonvalue::DecodeStrict(*text);
  ASSERT_TRUE(value.has_value() && value->IsObject()) << *text;
  EXPECT_EQ(value->AsObject().size(), static_cast<size_t>(kWriters * kUpdates));
  for (int w = 0; w < kWriters; ++w) {
    for (int i = 0; i < kUpdates; ++i) {
      const std::string key = "w" + std::to_string(w) + "-" + std::to_string(i);
      EXPECT_TRUE(value->AsObject().Get(key).IsBool()) << key;
    }
  }
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(dir.Join(".quarn"))) left.push_back(entry.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"settings.local.json"});
}

// A project's settings file may not lie, links followed, outside the
// project: a repository's ".quarn" link would carry its rules elsewhere.
TEST(SettingsFileTest, AProjectSettingsPathThatLeadsOutsideIsRefused) {
  testing::TempDir dir;
  dir.MakeDir("proj/sub");
  dir.MakeDir("outside");
  const std::string proj = fs::canonical(dir.Join("proj")).string();
  struct Case {
    std::string name;
    std::string quarnLink;  // empty: no .quarn link
    bool refused;
  };
  const std::vector<Case> cases = {
      {"no .quarn yet", "", false},
      {"a link inside the project", "sub", false},
      {"a link outside", dir.Join("outside").string(), true},
      {"a dangling link", dir.Join("missing").string(), true},
      {"a link that climbs out", "..", true},
  };
  for (const auto& c : cases) {
    fs::remove(proj + "/.quarn");
    if (!c.quarnLink.empty()) fs::create_directory_symlink(c.quarnLink, proj + "/.quarn");
    const std::string path = proj + "/.quarn/settings.local.json";
    auto checked = RefuseProjectPathOutside(proj, path);
    EXPECT_EQ(!checked, c.refused) << c.name;
    if (!checked) {
      EXPECT_EQ(checked.error().message(), "settings: " + path + " leads outside the project") << c.name;
    }
  }
}

}  // namespace
}  // namespace quarn::settings
