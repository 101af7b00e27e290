// qrn finishes what it was asked: the end of input lets every turn handed
// over run to its result, a user line sent while a turn runs is the next
// turn of the same session, and a control request that needs the session
// waits for its creation.

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "qrn_host.h"

namespace quarn::qrn::e2e {
namespace QRN_SCENARIO {

using namespace std::chrono_literals;
using quarn::testing::FakeDiredizar;
using quarn::testing::SseTurn;
using quarn::testing::StreamReply;

// Gives the request's whole message list as JSON text, so a test can look for words and their
// order without walking the blocks. Text searched for must read as JSON writes it: a line feed,
// say, appears there as an escape.
std::string history(const quarn::testing::DiredizarRequest& request) {
  return jsonvalue::Stringify(request.body.AsObject().Get("messages"));
}

// Checks the output of a run with exactly one turn: an init line somewhere, then one assistant
// line and one result that carry the same text. The counts of one make it unfit for runs with
// several turns. A failed ASSERT leaves only this helper, so the calling test still goes on to its
// own checks.
void expectAnsweredTurn(const std::vector<jsonvalue::Object>& lines, std::string_view text) {
  bool init = false;
  for (const auto& m : OfType(lines, "system")) init = init || Str(m.Get("subtype")) == "init";
  EXPECT_TRUE(init);
  auto assistants = OfType(lines, "assistant");
  ASSERT_EQ(assistants.size(), 1u);
  EXPECT_EQ(AssistantText(assistants[0]), text);
  auto results = OfType(lines, "result");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(Str(results[0].Get("subtype")), "success") << jsonvalue::Stringify(results[0]);
  EXPECT_EQ(Str(results[0].Get("result")), text);
}

TEST(QrnFinishTest, APromptWithItsInputAlreadyEndedIsAnswered) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool userLine;
  };
  // The same prompt is handed over in three ways. In the first two it comes as an argument, and
  // the input closes without a byte written; only the third puts a line on stdin.
  for (const Case& c : {Case{"-p", {"-p", "say hello"}, false}, Case{"positional", {"say hello"}, false},
                        Case{"piped line", {}, true}}) {
    SCOPED_TRACE(c.name);
    FakeDiredizar fake;
    // The answer is queued before the child starts, and in two pieces: the checks below want "Hel"
    // and "lo" joined to "Hello" in both the assistant line and the result.
    fake.Enqueue(StreamReply(SseTurn::TextTurn({"Hel", "lo"})));
    QrnHost qrn(fake, {.args = c.args});
    if (c.userLine) qrn.child().WriteLine(UserLine("say hello"));
    // Closed before any output is read, so the turn has to run on although no more input can come.
    qrn.child().CloseStdin();
    expectAnsweredTurn(qrn.ReadAll(), "Hello");
    EXPECT_EQ(qrn.Finish(), 0);
    ASSERT_EQ(fake.RequestCount(), 1u);
    EXPECT_NE(history(fake.Requests()[0]).find("say hello"), std::string::npos);
  }
}

// The lines of the README's run example, as written there.
std::vector<std::string> readmeExampleLines() {
  // The path is the macro's string literal joined to "/README.md" by the compiler. A file that
  // cannot be opened leaves the text empty, the search below finds nothing and the list comes back
  // empty.
  std::ifstream in(QUARN_SOURCE_DIR "/README.md");
  std::stringstream text;
  text << in.rdbuf();
  const std::string readme = text.str();
  const size_t start = readme.find("printf '%s\\n' ");
  if (start == std::string::npos) return {};
  const size_t end = readme.find("| scripts/run.sh", start);
  std::vector<std::string> lines;
  // The search for a space begins at start + 7, the quote that opens the format string. The format
  // holds no space, so the one found is at start + 13, just behind its closing quote, and the next
  // quote opens the first argument. Quotes at or past the pipe into the script are not part of the
  // example.
  for (size_t at = readme.find('\'', readme.find(' ', start + 7)); at < end; at = readme.find('\'', at)) {
    const size_t close = readme.find('\'', at + 1);
    // Takes what lies between the quotes: with the opening one at 20 and the closing one at 25, 4
    // characters from 21 on.
    lines.push_back(readme.substr(at + 1, close - at - 1));
    // Steps over the closing quote, so that the loop's next search finds the opening quote of the
    // following argument and not this one again.
    at = close + 1;
  }
  return lines;
}

TEST(QrnFinishTest, TheReadmeExampleGetsItsInitializeReplyAndItsResult) {
  std::vector<std::string> example = readmeExampleLines();
  // Guards the parser as well as the README: a reworded example that no longer parses gives
  // another count and stops the test here.
  ASSERT_EQ(example.size(), 2u);
  FakeDiredizar fake;
  fake.Enqueue(StreamReply(SseTurn::TextTurn({"hi there"})));
  QrnHost qrn(fake);
  std::string all;
  for (const std::string& line : example) all += line + "\n";
  // Both lines go out in one write with the end of input right behind, as a shell pipe would
  // deliver them. The control request must still get its reply and the user line its result.
  qrn.child().Write(all);
  qrn.child().CloseStdin();
  std::vector<jsonvalue::Object> lines = qrn.ReadAll();
  auto replies = OfType(lines, "control_response");
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(Str(replies[0].Get("response").AsObject().Get("subtype")), "success")
      << jsonvalue::Stringify(replies[0]);
  expectAnsweredTurn(lines, "hi there");
  EXPECT_EQ(qrn.Finish(), 0);
}

TEST(QrnFinishTest, LinesPipedAtOnceAreTurnsOfOneConversationInOrder) {
  FakeDiredizar fake;
  for (const char* answer : {"one", "two", "three"}) {
    fake.Enqueue(StreamReply(SseTurn().Start(std::string("msg_") + answer).Text({answer}).Stop()));
  }
  QrnHost qrn(fake);
  // One write holds all three lines, so the later ones do not wait for an earlier result before
  // they are sent.
  qrn.child().Write(UserLine("first") + "\n" + UserLine("second") + "\n" + UserLine("third") + "\n");
  qrn.child().CloseStdin();
  auto results = OfType(qrn.ReadAll(), "result");
  ASSERT_EQ(results.size(), 3u);
  const char* want[] = {"one", "two", "three"};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(Str(results[i].Get("subtype")), "success") << jsonvalue::Stringify(results[i]);
    EXPECT_EQ(Str(results[i].Get("result")), want[i]);
  }
  EXPECT_EQ(Str(results[0].Get("session_id")), Str(results[2].Get("session_id")));
  EXPECT_EQ(qrn.Finish(), 0);
  ASSERT_EQ(fake.RequestCount(), 3u);
  const std::string third = history(fake.Requests()[2]);
  // Each search starts where the last match was found, so a part that stands earlier in the
  // history than its predecessor is reported missing. The last request must hold both finished
  // exchanges ahead of the new line.
  size_t at = 0;
  for (const char* part : {"first", "one", "second", "two", "third"}) {
    at = third.find(part, at);
    ASSERT_NE(at, std::string::npos) << part << " missing from " << third;
  }
}

TEST(QrnFinishTest, ALineSentWhileATurnRunsWaitsAndAnInterruptEndsOnlyTheRunningTurn) {
  FakeDiredizar fake;
  // The first answer is held back until ReleaseHeads, which fixes the order of events: the second
  // line is surely written while the first turn is still open.
  fake.EnqueueHeld(StreamReply(SseTurn::TextTurn({"held answer"})));
  fake.Enqueue(quarn::testing::StallAfter(SseTurn::TextTurn({"never", "ends"}), 3));
  fake.Enqueue(StreamReply(SseTurn::TextTurn({"after the interrupt"})));
  QrnHost qrn(fake);
  qrn.child().WriteLine(kInitialize);
  ASSERT_EQ(Str(ParseLine(qrn.child().ReadLine(20s)).Get("type")), "control_response");

  // The second line arrives while the first turn waits for the model.
  qrn.child().WriteLine(UserLine("first"));
  // Without this wait the second line could be written before the first turn has reached the
  // model, and the test would no longer cover a line sent during a turn.
  ASSERT_TRUE(fake.WaitForHeldHeads(1, 20s));
  qrn.child().WriteLine(UserLine("second"));
  fake.ReleaseHeads();
  jsonvalue::Object first = qrn.NextResult();
  EXPECT_EQ(Str(first.Get("subtype")), "success") << jsonvalue::Stringify(first);
  EXPECT_EQ(Str(first.Get("result")), "held answer");

  // The second turn stalls; a third line waits behind it; SIGINT ends the
  // second only, and the third runs in the same conversation.
  ASSERT_TRUE(fake.WaitForStalls(1, 20s));
  qrn.child().WriteLine(UserLine("third"));
  // Sent only after the stall was seen, so that the signal meets the running second turn and not
  // the gap between two turns.
  qrn.child().Signal(SIGINT);
  // The interrupted turn still writes a result, marked as an error. Three user lines therefore
  // give three results, and the next one read belongs to the third line.
  jsonvalue::Object second = qrn.NextResult();
  EXPECT_EQ(Str(second.Get("type")), "result");
  EXPECT_TRUE(second.Get("is_error").AsBool()) << jsonvalue::Stringify(second);
  jsonvalue::Object third = qrn.NextResult();
  EXPECT_EQ(Str(third.Get("subtype")), "success") << jsonvalue::Stringify(third);
  EXPECT_EQ(Str(third.Get("result")), "after the interrupt");
  EXPECT_EQ(Str(first.Get("session_id")), Str(third.Get("session_id")));

  qrn.child().CloseStdin();
  EXPECT_EQ(qrn.child().ReadLine(10s), std::nullopt);
  EXPECT_EQ(qrn.Finish(), 0);
  ASSERT_EQ(fake.RequestCount(), 3u);
  // The first answer is still in the last request, so the interrupt did not cost the conversation
  // its earlier turns.
  EXPECT_NE(history(fake.Requests()[2]).find("held answer"), std::string::npos);
}

// The host has said all it will: a permission question cannot be answered,
// so it is denied at once and the turn goes on to its result.
TEST(QrnFinishTest, APermissionQuestionAfterTheEndOfInputIsDeniedAtOnce) {
  FakeDiredizar fake;
  SseTurn tool;
  // The first reply calls a tool that needs permission here; the second reply answers the request
  // that carries the denial back.
  tool.Start("msg_tool").ToolUse("toolu_p", "EnterPlanMode", {"{}"}).Stop("tool_use");
  fake.Enqueue(StreamReply(tool));
  fake.Enqueue(StreamReply(SseTurn().Start("msg_after").Text({"after"}).Stop()));
  QrnHost qrn(fake, {.args = {"--permission-prompt-tool", "stdio", "--permission-mode", "default"}});
  // Initialised first, so that the session asks the host.
  qrn.child().WriteLine(kInitialize);
  ASSERT_EQ(Str(ParseLine(qrn.child().ReadLine(20s)).Get("type")), "control_response");
  qrn.child().WriteLine(UserLine("plan it"));
  qrn.child().CloseStdin();
  auto results = OfType(qrn.ReadAll(), "result");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(Str(results[0].Get("result")), "after") << jsonvalue::Stringify(results[0]);
  // The denial does not fail the turn: the result holds the model's later text and lists the
  // refused tool beside it.
  const std::string denials = jsonvalue::Stringify(results[0].Get("permission_denials"));
  EXPECT_NE(denials.find("EnterPlanMode"), std::string::npos) << denials;
  EXPECT_EQ(qrn.Finish(5s), 0);
  ASSERT_EQ(fake.RequestCount(), 2u);
  const std::string second = history(fake.Requests()[1]);
  EXPECT_NE(second.find("runtime input stream is closed"), std::string::npos) << second;
}

// With a 50 ms idle limit, no retries and no fallback to a plain request, the first timeout is
// final and becomes the turn's result. Only one reply is queued, so a further attempt would have
// nothing prepared for it.
TEST(QrnFinishTest, AStalledModelAfterTheEndOfInputEndsThroughTheIdleWatchdog) {
  FakeDiredizar fake;
  fake.Enqueue(quarn::testing::StallAfter(SseTurn::TextTurn({"never", "ends"}), 1));
  // The watchdog turned off: the end of input turns it on for the turns it
  // waits for.
  QrnHost qrn(fake, {.args = {"-p", "stall"},
                     .env = {"QUARN_ENABLE_STREAM_WATCHDOG=0", "QUARN_STREAM_IDLE_TIMEOUT_MS=50",
                             "QUARN_MAX_RETRIES=0", "QUARN_DISABLE_NONSTREAMING_FALLBACK=1"}});
  qrn.child().CloseStdin();
  auto results = OfType(qrn.ReadAll(), "result");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_TRUE(results[0].Get("is_error").AsBool()) << jsonvalue::Stringify(results[0]);
  EXPECT_NE(jsonvalue::Stringify(results[0]).find("provider stream idle timeout after 50ms"), std::string::npos)
      << jsonvalue::Stringify(results[0]);
  // The failed turn is reported in the result line, while the exit code stays 0.
  EXPECT_EQ(qrn.Finish(), 0);
}

TEST(QrnFinishTest, SigtermWhileWaitingForATurnAfterTheEndOfInputExitsAtOnce) {
  FakeDiredizar fake;
  fake.Enqueue(quarn::testing::StallAfter(SseTurn::TextTurn({"never", "ends"}), 1));
  QrnHost qrn(fake, {.args = {"-p", "stall"}});
  qrn.child().CloseStdin();
  // The signal must find a turn in progress; sent earlier, it could arrive while the child is
  // still starting.
  ASSERT_TRUE(fake.WaitForStalls(1, 20s));
  qrn.child().Signal(SIGTERM);
  EXPECT_EQ(qrn.Finish(5s), 0);
}

}  // namespace QRN_SCENARIO
}  // namespace quarn::qrn::e2e
