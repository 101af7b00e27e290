#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "agent/runtime/context_usage.h"
#include "agent/runtime/runtime.h"
#include "common/bench_dir.h"
#include "protocol/jsonvalue/value.h"

namespace quarn::runtime {
namespace {

using bench::BenchDir;

std::shared_ptr<Runtime> newBenchRuntime(const BenchDir& dir) {
  Config config;
  config.ConfigDir = dir.join("config");
  config.Project.ConfigDir = config.ConfigDir;
  config.Project.CWD = dir.join("project");
  config.Session.CWD = config.Project.CWD;
  config.Session.SessionID = "bench";
  config.Session.DisablePersistence = true;
  config.Tools.Workspace.WorkingDirectory = config.Project.CWD;
  config.Model.Model = "zadivo-mezzo-4-6";
  auto runtime = Runtime::New(std::move(config));
  return runtime ? *runtime : nullptr;
}

// The system prompt of a turn once its sections are cached: the blocks, the
// prompt text, the date and the instruction prefix, as a child's fork
// snapshot takes them.
void BM_SystemPromptBlocks(benchmark::State& state) {
  BenchDir dir;
  auto runtime = newBenchRuntime(dir);
  if (!runtime) {
    state.SkipWithError("runtime not built");
    return;
  }
  runtime->ForkCacheContextSnapshot();  // fills the section cache
  size_t bytes = 0;
  for (auto _ : state) {
    ForkCacheContext snapshot = runtime->ForkCacheContextSnapshot();
    bytes = snapshot.SystemPrompt.size();
    benchmark::DoNotOptimize(snapshot);
  }
  state.counters["prompt_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_SystemPromptBlocks)->Unit(benchmark::kMicrosecond);

// The context-usage report a host asks for before the first request: the
// projected request, the lists, the categories and the grid.
void BM_ContextUsageBeforeFirstRequest(benchmark::State& state) {
  BenchDir dir;
  if (FILE* f = std::fopen(dir.join("project/AGENTS.md").c_str(), "w")) {
    std::fputs("Keep every function short and name it plainly.\n", f);
    std::fclose(f);
  }
  auto runtime = newBenchRuntime(dir);
  if (!runtime) {
    state.SkipWithError("runtime not built");
    return;
  }
  runtime->contextUsage().ContextUsage("default");  // fills the section cache
  size_t categories = 0;
  for (auto _ : state) {
    ContextUsageReport report = runtime->contextUsage().ContextUsage("default");
    categories = report.Categories.size();
    benchmark::DoNotOptimize(report);
  }
  state.counters["categories"] = static_cast<double>(categories);
}
BENCHMARK(BM_ContextUsageBeforeFirstRequest)->Unit(benchmark::kMicrosecond);

protocol::ReceivedMessage attachmentMessage(int i, std::string_view attachment) {
  auto decoded = jsonvalue::DecodeFirst(std::string(R"({"type":"attachment","session_id":"bench","uuid":"a)") +
                                        std::to_string(i) + R"(","attachment":)" + std::string(attachment) + "}");
  auto message = protocol::DecodeMessage(decoded ? decoded->AsObject() : jsonvalue::Object());
  return message ? *message : protocol::ReceivedMessage{};
}

// Twenty attachments of mixed kinds handled in one turn by the loop over the
// runtime's real conversation state: dispatched, rendered, appended,
// tracked and recorded (the runtime recorder keeps nothing on disk).
void BM_TwentyAttachmentsOneTurn(benchmark::State& state) {
  const std::vector<std::string_view> kinds = {
      R"({"type":"plan_mode","plan_file_path":"/p/plan.md","plan_exists":true})",
      R"({"type":"hook_success","hook_event":"UserPromptSubmit","hook_name":"UserPromptSubmit","content":"remember"})",
      R"({"type":"hook_additional_context","hook_name":"SessionStart","content":["one","two"]})",
      R"({"type":"todo_reminder","content":[{"content":"write tests","status":"pending"}],"item_count":1})",
      R"({"type":"edited_text_file","filename":"/p/a.txt","snippet":"1\tx"})",
      R"({"type":"nested_memory","path":"/p/AGENTS.md","content":{"path":"/p/AGENTS.md","content":"rules","type":"Project"}})",
      R"({"type":"date_change","new_date":"2026-01-02"})",
      R"({"type":"output_token_usage","turn":12345,"session":1234})",
      R"({"type":"critical_system_reminder","content":"stay in scope"})",
      R"({"type":"file","filename":"/p/b.txt","content":{"type":"text","file":{"filePath":"/p/b.txt","content":"a\nb\n","numLines":2,"startLine":1,"totalLines":2}}})",
  };
  std::vector<protocol::ReceivedMessage> messages;
  for (int i = 0; i < 20; ++i) messages.push_back(attachmentMessage(i, kinds[i % kinds.size()]));
  BenchDir dir;
  // Runtimes are built in batches outside the timing, so each timed turn
  // starts on a fresh conversation.
  constexpr size_t kBatch = 32;
  std::vector<std::shared_ptr<Runtime>> batch, done;
  for (auto _ : state) {
    if (batch.empty()) {
      state.PauseTiming();
      for (auto& r : done) r->Close();
      done.clear();
      for (size_t i = 0; i < kBatch; ++i) batch.push_back(newBenchRuntime(dir));
      state.ResumeTiming();
    }
    std::shared_ptr<Runtime> runtime = std::move(batch.back());
    batch.pop_back();
    if (!runtime) {
      state.SkipWithError("runtime not built");
      break;
    }
    loop::Loop* loop = runtime->Query();
    for (const auto& message : messages) benchmark::DoNotOptimize(loop->HandleIncoming(message));
    done.push_back(std::move(runtime));
  }
  for (auto& r : done) r->Close();
}
BENCHMARK(BM_TwentyAttachmentsOneTurn)->Unit(benchmark::kMicrosecond);

// The look at the settings files that every tool call makes before its
// permission check, when none of them changed: the user's file with rules,
// the others absent; goal: under 50 us, so that it never shows in a turn.
void BM_PermissionRulesUnchangedFiles(benchmark::State& state) {
  BenchDir dir;
  std::filesystem::create_directories(dir.join("config"));
  const std::string user = dir.join("config/settings.json");
  if (FILE* f = std::fopen(user.c_str(), "w")) {
    std::fputs(R"j({"permissions":{"deny":["Read(./secret/**)","Bash(rm:*)"],"allow":["Bash(ls:*)"]}})j", f);
    std::fclose(f);
  }
  // A file still for long is known by its version and not read again.
  const auto old = std::filesystem::file_time_type::clock::now() - std::chrono::hours(1);
  std::filesystem::last_write_time(user, old);
  auto runtime = newBenchRuntime(dir);
  if (!runtime) {
    state.SkipWithError("runtime not built");
    return;
  }
  runtime->sessionPermissions().RefreshPermissionRulesFromSettings();
  for (auto _ : state) {
    runtime->sessionPermissions().RefreshPermissionRulesFromSettings();
  }
}
BENCHMARK(BM_PermissionRulesUnchangedFiles)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace quarn::runtime
