// BM_ScheduleMemoryJobsAtTurnEnd: the turn-end scheduling of the three
// background memory jobs (session summary, extraction, consolidation) over
// a 500-message conversation when none is due: the summary below its first
// threshold, extraction with nothing new since its cursor, consolidation
// within its scan throttle. Counted: the CPU of the turn's own thread, the
// background attempts run elsewhere and are waited for between iterations
// (goal: under 0.5 ms CPU).

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "agent/runtime/runtime.h"
#include "common/bench_dir.h"
#include "quarn/protocol/message.h"

namespace quarn::runtime {

// The bench's own door to the runtime's turn-end scheduling.
class RuntimeTestPeer {
 public:
  static void ScheduleMemoryTurnEnd(Runtime& runtime) {
    runtime.memoryJobs_->ScheduleTurnEnd(platform::Context::Background(), "bench", false);
  }
  // The extraction's cursor at the newest of |messages|.
  static void SetExtractionCursor(Runtime& runtime, const std::vector<protocol::ReceivedMessage>& messages) {
    runtime.memoryJobs_->state_.AdvanceExtractionCursor(messages);
  }
};

namespace {

using bench::BenchDir;

protocol::ReceivedMessage message(int i) {
  const std::string uuid = "m" + std::to_string(i);
  const std::string json =
      i % 2 == 0 ? R"({"type":"user","uuid":")" + uuid +
                       R"(","message":{"role":"user","content":"please look at the billing service once more"}})"
                 : R"({"type":"assistant","uuid":")" + uuid + R"(","message":{"id":"msg)" + uuid +
                       R"(","role":"assistant","content":[{"type":"text","text":"looked at it, all well"}],)"
                       R"("usage":{"input_tokens":1000,"output_tokens":20}}})";
  auto decoded = protocol::DecodeMessage(*jsonvalue::DecodeStrict(json));
  if (!decoded) std::abort();
  return *decoded;
}

void BM_ScheduleMemoryJobsAtTurnEnd(benchmark::State& state) {
  BenchDir dir("qrn-schedule-bench-");
  Config config;
  config.ConfigDir = dir.join("config");
  config.Project.ConfigDir = config.ConfigDir;
  config.Project.CWD = dir.join("project");
  config.Session.CWD = config.Project.CWD;
  config.Session.ConfigDir = config.ConfigDir;
  config.Session.SessionID = "bench";
  config.Tools.Workspace.WorkingDirectory = config.Project.CWD;
  config.Model.Model = "zadivo-mezzo-4-6";
  config.Env = {{"QUARN_MEMORY_DIR", dir.join("mem")},
                {"QUARN_ENABLE_SESSION_MEMORY", "1"},
                {"QUARN_ENABLE_AUTO_MEMORY_EXTRACTION", "1"},
                {"QUARN_ENABLE_AUTO_DREAM", "1"}};
  config.Tools.Agent.Runner = [](const platform::Context&, const protocol::AgentRunRequest&) {
    return platform::Result<protocol::AgentRunResult>(platform::Fail("bench: no subagent is due"));
  };
  auto built = Runtime::New(std::move(config));
  if (!built) {
    state.SkipWithError("runtime not built");
    return;
  }
  std::shared_ptr<Runtime> runtime = *built;
  for (int i = 0; i < 500; ++i) runtime->ConversationState()->AppendMutableMessage(message(i));
  RuntimeTestPeer::SetExtractionCursor(*runtime, runtime->ConversationState()->MutableMessages());
  // The first attempt takes the consolidation scan; later ones are throttled.
  RuntimeTestPeer::ScheduleMemoryTurnEnd(*runtime);
  (void)runtime->memoryJobs().Drain(platform::Context::Background());
  for (auto _ : state) {
    RuntimeTestPeer::ScheduleMemoryTurnEnd(*runtime);
    state.PauseTiming();
    (void)runtime->memoryJobs().Drain(platform::Context::Background());
    state.ResumeTiming();
  }
  runtime->Close();
}
BENCHMARK(BM_ScheduleMemoryJobsAtTurnEnd)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace quarn::runtime
