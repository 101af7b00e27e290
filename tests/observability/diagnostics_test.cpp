/*
 * Covers two connected parts of the observability code: diagnostic events and the execution
 * identity carried in a context. EmitDiagnostic hands a handler its own copy of the attributes and
 * contains what it throws, CombineDiagnosticHandlers fans one event out to several handlers, and
 * the stderr handler writes a single line subject to environment switches. BeginExecution returns
 * a new context along with the identity stored in it, so nested calls can find their parent and
 * round. WithExecutionAttributes then copies that identity into the attributes of an event.
 */
#include "observability/diagnostics.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "observability/execution.h"
#include "support/json.h"
#include "support/temp_dir.h"

namespace quarn::observability {
namespace {

using quarn::testing::Obj;
using quarn::testing::Json;

using jsonvalue::Object;
using jsonvalue::Value;
using testing::ScopedEnv;

TEST(Diagnostics, HandlersGetTheirOwnCopyAndFailuresStayInside) {
  // An empty handler is accepted and the event is simply dropped; calling an empty std::function
  // would throw.
  EmitDiagnostic(DiagnosticHandler(), "runtime.query", "query_start", Object::New());

  Object attrs = Obj(R"({"a":{"b":[1]},"n":1})");
  std::vector<std::string> seen;
  // It takes the event by value, changes it at two depths and then throws, so one handler tests
  // both the copying and the containment of failures.
  auto mutating = [&](DiagnosticEvent e) {
    seen.push_back("first:" + Json(e.Attributes));
    e.Attributes.FindOrAdd("a")->Set("b", Value("changed"));
    e.Attributes.Set("added", Value(true));
    throw std::runtime_error("handler down");
  };
  auto watching = [&](const DiagnosticEvent& e) {
    seen.push_back("second:" + e.Component + "/" + e.Event + ":" + Json(e.Attributes));
  };
  // The null entry is skipped and the others run in order. The exception from the first must not
  // keep the second from seeing the event with its original attributes.
  DiagnosticHandler combined = CombineDiagnosticHandlers({mutating, nullptr, watching});
  ASSERT_TRUE(combined);
  EmitDiagnostic(combined, " runtime.tool ", "tool_start", attrs);  // not trimmed here
  EmitDiagnostic(mutating, "c", "e", attrs);  // a throwing handler alone

  // A shallow copy would fail here, because the handler changed the object nested under "a" and
  // not just the top level.
  EXPECT_EQ(Json(attrs), R"({"a":{"b":[1]},"n":1})");
  EXPECT_EQ(seen, (std::vector<std::string>{
                      R"(first:{"a":{"b":[1]},"n":1})",
                      R"(second: runtime.tool /tool_start:{"a":{"b":[1]},"n":1})",
                      R"(first:{"a":{"b":[1]},"n":1})",
                  }));

  // With no usable handler the result is itself empty, so callers can test it before building an
  // event.
  EXPECT_FALSE(CombineDiagnosticHandlers({}));
  EXPECT_FALSE(CombineDiagnosticHandlers({nullptr, nullptr}));
}

TEST(Diagnostics, TypedListsSurviveTheCopy) {
  Object attrs = Object::New();
  attrs.Set("objs", Value::ObjectListOf({Object{{"k", Value(1)}}}));
  attrs.Set("strs", Value::StringListOf({"x"}));
  // The flag proves that the handler ran. Without it the test would also pass if the lambda were
  // not called at all.
  bool checked = false;
  EmitDiagnostic([&](DiagnosticEvent e) {
    EXPECT_TRUE(e.Attributes.Get("objs").IsObjectList());
    EXPECT_TRUE(e.Attributes.Get("strs").IsStringList());
    checked = true;
  }, "c", "e", attrs);
  EXPECT_TRUE(checked);
}

TEST(Diagnostics, StderrLine) {
  // The formatter trims component and event, which emitting does not. A default-constructed object
  // prints as {} just like an empty one.
  DiagnosticEvent none{" runtime.query ", " query_start ", Object()};
  EXPECT_EQ(FormatStderrDiagnostic(none),
            "[quarn-agent-sdk] component=runtime.query event=query_start attrs={}\n");
  DiagnosticEvent empty{"c", "e", Object::New()};
  EXPECT_EQ(FormatStderrDiagnostic(empty), "[quarn-agent-sdk] component=c event=e attrs={}\n");
  DiagnosticEvent html{"c", "e", Obj(R"({"z":1,"a":"<b>&</b>"})")};
  EXPECT_EQ(FormatStderrDiagnostic(html),
            "[quarn-agent-sdk] component=c event=e "
            "attrs={\"a\":\"\\u003cb\\u003e\\u0026\\u003c/b\\u003e\",\"z\":1}\n");
  Object bad = Object::New();
  // JSON has no form for NaN, so the attributes as a whole fall back to {} and the line is still
  // written.
  bad.Set("x", Value(std::numeric_limits<double>::quiet_NaN()));
  EXPECT_EQ(FormatStderrDiagnostic(DiagnosticEvent{"c", "e", bad}),
            "[quarn-agent-sdk] component=c event=e attrs={}\n");

  ::testing::internal::CaptureStderr();
  {
    // With the switch at 0 the first event is held back even though its name is padded with
    // spaces; stream_complete is written regardless.
    ScopedEnv progress("QUARN_AGENT_SDK_DIAGNOSTICS_STREAM_PROGRESS", "0");
    StderrDiagnosticHandler(DiagnosticEvent{"provider.x", " stream_first_event ", Object()});
    StderrDiagnosticHandler(DiagnosticEvent{"provider.x", "stream_complete", Object()});
  }
  StderrDiagnosticHandler(DiagnosticEvent{"provider.x", "stream_first_event", Object()});
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[quarn-agent-sdk] component=provider.x event=stream_complete attrs={}\n"
            "[quarn-agent-sdk] component=provider.x event=stream_first_event attrs={}\n");
}

TEST(Diagnostics, StderrSwitches) {
  struct Case {
    std::optional<std::string> value;
    bool on;
  };
  // Unset, blank, 0 and the two file-like values leave stderr off, while the other words here turn
  // it on. Case and surrounding spaces do not matter.
  for (const Case& c : {Case{std::nullopt, false}, Case{"", false}, Case{"0", false},
                        Case{"file", false}, Case{"jsonl", false}, Case{" STDERR ", true},
                        Case{"Terminal", true}, Case{"debug", true}, Case{"yes", true},
                        Case{"1", true}}) {
    ScopedEnv env(std::string(kDiagnosticsEnv), c.value);
    EXPECT_EQ(DiagnosticsToStderrEnabled(), c.on) << c.value.value_or("<unset>");
  }
  // The default is the reverse of the switch above: unset or blank means on. An unknown word such
  // as "maybe" turns it off.
  for (const Case& c : {Case{std::nullopt, true}, Case{"  ", true}, Case{"true", true},
                        Case{"0", false}, Case{"no", false}, Case{"maybe", false}}) {
    ScopedEnv env(std::string(kDiagnosticsStreamProgressEnv), c.value);
    EXPECT_EQ(DiagnosticStreamProgressEnabled(), c.on) << c.value.value_or("<unset>");
    EXPECT_EQ(SuppressStderrDiagnosticEvent("stream_first_event"), !c.on);
    EXPECT_FALSE(SuppressStderrDiagnosticEvent("stream_complete"));
  }
}

// An id is "q_" followed by 24 lower-case hex digits, 26 characters in total. The size check comes
// first and short-circuits.
bool IsExecutionID(const std::string& id) {
  if (id.size() != 26 || !id.starts_with("q_")) return false;
  for (char c : id.substr(2)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

TEST(Execution, NestingKeepsRoundAndParent) {
  platform::Context root;
  EXPECT_FALSE(ExecutionFromContext(root).has_value());

  // The root context holds no execution, so this one has no parent and opens its own round. A
  // blank source becomes "sdk", which places it in the main lane.
  auto [outerCtx, outer] = BeginExecution(root, "  s1 ", "  ");
  EXPECT_TRUE(IsExecutionID(outer.ID)) << outer.ID;
  EXPECT_EQ(outer.ParentID, "");
  EXPECT_EQ(outer.RoundID, outer.ID);
  EXPECT_EQ(outer.SessionID, "s1");
  EXPECT_EQ(outer.Source, "sdk");
  EXPECT_EQ(outer.Lane, "main");

  auto [innerCtx, inner] = BeginExecution(outerCtx, "s1", " compact ");
  EXPECT_NE(inner.ID, outer.ID);
  EXPECT_EQ(inner.ParentID, outer.ID);
  EXPECT_EQ(inner.RoundID, outer.ID);
  EXPECT_EQ(inner.Source, "compact");
  EXPECT_EQ(inner.Lane, "background");

  // At the third level the parent moves on to the execution directly above, while the round stays
  // that of the outermost one.
  auto [third, deepest] = BeginExecution(innerCtx, "s1", "agent:x");
  EXPECT_EQ(deepest.ParentID, inner.ID);
  EXPECT_EQ(deepest.RoundID, outer.ID);

  auto found = ExecutionFromContext(innerCtx);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->ID, inner.ID);
  // value_or supplies a blank identity when nothing is found, so the comparison fails cleanly
  // instead of reading an empty optional.
  EXPECT_EQ(ExecutionFromContext(outerCtx).value_or(Execution{}).ID, outer.ID);  // contexts are immutable

  // Cancellation of the carrying context does not hide the identity.
  auto [cancelable, cancel] = platform::WithCancel(innerCtx);
  cancel();
  EXPECT_EQ(ExecutionFromContext(cancelable).value_or(Execution{}).ID, inner.ID);
}

TEST(Execution, Lanes) {
  struct Case {
    const char* source;
    const char* lane;
  };
  // The source is trimmed but compared with case. repl_main_thread matches alone or before a
  // colon, so a further letter or a prefix in front puts it in the background lane.
  for (const Case& c : {Case{"sdk", "main"}, Case{"", "main"}, Case{"  ", "main"},
                        Case{" sdk ", "main"}, Case{"repl_main_thread", "main"},
                        Case{"repl_main_thread:", "main"}, Case{"repl_main_thread:outputStyle", "main"},
                        Case{"compact", "background"}, Case{"SDK", "background"},
                        Case{"repl_main_threadx", "background"},
                        Case{"agent:repl_main_thread", "background"}}) {
    EXPECT_EQ(ExecutionLane(c.source), c.lane) << "'" << c.source << "'";
  }
}

TEST(Execution, AttributesCarryTheIdentity) {
  const Object attrs = Obj(R"({"query_id":"spoofed","tool_name":"Read"})");
  platform::Context root;
  // Without an execution in the context the attributes come back unchanged, the caller's own
  // query_id included, and the source argument adds nothing.
  Object plain = WithExecutionAttributes(root, attrs, "compact");
  EXPECT_EQ(Json(plain), Json(attrs));
  EXPECT_EQ(Json(WithExecutionAttributes(root, Object(), "x")), "{}");

  auto [outerCtx, outer] = BeginExecution(root, "s", "sdk");
  Object top = WithExecutionAttributes(outerCtx, attrs, "");
  // The identity overwrites the query_id passed by the caller. The outermost execution has no
  // parent, so the parent_query_id key is left out and not written as blank.
  EXPECT_EQ(Json(top), R"({"agent_round_id":")" + outer.ID + R"(","lane":"main","query_id":")" +
                           outer.ID + R"(","query_source":"sdk","tool_name":"Read"})");

  auto [innerCtx, inner] = BeginExecution(outerCtx, "s", "agent:worker");
  // A source named in the call takes precedence over that of the execution: agent:worker alone
  // would give the background lane, but repl_main_thread gives main.
  Object nested = WithExecutionAttributes(innerCtx, attrs, " repl_main_thread ");
  EXPECT_EQ(jsonvalue::StringValue(nested.Get("query_id")), inner.ID);
  EXPECT_EQ(jsonvalue::StringValue(nested.Get("query_source")), "repl_main_thread");
  EXPECT_EQ(jsonvalue::StringValue(nested.Get("lane")), "main");  // the named source's lane
  EXPECT_EQ(jsonvalue::StringValue(nested.Get("parent_query_id")), outer.ID);
  EXPECT_EQ(jsonvalue::StringValue(nested.Get("agent_round_id")), outer.ID);
  // With no source named, the lane follows the execution's own source, agent:worker.
  EXPECT_EQ(jsonvalue::StringValue(WithExecutionAttributes(innerCtx, attrs, "").Get("lane")),
            "background");
  // The additions went into a new object; the caller's attributes are the same after all of the
  // calls.
  EXPECT_EQ(Json(attrs), R"({"query_id":"spoofed","tool_name":"Read"})");
}

}  // namespace
}  // namespace quarn::observability
