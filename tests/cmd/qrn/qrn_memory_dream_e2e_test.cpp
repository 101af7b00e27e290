// Memory consolidation through the qrn binary: "run_auto_dream" runs the
// "Memory Dream" subagent over the store against the fake model server, and
// the files it wrote are reported at the start of the next query.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qrn_host.h"

namespace quarn::qrn::e2e {
namespace QRN_SCENARIO {

using namespace std::chrono_literals;
using quarn::testing::FakeDiredizar;
using quarn::testing::HttpResponse;
using quarn::testing::SseTurn;

// |id| names both the message and the tool use, so it is copied while the other arguments are
// moved.
HttpResponse toolTurn(std::string id, std::string name, std::string inputJSON) {
  return quarn::testing::StreamReply(
      SseTurn().Start("msg_" + id).ToolUse(id, std::move(name), {std::move(inputJSON)}).Stop("tool_use"));
}

HttpResponse textTurn(std::string id, std::string text) {
  return quarn::testing::StreamReply(SseTurn().Start("msg_" + id).Text({std::move(text)}).Stop());
}

// |id| is spliced in unescaped and comes back in the control response, which is how
// ControlResponse finds the matching answer.
std::string dreamRequest(std::string_view id) {
  return R"({"type":"control_request","request_id":")" + std::string(id) +
         R"(","request":{"subtype":"run_auto_dream"}})";
}

// The members are initialised in order, each from the one before: the directory, the store root in
// it and the topic directory below that. Reordering them would read a member before it is set. The
// root itself is not created here.
struct DreamWorld {
  quarn::testing::TempDir store{"qrn-dream-"};
  std::string root = store.Join("mem").string();
  std::string topic = root + "/memory";
  HostOptions options() const {
    HostOptions o;
    // Retries are off so that the single error reply in the failure test ends the run at once.
    o.env = {"QUARN_MEMORY_DIR=" + root, "QUARN_ENABLE_AUTO_DREAM=1", "QUARN_MAX_RETRIES=0"};
    // One session is enough to start a run, and the transcript written before the start supplies
    // it. The first test therefore expects sessions_reviewed to be 1.
    o.homeFiles = {{".quarn/settings.json", R"({"autoDream":{"minSessions":1}})"}};
    o.beforeStart = WriteEarlierSessionTranscript;
    return o;
  }
};

// The subagent uses the first two replies, a Write and a closing text, and the user's query takes
// the third. The script then has no reply left, so the second dream request has to be turned down
// without a model call.
TEST(QrnMemoryDreamTest, ARunConsolidatesAndTheNextQueryReportsTheFiles) {
  FakeDiredizar fake;
  DreamWorld w;
  const std::string note = w.topic + "/dream_note.md";
  // In the raw string the \n pairs stay as JSON escapes, and they become line breaks when qrn
  // decodes the tool input.
  fake.Enqueue(toolTurn("w1", "Write",
                        R"({"file_path":")" + note + R"(","content":"---\ndescription: merged\ntype: project\n---\nkept\n"})"));
  // The subagent's closing text comes back as the summary in the control response.
  fake.Enqueue(textTurn("d1", "Merged one note."));
  fake.Enqueue(textTurn("t1", "hello"));

  QrnHost qrn(fake, w.options());
  qrn.child().WriteLine(dreamRequest("dream1"));
  jsonvalue::Object response = qrn.ControlResponse("dream1", 90s);
  ASSERT_EQ(Str(response.Get("subtype")), "success") << jsonvalue::Stringify(response);
  const jsonvalue::Object body = jsonvalue::MapValue(response.Get("response"));
  EXPECT_EQ(Str(body.Get("status")), "completed") << jsonvalue::Stringify(body);
  EXPECT_EQ(Str(body.Get("reason")), "completed");
  EXPECT_EQ(jsonvalue::IntValueStrict(body.Get("sessions_reviewed")), 1);
  EXPECT_EQ(Str(body.Get("summary")), "Merged one note.");
  // Asserted before the list is indexed.
  ASSERT_EQ(jsonvalue::SliceValue(body.Get("written_paths")).size(), 1u) << jsonvalue::Stringify(body);
  EXPECT_EQ(Str(jsonvalue::SliceValue(body.Get("written_paths"))[0]), note);
  EXPECT_TRUE(w.store.Exists("mem/memory/dream_note.md"));
  // Success leaves the time marker behind and removes the marker of a run in progress. The time
  // marker is what the second request runs into.
  EXPECT_TRUE(w.store.Exists("mem/memory/.consolidated-at"));
  EXPECT_FALSE(w.store.Exists("mem/memory/.consolidation-active"));

  // The child's first request carried the consolidation prompt.
  auto requests = fake.Requests();
  ASSERT_GE(requests.size(), 2u);
  EXPECT_NE(jsonvalue::Stringify(requests[0].body).find("# Dream: Memory Consolidation"), std::string::npos);

  std::vector<jsonvalue::Object> lines;
  qrn.child().WriteLine(UserLine("hi"));
  ASSERT_FALSE(qrn.NextResult(&lines, 60s).IsNull());
  std::vector<jsonvalue::Object> saved;
  // Both positions start one past the end, so taking the minimum leaves the first index of each
  // kind of line.
  size_t savedAt = lines.size();
  size_t answerAt = lines.size();
  for (size_t i = 0; i < lines.size(); ++i) {
    if (Str(lines[i].Get("type")) == "system" && Str(lines[i].Get("subtype")) == "memory_saved") {
      saved.push_back(lines[i]);
      savedAt = std::min(savedAt, i);
    }
    if (Str(lines[i].Get("type")) == "assistant") answerAt = std::min(answerAt, i);
  }
  ASSERT_EQ(saved.size(), 1u);
  // The report has to come before the answer, not just somewhere in the same query.
  EXPECT_LT(savedAt, answerAt);
  EXPECT_EQ(Str(saved[0].Get("verb")), "Improved");
  EXPECT_NE(jsonvalue::Stringify(saved[0].Get("written_paths")).find("dream_note.md"), std::string::npos);

  // Consolidated just now: the time gate holds.
  qrn.child().WriteLine(dreamRequest("dream2"));
  const jsonvalue::Object again = jsonvalue::MapValue(qrn.ControlResponse("dream2", 30s).Get("response"));
  EXPECT_EQ(Str(again.Get("status")), "skipped");
  EXPECT_EQ(Str(again.Get("reason")), "time_gate");
  qrn.child().CloseStdin();
  EXPECT_EQ(qrn.Finish(), 0);
}

// A failed run must clear its active marker without leaving the mark of a finished one, or the
// store would count as freshly consolidated.
TEST(QrnMemoryDreamTest, AFailedChildReleasesTheLockAndTheNextTryIsThrottled) {
  FakeDiredizar fake;
  DreamWorld w;
  // A single error is queued, so the second request must be skipped before it reaches the model.
  fake.Enqueue(quarn::testing::ErrorReply(400, "invalid_request_error", "no dreams today"));

  QrnHost qrn(fake, w.options());
  qrn.child().WriteLine(dreamRequest("dream1"));
  const jsonvalue::Object body = jsonvalue::MapValue(qrn.ControlResponse("dream1", 90s).Get("response"));
  EXPECT_EQ(Str(body.Get("status")), "failed") << jsonvalue::Stringify(body);
  EXPECT_EQ(Str(body.Get("reason")), "execution_failed");
  EXPECT_FALSE(w.store.Exists("mem/memory/.consolidation-active"));
  EXPECT_FALSE(w.store.Exists("mem/memory/.consolidated-at"));

  qrn.child().WriteLine(dreamRequest("dream2"));
  const jsonvalue::Object again = jsonvalue::MapValue(qrn.ControlResponse("dream2", 30s).Get("response"));
  EXPECT_EQ(Str(again.Get("status")), "skipped");
  // With no finished run on record the time gate does not apply, and the throttle on scanning is
  // what holds the second try back.
  EXPECT_EQ(Str(again.Get("reason")), "scan_throttle");
  qrn.child().CloseStdin();
  EXPECT_EQ(qrn.Finish(), 0);
}

// The environment sets the store but not QUARN_ENABLE_AUTO_DREAM, and the request is still
// answered, as skipped.
TEST(QrnMemoryDreamTest, SwitchedOffByDefault) {
  FakeDiredizar fake;
  quarn::testing::TempDir store("qrn-dream-");
  HostOptions options;
  options.env = {"QUARN_MEMORY_DIR=" + store.Join("mem").string()};
  QrnHost qrn(fake, options);
  qrn.child().WriteLine(dreamRequest("d"));
  const jsonvalue::Object body = jsonvalue::MapValue(qrn.ControlResponse("d", 30s).Get("response"));
  EXPECT_EQ(Str(body.Get("status")), "skipped");
  EXPECT_EQ(Str(body.Get("reason")), "gate_closed");
  qrn.child().CloseStdin();
  EXPECT_EQ(qrn.Finish(), 0);
  // The gate closes before any model request is made.
  EXPECT_EQ(fake.RequestCount(), 0u);
}

}  // namespace QRN_SCENARIO
}  // namespace quarn::qrn::e2e
