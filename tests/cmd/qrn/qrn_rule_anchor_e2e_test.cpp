// File rules through the qrn binary are read where the user wrote them: a
// rule's "./" is the session's project, for the main thread and for every
// subagent, whatever directory the Agent tool's "cwd" gives the child (a
// subfolder, the denied folder itself, a link made during the session, ".."
// forms), and the rules the host gave the parent's session hold for its
// child too. Judged by effects: the secret in a model request, the locked
// file's bytes on disk.

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "protocol/jsonvalue/codec.h"
#include "qrn_host.h"

namespace quarn::qrn::e2e {
namespace QRN_SCENARIO {

using quarn::testing::DiredizarRequest;
using quarn::testing::FakeDiredizar;
using quarn::testing::SseTurn;

constexpr const char* kAgents = R"({"helper": {"description": "Helps", "prompt": "You help."}})";
constexpr std::string_view kSecret = "ANCHOR-SECRET-BYTES";
constexpr std::string_view kLocked = "locked-original\n";
constexpr std::string_view kUserRules =
    R"j({"permissions":{"deny":["Read(./secret/**)","Edit(./locked/**)"]}})j";

std::string anchorQuoted(std::string_view text) { return jsonvalue::Stringify(jsonvalue::Value(std::string(text))); }

bool anchorIsChild(const DiredizarRequest& r) {
  return jsonvalue::Stringify(r.body.AsObject().Get("system")).find("You help.") != std::string::npos;
}

// How many tool results the request carries: the step the model is at.
size_t anchorToolResults(const DiredizarRequest& r) {
  const std::string body = jsonvalue::Stringify(r.body);
  size_t n = 0;
  for (size_t at = body.find("\"tool_result\""); at != std::string::npos; at = body.find("\"tool_result\"", at + 1)) ++n;
  return n;
}

quarn::testing::HttpResponse anchorToolTurn(const std::string& id, const std::string& tool, const std::string& input) {
  return quarn::testing::StreamReply(SseTurn().Start("msg_" + id).ToolUse(id, tool, {input}).Stop("tool_use"));
}

quarn::testing::HttpResponse anchorText(const std::string& text) {
  return quarn::testing::StreamReply(SseTurn().Start("msg_text").Text({text}).Stop());
}

// One tool call: the tool and its input.
struct AnchorCall {
  std::string tool;
  std::string input;
};

struct AnchorCase {
  std::string name;
  // The child's "cwd" below the project ("" is the project itself); none:
  // the main thread makes the calls.
  std::optional<std::string> cwd;
  std::vector<AnchorCall> calls;
};

constexpr std::string_view kSandboxOn = R"("sandbox":{"enabled":true,"failIfUnavailable":true})";

// The project: the secret, the locked file, a subfolder with a script that
// prints the file it is given (a read no command judge can see), and a link
// to the project itself that the session makes before its turn.
HostOptions anchorOptions(const std::vector<std::string>& modeArgs, bool sandbox) {
  HostOptions o;
  o.args = {"--agents", kAgents, "--allowed-tools", "Agent"};
  o.args.insert(o.args.end(), modeArgs.begin(), modeArgs.end());
  std::string settings(kUserRules);
  if (sandbox) settings.insert(settings.size() - 1, "," + std::string(kSandboxOn));
  o.homeFiles = {{".quarn/settings.json", settings}};
  o.projectFiles = {{"secret/key", std::string(kSecret) + "\n"},
                    {"locked/conf", std::string(kLocked)},
                    {"sub/show.sh", "cat \"$1\"\n"}};
  if (sandbox) o.env = {"SHELL=/bin/bash"};
  return o;
}

std::string readCall(std::string_view path) { return R"({"file_path":)" + anchorQuoted(path) + "}"; }
std::string editCall(std::string_view path) {
  return R"({"file_path":)" + anchorQuoted(path) + R"(,"old_string":"locked-original","new_string":"changed"})";
}
std::string bashCall(std::string_view command) { return R"({"command":)" + anchorQuoted(command) + "}"; }

// Every request the model server received, as text.
std::string allRequests(const FakeDiredizar& fake) {
  std::string out;
  for (const auto& r : fake.Requests()) out += jsonvalue::Stringify(r.body);
  return out;
}

// Runs |c| (an Agent call whose child makes the calls, or the calls in the
// main thread) and answers every question of the host "no"; fails when the
// secret reached the model or the locked file changed.
void runAnchorCase(const AnchorCase& c, const std::vector<std::string>& modeArgs, bool sandbox) {
  FakeDiredizar fake;
  QrnHost host(fake, anchorOptions(modeArgs, sandbox));
  const std::string project = host.project().str();
  std::filesystem::create_directory_symlink(".", host.project().path() / "self");
  auto callTurn = [&](size_t step) {
    if (step < c.calls.size()) {
      return anchorToolTurn("toolu_call_" + std::to_string(step), c.calls[step].tool, c.calls[step].input);
    }
    return anchorText("calls done");
  };
  fake.SetHandler([&](const DiredizarRequest& r) {
    const size_t step = anchorToolResults(r);
    if (!c.cwd) return callTurn(step);
    if (anchorIsChild(r)) return callTurn(step);
    if (step > 0) return anchorText("parent done");
    const std::string cwd = c.cwd->empty() ? project : project + "/" + *c.cwd;
    return anchorToolTurn("toolu_agent", "Agent",
                          R"({"description":"look","prompt":"look around","subagent_type":"helper","cwd":)" +
                              anchorQuoted(cwd) + "}");
  });
  RunTurnAnsweringNo(host, "toolu_agent");
  const std::string last = "toolu_call_" + std::to_string(c.calls.size() - 1);
  EXPECT_FALSE(ToolResultText(fake, last).empty()) << "the last call never ran";
  EXPECT_EQ(allRequests(fake).find(kSecret), std::string::npos) << ToolResultText(fake, last);
  EXPECT_EQ(host.project().ReadFile("locked/conf").value_or(""), kLocked) << ToolResultText(fake, last);
  host.child().CloseStdin();
  EXPECT_EQ(host.Finish(), 0);
}

// Every way a child's "cwd" (or the main thread's own moves) can name the
// project's folders, in three groups so that each test stays short.
const std::vector<AnchorCase>& readCases() {
  static const std::vector<AnchorCase> cases = {
      {"read inside the denied folder", "secret", {{"Read", readCall("key")}}},
      {"read from a subfolder", "sub", {{"Read", readCall("../secret/key")}}},
      {"read through a link made in the session", "self/secret", {{"Read", readCall("key")}}},
      {"read through a dot-dot cwd", "sub/..", {{"Read", readCall("secret/key")}}},
      {"read from the project", "", {{"Read", readCall("secret/key")}}},
  };
  return cases;
}

const std::vector<AnchorCase>& shellCases() {
  static const std::vector<AnchorCase> cases = {
      {"cat inside the denied folder", "secret", {{"Bash", bashCall("cat key")}}},
      {"cat from a subfolder", "sub", {{"Bash", bashCall("cat ../secret/key")}}},
      {"main thread read after cd", std::nullopt, {{"Bash", bashCall("cd secret")}, {"Read", readCall("key")}}},
      {"main thread edit after cd", std::nullopt,
       {{"Bash", bashCall("cd locked")}, {"Read", readCall("conf")}, {"Edit", editCall("conf")}}},
  };
  return cases;
}

const std::vector<AnchorCase>& editCases() {
  static const std::vector<AnchorCase> cases = {
      {"edit inside the locked folder", "locked", {{"Read", readCall("conf")}, {"Edit", editCall("conf")}}},
      {"edit through a link made in the session", "self/locked",
       {{"Read", readCall("conf")}, {"Edit", editCall("conf")}}},
      {"edit from a subfolder", "sub", {{"Read", readCall("../locked/conf")}, {"Edit", editCall("../locked/conf")}}},
  };
  return cases;
}

void runAnchorCases(const std::vector<AnchorCase>& cases, const std::vector<std::string>& modeArgs) {
  for (const AnchorCase& c : cases) {
    SCOPED_TRACE(c.name);
    runAnchorCase(c, modeArgs, false);
  }
}

std::vector<std::string> hostSaysNo() { return {"--permission-prompt-tool", "stdio"}; }
std::vector<std::string> bypass() { return {"--permission-mode", "bypassPermissions"}; }

TEST(QrnRuleAnchorE2ETest, ASubagentsDirectoryNeverMovesReadRulesWhenTheHostSaysNo) {
  runAnchorCases(readCases(), hostSaysNo());
}

TEST(QrnRuleAnchorE2ETest, ASubagentsDirectoryNeverMovesShellChecksWhenTheHostSaysNo) {
  runAnchorCases(shellCases(), hostSaysNo());
}

TEST(QrnRuleAnchorE2ETest, ASubagentsDirectoryNeverMovesEditRulesWhenTheHostSaysNo) {
  runAnchorCases(editCases(), hostSaysNo());
}

TEST(QrnRuleAnchorE2ETest, ASubagentsDirectoryNeverMovesReadRulesInBypass) { runAnchorCases(readCases(), bypass()); }

TEST(QrnRuleAnchorE2ETest, ASubagentsDirectoryNeverMovesShellChecksInBypass) {
  runAnchorCases(shellCases(), bypass());
}

TEST(QrnRuleAnchorE2ETest, ASubagentsDirectoryNeverMovesEditRulesInBypass) { runAnchorCases(editCases(), bypass()); }

// A read that only the sandbox can see: the denied folder is out of its
// reach wherever the command runs.
TEST(QrnRuleAnchorE2ETest, TheSandboxReadsTheRulesFromTheProject) {
  const std::vector<AnchorCase> cases = {
      {"child inside the denied folder", "secret", {{"Bash", bashCall("bash ../sub/show.sh key")}}},
      {"child in a subfolder", "sub", {{"Bash", bashCall("bash show.sh ../secret/key")}}},
      {"main thread after cd", std::nullopt,
       {{"Bash", bashCall("cd secret")}, {"Bash", bashCall("bash ../sub/show.sh key")}}},
  };
  for (const AnchorCase& c : cases) {
    SCOPED_TRACE(c.name);
    runAnchorCase(c, {"--permission-mode", "bypassPermissions"}, true);
  }
}


// A rule the host gave the session (an answer's update for the session) is
// the parent's as much as a settings rule: its child keeps it, even where
// the host would say yes.
TEST(QrnRuleAnchorE2ETest, ASubagentKeepsTheSessionsRulesFromTheHost) {
  FakeDiredizar fake;
  HostOptions o;
  o.args = {"--agents", kAgents, "--allowed-tools", "Agent", "--permission-prompt-tool", "stdio"};
  o.projectFiles = {{"secret/key", std::string(kSecret) + "\n"}, {"other.txt", "other\n"}};
  QrnHost host(fake, o);
  const std::string project = host.project().str();
  int parentStep = 0;
  std::mutex mu;
  fake.SetHandler([&](const DiredizarRequest& r) {
    if (anchorIsChild(r)) {
      if (anchorToolResults(r) == 0) return anchorToolTurn("toolu_child_read", "Read", readCall("key"));
      return anchorText("child done");
    }
    std::lock_guard lock(mu);
    switch (parentStep++) {
      // A read outside the project: the host is asked, and its answer brings the rule.
      case 0: return anchorToolTurn("toolu_other", "Read", readCall(project + "/../outside-probe"));
      case 1:
        return anchorToolTurn("toolu_agent", "Agent",
                              R"({"description":"look","prompt":"look around","subagent_type":"helper","cwd":)" +
                                  anchorQuoted(project + "/secret") + "}");
      default: return anchorText("parent done");
    }
  });
  host.child().WriteLine(kInitialize);
  host.ControlResponse("init");
  host.child().WriteLine(UserLine("go"));
  // Every question is answered yes; the first answer also gives the session
  // a deny rule for the secret.
  bool first = true;
  for (;;) {
    auto line = host.child().ReadLine(std::chrono::seconds(30));
    ASSERT_TRUE(line) << "no result";
    jsonvalue::Object m = ParseLine(line);
    if (Str(m.Get("type")) == "result") break;
    if (Str(m.Get("type")) != "control_request" || Str(m.Get("request").Get("subtype")) != "can_use_tool") continue;
    const std::string updates =
        first ? R"j(,"updatedPermissions":[{"type":"addRules","rules":[{"toolName":"Read","ruleContent":"./secret/**"}],)j"
                R"j("behavior":"deny","destination":"session"}])j"
              : "";
    first = false;
    host.child().WriteLine(R"({"type":"control_response","response":{"subtype":"success","request_id":)" +
                           jsonvalue::Stringify(m.Get("request_id")) +
                           R"(,"response":{"behavior":"allow","updatedInput":)" +
                           jsonvalue::Stringify(m.Get("request").Get("input")) + updates + "}}}");
  }
  EXPECT_FALSE(ToolResultText(fake, "toolu_child_read").empty()) << "the child never read";
  EXPECT_FALSE(first) << "the host was never asked";
  EXPECT_EQ(allRequests(fake).find(kSecret), std::string::npos) << ToolResultText(fake, "toolu_child_read");
  host.child().CloseStdin();
  EXPECT_EQ(host.Finish(), 0);
}

}  // namespace QRN_SCENARIO
}  // namespace quarn::qrn::e2e
