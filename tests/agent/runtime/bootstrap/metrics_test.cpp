/*
 * Checks the telemetry, error log, slow-operation list and prompt-section cache that a bootstrap
 * state keeps. Tests feed values through its methods and read the outcome from snapshots, or from
 * a recorder that collects emitted events. Fake clocks make timestamps and durations exact, and
 * scoped environment variables control when an operation counts as slow. Clock and recorder are
 * handed over as pointers, so tests declare them before the state that uses them.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "agent/runtime/bootstrap/internal.h"
#include "agent/runtime/bootstrap/state.h"
#include "platform/file/file.h"
#include "platform/time/time.h"
#include "support/json.h"
#include "support/temp_dir.h"

namespace quarn::bootstrap {
namespace {

using quarn::testing::Obj;

using jsonvalue::Object;
using jsonvalue::Value;
using testing::ScopedEnv;
using testing::TempDir;

// Moves |step| forward on every reading, so a timed call sees exactly |step|
// between its start and its end.
class SteppingClock final : public platform::WallClock {
 public:
  explicit SteppingClock(platform::Duration step) : step_(step) {}
  platform::Time Now() override {
    std::lock_guard lock(mu_);
    // The step is added before the return, so even the first reading is one step past the start
    // time.
    now_ = now_.Add(step_);
    return now_;
  }
  void Jump(platform::Duration d) {
    std::lock_guard lock(mu_);
    now_ = now_.Add(d);
  }

 private:
  std::mutex mu_;
  platform::Time now_ = platform::FromUnix(1700000000);
  platform::Duration step_;
};

// Collects events for later inspection. The callback holds a pointer to this object, which must
// therefore outlive every state it is given to.
struct Recorded {
  std::mutex mu;
  std::vector<TelemetryEvent> events;
  TelemetryRecorder recorder(bool throwAfter = false) {
    return [this, throwAfter](const TelemetryEvent& e) {
      {
        std::lock_guard lock(mu);
        // The event is stored before the optional throw, so a test can tell a failing recorder
        // from one that was never called.
        events.push_back(e);
      }
      if (throwAfter) throw std::runtime_error("recorder down");
    };
  }
};

TEST(BootstrapMetrics, ResultMetricsFoldTotalsAndEmitEventsInOrder) {
  platform::FakeClock clock;
  Recorded rec;
  Options o;
  o.Clock = &clock;
  o.TelemetryRecorder = rec.recorder();
  auto state = New(std::move(o));

  // Zero and negative amounts neither change the totals nor emit events; the second call adds an
  // empty usage object and a negative zero cost.
  state->ApplyResultMetrics(0, 0, Object::New(), 0);
  state->ApplyResultMetrics(-3, -1, Object(), -0.0);
  EXPECT_TRUE(rec.events.empty());
  TelemetrySnapshot t = state->Snapshot().Telemetry;
  EXPECT_EQ(t.TotalAPIDurationMS, 0);
  EXPECT_EQ(t.TotalCostUSD, 0);

  state->ApplyResultMetrics(10, 0, Obj(R"({"old-model":{"input_tokens":1}})"), 0);
  // Drops the events of the first call so that the indexes below start at zero; its effect on the
  // totals stays.
  rec.events.clear();
  // Moves the clock off the start time, so the timestamps checked below must come from the call
  // itself.
  clock.Advance(platform::Second);
  Object usage = Obj(R"({"m1":{"input_tokens":5}})");
  state->ApplyResultMetrics(1200, 900, usage, 0.05);
  usage.FindOrAdd("m1")->Set("input_tokens", Value(99));  // the state keeps its own copy

  ASSERT_EQ(rec.events.size(), 4u);
  const char* names[] = {"result.duration", "result.api_duration", "result.cost",
                         "result.model_usage"};
  const char* units[] = {"ms", "ms", "usd", "event"};
  const double values[] = {1200, 900, 0.05, 1};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(rec.events[i].Name, names[i]);
    EXPECT_EQ(rec.events[i].Unit, units[i]);
    EXPECT_DOUBLE_EQ(rec.events[i].Value, values[i]);
    EXPECT_EQ(rec.events[i].TimestampUnixMS, clock.Now().UnixMilli());
    // Just the last event, the one for model usage, carries attributes.
    EXPECT_EQ(rec.events[i].Attributes.IsPresent(), i == 3);
  }
  EXPECT_EQ(jsonvalue::Stringify(Value(rec.events[3].Attributes)),
            R"({"model_usage":{"m1":{"input_tokens":5}}})");

  t = state->Snapshot().Telemetry;
  // The API duration adds up over both calls: 10 + 1200 = 1210. The first call gave no time
  // without retries, so that total is 900.
  EXPECT_EQ(t.TotalAPIDurationMS, 1210);
  EXPECT_EQ(t.TotalAPIDurationWithoutRetriesMS, 900);
  EXPECT_DOUBLE_EQ(t.TotalCostUSD, 0.05);
  // Usage is replaced, not merged: "old-model" from the first call is gone.
  EXPECT_EQ(jsonvalue::Stringify(Value(t.ModelUsage)), R"({"m1":{"input_tokens":5}})");

  rec.events.clear();
  state->ApplyResultMetrics(0, 0, Object(), std::nan(""));  // NaN counts as a cost
  ASSERT_EQ(rec.events.size(), 1u);
  EXPECT_EQ(rec.events[0].Name, "result.cost");
}

TEST(BootstrapMetrics, ClassifierCountsAndTurnReset) {
  auto quiet = New({});
  // Unlike the result metrics, a classifier duration is added even when negative, and the call is
  // counted.
  quiet->AddToTurnClassifierDuration(-5);
  TelemetrySnapshot t = quiet->Snapshot().Telemetry;
  EXPECT_EQ(t.TurnClassifierDurationMS, -5);
  EXPECT_EQ(t.TurnClassifierCount, 1);
  quiet->ResetTurnOperationStats();
  t = quiet->Snapshot().Telemetry;
  EXPECT_EQ(t.TurnClassifierDurationMS, 0);
  EXPECT_EQ(t.TurnClassifierCount, 0);

  // A recorder that throws on every call still gets each event once.
  Recorded rec;
  Options o;
  o.TelemetryRecorder = rec.recorder(/*throwAfter=*/true);
  auto state = New(std::move(o));
  state->AddToTurnClassifierDuration(30);
  state->AddToTurnClassifierDuration(12);
  // Two calls give two events each, a duration and then a count, although the recorder throws
  // every time.
  ASSERT_EQ(rec.events.size(), 4u);
  EXPECT_EQ(rec.events[0].Name, "classifier.duration");
  EXPECT_EQ(rec.events[0].Value, 30);
  EXPECT_EQ(rec.events[1].Name, "classifier.count");
  EXPECT_EQ(rec.events[1].Unit, "count");
  EXPECT_EQ(rec.events[1].Value, 1);
  // Both events of one call bear the same timestamp.
  EXPECT_EQ(rec.events[0].TimestampUnixMS, rec.events[1].TimestampUnixMS);
  t = state->Snapshot().Telemetry;
  EXPECT_EQ(t.TurnClassifierDurationMS, 42);
  EXPECT_EQ(t.TurnClassifierCount, 2);
}

TEST(BootstrapMetrics, ExtremeDurationsWrapInsteadOfOverflowing) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  struct Case {
    std::vector<int64_t> durations;
    int64_t wantTurn;   // every duration counts
    int64_t wantTotal;  // only positive ones
  };
  // Sums wrap in two's complement. The maximum plus 1 becomes the minimum, and the minimum minus 1
  // becomes the maximum; twice the maximum is 2^64 - 2, which reads as -2. In the second row both
  // values are negative, so the result totals stay 0.
  const Case cases[] = {
      {{kMax, 1}, kMin, kMin},
      {{kMin, -1}, kMax, 0},
      {{kMax, kMax}, -2, -2},
  };
  for (const Case& c : cases) {
    auto state = New({});
    for (int64_t d : c.durations) {
      state->AddToTurnClassifierDuration(d);
      state->ApplyResultMetrics(d, d, Object(), 0);
    }
    const TelemetrySnapshot t = state->Snapshot().Telemetry;
    EXPECT_EQ(t.TurnClassifierDurationMS, c.wantTurn);
    EXPECT_EQ(t.TotalAPIDurationMS, c.wantTotal);
    EXPECT_EQ(t.TotalAPIDurationWithoutRetriesMS, c.wantTotal);
  }
}

TEST(BootstrapMetrics, TouchInteractionStampsTheClock) {
  platform::FakeClock clock;
  Options o;
  o.Clock = &clock;
  auto state = New(std::move(o));
  // Read before the clock moves, so it equals the time at which the state was created.
  const int64_t start = clock.Now().UnixMilli();
  clock.Advance(3 * platform::Second);
  state->TouchInteraction();
  TelemetrySnapshot t = state->Snapshot().Telemetry;
  EXPECT_EQ(t.StartTimeUnixMS, start);
  EXPECT_EQ(t.LastInteractionTimeUnixMS, start + 3000);
}

TEST(BootstrapMetrics, ErrorLogKeepsTheNewestHundred) {
  auto state = New({});
  // An error of blanks alone is not logged, even with a valid timestamp.
  state->AppendErrorLog("   ", "2024-01-01T00:00:00Z");
  EXPECT_TRUE(state->Snapshot().InMemoryErrorLog.empty());
  for (int i = 1; i <= 101; ++i) {
    // Error and timestamp are both trimmed. The last entry has a blank timestamp, which is kept as
    // an empty string and doesn't cause the entry to be dropped.
    state->AppendErrorLog(" error " + std::to_string(i) + " ", i == 101 ? "  " : " ts ");
  }
  auto log = state->Snapshot().InMemoryErrorLog;
  ASSERT_EQ(log.size(), 100u);
  // With 101 entries and room for 100, the oldest, "error 1", has been pushed out.
  EXPECT_EQ(log.front().Error, "error 2");
  EXPECT_EQ(log.front().Timestamp, "ts");
  EXPECT_EQ(log.back().Error, "error 101");
  EXPECT_EQ(log.back().Timestamp, "");
}

// Holds the three variables that decide the slow-operation threshold. NODE_ENV is unset by
// default, so a value on the host can't change the threshold of 300.
struct SlowEnv {
  SlowEnv(std::optional<std::string> logging, std::optional<std::string> threshold,
          std::optional<std::string> nodeEnv = std::nullopt)
      : logging_("QUARN_SLOW_OPERATION_LOGGING", std::move(logging)),
        threshold_("QUARN_SLOW_OPERATION_THRESHOLD_MS", std::move(threshold)),
        node_("NODE_ENV", std::move(nodeEnv)) {}
  ScopedEnv logging_, threshold_, node_;
};

TEST(BootstrapSlowOperations, ThresholdAndSwitch) {
  struct Case {
    std::optional<std::string> logging, threshold, nodeEnv;
    int64_t duration;
    bool recorded;
  };
  // The duration must be strictly above the threshold, which may have a fraction: with 50.5, 51 is
  // recorded and 50 is not. The switch is trimmed and ignores case, as does the development
  // setting.
  const Case cases[] = {
      {std::nullopt, "0", std::nullopt, 5000, false},  // switch off: never
      {"no", "0", std::nullopt, 5000, false},
      {"yes", std::nullopt, std::nullopt, 300, false},  // default 300, strictly above
      {" YES ", std::nullopt, std::nullopt, 301, true},
      {"on", "0", std::nullopt, 1, true},
      {"on", "0", std::nullopt, 0, false},
      {"1", " 50.5 ", std::nullopt, 51, true},
      {"1", "50.5", std::nullopt, 50, false},
      {"true", "-1", std::nullopt, 300, false},  // negative ignored: 300
      {"true", "abc", std::nullopt, 301, true},
      {"true", std::nullopt, " Development ", 21, true},  // development: 20
      {"true", std::nullopt, "development", 20, false},
      {"true", "1000", "development", 21, false},  // the variable wins
  };
  for (const Case& c : cases) {
    // Set before the state is made and kept through the call, so it doesn't matter at which of
    // these points the variables are read.
    SlowEnv env(c.logging, c.threshold, c.nodeEnv);
    auto state = New({});
    state->AddSlowOperation("op", c.duration);
    EXPECT_EQ(state->Snapshot().SlowOperations.size(), c.recorded ? 1u : 0u)
        << c.logging.value_or("<unset>") << " / " << c.threshold.value_or("<unset>") << " / "
        << c.duration;
  }
  SlowEnv off(std::nullopt, std::nullopt, std::nullopt);
  // With the switch off the threshold is infinite, so no duration can be above it.
  EXPECT_TRUE(std::isinf(internal::slowOperationThresholdMS()));
}

TEST(BootstrapSlowOperations, SkippedLabels) {
  // A threshold of 0 makes all three durations of 10 slow enough, so the label alone decides.
  SlowEnv env("1", "0");
  auto state = New({});
  state->AddSlowOperation("   ", 10);
  state->AddSlowOperation("exec quarn-prompt-abc", 10);
  state->AddSlowOperation("exec other", 10);
  auto ops = state->Snapshot().SlowOperations;
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_EQ(ops[0].Operation, "exec other");
}

TEST(BootstrapSlowOperations, WindowAndCap) {
  SlowEnv env("1", "0");
  platform::FakeClock clock;
  Options o;
  o.Clock = &clock;
  auto state = New(std::move(o));
  // Eleven operations at 100 ms intervals all lie well within the ten-second window, so it is the
  // cap of ten that removes "read 1".
  for (int i = 1; i <= 11; ++i) {
    state->AddSlowOperation("read " + std::to_string(i), i);
    clock.Advance(100 * platform::Millisecond);
  }
  auto ops = state->Snapshot().SlowOperations;
  ASSERT_EQ(ops.size(), 10u);
  EXPECT_EQ(ops.front().Operation, "read 2");
  EXPECT_EQ(ops.back().Operation, "read 11");

  // Eleven seconds put all earlier entries outside the window, so adding "late" leaves it alone in
  // the list.
  clock.Advance(11 * platform::Second);
  state->AddSlowOperation("late", 7);
  ops = state->Snapshot().SlowOperations;
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_EQ(ops[0].Operation, "late");
  EXPECT_EQ(ops[0].Timestamp, clock.Now().UnixMilli());

  // Snapshots show only the last ten seconds; the record keeps the entry.
  clock.Advance(9999 * platform::Millisecond);
  EXPECT_EQ(state->Snapshot().SlowOperations.size(), 1u);
  // Now exactly 10,000 ms have passed since "late". An entry of that age is already outside, while
  // one of 9,999 ms was still shown.
  clock.Advance(platform::Millisecond);
  EXPECT_TRUE(state->Snapshot().SlowOperations.empty());
  state->AddSlowOperation("next", 7);
  ops = state->Snapshot().SlowOperations;
  ASSERT_EQ(ops.size(), 1u);  // "late" was pruned only now
  EXPECT_EQ(ops[0].Operation, "next");
}

TEST(BootstrapSlowOperations, ReadFileRecordsSuccessAndFailureAlike) {
  SlowEnv env("yes", std::nullopt);
  TempDir dir;
  const std::string file = dir.WriteFile("sub/notes.md", "hello").string();
  // One step is 1 ms above the default threshold of 300, so a single read is just slow enough to
  // be recorded.
  SteppingClock clock(301 * platform::Millisecond);
  Options o;
  o.Clock = &clock;
  auto state = New(std::move(o));

  auto data = state->ReadFileWithSlowOperation(file);
  ASSERT_TRUE(data.has_value());
  EXPECT_EQ(*data, "hello");

  auto missing = state->ReadFileWithSlowOperation(dir.Join("gone.txt").string());
  ASSERT_FALSE(missing.has_value());
  // Timing must not hide the original error: the caller still sees that the file doesn't exist.
  EXPECT_TRUE(platform::IsNotExist(missing.error()));

  auto ops = state->Snapshot().SlowOperations;
  ASSERT_EQ(ops.size(), 2u);
  // The label has the file name alone, without the "sub" directory.
  EXPECT_EQ(ops[0].Operation, "fs.readFile(notes.md)");
  EXPECT_EQ(ops[0].DurationMS, 301);
  EXPECT_EQ(ops[1].Operation, "fs.readFile(gone.txt)");

  // The bound reader records while the state lives and only reads afterwards.
  FileReader reader = state->FileReaderFunc();
  ASSERT_TRUE(reader(file).has_value());
  EXPECT_EQ(state->Snapshot().SlowOperations.size(), 3u);
  // Destroys the state while the reader still exists. The next call must work without touching the
  // dead state.
  state.reset();
  auto after = reader(file);
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(*after, "hello");
  // The free function accepts a null state and then simply reads, with nowhere to record.
  EXPECT_TRUE(ReadFileWithSlowOperation(nullptr, file).has_value());
}

TEST(BootstrapSlowOperations, FastReadIsNotRecorded) {
  SlowEnv env("yes", std::nullopt);
  TempDir dir;
  const std::string file = dir.WriteFile("a.txt", "x").string();
  // Exactly at the threshold, which is not above it, so the successful read leaves no entry.
  SteppingClock clock(300 * platform::Millisecond);
  Options o;
  o.Clock = &clock;
  auto state = New(std::move(o));
  ASSERT_TRUE(state->ReadFileWithSlowOperation(file).has_value());
  EXPECT_TRUE(state->Snapshot().SlowOperations.empty());
}

TEST(BootstrapSectionCache, EntriesWithoutValueDifferFromMissingOnes) {
  auto state = New({});
  using Entry = std::optional<std::optional<std::string>>;
  // The outer optional tells whether the section is cached, the inner one whether it has text. An
  // empty outer one means that the section was never stored.
  EXPECT_EQ(state->SystemPromptSectionCacheEntry("env"), Entry());
  // The name is trimmed but the text is kept as it is, blanks included.
  state->SetSystemPromptSectionCacheEntry(" env ", " text ");
  state->SetSystemPromptSectionCacheEntry("blank", std::nullopt);
  // A blank name is ignored, which is why just two entries are counted below.
  state->SetSystemPromptSectionCacheEntry("  ", "ignored");
  EXPECT_EQ(state->SystemPromptSectionCacheEntry("env"), std::make_optional(std::optional<std::string>(" text ")));
  EXPECT_EQ(state->SystemPromptSectionCacheEntry(" blank "), std::make_optional(std::optional<std::string>()));
  EXPECT_EQ(state->SystemPromptSectionCacheEntry(""), Entry());
  EXPECT_EQ(state->Snapshot().SystemPromptSectionCache.size(), 2u);

  // After clearing, "blank" must be missing again rather than present without text.
  state->ClearSystemPromptSectionState();
  EXPECT_EQ(state->SystemPromptSectionCacheEntry("blank"), Entry());
  EXPECT_TRUE(state->Snapshot().SystemPromptSectionCache.empty());
}

}  // namespace
}  // namespace quarn::bootstrap
