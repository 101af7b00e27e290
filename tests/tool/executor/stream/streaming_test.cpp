/*
 * Exercises the scheduler that starts tool uses while a reply is still streaming. Uses are added
 * in order and run side by side when safe, while an exclusive one waits for those before it and
 * holds back those after it. Results are taken either by polling for what has finished or by a
 * final call that waits for the rest, and each update is handed out once. Gates stop the fake
 * tools at known points, so the tests wait for a start before they check the order, cancel or
 * release.
 */
#include "tool/executor/stream/streaming.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "support/child.h"
#include "support/temp_dir.h"
#include "support/test_tools.h"
#include "tool/executor/stream/messages.h"
#include "tool/executor/stream/messages_internal.h"
#include "tool/interrupt.h"
#include "tool/result_message.h"

namespace quarn::stream {
namespace {

using jsonvalue::Value;
using JsonObject = jsonvalue::Object;
using testing::Gate;
using testing::ToolRequest;
using testing::ToolTable;

// The text of the tool result that an update carries.
std::string resultText(const StreamUpdate& u) {
  if (!u.Result) return "<no result>";
  // The content of a tool result may be a plain string or a list of blocks; for a list only the
  // first block's text is returned.
  const Value& content = u.Result->Message.Get("message").Get("content").At(0).Get("content");
  if (content.IsString()) return std::string(content.AsString());
  return std::string(content.At(0).Get("text").AsString());
}

// Tool-use ids of the results among |updates|, in order.
std::vector<std::string> resultIDs(const std::vector<StreamUpdate>& updates) {
  std::vector<std::string> ids;
  for (const auto& u : updates) {
    if (u.Result) ids.push_back(u.Result->Request.ToolUseID);
  }
  return ids;
}

// The pointer leads into |updates|, so it is valid only until that vector grows or goes away. Null
// means the use has no result yet.
const StreamUpdate* resultFor(const std::vector<StreamUpdate>& updates, std::string_view id) {
  for (const auto& u : updates) {
    if (u.Result && u.Result->Request.ToolUseID == id) return &u;
  }
  return nullptr;
}

// Collects until the result of |id| has come; the updates seen on the way
// are kept in |seen|.
bool collectUntil(StreamingExecutor& s, std::string_view id, std::vector<StreamUpdate>& seen) {
  // The limit keeps a result that never comes from hanging the test: after ten seconds the
  // function returns false and the caller's assertion fails.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    // Polling hands out each update once, so everything is kept in |seen|; an update dropped here
    // would be missing from later checks.
    for (auto& u : s.CompletedUpdates()) seen.push_back(std::move(u));
    if (resultFor(seen, id)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

using Ids = std::vector<std::string>;

// For uses that run side by side and may finish in any order.
Ids sortedIDs(const std::vector<StreamUpdate>& updates) {
  Ids ids = resultIDs(updates);
  std::sort(ids.begin(), ids.end());
  return ids;
}

TEST(StreamingScheduler, ConcurrencyCapFromTheEnvironment) {
  struct Case {
    std::optional<std::string> value;
    int64_t want;
  };
  // Only a positive number that fits is used, with outer spaces or a plus sign accepted. Zero,
  // negative values, words, and a number too large for 64 bits fall back to 10, as do an unset and
  // an empty variable.
  const Case cases[] = {{std::nullopt, 10}, {"", 10}, {"0", 10}, {"-2", 10},
                        {"abc", 10},        {" 3 ", 3}, {"+4", 4}, {"99999999999999999999", 10}};
  for (const auto& c : cases) {
    testing::ScopedEnv env(std::string(kMaxToolUseConcurrencyEnv), c.value);
    EXPECT_EQ(MaxToolUseConcurrency(), c.want) << c.value.value_or("<unset>");
  }
}

TEST(StreamingScheduler, CapHoldsAFourthSafeUseBack) {
  testing::ScopedEnv env(std::string(kMaxToolUseConcurrencyEnv), " 3 ");
  ToolTable table;
  // Each gate is shared by the test and its tool, so the test can see when the tool has started
  // and decide when it ends.
  std::vector<std::shared_ptr<Gate>> gates;
  for (int i = 0; i < 4; ++i) {
    gates.push_back(std::make_shared<Gate>());
    table.Add(testing::WaiterTool(gates.back(), {.name = "W" + std::to_string(i)}));
  }
  auto s = NewStreaming(platform::Context::Background(), table.Config());
  for (int i = 0; i < 4; ++i) s->Add(ToolRequest("W" + std::to_string(i), "t" + std::to_string(i)));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(gates[i]->WaitStarted(1));
  // All three slots are taken, so the fourth use has to stay queued although it is safe to run
  // with the others.
  EXPECT_EQ(gates[3]->Started(), 0);
  // The middle use is released first: any free slot lets the fourth start, not just that of the
  // oldest.
  gates[1]->Release();
  ASSERT_TRUE(gates[3]->WaitStarted(1));
  gates[0]->Release();
  gates[2]->Release();
  gates[3]->Release();
  auto rest = s->StreamRemainingUpdates(platform::Context::Background());
  EXPECT_FALSE(rest.Error.has_value());
  EXPECT_EQ(sortedIDs(rest.Updates), (Ids{"t0", "t1", "t2", "t3"}));
}

TEST(StreamingScheduler, ExclusiveUseRunsAloneInOrder) {
  ToolTable table;
  auto a = std::make_shared<Gate>(), b = std::make_shared<Gate>(), c = std::make_shared<Gate>();
  table.Add(testing::WaiterTool(a, {.name = "A"}));
  // Not safe beside others, so B needs A to finish first, and C, though safe, may not overtake it.
  table.Add(testing::WaiterTool(b, {.name = "B", .concurrencySafe = false}));
  table.Add(testing::WaiterTool(c, {.name = "C"}));
  auto s = NewStreaming(platform::Context::Background(), table.Config());
  s->Add(ToolRequest("A", "a"));
  s->Add(ToolRequest("B", "b"));
  s->Add(ToolRequest("C", "c"));
  ASSERT_TRUE(a->WaitStarted(1));
  EXPECT_EQ(b->Started(), 0);
  EXPECT_EQ(c->Started(), 0);
  a->Release();
  ASSERT_TRUE(b->WaitStarted(1));
  EXPECT_EQ(c->Started(), 0);
  std::vector<StreamUpdate> seen;
  // Takes the result of A now, which is why the final call below returns only b and c.
  ASSERT_TRUE(collectUntil(*s, "a", seen));
  b->Release();
  ASSERT_TRUE(c->WaitStarted(1));
  c->Release();
  auto rest = s->StreamRemainingUpdates(platform::Context::Background());
  EXPECT_EQ(resultIDs(rest.Updates), (Ids{"b", "c"}));
}

TEST(StreamingScheduler, FinishedSafeResultComesEarlyButNeverPastARunningExclusive) {
  ToolTable table;
  auto slow = std::make_shared<Gate>(), exclusive = std::make_shared<Gate>();
  std::atomic<int> echoes{0};
  table.Add(testing::WaiterTool(slow, {.name = "Slow"}));
  table.Add(testing::WaiterTool(exclusive, {.name = "X", .concurrencySafe = false}));
  tool::Definition echo = testing::EchoTool();
  // The counter wraps the original handler. The capture copies that handler before the assignment
  // replaces it, so the inner call does not end up calling itself.
  echo.Handler = [&echoes, inner = echo.Handler](const platform::Context& ctx, const tool::Request& r) {
    ++echoes;
    return inner(ctx, r);
  };
  table.Add(echo);
  auto s = NewStreaming(platform::Context::Background(), table.Config());
  s->Add(ToolRequest("Slow", "slow"));
  s->Add(ToolRequest("Echo", "early", JsonObject{{"text", "hi"}}));
  s->Add(ToolRequest("X", "x"));
  tool::Request bad = ToolRequest("Echo", "bad");
  // A decode error marks the input as unreadable. The text is padded because the answer is
  // expected to carry it trimmed.
  bad.InputDecodeError = " unexpected end of JSON input ";
  s->Add(bad);
  s->Add(ToolRequest("Echo", "late"));

  std::vector<StreamUpdate> seen;
  ASSERT_TRUE(collectUntil(*s, "early", seen));
  // "early" overtakes "slow", which was added before it, because both are safe and their results
  // need not keep the order of the uses.
  EXPECT_EQ(resultIDs(seen), (Ids{"early"}));
  EXPECT_EQ(resultText(*resultFor(seen, "early")), "hi");

  slow->Release();
  // Once X is seen running, everything behind it has to be held back, which is what makes the next
  // checks meaningful.
  ASSERT_TRUE(exclusive->WaitStarted(1));
  ASSERT_TRUE(collectUntil(*s, "slow", seen));
  // The exclusive use runs: nothing after it, not even the malformed use.
  EXPECT_EQ(resultIDs(seen), (Ids{"early", "slow"}));
  EXPECT_EQ(echoes.load(), 1);

  exclusive->Release();
  auto rest = s->StreamRemainingUpdates(platform::Context::Background());
  // After the exclusive use the rest follows in the order it was added. The malformed use needs no
  // run, yet it still waits for its turn.
  EXPECT_EQ(resultIDs(rest.Updates), (Ids{"x", "bad", "late"}));
  EXPECT_EQ(echoes.load(), 2);  // the malformed use never ran

  const StreamUpdate* malformed = resultFor(rest.Updates, "bad");
  ASSERT_NE(malformed, nullptr);
  EXPECT_EQ(resultText(*malformed),
            "<tool_use_error>Tool input was not valid JSON: unexpected end of JSON input"
            "</tool_use_error>");
  EXPECT_EQ(malformed->Result->Result.ToolUseResult,
            Value("Tool input was not valid JSON: unexpected end of JSON input"));
  // The metadata names the kind of failure, so later code can tell it from a tool's own error
  // without reading the text.
  EXPECT_EQ(malformed->Result->Result.Metadata.Get("_quarn_internal_kind"),
            Value("malformed_tool_input"));
  EXPECT_TRUE(malformed->Result->Result.IsError);
}

TEST(StreamingScheduler, SubmitInterruptSparesBlockingUses) {
  ToolTable table;
  auto blocking = std::make_shared<Gate>(), cancelling = std::make_shared<Gate>();
  table.Add(testing::WaiterTool(blocking, {.name = "Block"}));
  // Only this tool asks to be cancelled by an interrupt; "Block" leaves the behaviour at its
  // default and is allowed to finish.
  table.Add(testing::WaiterTool(cancelling, {.name = "Cancel", .interruptBehavior = "cancel"}));
  auto [turn, cancelTurn] = platform::WithCancel(platform::Context::Background());
  auto s = NewStreaming(turn, table.Config());
  s->Add(ToolRequest("Block", "block"));
  s->Add(ToolRequest("Cancel", "cancel"));
  ASSERT_TRUE(blocking->WaitStarted(1));
  ASSERT_TRUE(cancelling->WaitStarted(1));
  // The cause given with the cancel makes the difference: a submit interrupt ends only the uses
  // that opted in, while the plain cancel in the next test ends the wait as well.
  cancelTurn(tool::SubmitInterrupt());

  // The blocking use is released only once the cancelled one has answered,
  // so the wait must outlast the interrupt.
  auto rest = s->StreamRemainingUpdates(turn, [&](const StreamUpdate& u) -> platform::Result<void> {
    if (u.Result && u.Result->Request.ToolUseID == "cancel") blocking->Release();
    return {};
  });
  EXPECT_FALSE(rest.Error.has_value());
  // The order follows from the callback: "block" can finish only after the result of "cancel" has
  // been delivered. A scheduler that held updates back until all uses were done would never get
  // here.
  EXPECT_EQ(resultIDs(rest.Updates), (Ids{"cancel", "block"}));
  EXPECT_EQ(resultText(*resultFor(rest.Updates, "block")), "released block");
  const StreamUpdate* rejected = resultFor(rest.Updates, "cancel");
  EXPECT_EQ(resultText(*rejected), std::string(kToolUseRejection));
  // The message for the model and the structured result differ: the first carries the full
  // rejection text, the second a short form.
  EXPECT_EQ(rejected->Result->Result.ToolUseResult, Value("User rejected tool use"));
  EXPECT_TRUE(rejected->Result->Result.IsError);
}

TEST(StreamingScheduler, UserCancelEndsTheWaitWithTheContextError) {
  ToolTable table;
  auto gate = std::make_shared<Gate>();
  // The use outlives the cancel, so the wait sees the turn end first.
  table.Add(testing::WaiterTool(gate, {.name = "Stubborn", .ignoreCancel = true}));
  auto [turn, cancelTurn] = platform::WithCancel(platform::Context::Background());
  auto s = NewStreaming(turn, table.Config());
  s->Add(ToolRequest("Stubborn", "b"));
  ASSERT_TRUE(gate->WaitStarted(1));
  cancelTurn();
  // The wait gives up with the context's error and no updates, but the use is not lost: its result
  // can still be polled once it ends.
  auto rest = s->StreamRemainingUpdates(turn);
  ASSERT_TRUE(rest.Error.has_value());
  EXPECT_TRUE(rest.Error->Is(platform::Canceled()));
  EXPECT_TRUE(rest.Updates.empty());
  // The running use was cancelled and is answered with the rejection.
  gate->Release();
  std::vector<StreamUpdate> seen;
  ASSERT_TRUE(collectUntil(*s, "b", seen));
  EXPECT_EQ(resultText(*resultFor(seen, "b")), std::string(kToolUseRejection));
}

TEST(StreamingScheduler, FailingShellCancelsItsSiblingsAndTheQueuedExclusiveUse) {
  testing::TempDir dir;
  ToolTable table;
  auto after = std::make_shared<Gate>();
  table.Add(testing::WaiterTool(after, {.name = "After", .concurrencySafe = false}));
  // The two shells run side by side and may report their start from different threads, so the list
  // of process groups needs the lock.
  std::mutex mu;
  std::vector<pid_t> groups;
  table.Add(testing::ShellTool({.cwd = dir.str(), .onStart = [&](pid_t p) {
                                  std::lock_guard lock(mu);
                                  groups.push_back(p);
                                }}));
  Config config = table.Config(dir.str());
  std::vector<std::string> checkedCwds;
  // Records the directory passed to the check and calls every Bash command read-only, which is
  // what allows the two shell uses to overlap.
  config.IsReadOnlyCommand = [&](std::string_view name, std::string_view, std::string_view cwd) {
    checkedCwds.emplace_back(cwd);
    return name == "Bash";
  };
  auto s = NewStreaming(platform::Context::Background(), config);
  // Both shell uses pass the read-only check, so they run side by side; the
  // exclusive use queues behind them.
  const std::string command = "printf 'failing on purpose' >/dev/null; exit 3";
  s->Add(ToolRequest("Bash", "fails", JsonObject{{"command", command}}));
  // One sleep runs in the background of the shell, so killing just the shell would leave a child
  // behind; the check at the end covers the whole process group.
  s->Add(ToolRequest("Bash", "sleeps", JsonObject{{"command", "sleep 100 & sleep 100"}}));
  s->Add(ToolRequest("After", "after"));
  after->Release();  // it would answer at once if it were not cancelled
  auto rest = s->StreamRemainingUpdates(platform::Context::Background());
  // Two checks for three uses: one for each shell command, both with the session's directory, and
  // none for "After".
  EXPECT_EQ(checkedCwds, (std::vector<std::string>{dir.str(), dir.str()}));
  EXPECT_EQ(sortedIDs(rest.Updates), (Ids{"after", "fails", "sleeps"}));
  // The two shell results may come in either order, but the exclusive use is answered last even
  // though it never ran.
  EXPECT_EQ(resultIDs(rest.Updates).back(), "after");

  const std::string sib = "Cancelled: parallel tool call Bash(" + command.substr(0, 40) + "...) errored";
  for (const char* id : {"sleeps", "after"}) {
    const StreamUpdate* u = resultFor(rest.Updates, id);
    EXPECT_EQ(resultText(*u), "<tool_use_error>" + sib + "</tool_use_error>") << id;
    EXPECT_EQ(u->Result->Result.ToolUseResult, Value(sib)) << id;
    EXPECT_TRUE(u->Result->Result.IsError) << id;
  }
  const StreamUpdate* failed = resultFor(rest.Updates, "fails");
  EXPECT_TRUE(failed->Result->Result.IsError);
  EXPECT_EQ(failed->Result->Result.Metadata.Get("exit_code"), Value(3));
  // The shell result starts with its structured-output attachment; the
  // result rides on the tool-result message after it.
  EXPECT_EQ(failed->Message.Type, "user");
  std::lock_guard lock(mu);
  // No process of either group may survive, neither the failed shell's nor the cancelled one's
  // with its two sleeps.
  for (pid_t p : groups) EXPECT_TRUE(testing::WaitProcessGroupGone(p, std::chrono::seconds(10)));
}

TEST(StreamingScheduler, ProgressIsThinnedAndDeliveredBeforeTheResult) {
  // The updates that are subject to thinning; the number is the elapsed time in seconds.
  auto shell = [](double at) {
    return tool::ProgressUpdate{.Data = JsonObject{{"type", "bash_progress"}}, .ElapsedTimeSeconds = at};
  };
  ToolTable table;
  table.Add(testing::ProgressTool({shell(0), shell(10), shell(29.9), shell(30), shell(45), shell(61),
                                   tool::ProgressUpdate{.Data = JsonObject{{"type", "other"}},
                                                        .ElapsedTimeSeconds = 62,
                                                        .TaskID = "task1",
                                                        .ToolUseID = "nested"},
                                   tool::ProgressUpdate{.ElapsedTimeSeconds = 63, .ToolUseID = "p"}}));
  auto s = NewStreaming(platform::Context::Background(), table.Config());
  s->Add(ToolRequest("Progress", "p"));
  auto rest = s->StreamRemainingUpdates(platform::Context::Background());
  // Five of the eight progress updates survive, and the result makes six. Of the shell updates, 0
  // passes, 10 and 29.9 come less than 30 seconds after it, 30 passes, 45 is only 15 later, and 61
  // passes. The updates at 62 and 63 are not shell progress and pass despite the short gaps.
  ASSERT_EQ(rest.Updates.size(), 6u);
  std::vector<double> elapsed;
  for (size_t i = 0; i < 5; ++i) {
    const auto& m = rest.Updates[i].Message;
    ASSERT_NE(m.ToolProgress(), nullptr);
    // A progress update carries no result, which is how a reader tells it from the final one.
    EXPECT_EQ(rest.Updates[i].Result, nullptr);
    elapsed.push_back(m.ToolProgress()->ElapsedTimeSeconds);
  }
  EXPECT_EQ(elapsed, (std::vector<double>{0, 30, 61, 62, 63}));
  const JsonObject& first = rest.Updates[0].Message.Raw;
  EXPECT_EQ(first.Get("tool_use_id"), Value("p"));
  EXPECT_EQ(first.Get("tool_name"), Value("Progress"));
  EXPECT_EQ(first.Get("data"), Value(JsonObject{{"type", "bash_progress"}}));
  // An update without an id of its own gets that of the running use and needs no parent.
  EXPECT_FALSE(first.Has("parent_tool_use_id"));
  const JsonObject& nested = rest.Updates[3].Message.Raw;
  EXPECT_EQ(nested.Get("tool_use_id"), Value("nested"));
  // Here the update names another use, so the running one is recorded as its parent and the link
  // between them is kept.
  EXPECT_EQ(nested.Get("parent_tool_use_id"), Value("p"));
  EXPECT_EQ(nested.Get("task_id"), Value("task1"));
  const JsonObject& own = rest.Updates[4].Message.Raw;
  // The id is given but equals the running use's, so no use becomes its own parent.
  EXPECT_FALSE(own.Has("parent_tool_use_id"));
  ASSERT_TRUE(own.Has("data"));
  EXPECT_TRUE(own.Get("data").IsAbsent());  // written as null
  EXPECT_EQ(resultText(rest.Updates[5]), "progress done");
}

TEST(StreamingScheduler, FailuresBecomeResults) {
  ToolTable table;
  // The failing tool must not cancel its siblings, or "Silent" could be answered with a
  // cancellation and not with its own error.
  table.Add(testing::FailingTool({.handlerError = true, .cancelSiblingsOnError = false}));
  Config config = table.Config();
  auto run = config.RunTool;
  // Wraps the table's run operation: "Silent" succeeds but returns no usable message, and
  // everything else goes through unchanged.
  config.RunTool = [run](const platform::Context& ctx, const tool::Request& r,
                         const tool::ProgressCallback& p) -> platform::Result<tool::ExecutionResult> {
    if (r.Name != "Silent") return run(ctx, r, p);
    tool::ExecutionResult e;
    e.Request = r;
    e.Messages = {JsonObject{{"no", "type"}}};  // never decodes
    return e;
  };
  // The table does not know "Silent", so it needs a definition here or it would be answered as a
  // missing tool. The capture copies the old function before it is replaced.
  config.FindTool = [find = config.FindTool](std::string_view name) -> std::optional<tool::Definition> {
    if (name == "Silent") return tool::Definition{.ConcurrencySafe = true, .Name = "Silent"};
    return find(name);
  };
  auto s = NewStreaming(platform::Context::Background(), config);
  s->Add(ToolRequest("Fail", "f"));
  s->Add(ToolRequest("Silent", "s"));
  s->Add(ToolRequest("Missing", "m"));
  auto rest = s->StreamRemainingUpdates(platform::Context::Background());
  EXPECT_EQ(sortedIDs(rest.Updates), (Ids{"f", "m", "s"}));
  // The unknown tool is answered last, after both safe uses, in its place in the order.
  EXPECT_EQ(resultIDs(rest.Updates).back(), "m");
  EXPECT_EQ(resultText(*resultFor(rest.Updates, "f")),
            "<tool_use_error>Error calling tool (Fail): boom</tool_use_error>");
  EXPECT_EQ(resultText(*resultFor(rest.Updates, "s")),
            "<tool_use_error>Error calling tool (Silent): tool result has no message</tool_use_error>");
  EXPECT_EQ(resultText(*resultFor(rest.Updates, "m")),
            "<tool_use_error>Error: No such tool available: Missing</tool_use_error>");
}

TEST(StreamingScheduler, DiscardAndEmptySchedulers) {
  {
    ToolTable table;
    auto s = NewStreaming(platform::Context::Background(), table.Config());
    // With nothing added the final call returns with no updates and no error.
    auto rest = s->StreamRemainingUpdates(platform::Context::Background());
    EXPECT_TRUE(rest.Updates.empty());
    EXPECT_FALSE(rest.Error.has_value());
  }
  ToolTable table;
  auto gate = std::make_shared<Gate>();
  table.Add(testing::WaiterTool(gate, {.name = "Wait"}));
  table.Add(testing::EchoTool());
  auto s = NewStreaming(platform::Context::Background(), table.Config());
  s->Add(ToolRequest("Wait", "w"));
  ASSERT_TRUE(gate->WaitStarted(1));
  // Discarding twice must do no more than discarding once.
  s->Discard();
  s->Discard();
  // A use added after the discard is dropped: it yields neither a result nor an error.
  s->Add(ToolRequest("Echo", "e"));
  EXPECT_TRUE(s->CompletedUpdates().empty());
  auto rest = s->StreamRemainingUpdates(platform::Context::Background());
  // The gate is still closed, so the final call must not wait for the discarded use.
  EXPECT_TRUE(rest.Updates.empty());
  EXPECT_FALSE(rest.Error.has_value());

  // Without a run operation well-formed uses are not recorded; malformed
  // ones are still answered.
  Config noRun;
  // The lookup works but no run operation is set, so the missing run is the only reason why the
  // good use is left out.
  noRun.FindTool = [&table](std::string_view n) { return table.Find(n); };
  auto partial = NewStreaming(platform::Context::Background(), noRun);
  partial->Add(ToolRequest("Echo", "e"));
  tool::Request bad = ToolRequest("Echo", "bad");
  bad.InputDecodeError = "x";
  partial->Add(bad);
  EXPECT_EQ(resultIDs(partial->StreamRemainingUpdates(platform::Context::Background()).Updates),
            (Ids{"bad"}));
}

TEST(StreamingScheduler, CallbackErrorEndsTheWait) {
  ToolTable table;
  table.Add(testing::EchoTool());
  auto s = NewStreaming(platform::Context::Background(), table.Config());
  s->Add(ToolRequest("Echo", "e1"));
  // The callback's error becomes the error of the whole call. The update it failed on is still
  // among the returned ones, so the caller does not lose a result already taken from the
  // scheduler.
  auto rest = s->StreamRemainingUpdates(platform::Context::Background(),
                                        [](const StreamUpdate&) -> platform::Result<void> {
                                          return platform::Fail("emit failed");
                                        });
  ASSERT_TRUE(rest.Error.has_value());
  EXPECT_EQ(rest.Error->message(), "emit failed");
  EXPECT_EQ(resultIDs(rest.Updates), (Ids{"e1"}));
}

TEST(StreamingScheduler, ConcurrencySafetyOfShellRequests) {
  const ReadOnlyCommandCheck readOnly = [](std::string_view name, std::string_view command,
                                           std::string_view) {
    return name == "Bash" && command == "git status";
  };
  // A tool declared safe needs no check, so a missing check function does no harm.
  EXPECT_TRUE(RequestConcurrencySafe("Any", true, JsonObject::New(), "", nullptr));
  EXPECT_TRUE(RequestConcurrencySafe("Bash", false, JsonObject{{"command", "git status"}}, "", readOnly));
  EXPECT_FALSE(RequestConcurrencySafe("Bash", false, JsonObject{{"command", "rm x"}}, "", readOnly));
  // A request without a command cannot be judged and counts as unsafe.
  EXPECT_FALSE(RequestConcurrencySafe("Bash", false, JsonObject::New(), "", readOnly));
  // The tool name is compared exactly: in lower case the same harmless command is unsafe.
  EXPECT_FALSE(RequestConcurrencySafe("bash", false, JsonObject{{"command", "git status"}}, "", readOnly));
  // Without a check function nothing can show that the command is read-only, so the answer is no.
  EXPECT_FALSE(RequestConcurrencySafe("Bash", false, JsonObject{{"command", "git status"}}, "", nullptr));
}

TEST(SchedulerMessages, DescriptionsAndSyntheticTexts) {
  const std::string fifty(50, 'c');
  struct Case {
    JsonObject input;
    std::string want;
  };
  // The first input value that is not blank describes the use: an empty-looking command gives way
  // to the file path, and the number 3 is written as text. Fifty characters are cut to 40 plus
  // dots; with nothing to show, the bare tool name remains.
  const Case cases[] = {
      {JsonObject{{"command", "git status"}}, "Bash(git status)"},
      {JsonObject{{"command", fifty}}, "Bash(" + fifty.substr(0, 40) + "...)"},
      {JsonObject{{"command", "  "}, {"file_path", "/a"}}, "Bash(/a)"},
      {JsonObject{{"pattern", 3}}, "Bash(3)"},
      {JsonObject::New(), "Bash"},
  };
  for (const auto& c : cases) EXPECT_EQ(toolDescription(ToolRequest("Bash", "t", c.input)), c.want);

  const tool::Definition bash{.Name = "Bash"};
  const platform::Error blank("  ");
  // A blank error and no error at all have to read the same, as "unknown error". The name comes
  // from the definition, "Bash", and not from the request's "x".
  for (const platform::Error* e : {&blank, static_cast<const platform::Error*>(nullptr)}) {
    auto r = syntheticToolExecutionError(e, ToolRequest("x", "t"), bash);
    EXPECT_EQ(r.Result.Content.at(0).Text,
              "<tool_use_error>Error calling tool (Bash): unknown error</tool_use_error>");
    EXPECT_EQ(r.Result.ToolUseResult, Value("Error calling tool (Bash): unknown error"));
  }
  // With a blank name in the request and none in the definition, the brackets are left out as
  // well.
  auto unnamed = syntheticToolExecutionError(nullptr, ToolRequest(" ", "t"), tool::Definition{});
  EXPECT_EQ(unnamed.Result.Content.at(0).Text,
            "<tool_use_error>Error calling tool: unknown error</tool_use_error>");

  // With no decode error to quote, the colon after the sentence is dropped too.
  auto malformed = syntheticMalformedToolInputError("", ToolRequest("x", "t"), bash);
  EXPECT_EQ(malformed.Result.Content.at(0).Text,
            "<tool_use_error>Tool input was not valid JSON</tool_use_error>");
  EXPECT_EQ(malformed.Result.ToolUseResult, Value("Tool input was not valid JSON"));
  // With no description of the failed sibling the sentence closes up without a double space.
  auto orphan = syntheticCancellationResult(CancelReason::kSiblingError, "", ToolRequest("x", "t"), bash);
  EXPECT_EQ(orphan.Result.ToolUseResult, Value("Cancelled: parallel tool call errored"));
}

TEST(SchedulerMessages, ResultCarrierIndex) {
  tool::Result structured;
  structured.Content = {protocol::ResultContentBlock{.Text = "x", .Type = "text"}};
  // Structured output adds an attachment message in front, so the result sits at index 1 and not
  // at 0.
  structured.StructuredOutput = JsonObject{{"k", 1}};
  const auto withAttachment = tool::NewExecution(tool::Definition{}, ToolRequest("T", "t1"), structured);
  auto messages = decodeExecutionResultMessages(withAttachment);
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(executionResultUpdateIndex(messages, withAttachment), 1u);

  tool::ExecutionResult other = withAttachment;
  // No message answers this id, so the search falls back to the last one.
  other.Request.ToolUseID = "elsewhere";
  EXPECT_EQ(executionResultUpdateIndex(messages, other), 1u);  // the last message
  // Neither message is a tool result, and the last one is chosen again, so the index always points
  // at a message as long as there is one.
  other.Messages = {JsonObject{{"type", "system"}}, JsonObject{{"type", "attachment"}}};
  auto two = decodeExecutionResultMessages(other);
  EXPECT_EQ(executionResultUpdateIndex(two, other), 1u);

  tool::ExecutionResult single;
  // Only the single message is filled in and the list is empty; decoding must then use the single
  // one.
  single.Message = JsonObject{{"type", "user"}};
  EXPECT_EQ(decodeExecutionResultMessages(single).size(), 1u);
}

}  // namespace
}  // namespace quarn::stream
