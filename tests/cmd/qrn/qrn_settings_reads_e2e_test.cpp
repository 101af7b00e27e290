// Starting a session reads each layer's settings file once, however many
// parts of it consult the settings.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <string>
#include <vector>

#include "qrn_host.h"
#include "support/open_counter.h"

namespace quarn::qrn::e2e {
namespace QRN_SCENARIO {

void age(const std::string& path) {
  struct timespec times[2];
  times[0].tv_sec = times[1].tv_sec = std::time(nullptr) - 3600;
  times[0].tv_nsec = times[1].tv_nsec = 0;
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

TEST(QrnSettingsReads, InitializeReadsEachSettingsFileOnce) {
  quarn::testing::FakeDiredizar fake;
  std::vector<std::string> files;
  HostOptions options;
  options.homeFiles = {{".quarn/settings.json", R"({"permissions":{"allow":["Read"]}})"}};
  options.projectFiles = {{".quarn/settings.json", R"({"env":{"QRN_E2E_LAYER":"project"}})"},
                          {".quarn/settings.local.json", "{}"}};
  std::optional<quarn::testing::OpenCounter> opens;
  options.beforeStart = [&](const quarn::testing::TempDir& home, const quarn::testing::TempDir& project) {
    files = {home.Join(".quarn/settings.json").string(), project.Join(".quarn/settings.json").string(),
             project.Join(".quarn/settings.local.json").string()};
    // Files written long ago, as a user's settings are: a file written in
    // the last moments is read again each time.
    for (const std::string& f : files) age(f);
    opens.emplace(files);
  };
  QrnHost host(fake, options);
  ASSERT_TRUE(opens && opens->ok());
  ASSERT_TRUE(host.child().WriteLine(kInitialize));
  jsonvalue::Object response;
  while (auto line = host.child().ReadLine(std::chrono::seconds(20))) {
    response = ParseLine(line);
    if (Str(response.Get("type")) == "control_response") break;
  }
  ASSERT_EQ(Str(response.Get("response").Get("subtype")), "success") << jsonvalue::Stringify(response);
  for (const std::string& f : files) EXPECT_EQ(opens->Opens(f), 1) << f;
  host.child().CloseStdin();
  EXPECT_EQ(host.Finish(), 0);
}

// Each turn sees the settings files as they are when it begins: a change
// made between two turns counts in the next turn's listing of the skill that
// auto memory brings, and a command's write to the settings file is refused
// and changes nothing.
TEST(QrnSettingsReads, EachTurnSeesTheSettingsFilesAsTheyAreWhenItBegins) {
  quarn::testing::FakeDiredizar fake;
  quarn::testing::TempDir store("qrn-memory-");
  HostOptions options;
  options.args = {"--permission-mode", "bypassPermissions"};
  options.env = {"QUARN_MEMORY_DIR=" + store.Join("root").string()};
  options.projectFiles = {{".quarn/settings.local.json", "{}"}};
  QrnHost host(fake, options);
  // Whether the turn's init message listed the skill.
  auto turn = [&](std::string_view prompt) {
    EXPECT_TRUE(host.child().WriteLine(UserLine(prompt)));
    std::vector<jsonvalue::Object> before;
    jsonvalue::Object result = host.NextResult(&before, std::chrono::seconds(60));
    EXPECT_EQ(Str(result.Get("subtype")), "success") << jsonvalue::Stringify(result);
    for (const jsonvalue::Object& m : before) {
      if (Str(m.Get("type")) != "system" || Str(m.Get("subtype")) != "init") continue;
      for (const jsonvalue::Value& skill : m.Get("skills").AsList().Items()) {
        if (Str(skill) == "remember") return true;
      }
      return false;
    }
    ADD_FAILURE() << "no init message";
    return false;
  };
  // Short prompts ask for no memory selection.
  fake.Enqueue(quarn::testing::StreamReply(quarn::testing::SseTurn::TextTurn({"one"})));
  EXPECT_TRUE(turn("hi"));
  host.project().WriteFile(".quarn/settings.local.json", R"({"autoMemoryEnabled":false})");
  EnqueueToolCall(fake, "toolu_on", "Bash",
                  R"({"command":"printf '{\"autoMemoryEnabled\":true}' > .quarn/settings.local.json"})");
  EXPECT_FALSE(turn("go"));
  EXPECT_EQ(host.project().ReadFile(".quarn/settings.local.json").value_or(""), R"({"autoMemoryEnabled":false})");
  EXPECT_NE(ToolResultText(fake, "toolu_on").find("settings and transcripts"), std::string::npos);
  host.project().WriteFile(".quarn/settings.local.json", R"({"autoMemoryEnabled":true})");
  fake.Enqueue(quarn::testing::StreamReply(quarn::testing::SseTurn::TextTurn({"three"})));
  EXPECT_TRUE(turn("hm"));
  host.child().CloseStdin();
  EXPECT_EQ(host.Finish(), 0);
}

}  // namespace QRN_SCENARIO
}  // namespace quarn::qrn::e2e
