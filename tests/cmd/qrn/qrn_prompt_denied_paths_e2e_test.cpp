// The system prompt's git status through the qrn binary: a line that names
// a path below a folder a Read rule denies is left out of the first request
// (untracked, modified, renamed into the folder, quoted names, a folder
// untracked whole), while the other lines stay.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/process/process.h"
#include "protocol/jsonvalue/codec.h"
#include "qrn_host.h"

namespace quarn::qrn::e2e {
namespace QRN_SCENARIO {

using namespace std::chrono_literals;
using quarn::testing::FakeDiredizar;

// Builds one real repository whose status holds a line of each kind the deny rules must catch,
// runs a single turn against the fake server and searches the system field of the first request.
// The git helper works only in the hook that runs before qrn starts, so the status qrn gathers is
// already complete. It passes an identity with -c, so the commit needs no configured user. Its
// fatal assertion returns from the helper alone, so later steps still run after a failed git call.
void deniedPathsGit(const std::string& dir, std::vector<std::string> args) {
  platform::Command cmd;
  cmd.args = {"git", "-c", "user.name=Test", "-c", "user.email=t@example.com"};
  cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  cmd.dir = dir;
  auto out = platform::Run(platform::Context::Background(), cmd);
  ASSERT_TRUE(out && out->status.Success()) << (out ? out->std_err : out.error().message());
}

TEST(QrnPromptDeniedPathsE2ETest, TheGitStatusLeavesOutWhatAReadRuleDenies) {
  FakeDiredizar fake;
  fake.Enqueue(quarn::testing::StreamReply(quarn::testing::SseTurn::TextTurn({"ok"})));
  HostOptions options;
  options.homeFiles = {{".quarn/settings.json",
                        R"j({"permissions":{"deny":["Read(./secret/**)","Read(./vault/**)"]}})j"}};
  options.projectFiles = {{"secret/key", "KEY\n"}, {"moved.txt", "moved\n"}, {"kept.txt", "kept\n"}};
  options.beforeStart = [](const quarn::testing::TempDir&, const quarn::testing::TempDir& project) {
    const std::string p = project.str();
    deniedPathsGit(p, {"init", "-q", "-b", "trunk"});
    deniedPathsGit(p, {"add", "-A"});
    deniedPathsGit(p, {"commit", "-q", "-m", "initial"});
    // The commit above already tracks this file, so it shows as modified and not as untracked.
    project.WriteFile("secret/key", "KEY\nchanged\n");
    project.WriteFile("secret/untracked-NAME.txt", "x\n");
    // The tab makes git print this path in quotes with an escape, so the line does not start with
    // the plain folder name.
    project.WriteFile("secret/tab\tQUOTED.txt", "x\n");
    project.WriteFile("vault/WHOLE.txt", "x\n");
    project.WriteFile("kept.txt", "kept\nchanged\n");
    project.WriteFile("other-untracked.txt", "x\n");
    // A staged rename prints both paths on one line, so leaving it out also hides moved.txt, which
    // lies outside the denied folder.
    deniedPathsGit(p, {"mv", "moved.txt", "secret/RENAMED.txt"});
  };
  QrnHost qrn(fake, options);
  qrn.child().WriteLine(UserLine("hello"));
  ASSERT_FALSE(qrn.NextResult(nullptr, 60s).IsNull());
  qrn.child().CloseStdin();
  EXPECT_EQ(qrn.Finish(), 0);

  auto requests = fake.Requests();
  ASSERT_FALSE(requests.empty());
  const std::string system = jsonvalue::Stringify(requests[0].body.AsObject().Get("system"));
  // Without this check, a prompt with no git section would pass every hidden-name check below.
  ASSERT_NE(system.find("Status:"), std::string::npos) << system;
  for (std::string_view shown : {"kept.txt", "other-untracked.txt"}) {
    EXPECT_NE(system.find(shown), std::string::npos) << shown << "\n" << system;
  }
  for (std::string_view hidden : {"secret/key", "NAME.txt", "QUOTED", "WHOLE", "vault/", "RENAMED", "moved.txt"}) {
    EXPECT_EQ(system.find(hidden), std::string::npos) << hidden << "\n" << system;
  }
}

}  // namespace QRN_SCENARIO
}  // namespace quarn::qrn::e2e
