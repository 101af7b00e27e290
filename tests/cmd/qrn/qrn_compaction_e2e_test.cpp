// Compaction through the qrn binary: a conversation that reached the
// threshold is summarised by the fake Diredizar server before the next
// request, and a request refused for its size is compacted and retried once.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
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

// |inputTokens| is the usage the fake reports, unrelated to the length of |text|; 190000 makes a
// short answer look like a nearly full context. The message id joins the count and the first three
// characters, as in msg_190000fir, so turns that share both would share an id.
SseTurn textTurn(const std::string& text, int inputTokens = 10) {
  SseTurn t;
  t.Start("msg_" + std::to_string(inputTokens) + text.substr(0, 3), "test-model", inputTokens).Text({text}).Stop();
  return t;
}

// What the host saw of a compaction, in order: status values ("compacting",
// "null"), "boundary", and "answer" for assistant text.
std::vector<std::string> compactionTrail(const std::vector<jsonvalue::Object>& lines) {
  // Hook events are kept under their own subtype and an answer carries its text after "answer:".
  // Other lines are dropped, so an exact comparison of trails is not disturbed by them.
  std::vector<std::string> out;
  for (const auto& m : lines) {
    const std::string type = Str(m.Get("type"));
    const std::string subtype = Str(m.Get("subtype"));
    if (type == "system" && subtype == "status") {
      // An absent status is recorded as "null", the mark that the compacting status has been
      // cleared.
      out.push_back(m.Get("status").IsAbsent() ? "null" : Str(m.Get("status")));
    } else if (type == "system" && subtype == "compact_boundary") {
      out.push_back("boundary");
    } else if (type == "system" && subtype.starts_with("hook_")) {
      out.push_back(subtype);
    } else if (type == "assistant") {
      out.push_back("answer:" + AssistantText(m));
    }
  }
  return out;
}

// Returns the first boundary, or an empty object when there is none, so the fields a test then
// looks up are missing.
jsonvalue::Object boundaryOf(const std::vector<jsonvalue::Object>& lines) {
  for (const auto& m : lines) {
    if (Str(m.Get("subtype")) == "compact_boundary") return m;
  }
  return jsonvalue::Object::New();
}

// Takes the last message whatever its role and joins its blocks' text without a separator. In a
// summary request that message holds the summary instructions.
std::string lastUserText(const jsonvalue::Object& body) {
  const jsonvalue::List messages = body.Get("messages").AsList();
  if (messages.empty()) return "";
  std::string text;
  for (const auto& block : messages.At(messages.size() - 1).Get("content").AsList()) text += Str(block.Get("text"));
  return text;
}

std::string firstUserText(const jsonvalue::Object& body) {
  const jsonvalue::List messages = body.Get("messages").AsList();
  std::string text;
  // There is no check for an empty list here, unlike in lastUserText: the request must hold at
  // least one message.
  for (const auto& block : messages.At(0).Get("content").AsList()) text += Str(block.Get("text"));
  return text;
}

TEST(QrnCompactionTest, AutomaticCompactionBeforeTheNextRequest) {
  FakeDiredizar fake;
  // This reported usage of 190000 is what puts the conversation over the threshold. The compaction
  // does not follow at once; it runs when the second prompt arrives, so the second reply serves
  // the summary and the third the prompt itself.
  fake.Enqueue(StreamReply(textTurn("first answer", 190000)));
  fake.Enqueue(StreamReply(SseTurn::TextTurn({"<analysis>a</analysis><summary>S</summary>"})));
  fake.Enqueue(StreamReply(textTurn("after compaction")));
  QrnHost qrn(fake);
  qrn.child().WriteLine(UserLine("one"));
  jsonvalue::Object first = qrn.NextResult();
  ASSERT_EQ(Str(first.Get("subtype")), "success") << jsonvalue::Stringify(first);
  qrn.child().WriteLine(UserLine("two"));
  std::vector<jsonvalue::Object> lines;
  jsonvalue::Object second = qrn.NextResult(&lines);
  ASSERT_EQ(Str(second.Get("subtype")), "success") << jsonvalue::Stringify(second);

  // The whole trail is compared, so a second compaction or a missing status reset fails here. The
  // order shows that the summary was finished before the prompt was answered.
  EXPECT_EQ(compactionTrail(lines),
            (std::vector<std::string>{"compacting", "boundary", "null", "answer:after compaction"}));
  const jsonvalue::Object boundary = boundaryOf(lines);
  const jsonvalue::Object metadata = boundary.Get("compact_metadata").AsObject();
  EXPECT_EQ(Str(metadata.Get("trigger")), "auto") << jsonvalue::Stringify(boundary);
  EXPECT_EQ(metadata.Get("isRecompactionInChain"), jsonvalue::Value(false));
  // -1 stands for "no previous compaction" in this session.
  EXPECT_EQ(jsonvalue::IntValue(metadata.Get("turnsSincePreviousCompact")), -1);
  // The query source the runtime configures for the session's own loop.
  EXPECT_EQ(Str(metadata.Get("querySource")), "repl_main_thread");
  EXPECT_EQ(Str(metadata.Get("model")), kModel);
  // The reason is set when a refused request forces the compaction, as the reactive test checks;
  // here its absence tells the two kinds apart.
  EXPECT_FALSE(metadata.Has("reason"));

  auto requests = fake.Requests();
  // Index 0 is the first prompt, 1 the summary and 2 the second prompt on the compacted
  // conversation.
  ASSERT_EQ(requests.size(), 3u);
  const jsonvalue::Object summary = requests[1].body.AsObject();
  EXPECT_EQ(Str(summary.Get("metadata").Get("source")), "auto_compact") << jsonvalue::Stringify(summary.Get("metadata"));
  EXPECT_EQ(jsonvalue::IntValue(summary.Get("max_tokens")), 20000);
  EXPECT_TRUE(lastUserText(summary).starts_with("CRITICAL: Answer with plain text only.")) << lastUserText(summary).substr(0, 200);
  // The summary replaces the old conversation at the head of the next request. The text was
  // decoded from JSON, so the pattern holds a real newline, and S is the content of the reply's
  // summary tag.
  EXPECT_NE(firstUserText(requests[2].body.AsObject()).find("Summary:\nS"), std::string::npos)
      << firstUserText(requests[2].body.AsObject()).substr(0, 600);

  // The transcript holds the boundary with its metadata and parent link.
  const std::string sessionID = Str(second.Get("session_id"));
  const std::filesystem::path transcript =
      qrn.home().Join(".quarn/projects") / session::SanitizePath(session::CanonicalizePath(qrn.project().str())) /
      (sessionID + ".jsonl");
  // The transcript spells its keys in camel case, compactMetadata, where the host's stream has
  // compact_metadata; the two forms are checked separately.
  std::ifstream in(transcript);
  std::string line;
  bool found = false;
  while (std::getline(in, line)) {
    auto v = jsonvalue::DecodeFirst(line);
    if (!v || Str(v->Get("subtype")) != "compact_boundary") continue;
    found = true;
    EXPECT_TRUE(v->Get("compactMetadata").IsObject()) << line;
    EXPECT_FALSE(Str(v->Get("logicalParentUuid")).empty()) << line;
  }
  EXPECT_TRUE(found) << transcript;
  qrn.child().CloseStdin();
  EXPECT_EQ(qrn.Finish(), 0);
}

// A PreCompact hook's messages come between the "compacting" status and
// the boundary, and its output joins the summary instructions.
TEST(QrnCompactionTest, PreCompactHookMessagesComeBeforeTheBoundary) {
  FakeDiredizar fake;
  fake.Enqueue(StreamReply(textTurn("first answer", 190000)));
  fake.Enqueue(StreamReply(SseTurn::TextTurn({"<summary>S</summary>"})));
  fake.Enqueue(StreamReply(textTurn("after compaction")));
  // The flag puts hook events on the host's stream, which is how the trail can show when the hook
  // ran. The hook's stdout, "keep the tests", is looked for in the summary request further down.
  QrnHost qrn(fake, HostOptions{.args = {"--include-hook-events"},
                                .projectFiles = {{".quarn/settings.json",
                                                  R"({"hooks":{"PreCompact":[{"matcher":"","hooks":[{"type":"command","command":"echo keep the tests"}]}]}})"}}});
  qrn.child().WriteLine(UserLine("one"));
  ASSERT_EQ(Str(qrn.NextResult().Get("subtype")), "success");
  qrn.child().WriteLine(UserLine("two"));
  std::vector<jsonvalue::Object> lines;
  ASSERT_EQ(Str(qrn.NextResult(&lines).Get("subtype")), "success");
  const std::vector<std::string> trail = compactionTrail(lines);
  ASSERT_GE(trail.size(), 4u);
  EXPECT_EQ(trail.front(), "compacting");
  const auto boundaryAt = std::find(trail.begin(), trail.end(), "boundary");
  ASSERT_NE(boundaryAt, trail.end());
  EXPECT_EQ(*(boundaryAt + 1), "null");
  bool hookBefore = false;
  // The search starts after the leading "compacting" and stops at the boundary, so a hook event
  // that came later would not satisfy it.
  for (auto it = trail.begin() + 1; it != boundaryAt; ++it) hookBefore = hookBefore || it->starts_with("hook_");
  EXPECT_TRUE(hookBefore) << ::testing::PrintToString(trail);
  // The hook's output joins the summary instructions.
  const std::string prompt = lastUserText(fake.Requests()[1].body.AsObject());
  EXPECT_NE(prompt.find("Additional Instructions:\nkeep the tests"), std::string::npos) << prompt.substr(prompt.size() - 400);
  qrn.child().CloseStdin();
  EXPECT_EQ(qrn.Finish(), 0);
}

TEST(QrnCompactionTest, FailedSummaryLeavesTheTurnAlone) {
  FakeDiredizar fake;
  fake.Enqueue(StreamReply(textTurn("first answer", 190000)));
  fake.Enqueue(quarn::testing::ServerErrorReply(500, false));
  fake.Enqueue(StreamReply(textTurn("uncompacted")));
  // With retries at 0 the summary request fails for good on the one 500. A retry would take the
  // next queued reply, "uncompacted", as its summary and leave none for the prompt.
  QrnHost qrn(fake, HostOptions{.env = {"QUARN_PROVIDER_MAX_RETRIES=0", "QUARN_MAX_RETRIES=0"}});
  qrn.child().WriteLine(UserLine("one"));
  ASSERT_EQ(Str(qrn.NextResult().Get("subtype")), "success");
  qrn.child().WriteLine(UserLine("two"));
  std::vector<jsonvalue::Object> lines;
  jsonvalue::Object second = qrn.NextResult(&lines);
  EXPECT_EQ(Str(second.Get("subtype")), "success") << jsonvalue::Stringify(second);
  // No boundary appears because nothing was compacted, yet the status is still reset to "null"
  // before the prompt is answered.
  EXPECT_EQ(compactionTrail(lines), (std::vector<std::string>{"compacting", "null", "answer:uncompacted"}));
  qrn.child().CloseStdin();
  EXPECT_EQ(qrn.Finish(), 0);
}

TEST(QrnCompactionTest, ReactiveCompactionRetriesOnce) {
  FakeDiredizar fake;
  // The default usage of 10 tokens stays far below the threshold, so no automatic compaction
  // interferes. The second prompt is refused as too long, the summary R follows, and the last
  // reply refuses the retry as well.
  fake.Enqueue(StreamReply(textTurn("first answer")));
  fake.Enqueue(quarn::testing::PromptTooLongReply());
  fake.Enqueue(StreamReply(SseTurn::TextTurn({"<summary>R</summary>"})));
  fake.Enqueue(quarn::testing::PromptTooLongReply());
  QrnHost qrn(fake, HostOptions{.env = {"QUARN_PROVIDER_MAX_RETRIES=0", "QUARN_MAX_RETRIES=0"}});
  qrn.child().WriteLine(UserLine("one"));
  ASSERT_EQ(Str(qrn.NextResult().Get("subtype")), "success");
  qrn.child().WriteLine(UserLine("two"));
  std::vector<jsonvalue::Object> lines;
  jsonvalue::Object second = qrn.NextResult(&lines);
  const std::vector<std::string> trail = compactionTrail(lines);
  ASSERT_GE(trail.size(), 3u) << jsonvalue::Stringify(second);
  // Only the first three entries are fixed; what the host sees after the second refusal is left
  // open.
  EXPECT_EQ(std::vector<std::string>(trail.begin(), trail.begin() + 3),
            (std::vector<std::string>{"compacting", "boundary", "null"}));
  const jsonvalue::Object metadata = boundaryOf(lines).Get("compact_metadata").AsObject();
  EXPECT_EQ(Str(metadata.Get("reason")), "reactive_compact_retry");
  // The trigger is "auto" here too, so it is the reason that marks a reactive compaction.
  EXPECT_EQ(Str(metadata.Get("trigger")), "auto");

  // One summary request; the retry's second overflow is not compacted again.
  auto requests = fake.Requests();
  // The four are the first prompt, the refused second one, the summary and the single retry. A
  // fifth would mean that the second refusal had started another round.
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(Str(requests[2].body.AsObject().Get("metadata").Get("source")), "reactive_compact");
  // The retry is built from the compacted conversation: it opens with the summary R instead of
  // repeating the refused request.
  EXPECT_NE(firstUserText(requests[3].body.AsObject()).find("Summary:\nR"), std::string::npos);
  // The turn must still end in a result line, but its subtype is not checked, since the retry was
  // refused.
  EXPECT_EQ(Str(second.Get("type")), "result");
  qrn.child().CloseStdin();
  EXPECT_EQ(qrn.Finish(), 0);
}

}  // namespace QRN_SCENARIO
}  // namespace quarn::qrn::e2e
