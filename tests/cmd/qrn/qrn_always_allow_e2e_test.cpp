// An "always allow" through the qrn binary: a host that answers a question
// with qrn's own suggestion (a rule for the project's local settings file)
// is not asked again in the next session; a local settings file the
// repository ships, or one another program changed, allows nothing, and
// standard error says so once.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "protocol/jsonvalue/value.h"
#include "qrn_host.h"
#include "qrn_trust_host.h"
#include "support/fake_diredizar.h"
#include "support/temp_dir.h"

namespace quarn::qrn {
namespace QRN_SCENARIO {

using namespace e2e;
using quarn::testing::FakeDiredizar;
using quarn::testing::SseTurn;
using quarn::testing::TempDir;

constexpr std::string_view kLocal = ".quarn/settings.local.json";
constexpr std::string_view kIgnored = "qrn: settings: localSettings: permissions.allow Bash(touch p2.txt) ignored; ";

// One session of the model calling `touch p2.txt`; the host says |yes|.
struct Session {
  FakeDiredizar fake;
  std::optional<TrustedQrn> qrn;

  Session(bool yes, TrustOptions options = {}) {
    fake.Enqueue(BashCall("t_touch", "touch p2.txt"));
    fake.Enqueue(testing::StreamReply(SseTurn::TextTurn({"done"})));
    options.grant = [yes](const jsonvalue::Object&) { return yes; };
    options.keepSuggestions = yes;
    qrn.emplace(fake, std::move(options));
    EXPECT_EQ(TrustText(qrn->turn("go").Get("type")), "result") << qrn->stderrText();
    EXPECT_EQ(qrn->finish(), 0);
  }
};

TEST(QrnAlwaysAllowTest, TheHostsAlwaysAllowHoldsInTheNextSession) {
  Session first(true);
  ASSERT_EQ(first.qrn->asked(), 1);
  // The question suggests the local file, the destination that lasts.
  const jsonvalue::Value suggested = first.qrn->askedRequests()[0].Get("permission_suggestions");
  EXPECT_EQ(jsonvalue::Stringify(suggested),
            R"([{"behavior":"allow","destination":"localSettings","rules":[{"ruleContent":"touch p2.txt",)"
            R"("toolName":"Bash"}],"type":"addRules"}])");
  const TempDir& home = first.qrn->home();
  const TempDir& project = first.qrn->project();
  EXPECT_TRUE(project.Exists("p2.txt"));
  const std::string written = project.ReadFile(kLocal).value_or("");
  EXPECT_NE(written.find("Bash(touch p2.txt)"), std::string::npos) << written;

  // The next session runs it without a question.
  std::filesystem::remove(project.Join("p2.txt"));
  Session second(false, {.sameHome = &home, .sameProject = &project});
  EXPECT_EQ(second.qrn->asked(), 0);
  EXPECT_TRUE(project.Exists("p2.txt")) << ToolResultText(second.fake, "t_touch");
  EXPECT_EQ(second.qrn->stderrText().find("permissions.allow"), std::string::npos) << second.qrn->stderrText();

  // Another program's edit: the file allows nothing, said once.
  std::filesystem::remove(project.Join("p2.txt"));
  project.WriteFile(kLocal, written + "\n");
  Session edited(false, {.sameHome = &home, .sameProject = &project});
  EXPECT_EQ(edited.qrn->asked(), 1);
  EXPECT_FALSE(project.Exists("p2.txt"));
  EXPECT_EQ(Occurrences(edited.qrn->stderrText(),
                        std::string(kIgnored) + "the file is not as qrn last wrote it (shipped or edited)"),
            1u)
      << edited.qrn->stderrText();

  // The bytes qrn wrote, shipped in another checkout, or the same rule in
  // either of a repository's files, for the same user.
  for (std::string_view file : {kLocal, std::string_view(".quarn/settings.json")}) {
    SCOPED_TRACE(file);
    Session shipped(false, {.projectFiles = {{std::string(file), written}}, .sameHome = &home});
    EXPECT_EQ(shipped.qrn->asked(), 1);
    EXPECT_FALSE(shipped.qrn->project().Exists("p2.txt"));
    const std::string source = file == kLocal ? "localSettings" : "projectSettings";
    EXPECT_EQ(Occurrences(shipped.qrn->stderrText(),
                          "qrn: settings: " + source + ": permissions.allow Bash(touch p2.txt) ignored; "),
              1u)
        << shipped.qrn->stderrText();
  }
}

}  // namespace QRN_SCENARIO
}  // namespace quarn::qrn
