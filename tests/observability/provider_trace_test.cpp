/*
 * Exercises the JSONL tracing of provider and runtime diagnostics, from the switch that turns it
 * on to the lines on disk. The first tests call the pure steps alone: the environment switch, the
 * session id made fit for a file name, the folding of streamed bodies and the choice of
 * attributes. The fixture tests build a handler, send events through EmitDiagnostic and read the
 * log back. They lean on process-wide state (environment, home directory, clock) that scoped
 * objects install before the handler exists. Events of one provider call are tied by
 * diagnostic_call_id, so the order of emits matters.
 */
#include "observability/provider_trace.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "observability/provider_trace_internal.h"
#include "platform/time/time.h"
#include "support/json.h"
#include "support/temp_dir.h"

namespace quarn::observability {
namespace {

using quarn::testing::Obj;

using jsonvalue::Object;
using jsonvalue::Value;
using testing::ScopedEnv;
using testing::ScopedHome;

// Strips the newlines. A file that cannot be opened gives an empty vector rather than an error, so
// callers check the number of lines before they index into the result.
std::vector<std::string> Lines(const std::filesystem::path& file) {
  std::vector<std::string> out;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Pins the process clock so record timestamps are known.
class PinnedClock {
 public:
  // 1700000000 seconds is 2023-11-14T22:13:20Z, and the 123450000 nanoseconds are printed as
  // .12345 because trailing zeros are dropped.
  PinnedClock() : clock_(platform::FromUnix(1700000000, 123450000)) {
    previous_ = platform::SetClockForTest(&clock_);
  }
  // Puts the earlier clock back before clock_ is destroyed, as the process would otherwise keep a
  // pointer to a dead object.
  ~PinnedClock() { platform::SetClockForTest(previous_); }

 private:
  platform::FakeClock clock_;
  platform::WallClock* previous_ = nullptr;
};

// Settings come from the map passed in and from the process environment. A blank value decides
// nothing, while a false one such as "0" in the map is final: it beats both "1" in the process and
// a file sink named in DIAGNOSTICS. An unsuitable DIAGNOSTICS value is weaker, since "stderr" in
// the map still lets "file" from the process turn tracing on.
TEST(ProviderTrace, Switch) {
  struct Case {
    env::Map map;
    // What the process environment holds during the case; nullopt stands for a variable that is
    // not set.
    std::optional<std::string> processTrace, processDiagnostics;
    bool on;
  };
  const Case cases[] = {
      {{}, std::nullopt, std::nullopt, false},
      {{{"QUARN_AGENT_SDK_TRACE", "no"}, {"QUARN_AGENT_SDK_DIAGNOSTICS", "jsonl"}},
       std::nullopt, std::nullopt, false},
      {{{"QUARN_AGENT_SDK_TRACE", "  "}, {"QUARN_AGENT_SDK_DIAGNOSTICS", "file"}},
       std::nullopt, std::nullopt, true},
      {{{"QUARN_AGENT_SDK_DIAGNOSTICS_JSONL", " On "}}, std::nullopt, std::nullopt, true},
      {{{"QUARN_AGENT_SDK_DIAGNOSTICS_JSONL", "0"}, {"QUARN_AGENT_SDK_DIAGNOSTICS", "file"}},
       std::nullopt, std::nullopt, false},
      {{{"QUARN_AGENT_SDK_DIAGNOSTICS", "JSONL"}}, std::nullopt, std::nullopt, true},
      {{{"QUARN_AGENT_SDK_DIAGNOSTICS", " debug-file "}}, std::nullopt, std::nullopt, true},
      {{{"QUARN_AGENT_SDK_DIAGNOSTICS", "stderr"}}, std::nullopt, std::nullopt, false},
      {{{"QUARN_AGENT_SDK_DIAGNOSTICS", "stderr"}}, std::nullopt, "file", true},
      {{}, "yes", "stderr", true},
      {{{"QUARN_AGENT_SDK_TRACE", "0"}}, "1", "file", false},
  };
  // Held unset for the whole loop, because a value inherited from the shell that runs the tests
  // could decide cases that don't mention this variable.
  ScopedEnv jsonl("QUARN_AGENT_SDK_DIAGNOSTICS_JSONL", std::nullopt);
  for (const Case& c : cases) {
    // Both overrides end with the iteration, so one case's process values don't leak into the
    // next.
    ScopedEnv trace("QUARN_AGENT_SDK_TRACE", c.processTrace);
    ScopedEnv diagnostics("QUARN_AGENT_SDK_DIAGNOSTICS", c.processDiagnostics);
    std::string desc;
    for (const auto& [k, v] : c.map) desc += k + "=" + v + " ";
    EXPECT_EQ(ProviderDebugJSONLEnabled(c.map), c.on) << desc;
  }
}

// The id is trimmed, a blank one becomes "default", and a character outside the accepted set turns
// into one dash. The count goes by character, not by byte: in "caf\xC3\xA9.x" the two-byte letter
// gives one dash and the dot another, hence "caf--x". A byte that is not valid UTF-8 still yields
// a dash, and "../.." loses its path meaning.
TEST(ProviderTrace, FileSafeSessionID) {
  struct Case {
    const char* id;
    const char* want;
  };
  for (const Case& c : {Case{"a/b c", "a-b-c"}, Case{"", "default"}, Case{" \t ", "default"},
                        Case{"  Ab-9_z  ", "Ab-9_z"}, Case{"caf\xC3\xA9.x", "caf--x"},
                        Case{"../..", "-----"}, Case{"\xff", "-"}}) {
    EXPECT_EQ(internal::debugLogSessionID(c.id), c.want) << c.id;
  }
}

// Puts newlines between the lines but none after the last, which is the form the compacted body is
// compared in.
std::string Join(const std::vector<std::string>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
  return out;
}

// Compaction merges the deltas of a content block into one record, replaces pings by a final count
// and passes other events through. Output keys are sorted and <, > and & are escaped, so the
// expected strings must be written that way too.
TEST(ProviderTrace, StreamBodyCompaction) {
  struct Case {
    const char* name;
    std::vector<std::string> body;
    // nullopt means that compaction declines and the caller keeps the body it had.
    std::optional<std::vector<std::string>> want;
  };
  // In the second case the signature delta has no merged form, so the open blocks are written out
  // ahead of it, ordered by index (0, 1, 2) although block 1 was opened first. The later stop for
  // block 1 then adds nothing. "Shorter" is a matter of lines, not characters: null with two pings
  // goes from three lines to two and is accepted even though its text grows, while two lines that
  // would stay two are declined.
  const Case cases[] = {
      {"text deltas with pings",
       {R"({"type":"message_start","message":{"id":"m1"}})", R"({"type":"ping"})",
        R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})",
        R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hel"}})",
        R"(  {"type":"ping"}  )",
        R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"lo <&>"}})",
        R"({"type":"content_block_stop","index":0})",
        R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":2}})",
        R"({"type":"message_stop"})"},
       std::vector<std::string>{
           R"({"message":{"id":"m1"},"type":"message_start"})",
           R"({"content_block":{"text":"","type":"text"},"index":0,)"
           R"("text":"Hello \u003c\u0026\u003e","type":"content_block"})",
           R"({"delta":{"stop_reason":"end_turn"},"type":"message_delta","usage":{"output_tokens":2}})",
           R"({"type":"message_stop"})",
           R"({"ping_count":2,"type":"stream_debug_summary"})"}},
      {"tool input, thinking and an unknown delta flush open blocks",
       {R"({"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":"t"}})",
        R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"{\"a\":"}})",
        R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"1}"}})",
        R"({"type":"content_block_delta","index":2,"delta":{"type":"thinking_delta","thinking":"hm"}})",
        R"({"type":"content_block_delta","index":0,"delta":{"type":"signature_delta","signature":"s"}})",
        R"({"type":"content_block_stop","index":1})"},
       std::vector<std::string>{
           R"({"content_block":{},"index":0,"type":"content_block"})",
           R"({"content_block":{"id":"t","type":"tool_use"},"index":1,"partial_json":"{\"a\":1}","type":"content_block"})",
           R"({"content_block":{},"index":2,"thinking":"hm","type":"content_block"})",
           R"({"delta":{"signature":"s","type":"signature_delta"},"index":0,"type":"content_block_delta"})"}},
      {"null lines stay null",
       {"null", R"({"type":"ping"})", R"({"type":"ping"})"},
       std::vector<std::string>{"null", R"({"ping_count":2,"type":"stream_debug_summary"})"}},
      {"a single line", {R"({"type":"ping"})"}, std::nullopt},
      {"lines that are not JSON", {"data: x", R"({"type":"ping"})"}, std::nullopt},
      {"a line that is a list", {"[1]", R"({"type":"ping"})", R"({"type":"ping"})"}, std::nullopt},
      {"a blank line inside", {R"({"type":"ping"})", "  ", R"({"type":"ping"})"}, std::nullopt},
      {"only other kinds", {R"({"type":"message_start"})", R"({"type":"message_stop"})"},
       std::nullopt},
      {"not shorter",
       {R"({"type":"content_block_start","index":0})", R"({"type":"message_stop"})"},
       std::nullopt},
  };
  for (const Case& c : cases) {
    std::optional<std::string> got = internal::compactProviderDebugStreamBody(Join(c.body));
    // The declined cases end here, since dereferencing an empty optional further down would be
    // undefined.
    if (!c.want) {
      EXPECT_FALSE(got.has_value()) << c.name << ": " << got.value_or("");
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.name;
    EXPECT_EQ(*got, Join(*c.want)) << c.name;
  }
}

// Each component and event pair has its own list of attributes. Empty strings are dropped but 0
// and false are kept, as they carry information: max_turns 0 survives and runtime_session_id ""
// does not. The prompt_cache object is filtered in the same way and comes out under the name
// "cache".
TEST(ProviderTrace, Projection) {
  const Object attrs = Obj(
      R"({"model":"m","empty":"","model_empty":"","max_turns":0,"runtime_session_id":"",)"
      R"("is_error":false,"extra":"dropped","prompt_cache":{"input_tokens":5,"other":1,"messages":""}})");
  auto p = internal::projectTraceAttributes("runtime.query", "query_start", attrs);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(jsonvalue::Stringify(Value(*p)), R"({"cache":{"input_tokens":5},"max_turns":0,"model":"m"})");
  // The same input under another event gives another selection: is_error now appears, while model
  // and max_turns are gone.
  p = internal::projectTraceAttributes("runtime.query", "query_error", attrs);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(jsonvalue::Stringify(Value(*p)), R"({"cache":{"input_tokens":5},"is_error":false})");

  // Pairs without a list give nullopt, which is different from an empty object. The component is
  // compared untrimmed, and the provider prefix includes its dot, so "providerx" is refused even
  // with an event that real providers use.
  EXPECT_FALSE(internal::projectTraceAttributes(" runtime.query", "query_start", attrs));
  EXPECT_FALSE(internal::projectTraceAttributes("runtime.query", "other", attrs));
  EXPECT_FALSE(internal::projectTraceAttributes("runtime.compact", "compact_start", attrs));
  EXPECT_FALSE(internal::projectTraceAttributes("provider.x", "response_headers", attrs));
  EXPECT_FALSE(internal::projectTraceAttributes("providerx", "request_start", attrs));
  EXPECT_FALSE(internal::projectTraceAttributes("runtime.memory", "recall", attrs));
  // A matched pair always projects, even to nothing.
  p = internal::projectTraceAttributes("runtime.compact", "anything", Object::New());
  ASSERT_TRUE(p.has_value());
  EXPECT_TRUE(p->empty());
}

// Gives each test its own home directory and a fixed clock. Members are built in declaration order
// and torn down in reverse, after the test body and the handler local to it have ended.
class TraceFixture : public ::testing::Test {
 protected:
  // Takes the id in its file-safe form, so a session "a/b c" has to be looked up as "a-b-c".
  std::filesystem::path TraceFile(std::string_view safeID) const {
    return home_.path() / ".quarn" / "logs" / "debug" /
           ("provider-cache-" + std::string(safeID) + ".jsonl");
  }
  // The working directory is padded on purpose, since records must show it trimmed as "/work/dir".
  // The lambda owns a copy of the id because the handler calls it after this function has
  // returned. If setup fails, the failure is recorded and an empty handler is returned.
  DiagnosticHandler MakeHandler(std::string sessionID) {
    auto h = NewProviderDebugJSONLHandler({}, "  /work/dir ", [sessionID] { return sessionID; });
    EXPECT_TRUE(h.has_value()) << (h ? "" : h.error().message());
    return h ? *h : DiagnosticHandler();
  }

  ScopedEnv isolation_{"QUARN_RUNTIME_ISOLATION", std::nullopt};
  ScopedHome home_;
  PinnedClock clock_;
};

// Nine events go in and five records come out. An event needs a projected pair and a query id,
// either its own or one remembered from the request_start of the same call.
TEST_F(TraceFixture, RecordsFollowTheirQuery) {
  DiagnosticHandler h = MakeHandler("a/b c");
  auto emit = [&](std::string_view component, std::string_view event, std::string_view attrs) {
    EmitDiagnostic(h, component, event, Obj(attrs));
  };
  emit("runtime.query", "query_start", R"({"model":"m"})");  // no query id: nothing
  // The padded query id is written as "q1". No parent is given, so parent_query_id is left out of
  // the record instead of being written empty.
  emit("runtime.query", "query_start",
       R"({"query_id":" q1 ","lane":"main","query_source":"sdk","agent_round_id":"q1",)"
       R"("model":"m<1>","max_turns":0,"runtime_session_id":""})");
  // Besides producing a record, this ties call c1 to query q2 together with its lane, parent,
  // round and source.
  emit("provider.diredizar", "request_start",
       R"({"query_id":"q2","lane":"background","parent_query_id":"q1","agent_round_id":"q1",)"
       R"("query_source":"agent:x","diagnostic_call_id":"c1","endpoint":"https://h/v1","body":"{}"})");
  // Has no projection and so writes nothing, but it must leave c1 remembered for the completion
  // that follows.
  emit("provider.diredizar", "response_headers", R"({"diagnostic_call_id":"c1","status":200})");
  // Names no query: everything about q2 in its record comes from what request_start stored for c1.
  emit("provider.diredizar", "response_complete",
       R"({"diagnostic_call_id":"c1","status":200,"stop_reason":"end_turn","duration_ms":12})");
  // The completion above ended c1, so this event finds no query to belong to and is dropped.
  emit("provider.diredizar", "stream_complete", R"({"diagnostic_call_id":"c1","status":200})");
  emit("runtime.compact", "compact_start", R"({"query_id":"q3","trigger":"auto"})");
  // Only the completion of a compaction is recorded. It keeps level although it is false and drops
  // the attribute that is not on the list.
  emit("runtime.compact", "compact_complete",
       R"({"query_id":"q3","trigger":"auto","tokensBefore":10,"level":false,"unlisted":1})");
  // Uses query q1 again but gives no lane or source. The record has an empty lane and no
  // query_source, which shows that context is remembered per provider call and not per query.
  emit("runtime.tool", "tool_start",
       R"({"query_id":"q1","tool_name":"Read","tool_use_id":"t1","input_keys":["path"]})");

  // Common end of each expected record: keys are sorted, so ts and v come last whatever the other
  // fields are.
  const std::string ts = R"("ts":"2023-11-14T22:13:20.12345Z","v":2})";
  // Compares the complete file, so an extra record, a missing one or a changed order fails as
  // well. Note that lane is written even when empty, unlike the other context fields.
  EXPECT_EQ(Lines(TraceFile("a-b-c")),
            (std::vector<std::string>{
                R"({"agent_round_id":"q1","attrs":{"max_turns":0,"model":"m\u003c1\u003e"},)"
                R"("component":"runtime.query","cwd":"/work/dir","event":"query_start","lane":"main",)"
                R"("query_id":"q1","query_source":"sdk","session_id":"a-b-c",)" + ts,
                R"({"agent_round_id":"q1","attrs":{"body":"{}","diagnostic_call_id":"c1",)"
                R"("endpoint":"https://h/v1"},"component":"provider.diredizar","event":"request_start",)"
                R"("lane":"background","parent_query_id":"q1","query_id":"q2","query_source":"agent:x",)"
                R"("session_id":"a-b-c",)" + ts,
                R"({"agent_round_id":"q1","attrs":{"diagnostic_call_id":"c1","duration_ms":12,)"
                R"("status":200,"stop_reason":"end_turn"},"component":"provider.diredizar",)"
                R"("event":"response_complete","lane":"background","parent_query_id":"q1",)"
                R"("query_id":"q2","query_source":"agent:x","session_id":"a-b-c",)" + ts,
                R"({"attrs":{"level":false,"tokensBefore":10,"trigger":"auto"},)"
                R"("component":"runtime.compact","event":"compact_complete","lane":"",)"
                R"("query_id":"q3","session_id":"a-b-c",)" + ts,
                R"({"attrs":{"input_keys":["path"],"tool_name":"Read","tool_use_id":"t1"},)"
                R"("component":"runtime.tool","event":"tool_start","lane":"","query_id":"q1",)"
                R"("session_id":"a-b-c",)" + ts,
            }));

  // Bodies and session details land in this log, so the file and its directory must be open to
  // their owner only. The mask 0777 strips the file type bits from st_mode.
  struct stat st {};
  ASSERT_EQ(stat(TraceFile("a-b-c").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(TraceFile("a-b-c").parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// Calls that get no terminal event must not grow the table without bound. With N as
// kMaxTrackedProviderCalls, N + 1 calls are started, so the last start pushes out the oldest entry
// and no other.
TEST_F(TraceFixture, CallsWithoutTerminalEventDoNotAccumulate) {
  DiagnosticHandler h = MakeHandler("s");
  auto start = [&](const std::string& call) {
    EmitDiagnostic(h, "provider.diredizar", "request_start",
                   Obj(R"({"query_id":"q-)" + call + R"(","diagnostic_call_id":")" + call + R"("})"));
  };
  // Carries no query id, so a record appears only if the call is still remembered.
  auto complete = [&](const std::string& call) {
    EmitDiagnostic(h, "provider.diredizar", "response_complete",
                   Obj(R"({"diagnostic_call_id":")" + call + R"(","status":200})"));
  };
  // "old" is started first and never ends; as many calls again follow it.
  start("old");
  start("kept");
  // "old" and "kept" plus these N - 1 calls make N + 1 starts, one more than the table holds.
  for (size_t i = 0; i < internal::kMaxTrackedProviderCalls - 1; ++i) start("c" + std::to_string(i));
  complete("old");   // forgotten to make room: nothing to attribute it to
  complete("kept");  // the oldest one still followed
  const auto lines = Lines(TraceFile("s"));
  // N + 1 start records and a single completion. If "old" were still tracked there would be N + 3
  // lines, and if "kept" had been evicted too there would be N + 1.
  ASSERT_EQ(lines.size(), internal::kMaxTrackedProviderCalls + 2);
  EXPECT_NE(lines.back().find(R"("event":"response_complete")"), std::string::npos) << lines.back();
  EXPECT_NE(lines.back().find(R"("query_id":"q-kept")"), std::string::npos) << lines.back();
}

// Four threads share one handler, which puts both the file and the table of remembered calls under
// contention.
TEST_F(TraceFixture, ConcurrentEmittersWriteWholeRecords) {
  DiagnosticHandler h = MakeHandler("s");
  constexpr int kThreads = 4, kEach = 50;
  {
    // The jthreads join when this vector goes out of scope, so the inner block has to close before
    // the log is read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // t is captured by value because the loop goes on changing it while the threads run. The
      // handler can be captured by reference as it outlives the block.
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          // Unique across threads, for example "2-17", so a record matched with the wrong start
          // shows up as a wrong query id.
          const std::string call = std::to_string(t) + "-" + std::to_string(i);
          // Each call's end carries no query id: it must find its own start.
          EmitDiagnostic(h, "provider.diredizar", "request_start",
                         Obj(R"({"query_id":"q)" + call + R"(","diagnostic_call_id":")" + call +
                               R"(","body":")" + std::string(2000, 'x') + R"("})"));
          EmitDiagnostic(h, "provider.diredizar", "response_complete",
                         Obj(R"({"diagnostic_call_id":")" + call + R"("})"));
        }
      });
    }
  }
  const auto lines = Lines(TraceFile("s"));
  // 2 events for each of 4 * 50 calls, 400 lines in total.
  ASSERT_EQ(lines.size(), size_t{2 * kThreads * kEach});
  // The order between threads is left open. What counts is that each line parses by itself, which
  // the 2000-character bodies make a real test of, and that its query id belongs to its call.
  for (const std::string& line : lines) {
    auto record = jsonvalue::DecodeStrict(line);
    ASSERT_TRUE(record.has_value()) << line.substr(0, 80);
    const std::string call = jsonvalue::StringValue(record->Get("attrs").Get("diagnostic_call_id"));
    EXPECT_EQ(jsonvalue::StringValue(record->Get("query_id")), "q" + call);
  }
}

// Runs compaction through the handler. The blank session id sends the record to the "default"
// file, and the event brings its own query id, so no request_start is needed.
TEST_F(TraceFixture, StreamedBodiesAreCompactedInTheRecord) {
  DiagnosticHandler h = MakeHandler("");
  std::string body;
  for (int i = 0; i < 3; ++i) body += R"({"type":"ping"})" "\n";
  body += R"({"type":"message_stop"})";
  Object attrs = Obj(R"({"query_id":"q","diagnostic_call_id":"c","body_compacted":false})");
  // The surrounding blanks and the final newline must not count as body lines.
  attrs.Set("body", Value("  " + body + "\n"));
  EmitDiagnostic(h, "provider.openai", "stream_complete", attrs);

  auto lines = Lines(TraceFile("default"));
  ASSERT_EQ(lines.size(), 1u);
  auto record = jsonvalue::DecodeStrict(lines[0]);
  ASSERT_TRUE(record.has_value());
  const Value& got = record->Get("attrs");
  // Four lines became two: the pings are gone and their number stands in the summary.
  EXPECT_EQ(jsonvalue::StringValue(got.Get("body")),
            "{\"type\":\"message_stop\"}\n{\"ping_count\":3,\"type\":\"stream_debug_summary\"}");
  // Replaces the false that the caller passed in, so the flag tells what happened to the body
  // here.
  EXPECT_TRUE(got.Get("body_compacted").AsBool());
  // Three pings and message_stop, counted before compaction.
  EXPECT_EQ(jsonvalue::IntValue(got.Get("body_raw_lines")), 4);
}

// Header values are masked by name, whatever the letter case and however deep they are nested. The
// names stay in the record, and so do harmless headers such as Content-Type.
TEST_F(TraceFixture, CredentialHeaderValuesNeverReachTheFile) {
  DiagnosticHandler h = MakeHandler("s");
  EmitDiagnostic(h, "provider.diredizar", "request_start",
                 Obj(R"({"query_id":"q","diagnostic_call_id":"c","body":{"headers":)"
                       R"({"Authorization":"Bearer sk-live-123","x-api-key":"k-456",)"
                       R"("Content-Type":"application/json"}}})"));
  Object cache = Object::New();
  // A native string map instead of parsed JSON: masking has to reach this kind of value too.
  cache.Set("messages", Value::StringMapOf({{"authorization", "Bearer sk-live-789"}}));
  EmitDiagnostic(h, "provider.diredizar", "request_error",
                 Object{{"query_id", Value("q")}, {"prompt_cache", Value(cache)},
                        {"error", Value("401")}});
  auto lines = Lines(TraceFile("s"));
  ASSERT_EQ(lines.size(), 2u);
  for (const std::string& line : lines) {
    EXPECT_EQ(line.find("sk-live"), std::string::npos) << line;
    EXPECT_EQ(line.find("k-456"), std::string::npos) << line;
  }
  // Finding the mask proves that the header was rewritten, since the checks above would also pass
  // if the whole body had been lost.
  EXPECT_NE(lines[0].find(R"("Authorization":"[redacted]")"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find(R"("Content-Type":"application/json")"), std::string::npos);
  EXPECT_NE(lines[1].find(R"("authorization":"[redacted]")"), std::string::npos) << lines[1];
}

// A failed write must not break the caller or disable the handler. The record concerned is
// reported on standard error and lost.
TEST_F(TraceFixture, WriteFailuresGoToStandardErrorAndTheNextRecordRetries) {
  DiagnosticHandler h = MakeHandler("s");
  const auto dir = TraceFile("s").parent_path();
  std::filesystem::remove_all(dir);
  // With a plain file in the directory's place, the log cannot be opened, whatever rights the user
  // running the test has. The temporary stream closes at the end of the statement.
  std::ofstream(dir.string()) << "not a directory";

  ::testing::internal::CaptureStderr();
  EmitDiagnostic(h, "runtime.tool", "tool_start", Obj(R"({"query_id":"q","tool_name":"A"})"));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(err.starts_with("[quarn-agent-sdk] provider diagnostics jsonl write failed: "))
      << err;
  EXPECT_TRUE(err.ends_with("\n"));

  std::filesystem::remove(dir);
  std::filesystem::create_directories(dir);
  // The same handler is used again, without a new setup, once the directory is back.
  EmitDiagnostic(h, "runtime.tool", "tool_start", Obj(R"({"query_id":"q","tool_name":"B"})"));
  auto lines = Lines(TraceFile("s"));
  // Only "B" is there: the failed record was not queued for a later attempt.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(R"("tool_name":"B")"), std::string::npos);
}

// Here the configuration directory is itself a regular file, so no log directory can be created
// below it. The caller then gets an error in place of a handler, at setup and not at the first
// event.
TEST(ProviderTraceSetup, DirectoryFailureIsReported) {
  testing::TempDir dir;
  const std::string file = dir.WriteFile("cfg", "x").string();
  ScopedEnv config("QUARN_CONFIG_DIR", file);
  auto h = NewProviderDebugJSONLHandler({}, "/", [] { return std::string("s"); });
  ASSERT_FALSE(h.has_value());
  EXPECT_TRUE(h.error().message().starts_with("create provider diagnostics log dir: "))
      << h.error().message();
}

}  // namespace
}  // namespace quarn::observability
