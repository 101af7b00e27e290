// Hostile object files through the qrn binary: the first request's
// "Recent commits" is what git prints, each line cut, or "(none)" where git
// itself cannot read the objects; then git is not asked at all.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/env/env.h"
#include "platform/process/process.h"
#include "platform/text/text.h"
#include "qrn_host.h"
#include "support/git_packs.h"

namespace quarn::qrn::e2e {
namespace QRN_SCENARIO {

using namespace std::chrono_literals;
using quarn::testing::FakeDiredizar;
using quarn::testing::SseTurn;
namespace gp = quarn::testing::gitpacks;

// The system prompt may be one string or a list of text blocks. Blocks are joined with nothing
// between them, so a heading is found the same way in both forms.
std::string systemText(const quarn::testing::DiredizarRequest& request) {
  const jsonvalue::Value& system = request.body.AsObject().Get("system");
  if (system.IsString()) return Str(system);
  std::string out;
  for (const jsonvalue::Value& block : system.AsList().Items()) out += Str(block.AsObject().Get("text"));
  return out;
}

// Asks the shell where git is, using the test's own PATH, which does not have the wrapper made
// below in front. The path is written into the wrapper, so that it can hand its calls on.
std::string realGit() {
  platform::Command which;
  which.args = {"sh", "-c", "command -v git"};
  auto out = platform::Run(platform::Context::Background(), which);
  return out && out->status.Success() ? platform::TrimSpace(out->std_out) : "git";
}

// git's own log of |repo|, each line cut as the section cuts it.
std::string gitLogCut(const std::string& repo) {
  platform::Command cmd;
  cmd.args = {"git", "-C", repo, "log", "--oneline", "-5"};
  auto out = platform::Run(platform::Context::Background(), cmd);
  // EXPECT and not ASSERT, since ASSERT returns without a value and this function has one to
  // return. After a failure the loop sees empty text.
  EXPECT_TRUE(out && out->status.Success());
  std::string cut;
  for (std::string_view text = out ? std::string_view(out->std_out) : ""; !text.empty();) {
    const size_t nl = text.find('\n');
    // On a last line without a line feed nl is npos: substr then takes all that is left, and the
    // next statement empties the text, which ends the loop.
    const std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? "" : text.substr(nl + 1);
    // The short hash at the start of the line counts towards the 200. A line of 300 characters
    // keeps 200 and gains the ellipsis; one of 200 stays as it is.
    const std::string_view kept = platform::FirstRunes(line, 200);
    cut += std::string(kept) + (kept.size() < line.size() ? "\u2026" : "") + "\n";
  }
  return platform::TrimSpace(cut);
}

// What one case puts into the repository: objects for a pack, loose commits, or neither where a
// part stays empty, and the commit the branch will point at.
struct Written {
  gp::PackWriter pack;
  std::vector<std::pair<gp::Name, std::string>> loose;  // commits
  gp::Name head{};
};

TEST(QrnGitObjectsTest, HostileObjectsGiveGitsLogCutOrNone) {
  const std::string hello = gp::commitText("hello\n");
  const gp::Name helloName = gp::nameOf("commit", hello);
  const gp::Name other = gp::nameOf("blob", "other");
  // 1 MiB of zeros deflates to very little, so the packs stay small on disk while their contents
  // unpack to the full size.
  const std::string zeros(1 << 20, '\0');
  struct Case {
    const char* what;
    std::function<Written()> write;
    bool gitCannotRead;  // "(none)"
    bool gitAsked;       // `git log` runs
  };
  const Case cases[] = {
      {"a delta naming itself, 1 MiB of delta",
       [&] {
         // Type 7 is git's delta against a base given by name, which follows the header ahead of
         // the deflated data. The base here is the entry itself, so following it never reaches a
         // full object.
         return Written{gp::packOf({{helloName, gp::entryHeader(7, zeros.size()) + gp::bytesOf(helloName) +
                                                gp::deflated(zeros)}}),
                        {}, helloName};
       },
       true, false},
      {"a delta naming itself, announcing 64 MiB",
       [&] {
         // The header announces 67108864 bytes while the data unpacks to 1048576, so a reader that
         // reserves by the header alone would take 64 times what is there.
         return Written{
             gp::packOf({{helloName, gp::entryHeader(7, 64 << 20) + gp::bytesOf(helloName) + gp::deflated(zeros)}}),
             {}, helloName};
       },
       true, false},
      {"two deltas naming each other",
       [&] {
         // The first entry names the second as its base and the second names the first; looking
         // only for an entry that names itself would miss this loop.
         return Written{
             gp::packOf({{helloName, gp::entryHeader(7, zeros.size()) + gp::bytesOf(other) + gp::deflated(zeros)},
                     {other, gp::entryHeader(7, zeros.size()) + gp::bytesOf(helloName) + gp::deflated(zeros)}}),
             {}, helloName};
       },
       true, false},
      // 4000 copies of 17 MiB: more than git builds in its time.
      {"a chain that copies a large commit over and over",
       [] {
         const std::string big = gp::commitText(std::string(17 << 20, 'x') + "\n");
         // Built in full, the object would have about 68000 MiB.
         return Written{gp::deltaChain(big, 4000), {}, gp::nameOf("commit", big)};
       },
       true, false},
      {"five commits of 300 KB subjects",
       [] {
         Written w;
         std::vector<gp::Name> parent;
         for (int i = 0; i < 5; ++i) {
           // The parent list is empty for the first commit and holds the previous name afterwards,
           // so the log walks from the subject of "e" back to the one of "a".
           const std::string text = gp::commitText(std::string(300000, static_cast<char>('a' + i)) + "\n", parent, 100 + i);
           parent = {gp::nameOf("commit", text)};
           w.loose.emplace_back(parent[0], text);
         }
         w.head = parent[0];
         return w;
       },
       false, false},
      {"a subject past the reader's budget",
       [] {
         Written w;
         // A subject of 5242880 bytes. This is the one case that expects `git log` to run, and its
         // output must be cut like the others.
         const std::string text = gp::commitText(std::string(5 << 20, 'z') + "\n");
         w.loose.emplace_back(gp::nameOf("commit", text), text);
         w.head = w.loose[0].first;
         return w;
       },
       false, true},
  };
  // "git" on PATH notes its calls and runs the real one.
  quarn::testing::TempDir bin("qrn-git-wrapper-");
  // "$*" notes the arguments as one line, which the search for "log --oneline -5" relies on; "$@"
  // passes them on unjoined, and exec leaves git's output and exit status as they are.
  quarn::testing::WriteScript(bin, "git",
                              "printf '%s\\n' \"$*\" >> '" + bin.Join("calls").string() + "'\nexec '" + realGit() +
                                  "' \"$@\"\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeDiredizar fake;
    fake.Enqueue(quarn::testing::StreamReply(SseTurn().Start("msg_1").Text({"done"}).Stop()));
    HostOptions options;
    options.env = {"PATH=" + bin.str() + ":" + platform::GetenvOr("PATH", "/usr/bin:/bin")};
    options.beforeStart = [&](const quarn::testing::TempDir&, const quarn::testing::TempDir& project) {
      platform::Command init;
      // The branch name must match the ref file written below, or HEAD would point at a branch
      // without a commit.
      init.args = {realGit(), "init", "-q", "-b", "trunk", project.str()};
      ASSERT_TRUE(platform::Run(platform::Context::Background(), init));
      const Written w = c.write();
      if (!w.pack.entries().empty()) {
        auto [pack, index] = w.pack.files();
        project.WriteFile(".git/objects/pack/pack-1.pack", pack);
        project.WriteFile(".git/objects/pack/pack-1.idx", index);
      }
      for (const auto& [name, text] : w.loose) {
        project.WriteFile(".git/objects/" + gp::loosePath(name), gp::deflated(gp::framed("commit", text)));
      }
      // The ref is written by hand, so no git command has to accept the objects first.
      project.WriteFile(".git/refs/heads/trunk", gp::hexOf(w.head) + "\n");
    };
    // The wrapper only appends, so calls of the case before would otherwise count for this one.
    // Removing a file that is not there is no error.
    std::filesystem::remove(bin.Join("calls"));
    QrnHost qrn(fake, options);
    qrn.child().WriteLine(UserLine("hello"));
    ASSERT_FALSE(qrn.NextResult(nullptr, 60s).IsNull());
    qrn.child().CloseStdin();
    EXPECT_EQ(qrn.Finish(), 0);
    const std::string calls = bin.ReadFile("calls").value_or("");
    const auto requests = fake.Requests();
    ASSERT_EQ(requests.size(), 1u);
    const std::string system = systemText(requests[0]);
    const size_t at = system.find("\nRecent commits:\n");
    ASSERT_NE(at, std::string::npos);
    // 17 is the length of the heading with its two line feeds. All that follows is compared, so
    // the section must be the last of the system text.
    const std::string commits = system.substr(at + 17);
    // The limit is 65536 bytes; five uncut subjects of 300000 would come to 1.5 million.
    EXPECT_LT(system.size(), 64u << 10);
    EXPECT_EQ(calls.find("log --oneline -5") != std::string::npos, c.gitAsked) << calls;
    const std::string project = qrn.project().str();
    EXPECT_EQ(commits, c.gitCannotRead ? "(none)" : gitLogCut(project));
  }
}

}  // namespace QRN_SCENARIO
}  // namespace quarn::qrn::e2e
