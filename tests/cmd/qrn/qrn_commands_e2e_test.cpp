// Slash commands answered by qrn itself, prompts a hook blocks, the
// SessionEnd hooks of the close, a background hook that re-wakes the
// session, and the InstructionsLoaded hook of a nested instruction file:
// the real binary against the fake Diredizar server, with real sh hooks.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "protocol/jsonvalue/value.h"
#include "qrn_host.h"
#include "session/paths.h"
#include "support/fake_diredizar.h"

namespace quarn::qrn::e2e {
namespace QRN_SCENARIO {

using namespace std::chrono_literals;
using quarn::testing::FakeDiredizar;
using quarn::testing::SseTurn;
using quarn::testing::StreamReply;

// Stringify yields a complete JSON string literal, quotes and escapes included, so callers splice
// the result in without adding quotes: hi becomes "hi" with its quotes.
std::string jsonText(std::string_view text) { return jsonvalue::Stringify(jsonvalue::Value(text)); }

// The prompt goes through jsonText, so a quote or newline in it stays escaped and the message
// remains one line of input. The final braces close the message and then the line's object.
std::string userLine(std::string_view text) {
  return R"({"type":"user","message":{"role":"user","content":)" + jsonText(text) + "}}";
}

// {"hooks": {event: [{"matcher": "", "hooks": [{"type": "command", "command": ...}]}]}}
std::string hookSettings(std::string_view event, std::string_view command, std::string_view moreKeys = "") {
  // |event| is spliced in raw and must need no JSON escaping; |command| is escaped. |moreKeys|
  // lands directly after the command's value, so it has to be empty or start with a comma, as
  // ,"asyncRewake":true does.
  return std::string(R"({"hooks":{")") + std::string(event) + R"(":[{"matcher":"","hooks":[{"type":"command",)" +
         R"("command":)" + jsonText(command) + std::string(moreKeys) + "}]}]}}";
}

HostOptions withSettings(std::string settings, std::vector<std::string> env = {}) {
  HostOptions options;
  // This assigns the whole list, so a test that needs further project files appends them to the
  // returned options.
  options.projectFiles = {{".quarn/settings.json", std::move(settings)}};
  options.env = std::move(env);
  return options;
}

std::vector<jsonvalue::Object> ofSubtype(const std::vector<jsonvalue::Object>& lines, std::string_view type,
                                         std::string_view subtype) {
  std::vector<jsonvalue::Object> out;
  for (const auto& m : OfType(lines, type)) {
    // Matches are copied in stream order, so an index into the result follows the order in which
    // the host saw the lines.
    if (Str(m.Get("subtype")) == subtype) out.push_back(m);
  }
  return out;
}

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened reads as an empty string, not an error. Callers can therefore
  // poll for a file that does not exist yet, and tests of a hook's output check the content
  // itself.
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::filesystem::path transcriptFile(const QrnHost& qrn, std::string_view sid) {
  // This rebuilds the location qrn uses: a directory under the test's home, named after the
  // project path, then one file per session. The path is made canonical before it is sanitized;
  // the other order would derive a different directory name wherever the two forms differ.
  return qrn.home().Join(".quarn/projects") / session::SanitizePath(session::CanonicalizePath(qrn.project().str())) /
         (std::string(sid) + ".jsonl");
}

// The transcript lines of session |sid|, decoded.
std::vector<jsonvalue::Object> transcriptOf(const QrnHost& qrn, std::string_view sid) {
  std::vector<jsonvalue::Object> out;
  std::string text = readFile(transcriptFile(qrn, sid));
  size_t at = 0;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    // A last line without a newline still counts. For "a\nb" the first round takes "a" and sets
    // |at| to 2; the second finds no newline, uses the size 3, takes "b" and sets |at| to 4, which
    // ends the loop.
    if (nl == std::string::npos) nl = text.size();
    out.push_back(ParseLine(text.substr(at, nl - at)));
    at = nl + 1;
  }
  return out;
}

// The text of a transcript line: a user message's string content, a
// system message's content, a result's result.
std::string lineText(const jsonvalue::Object& line) {
  const std::string type = Str(line.Get("type"));
  if (type == "user") return Str(line.Get("message").AsObject().Get("content"));
  // The prefix keeps a result apart from a system line with the same text, so a result that did
  // land in the transcript would show up in the comparisons.
  if (type == "result") return "result:" + Str(line.Get("result"));
  return Str(line.Get("content"));
}

// The texts of the transcript from the first line that contains |from|.
std::vector<std::string> transcriptTextsFrom(const std::vector<jsonvalue::Object>& lines, std::string_view from) {
  std::vector<std::string> out;
  for (const auto& line : lines) {
    std::string text = lineText(line);
    // An empty |out| doubles as the "not started" flag. Once the first match is stored, later
    // lines are kept whether or not they contain |from|; with no match the list stays empty.
    if (out.empty() && text.find(from) == std::string::npos) continue;
    out.push_back(std::move(text));
  }
  return out;
}

std::string requestText(const quarn::testing::DiredizarRequest& request) { return request.http.body; }

// End of input, then the exit code.
int finish(QrnHost& qrn, std::chrono::milliseconds limit = 20s) {
  // Input must end before the wait: qrn keeps serving prompts while its stdin is open, so waiting
  // first would run into |limit|.
  qrn.child().CloseStdin();
  return qrn.Finish(limit);
}

TEST(QrnCommandsTest, ModelCommandIsAnsweredLocallyAndTheNextTurnUsesTheModel) {
  FakeDiredizar fake;  // answers nothing: no request may reach it for the command
  QrnHost qrn(fake);
  qrn.child().WriteLine(userLine("/model other-model"));
  std::vector<jsonvalue::Object> lines;
  jsonvalue::Object result = qrn.NextResult(&lines);
  EXPECT_EQ(Str(result.Get("subtype")), "success");
  EXPECT_EQ(Str(result.Get("result")), "Set model to other-model");
  // The same answer goes out twice, bare in the result and wrapped in local-command-stdout tags in
  // this system line.
  auto outputs = ofSubtype(lines, "system", "local_command_output");
  ASSERT_EQ(outputs.size(), 1u);
  EXPECT_EQ(Str(outputs[0].Get("content")), "<local-command-stdout>Set model to other-model</local-command-stdout>");
  EXPECT_EQ(Str(outputs[0].Get("level")), "info");
  EXPECT_TRUE(OfType(lines, "user").empty()) << "the host is shown only the output and the result";
  EXPECT_EQ(fake.RequestCount(), 0u);

  // The reply is queued only after the count of zero was checked, so it belongs to the "hi" turn.
  fake.Enqueue(StreamReply(SseTurn::TextTurn({"hello back"})));
  qrn.child().WriteLine(userLine("hi"));
  jsonvalue::Object second = qrn.NextResult();
  EXPECT_EQ(Str(second.Get("result")), "hello back");
  ASSERT_EQ(fake.RequestCount(), 1u);
  // The command's effect is session state: the prompt itself names no model, yet its request
  // carries the new one.
  EXPECT_EQ(Str(fake.Requests()[0].body.Get("model")), "other-model");
  // The command reaches the model only behind its caveat.
  const std::string body = requestText(fake.Requests()[0]);
  EXPECT_NE(body.find("DO NOT respond to these messages"), std::string::npos) << body;

  // Starting at the caveat skips whatever the session wrote earlier and puts the command's lines
  // at fixed indexes: 0 the caveat, 1 the command, 2 its output, 3 the next prompt. The model's
  // answer may follow, hence the lower bound on the size.
  std::vector<std::string> texts =
      transcriptTextsFrom(transcriptOf(qrn, Str(result.Get("session_id"))), "<local-command-caveat>");
  // Results are not transcript lines; the next prompt follows the output.
  ASSERT_GE(texts.size(), 4u);
  EXPECT_TRUE(texts[0].starts_with("<local-command-caveat>Caveat: The messages below")) << texts[0];
  EXPECT_EQ(texts[1],
            "<command-name>/model</command-name>\n<command-message>model</command-message>\n"
            "<command-args>other-model</command-args>");
  EXPECT_EQ(texts[2], "<local-command-stdout>Set model to other-model</local-command-stdout>");
  EXPECT_EQ(texts[3], "hi");
  EXPECT_EQ(finish(qrn), 0);
}

TEST(QrnCommandsTest, LocalAnswersAndTextThatOnlyLooksLikeACommand) {
  FakeDiredizar fake;
  QrnHost qrn(fake);
  // The cases share one session, so each refusal must also leave qrn able to take the next line.
  // The Chinese answers say that the argument is invalid and the model unchanged, how /model is
  // used, and that /review is unavailable in the headless SDK.
  struct Case {
    std::string line;
    std::string result;
  } cases[] = {
      {"/", "Commands are in the form `/command [args]`"},
      {"/model a<b", "/model 参数无效，未修改模型。"},
      {"/model", "用法：/model <model>"},
      {"/review", "/review 在 headless SDK 中不可用。"},
      {"/nosuch x", "Unknown skill: nosuch"},
  };
  std::string sessionID;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    qrn.child().WriteLine(userLine(c.line));
    std::vector<jsonvalue::Object> lines;
    jsonvalue::Object result = qrn.NextResult(&lines);
    EXPECT_EQ(Str(result.Get("subtype")), "success");
    EXPECT_EQ(Str(result.Get("result")), c.result);
    // Overwritten in each round; the value left after the loop locates the transcript below.
    sessionID = Str(result.Get("session_id"));
  }
  EXPECT_EQ(fake.RequestCount(), 0u);
  // /nosuch is the last case, which is why exactly three lines remain from its command line on:
  // the command, the answer and the arguments. A case added after it would lengthen this list.
  std::vector<std::string> texts = transcriptTextsFrom(transcriptOf(qrn, sessionID), "<command-name>/nosuch");
  ASSERT_EQ(texts.size(), 3u);
  EXPECT_EQ(texts[1], "Unknown skill: nosuch");
  EXPECT_EQ(texts[2], "Args from unknown skill: x");

  // An existing root path, and a name no command can have: text for the model.
  for (std::string_view text : {"/tmp x", "/a.b"}) {
    SCOPED_TRACE(text);
    // The fake's count runs across both rounds, 0 before the first and 1 before the second, so the
    // check below is relative.
    size_t before = fake.RequestCount();
    fake.Enqueue(StreamReply(SseTurn::TextTurn({"seen"})));
    qrn.child().WriteLine(userLine(text));
    EXPECT_EQ(Str(qrn.NextResult().Get("result")), "seen");
    ASSERT_EQ(fake.RequestCount(), before + 1);
    // The body is raw JSON, so the text is looked up in its encoded form without the quotes. For
    // /tmp x the literal has 8 characters, and 6 are taken from index 1. The length is that of the
    // unescaped text, so a text that escaping lengthens would be compared only in part.
    EXPECT_NE(requestText(fake.Requests().back()).find(jsonText(text).substr(1, text.size())), std::string::npos);
  }
  EXPECT_EQ(finish(qrn), 0);
}

// Both rounds send the same input; they differ in the fake's third reply, the one the summary
// request receives.
TEST(QrnCommandsTest, CompactCommandSummarisesAndAFailureIsItsOutput) {
  for (bool fails : {false, true}) {
    SCOPED_TRACE(fails ? "summary refused" : "summary answered");
    FakeDiredizar fake;
    fake.Enqueue(StreamReply(SseTurn::TextTurn({"first answer"})));
    fake.Enqueue(StreamReply(SseTurn::TextTurn({"second answer"})));
    if (fails) {
      fake.Enqueue(quarn::testing::ServerErrorReply(500, false));
    } else {
      fake.Enqueue(StreamReply(SseTurn::TextTurn({"<analysis>a</analysis><summary>S</summary>"})));
    }
    QrnHost qrn(fake);
    for (std::string_view text : {"one", "two"}) {
      qrn.child().WriteLine(userLine(text));
      qrn.NextResult();
    }
    qrn.child().WriteLine(userLine("/compact keep the names"));
    std::vector<jsonvalue::Object> lines;
    jsonvalue::Object result = qrn.NextResult(&lines);
    // Replies are handed out in order, so requests 0 and 1 belong to the two prompts and index 2
    // is the summary request. The bound keeps that index valid without fixing how many requests a
    // failure costs.
    ASSERT_GE(fake.RequestCount(), 3u);
    EXPECT_NE(requestText(fake.Requests()[2]).find("keep the names"), std::string::npos);
    // A failed summary is reported in the text alone: the subtype is "success" in both rounds.
    EXPECT_EQ(Str(result.Get("subtype")), "success");
    auto outputs = ofSubtype(lines, "system", "local_command_output");
    ASSERT_EQ(outputs.size(), 1u);
    const std::string content = Str(outputs[0].Get("content"));
    if (fails) {
      EXPECT_TRUE(content.starts_with("<local-command-stdout>Failed to compact conversation: ")) << content;
      // Longer than the prefix and the closing tag together means that some reason stands between
      // them, without pinning its wording.
      EXPECT_GT(content.size(), std::string("<local-command-stdout>Failed to compact conversation: ").size() +
                                    std::string("</local-command-stdout>").size());
      EXPECT_TRUE(Str(result.Get("result")).starts_with("Failed to compact conversation: "));
    } else {
      EXPECT_EQ(content, "<local-command-stdout>Conversation compacted.</local-command-stdout>");
      EXPECT_EQ(Str(result.Get("result")), "Conversation compacted.");
      EXPECT_EQ(ofSubtype(lines, "system", "compact_boundary").size(), 1u);
    }
    // The session goes on.
    fake.Enqueue(StreamReply(SseTurn::TextTurn({"after"})));
    // The reply for this prompt was queued after the command's result had arrived, so the
    // compaction could not have used it up.
    qrn.child().WriteLine(userLine("three"));
    EXPECT_EQ(Str(qrn.NextResult().Get("result")), "after");
    EXPECT_EQ(finish(qrn), 0);
  }
}

TEST(QrnCommandsTest, BlockedPromptShowsAWarningAndAResult) {
  FakeDiredizar fake;
  // Exit status 2 is what makes the hook block the prompt, and its stderr becomes the reason:
  // "nope" appears in the expected text.
  const std::string command = "echo nope >&2; exit 2";
  QrnHost qrn(fake, withSettings(hookSettings("UserPromptSubmit", command)));
  qrn.child().WriteLine(userLine("hi"));
  std::vector<jsonvalue::Object> lines;
  jsonvalue::Object result = qrn.NextResult(&lines);
  // The hooks' blocking error names its command.
  const std::string text = "UserPromptSubmit operation blocked by hook:\n[" + command + "]: nope\n\nOriginal prompt: hi";
  EXPECT_EQ(Str(result.Get("subtype")), "success");
  EXPECT_EQ(Str(result.Get("result")), text);
  auto warnings = ofSubtype(lines, "system", "informational");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(Str(warnings[0].Get("level")), "warning");
  // The host gets the full text in both places, the warning and the result.
  EXPECT_EQ(Str(warnings[0].Get("content")), text);
  // The hook runs before the model is called, so a blocked prompt costs no request.
  EXPECT_EQ(fake.RequestCount(), 0u);
  EXPECT_EQ(finish(qrn), 0);
}

TEST(QrnCommandsTest, SessionEndHookRunsAtTheCloseWithinItsTimeLimit) {
  {
    FakeDiredizar fake;
    // The hook copies its stdin, the event payload, to a file. The relative name resolves in the
    // project directory, where the test reads it.
    QrnHost qrn(fake, withSettings(hookSettings("SessionEnd", "cat > end.json")));
    qrn.child().WriteLine(userLine("/model"));  // a session, and no model call
    qrn.NextResult();
    // The exit has to come before the read: the hook runs during the close, and until then
    // end.json would read as empty.
    EXPECT_EQ(finish(qrn), 0);
    auto payload = jsonvalue::DecodeStrict(readFile(qrn.project().Join("end.json")));
    ASSERT_TRUE(payload && payload->IsObject());
    EXPECT_EQ(Str(payload->Get("hook_event_name")), "SessionEnd");
    EXPECT_EQ(Str(payload->Get("reason")), "user_exit");
    EXPECT_FALSE(Str(payload->Get("session_id")).empty());
  }
  {
    FakeDiredizar fake;
    // The hook's sleep outlasts every bound below: only a close that waits
    // for it, or leaves it running, reaches one.
    QrnHost qrn(fake, withSettings(hookSettings("SessionEnd", "echo $$ > hook.pid; exec sleep 120"),
                                   {"QUARN_SESSIONEND_HOOKS_TIMEOUT_MS=300"}));
    qrn.child().WriteLine(userLine("/model"));
    qrn.NextResult();
    // The clock starts after the result, so the measured time covers the close and not the start
    // of the session.
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(finish(qrn, 20s), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
    // The hook's shell writes its own pid and then execs sleep, which keeps that pid. The number
    // read here is thus the sleep itself, not a parent that could die and leave it behind.
    std::string pid = readFile(qrn.project().Join("hook.pid"));
    ASSERT_FALSE(pid.empty());
    // The sleep is gone with the hook (a zombie would still answer kill 0;
    // one that came to init is reaped when init next gets a core).
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    // Signal 0 delivers nothing and only tests whether the process can be signalled; a nonzero
    // return is taken as gone. stoi stops at the newline that echo wrote after the number.
    bool gone = ::kill(std::stoi(pid), 0) != 0;
    while (!gone && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(50ms);
      gone = ::kill(std::stoi(pid), 0) != 0;
    }
    EXPECT_TRUE(gone) << "sleep " << pid << " outlived qrn";
  }
}

// The hook's marker file makes it report once. Its first run finds no "once", writes the message,
// creates the file and exits 2; the run after the second turn finds the file and exits 0.
TEST(QrnCommandsTest, BlockingBackgroundHookReachesTheNextRequest) {
  FakeDiredizar fake;
  fake.Enqueue(StreamReply(SseTurn::TextTurn({"first"})));
  fake.Enqueue(StreamReply(SseTurn::TextTurn({"second"})));
  // A Stop hook: it starts when turn 1's answer is in, so only turn 2's
  // request can carry its report.
  QrnHost qrn(fake, withSettings(hookSettings("Stop",
                                              "test -e once && exit 0; echo 'fix the build' >&2; touch once; exit 2",
                                              R"(,"asyncRewake":true)")));
  qrn.child().WriteLine(userLine("one"));
  const jsonvalue::Object firstResult = qrn.NextResult();
  EXPECT_EQ(Str(firstResult.Get("result")), "first");
  // The background hook's report is queued once the transcript holds it.
  const std::string sid = Str(firstResult.Get("session_id"));
  // The hook runs in the background, so the first result does not show that it has finished.
  // Without this wait the second prompt could go out before the report exists.
  EXPECT_TRUE(Eventually(
      [&] { return readFile(transcriptFile(qrn, sid)).find("fix the build") != std::string::npos; }));
  qrn.child().WriteLine(userLine("two"));
  EXPECT_EQ(Str(qrn.NextResult().Get("result")), "second");
  // Two prompts, two requests: the report travels with the second prompt instead of causing a
  // request of its own.
  ASSERT_EQ(fake.RequestCount(), 2u);
  const std::string first = requestText(fake.Requests()[0]);
  const std::string second = requestText(fake.Requests()[1]);
  EXPECT_EQ(first.find("Stop hook blocking error from command"), std::string::npos);
  // The search runs over raw JSON, where a newline is the two characters backslash and n, hence
  // the doubled backslash.
  size_t at = second.find("<system-reminder>\\nStop hook blocking error from command");
  ASSERT_NE(at, std::string::npos) << second;
  // Searching from |at| requires the hook's message to follow the reminder's heading, not just to
  // occur somewhere in the body.
  EXPECT_NE(second.find("fix the build", at), std::string::npos) << second;
  EXPECT_EQ(finish(qrn), 0);
}

TEST(QrnCommandsTest, ReadBelowANestedInstructionFileFiresInstructionsLoaded) {
  FakeDiredizar fake;
  HostOptions options = withSettings(hookSettings("InstructionsLoaded", "cat >> loaded.jsonl"));
  // Added after withSettings, which fills the list with the settings file.
  options.projectFiles.push_back({"sub/AGENTS.md", "Rules of the sub directory.\n"});
  options.projectFiles.push_back({"sub/file.txt", "content\n"});
  QrnHost qrn(fake, options);
  const std::string path = qrn.project().Join("sub/file.txt").string();
  SseTurn read;
  // The model's first turn asks for a Read of the file beside the nested AGENTS.md. Stopping with
  // "tool_use" makes qrn run the tool and send a second request, which takes the "read it" reply.
  read.Start().ToolUse("toolu_read", "Read", {R"({"file_path":)" + jsonText(path) + "}"}).Stop("tool_use");
  fake.Enqueue(StreamReply(read));
  fake.Enqueue(StreamReply(SseTurn::TextTurn({"read it"})));
  qrn.child().WriteLine(userLine("read the file"));
  EXPECT_EQ(Str(qrn.NextResult().Get("result")), "read it");
  // Waiting for the exit first lets the test read loaded.jsonl when qrn is done.
  EXPECT_EQ(finish(qrn), 0);

  std::string text = readFile(qrn.project().Join("loaded.jsonl"));
  bool nested = false;
  size_t at = 0;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    if (nl == std::string::npos) nl = text.size();
    jsonvalue::Object m = ParseLine(text.substr(at, nl - at));
    at = nl + 1;
    // The hook appends a payload for each load, and instruction files may be loaded for other
    // reasons. Those lines are skipped, and |nested| records that at least one line was checked.
    if (Str(m.Get("load_reason")) != "nested_traversal") continue;
    nested = true;
    EXPECT_EQ(Str(m.Get("hook_event_name")), "InstructionsLoaded");
    EXPECT_EQ(Str(m.Get("file_path")), qrn.project().Join("sub/AGENTS.md").string());
    EXPECT_EQ(Str(m.Get("memory_type")), "Project");
  }
  EXPECT_TRUE(nested) << text;
}

}  // namespace QRN_SCENARIO
}  // namespace quarn::qrn::e2e
