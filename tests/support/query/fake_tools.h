#pragma once

// A tool executor and a streaming scheduler for loop tests, and a provider
// client that plays scripted stream events.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/query/loop/tool_runtime.h"
#include "provider/client.h"

namespace quarn::testing {

// Tools are registered by name; running one calls its handler.
class FakeToolRuntime final : public loop::ToolRuntime {
 public:
  using Handler = std::function<platform::Result<tool::ExecutionResult>(const tool::Request&)>;
  // A handler that sees the call's context, for tools that wait on it.
  using ContextHandler = std::function<platform::Result<tool::ExecutionResult>(
      const platform::Context&, const tool::Request&)>;

  std::vector<tool::Definition> AssemblePool(const loop::PermissionContext&) override;
  std::optional<tool::Definition> FindTool(std::string_view name) override;
  platform::Result<tool::ExecutionResult> RunWithProgress(
      const platform::Context& ctx, const tool::Request& request,
      const tool::ProgressCallback& progress, const loop::PermissionContext& permissions) override;
  std::vector<loop::ChangedReadFile> DetectChangedReadFiles() override;
  jsonvalue::List TodosSnapshot() override;
  std::string TaskToolMode() override;
  std::string CurrentDirectory() override { return "/"; }
  void SetContextWindow(int64_t tokens) override;

  void AddTool(tool::Definition definition, Handler handler);
  void RemoveTool(std::string_view name);
  void AddContextTool(tool::Definition definition, ContextHandler handler);
  void SetChangedFiles(std::vector<loop::ChangedReadFile> files);
  void SetTodos(jsonvalue::List todos);
  void SetTaskToolMode(std::string mode);
  int64_t ContextWindow() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::pair<tool::Definition, ContextHandler>, std::less<>> tools_;
  std::vector<loop::ChangedReadFile> changed_;
  jsonvalue::List todos_ = jsonvalue::List::New();
  std::string taskMode_ = "todo";
  int64_t contextWindow_ = 0;
};

// Runs queued uses one at a time, in order, when the remaining updates are
// streamed; a discarded scheduler answers queued uses with the fallback error.
class FakeStreamingScheduler final : public loop::StreamingScheduler {
 public:
  explicit FakeStreamingScheduler(loop::StreamingConfig config) : config_(std::move(config)) {}

  void Add(const tool::Request& request) override;
  platform::Result<std::vector<loop::StreamUpdate>> CompletedUpdates() override;
  loop::StreamRemainingResult StreamRemainingUpdates(
      const platform::Context& ctx,
      const std::function<platform::Result<void>(const loop::StreamUpdate&)>& onUpdate) override;
  void Discard() override;

  std::vector<tool::Request> Added() const;

 private:
  loop::StreamUpdate finish(const tool::Request& request,
                            platform::Result<tool::ExecutionResult> result);

  mutable std::mutex mu_;
  loop::StreamingConfig config_;
  std::vector<tool::Request> queued_;
  std::vector<tool::Request> added_;
  std::vector<loop::StreamUpdate> ready_;
  bool discarded_ = false;
};

loop::StreamingSchedulerFactory FakeStreamingSchedulerFactory();

// Plays |events| to the handler of every Stream call and records requests.
class ScriptedClient final : public provider::Client {
 public:
  explicit ScriptedClient(std::vector<provider::StreamEvent> events) : events_(std::move(events)) {}
  platform::Result<void> Stream(const platform::Context& ctx, const provider::Request& request,
                                const provider::EventHandler& handler) override;
  std::vector<provider::Request> Requests() const;

 private:
  mutable std::mutex mu_;
  std::vector<provider::StreamEvent> events_;
  std::vector<provider::Request> requests_;
};

// A stream event from its JSON text; the test fails on malformed text.
provider::StreamEvent Event(std::string_view json);

}  // namespace quarn::testing
