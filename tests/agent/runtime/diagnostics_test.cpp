/*
 * Checks which diagnostic events a runtime hands to its configured handler and which attributes
 * they carry. One path brackets a query: beginning it emits a start event and returns a function,
 * and calling that with the result and an optional error emits the closing event. The other path
 * looks at single protocol messages and reports at most one event for each. The tests collect
 * events through a capturing handler, and also cover a missing handler and one that throws.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <stdexcept>

#include "agent/runtime/runtime.h"
#include "observability/execution.h"
#include "support/temp_dir.h"

namespace quarn::runtime {
namespace {

// Shared between a test and the handler it gave to the runtime. The mutex guards the list while
// events are added.
struct Captured {
  std::mutex mu;
  std::vector<observability::DiagnosticEvent> events;
};

std::shared_ptr<Runtime> newRuntime(const testing::TempDir& dir,
                                    observability::DiagnosticHandler handler) {
  Config config;
  config.ConfigDir = dir.Join("config").string();
  config.Project.ConfigDir = config.ConfigDir;
  config.Project.CWD = dir.Join("project").string();
  config.Diagnostics = std::move(handler);
  auto runtime = Runtime::New(std::move(config));
  EXPECT_TRUE(runtime.has_value());
  // A failed construction is recorded and gives null, so each caller asserts the pointer before
  // using it.
  return runtime ? *runtime : nullptr;
}

observability::DiagnosticHandler capture(std::shared_ptr<Captured> into) {
  // The handler holds the shared pointer by value, which keeps the list alive as long as the
  // runtime may still call it.
  return [into](observability::DiagnosticEvent event) {
    std::lock_guard lock(into->mu);
    into->events.push_back(std::move(event));
  };
}

protocol::ReceivedMessage decode(std::string_view json) {
  auto value = jsonvalue::DecodeStrict(json);
  EXPECT_TRUE(value.has_value()) << json;
  auto message = protocol::DecodeMessage(*value);
  EXPECT_TRUE(message.has_value()) << json;
  return *message;
}

// Sorted, so that comparing key sets does not depend on the order in which attributes were added.
std::vector<std::string> keys(const jsonvalue::Object& o) {
  std::vector<std::string> out;
  for (const jsonvalue::Member& m : o) out.push_back(std::string(m.key));
  std::sort(out.begin(), out.end());
  return out;
}

TEST(QueryDiagnosticTest, WithoutHandlerNothingIsBuiltOrEmitted) {
  testing::TempDir dir;
  auto runtime = newRuntime(dir, nullptr);
  ASSERT_TRUE(runtime);
  // Even with no handler the returned function must be callable, so that callers need no check of
  // their own before finishing.
  QueryDiagnosticFinish finish = runtime->diagnostics().beginQueryDiagnostic(platform::Context::Background(), {});
  ASSERT_TRUE(finish);
  finish(loop::QueryResult{}, nullptr);  // safe, and silent
}

TEST(QueryDiagnosticTest, ErrorGivesStartThenErrorWithExecutionAttributes) {
  testing::TempDir dir;
  auto captured = std::make_shared<Captured>();
  auto runtime = newRuntime(dir, capture(captured));
  ASSERT_TRUE(runtime);
  // The query ID and the lane in the start event come from this execution, carried by the context,
  // and not from the query configuration.
  auto exec = observability::BeginExecution(platform::Context::Background(), "s1", "sdk");
  QueryConfig query;
  // The spaces here and around the model name below must be gone from the emitted attributes.
  query.SessionID = " s1 ";
  query.MaxTurns = 7;
  QueryDiagnosticFinish finish = runtime->diagnostics().beginQueryDiagnostic(exec.ctx, query);
  loop::QueryResult result;
  result.Model = " m ";
  jsonvalue::Object usage = jsonvalue::Object::New();
  usage.Set("input_tokens", 3);
  usage.Set("output_tokens", 4);
  // An unknown usage key, which must not reach the event: only the two token counts are expected
  // there.
  usage.Set("other", 5);
  result.Usage = usage;
  platform::Error err("boom");
  // A non-null error pointer is what selects "query_error" over "query_complete".
  finish(result, &err);
  ASSERT_EQ(captured->events.size(), 2u);
  const auto& start = captured->events[0];
  EXPECT_EQ(start.Component, "runtime.query");
  EXPECT_EQ(start.Event, "query_start");
  EXPECT_EQ(jsonvalue::StringValue(*start.Attributes.Find("runtime_session_id")), "s1");
  EXPECT_EQ(start.Attributes.Find("max_turns")->AsInt64(), 7);
  EXPECT_EQ(jsonvalue::StringValue(*start.Attributes.Find("query_id")), exec.execution.ID);
  EXPECT_EQ(jsonvalue::StringValue(*start.Attributes.Find("lane")), "main");
  const auto& end = captured->events[1];
  EXPECT_EQ(end.Event, "query_error");
  // This flag repeats the result's own field, which was never set, so it is false even in an error
  // event.
  EXPECT_FALSE(end.Attributes.Find("is_error")->AsBool());
  EXPECT_EQ(jsonvalue::StringValue(*end.Attributes.Find("model")), "m");
  EXPECT_EQ(keys(end.Attributes.Find("usage")->AsObject()),
            (std::vector<std::string>{"input_tokens", "output_tokens"}));

  captured->events.clear();
  // The same query without an error or usage. Both attributes are still present, the usage as null
  // and the stop reason as empty text, so a reader of the events finds the same keys.
  runtime->diagnostics().beginQueryDiagnostic(exec.ctx, query)(loop::QueryResult{}, nullptr);
  ASSERT_EQ(captured->events.size(), 2u);
  EXPECT_EQ(captured->events[1].Event, "query_complete");
  EXPECT_FALSE(captured->events[1].Attributes.Find("usage")->IsObject());  // null
  EXPECT_EQ(jsonvalue::StringValue(*captured->events[1].Attributes.Find("stop_reason")), "");
}

TEST(MessageDiagnosticTest, FirstMatchingKindOnly) {
  testing::TempDir dir;
  auto captured = std::make_shared<Captured>();
  auto runtime = newRuntime(dir, capture(captured));
  ASSERT_TRUE(runtime);
  struct Case {
    std::string json;
    std::string component;  // empty: no diagnostic
    std::string event;
  };
  // Status messages count only when the trimmed status is "compacting"; "idle", the init message
  // and a plain user message give nothing.
  const Case cases[] = {
      {R"({"type":"system","subtype":"status","session_id":"s","status":" compacting "})",
       "runtime.compact", "compact_start"},
      {R"({"type":"system","subtype":"status","session_id":"s","status":"idle"})", "", ""},
      {R"({"type":"system","subtype":"compact_boundary","session_id":"s","uuid":"b1",
           "compact_metadata":{"trigger":"auto","preTokens":10,"unknown":1}})",
       "runtime.compact", "compact_boundary"},
      {R"({"type":"system","subtype":"task_started","session_id":"s","task_id":"t"})",
       "runtime.agent", "task_started"},
      {R"({"type":"system","subtype":"task_progress","session_id":"s","task_id":"t"})",
       "runtime.agent", "task_progress"},
      {R"({"type":"system","subtype":"memory_saved","session_id":"s","verb":"saved",
           "written_paths":["/a/one.md","/b/c/two.md"]})",
       "runtime.memory", "memory_saved"},
      {R"({"type":"system","subtype":"hook_response","session_id":"s","hook_id":"h"})",
       "runtime.hook", "hook_response"},
      {R"({"type":"system","subtype":"api_retry","session_id":"s","attempt":2})",
       "runtime.query", "api_retry"},
      {R"({"type":"system","subtype":"init","session_id":"s"})", "", ""},
      {R"({"type":"user","session_id":"s","message":{"role":"user","content":"x"}})", "", ""},
  };
  for (const Case& c : cases) {
    // The runtime and the list are shared by all rows, so the list is emptied to count the events
    // of one row alone.
    captured->events.clear();
    runtime->diagnostics().observeDiagnosticMessage(platform::Context::Background(), decode(c.json));
    if (c.component.empty()) {
      EXPECT_TRUE(captured->events.empty()) << c.json;
      continue;
    }
    ASSERT_EQ(captured->events.size(), 1u) << c.json;
    const auto& e = captured->events[0];
    EXPECT_EQ(e.Component, c.component) << c.json;
    EXPECT_EQ(e.Event, c.event) << c.json;
    const jsonvalue::Object& a = e.Attributes;
    if (c.event == "compact_boundary") {
      // The metadata is filtered: "trigger" and "preTokens" pass and "unknown" is dropped. The
      // boundary ID is the message's uuid.
      EXPECT_EQ(keys(a), (std::vector<std::string>{"boundary_id", "preTokens",
                                                   "runtime_session_id", "trigger"}));
      EXPECT_EQ(jsonvalue::StringValue(*a.Find("boundary_id")), "b1");
    } else if (c.event == "task_started") {
      // A started task without a status or usage reports empty text and zero, so the attributes
      // exist in any case.
      EXPECT_EQ(jsonvalue::StringValue(*a.Find("status")), "");
      EXPECT_EQ(a.Find("total_tokens")->AsInt64(), 0);
    } else if (c.event == "task_progress") {
      // For progress a missing status is filled in as "running", unlike the start event above.
      EXPECT_EQ(jsonvalue::StringValue(*a.Find("status")), "running");
    } else if (c.event == "memory_saved") {
      EXPECT_EQ(a.Find("written_count")->AsInt64(), 2);
      const auto* files = a.Find("written_files");
      ASSERT_TRUE(files);
      // Only the last part of a written path goes into the event: "/b/c/two.md" becomes "two.md".
      EXPECT_EQ(jsonvalue::StringValue(files->AsList()[0]), "one.md");
      EXPECT_EQ(jsonvalue::StringValue(files->AsList()[1]), "two.md");
    } else if (c.event == "hook_response") {
      // A missing exit code keeps its key but holds no number, so it can't be mistaken for an exit
      // with 0. The same goes for the error status of a retry below.
      ASSERT_TRUE(a.Has("exit_code"));
      EXPECT_FALSE(a.Find("exit_code")->IsNumber());
    } else if (c.event == "api_retry") {
      EXPECT_EQ(a.Find("attempt")->AsInt64(), 2);
      EXPECT_FALSE(a.Find("error_status")->IsNumber());
    }
  }
}

TEST(MessageDiagnosticTest, FailingHandlerStopsNothing) {
  testing::TempDir dir;
  // Throws on every event, so both emitting paths have to contain the exception.
  auto runtime = newRuntime(dir, [](observability::DiagnosticEvent) {
    throw std::runtime_error("handler fails");
  });
  ASSERT_TRUE(runtime);
  // This status is one that does produce an event, otherwise the handler would not be called and
  // the test would prove nothing.
  runtime->diagnostics().observeDiagnosticMessage(
      platform::Context::Background(),
      decode(R"({"type":"system","subtype":"status","session_id":"s","status":"compacting"})"));
  // Two more throws, one at the start and one at the finish.
  runtime->diagnostics().beginQueryDiagnostic(platform::Context::Background(), {})(loop::QueryResult{}, nullptr);
  // Reaching this line is the check: an exception that escaped would have ended the test earlier.
  SUCCEED();
}

}  // namespace
}  // namespace quarn::runtime
