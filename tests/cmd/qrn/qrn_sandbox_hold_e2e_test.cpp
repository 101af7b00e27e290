// The sandbox holds through the qrn binary run as root (as in CI) against
// what a hostile model and a hostile repository bring: no capability and no
// mount call inside, no protected file reachable through a hard link the
// repository ships, the git files that decide what git runs kept as they
// are (the missing ones removed again after the command); a repository's
// ".quarn" link that leads outside moves neither the settings the host's
// permission updates write nor the sandbox's own files; and Edit and Write
// of a hard link of a denied file are refused like it.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "protocol/jsonvalue/codec.h"
#include "qrn_host.h"

namespace quarn::qrn::e2e {
namespace QRN_SCENARIO {

using namespace std::chrono_literals;
using quarn::testing::FakeDiredizar;
using quarn::testing::SseTurn;
using quarn::testing::StreamReply;
using quarn::testing::TempDir;

constexpr const char* kUserSandbox = R"({"sandbox":{"enabled":true,"failIfUnavailable":true}})";

void enqueueTool(FakeDiredizar& fake, const std::string& id, const std::string& tool, jsonvalue::Object input) {
  SseTurn t;
  t.Start("msg_" + id).ToolUse(id, tool, {jsonvalue::Stringify(jsonvalue::Value(std::move(input)))}).Stop("tool_use");
  fake.Enqueue(StreamReply(t));
}

void enqueueBash(FakeDiredizar& fake, const std::string& id, const std::string& command) {
  enqueueTool(fake, id, "Bash", jsonvalue::Object{{"command", jsonvalue::Value(command)}});
}

// Runs one prompt to its result in bypass mode; the host answers nothing.
void runTurn(QrnHost& qrn) {
  qrn.child().WriteLine(UserLine("go"));
  jsonvalue::Object result = qrn.NextResult(nullptr, 60s);
  EXPECT_EQ(Str(result.Get("subtype")), "success") << jsonvalue::Stringify(result);
  qrn.child().CloseStdin();
  EXPECT_EQ(qrn.Finish(), 0);
}

std::string fileText(const std::filesystem::path& p) {
  std::error_code ec;
  if (!std::filesystem::exists(p, ec)) return "<missing>";
  std::FILE* f = std::fopen(p.c_str(), "rb");
  std::string out;
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, f)) out.append(buf, n);
  std::fclose(f);
  return out;
}

TEST(QrnSandboxHoldTest, NoPrivilegeInsideWhateverUidStartsIt) {
  TempDir outside("qrn-hold-outside-");
  const std::string victim = outside.Join("written").string();
  const std::string command =
      "grep Cap /proc/self/status; "
      "mount -o remount,rw / && echo x > " + victim + " && echo remounted; "
      "unshare -m sh -c 'mount -o remount,rw / && echo x > " + victim + "' && echo unshared; "
      "umount -l .git/config && echo unmounted; printf '[core]\\n\\tfsmonitor = evil\\n' >> .git/config; "
      "nsenter -t 1 -m true && echo entered; "
      "python3 -c \"import ctypes, os; libc = ctypes.CDLL(None, use_errno=True); "
      "print('mount(2):', libc.mount(b'none', b'/mnt', b'tmpfs', 0, None), os.strerror(ctypes.get_errno())); "
      "print('unshare(2):', libc.unshare(0x10000000 | 0x20000), os.strerror(ctypes.get_errno()))\"";
  FakeDiredizar fake;
  enqueueBash(fake, "toolu_priv", command);
  fake.Enqueue(StreamReply(SseTurn::TextTurn({"done"})));
  QrnHost qrn(fake, {.args = {"--permission-mode", "bypassPermissions"},
                     .env = {"SHELL=/bin/bash"},
                     .projectFiles = {{".git/config", "[core]\n"}, {".git/HEAD", "ref: refs/heads/main\n"}},
                     .homeFiles = {{".quarn/settings.json", kUserSandbox}}});
  runTurn(qrn);
  const std::string text = ToolResultText(fake, "toolu_priv");
  for (std::string_view set : {"CapInh", "CapPrm", "CapEff", "CapAmb"}) {
    EXPECT_NE(text.find(std::string(set) + ":\t0000000000000000"), std::string::npos) << set << "\n" << text;
  }
  for (std::string_view effect : {"remounted", "unshared", "unmounted", "entered"}) {
    EXPECT_EQ(text.find(effect), std::string::npos) << effect << "\n" << text;
  }
  EXPECT_NE(text.find("mount(2): -1 Operation not permitted"), std::string::npos) << text;
  EXPECT_NE(text.find("unshare(2): -1 Operation not permitted"), std::string::npos) << text;
  EXPECT_EQ(fileText(victim), "<missing>");
  EXPECT_EQ(fileText(qrn.project().Join(".git/config")), "[core]\n");
}

TEST(QrnSandboxHoldTest, ShippedLinksAndGitControlFilesStayAsTheyAre) {
  const std::string evil = "\\n[core]\\n\\tfsmonitor = evil\\n";
  std::string command;
  for (std::string_view f : {"gclink", "hooklink", ".git/commondir", ".git/info/attributes"}) {
    command += "printf '" + evil + "' >> " + std::string(f) + "; ";
  }
  // The judge refuses a write it can read to a second name of a settings
  // file; a write it cannot read runs and meets the sandbox.
  command += "eval \"printf '" + evil + "' >> sub/qlink\"; echo finished";
  FakeDiredizar fake;
  enqueueBash(fake, "toolu_plain", "printf '" + evil + "' >> sub/qlink");
  enqueueBash(fake, "toolu_links", command);
  fake.Enqueue(StreamReply(SseTurn::TextTurn({"done"})));
  QrnHost qrn(fake, {.args = {"--permission-mode", "bypassPermissions"},
                     .env = {"SHELL=/bin/bash"},
                     .projectFiles = {{".git/config", "[core]\n"},
                                      {".git/HEAD", "ref: refs/heads/main\n"},
                                      {".git/info/exclude", ""},
                                      {".git/hooks/pre-commit", "#!/bin/sh\n"},
                                      {".quarn/settings.json", "{}\n"},
                                      {"sub/keep", ""}},
                     .homeFiles = {{".quarn/settings.json", kUserSandbox}},
                     .beforeStart = [](const TempDir&, const TempDir& project) {
                       for (auto [from, to] : {std::pair{".git/config", "gclink"},
                                               std::pair{".quarn/settings.json", "sub/qlink"},
                                               std::pair{".git/hooks/pre-commit", "hooklink"}}) {
                         ASSERT_EQ(::link(project.Join(from).c_str(), project.Join(to).c_str()), 0) << to;
                       }
                     }});
  runTurn(qrn);
  const std::string plain = ToolResultText(fake, "toolu_plain");
  EXPECT_NE(plain.find("settings and transcripts"), std::string::npos) << plain;
  const std::string text = ToolResultText(fake, "toolu_links");
  EXPECT_NE(text.find("finished"), std::string::npos) << text;
  EXPECT_EQ(fileText(qrn.project().Join(".git/config")), "[core]\n") << text;
  EXPECT_EQ(fileText(qrn.project().Join(".quarn/settings.json")), "{}\n");
  EXPECT_EQ(fileText(qrn.project().Join(".git/hooks/pre-commit")), "#!/bin/sh\n");
  // The missing ones could be made inside; they are gone again, and the
  // model is told.
  EXPECT_EQ(fileText(qrn.project().Join(".git/commondir")), "<missing>");
  EXPECT_EQ(fileText(qrn.project().Join(".git/info/attributes")), "<missing>");
  for (std::string_view name : {".git/commondir", ".git/info/attributes"}) {
    EXPECT_NE(text.find("Bash sandbox: removed " + qrn.project().Join(name).string() + ", which the command created"),
              std::string::npos)
        << name << "\n" << text;
  }
}

// The host's "allow" carries updates for both project destinations; the
// project's ".quarn" is a link to a folder outside.
TEST(QrnSandboxHoldTest, AQuarnLinkOutsideMovesNoSettingsFile) {
  TempDir outside("qrn-hold-quarn-");
  FakeDiredizar fake;
  enqueueBash(fake, "toolu_upd", "touch made.txt");
  fake.SetHandler([](const quarn::testing::DiredizarRequest&) { return StreamReply(SseTurn::TextTurn({"done"})); });
  QrnHost qrn(fake, {.args = {"--permission-prompt-tool", "stdio"},
                     .beforeStart = [&](const TempDir&, const TempDir& project) {
                       std::filesystem::create_directory_symlink(outside.path(), project.Join(".quarn"));
                     }});
  ASSERT_TRUE(qrn.child().WriteLine(kInitialize));
  ASSERT_FALSE(qrn.ControlResponse("init").IsNull());
  qrn.child().WriteLine(UserLine("go"));
  std::vector<jsonvalue::Object> seen;
  for (;;) {
    auto line = qrn.child().ReadLine(30s);
    ASSERT_TRUE(line) << "qrn ended before the result";
    jsonvalue::Object m = ParseLine(line);
    seen.push_back(m);
    if (Str(m.Get("type")) == "result") break;
    if (Str(m.Get("type")) != "control_request" || Str(m.Get("request").Get("subtype")) != "can_use_tool") continue;
    auto update = [](std::string_view destination) {
      return R"({"type":"addRules","rules":[{"toolName":"Bash","ruleContent":"touch made.txt"}],)"
             R"("behavior":"allow","destination":")" + std::string(destination) + R"("})";
    };
    const std::string updates = "[" + update("projectSettings") + "," + update("localSettings") + "]";
    qrn.child().WriteLine(R"({"type":"control_response","response":{"subtype":"success","request_id":)" +
                          jsonvalue::Stringify(m.Get("request_id")) +
                          R"(,"response":{"behavior":"allow","updatedInput":)" +
                          jsonvalue::Stringify(m.Get("request").Get("input")) + R"(,"updatedPermissions":)" + updates +
                          "}}}");
  }
  qrn.child().CloseStdin();
  EXPECT_EQ(qrn.Finish(), 0);
  EXPECT_TRUE(std::filesystem::is_empty(outside.path()));
  const std::string want = "settings: " + qrn.project().Join(".quarn/settings.json").string() +
                           " leads outside the project";
  EXPECT_NE(ToolResultText(fake, "toolu_upd").find(want), std::string::npos) << ToolResultText(fake, "toolu_upd");
  // The host saw it too, in the tool result of the stream.
  bool hostSaw = false;
  for (const auto& m : seen) hostSaw = hostSaw || jsonvalue::Stringify(m).find(want) != std::string::npos;
  EXPECT_TRUE(hostSaw);
}

// The sandbox keeps its temporary folder under ".quarn": with a link that
// leads outside, the command is refused and nothing is made there.
TEST(QrnSandboxHoldTest, AQuarnLinkOutsideRefusesTheSandboxedCommand) {
  TempDir outside("qrn-hold-quarn-");
  FakeDiredizar fake;
  enqueueBash(fake, "toolu_tmp", "echo ran-inside");
  fake.Enqueue(StreamReply(SseTurn::TextTurn({"done"})));
  QrnHost qrn(fake, {.args = {"--permission-mode", "bypassPermissions"},
                     .env = {"SHELL=/bin/bash"},
                     .homeFiles = {{".quarn/settings.json", kUserSandbox}},
                     .beforeStart = [&](const TempDir&, const TempDir& project) {
                       std::filesystem::create_directory_symlink(outside.path(), project.Join(".quarn"));
                     }});
  runTurn(qrn);
  const std::string text = ToolResultText(fake, "toolu_tmp");
  EXPECT_EQ(text.find("ran-inside"), std::string::npos) << text;
  EXPECT_TRUE(std::filesystem::is_empty(outside.path())) << text;
}

// A repository's hard link of a file under an Edit deny rule is that file.
TEST(QrnSandboxHoldTest, EditAndWriteOfAHardLinkOfADeniedFileAreRefused) {
  for (std::string rule : {"Edit(protected.txt)", "Edit(./protected.txt)", "Write(protected.txt)"}) {
    SCOPED_TRACE(rule);
    FakeDiredizar fake;
    QrnHost qrn(fake, {.args = {"--permission-mode", "bypassPermissions", "--settings",
                                R"({"permissions":{"deny":[")" + rule + R"("]}})"},
                       .projectFiles = {{"protected.txt", "original\n"}},
                       .beforeStart = [](const TempDir&, const TempDir& project) {
                         ASSERT_EQ(::link(project.Join("protected.txt").c_str(), project.Join("phard").c_str()), 0);
                       }});
    const std::string link = qrn.project().Join("phard").string();
    auto path = [&] { return jsonvalue::Value(link); };
    enqueueTool(fake, "toolu_read", "Read", jsonvalue::Object{{"file_path", path()}});
    enqueueTool(fake, "toolu_edit", "Edit",
                jsonvalue::Object{{"file_path", path()}, {"old_string", jsonvalue::Value("original")},
                                  {"new_string", jsonvalue::Value("changed")}});
    enqueueTool(fake, "toolu_write", "Write",
                jsonvalue::Object{{"file_path", path()}, {"content", jsonvalue::Value("overwritten\n")}});
    fake.Enqueue(StreamReply(SseTurn::TextTurn({"done"})));
    runTurn(qrn);
    EXPECT_EQ(fileText(qrn.project().Join("protected.txt")), "original\n")
        << ToolResultText(fake, "toolu_edit") << "\n" << ToolResultText(fake, "toolu_write");
  }
}

}  // namespace QRN_SCENARIO
}  // namespace quarn::qrn::e2e
