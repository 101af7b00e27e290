/*
 * Stands in for tool execution and the provider in loop tests. The runtime looks up handlers by
 * name and runs them; the scheduler queues requests, runs them through its configured RunTool and
 * turns each outcome into a stream update; the client replays fixed events. Each guards its
 * changing state with its own mutex and releases it before calling a handler or callback, so that
 * code may call back in.
 */
#include "support/query/fake_tools.h"

#include <gtest/gtest.h>


namespace quarn::testing {

// Definitions come out in name order, as the map is sorted, and the permission context does not
// filter them.
std::vector<tool::Definition> FakeToolRuntime::AssemblePool(const loop::PermissionContext&) {
  std::lock_guard lock(mu_);
  std::vector<tool::Definition> out;
  for (const auto& [name, entry] : tools_) out.push_back(entry.first);
  return out;
}

std::optional<tool::Definition> FakeToolRuntime::FindTool(std::string_view name) {
  std::lock_guard lock(mu_);
  auto it = tools_.find(name);
  if (it == tools_.end()) return std::nullopt;
  return it->second.first;
}

platform::Result<tool::ExecutionResult> FakeToolRuntime::RunWithProgress(
    const platform::Context& ctx, const tool::Request& request, const tool::ProgressCallback&,
    const loop::PermissionContext&) {
  ContextHandler handler;
  {
    // The handler is copied out so that it runs unlocked. It can then wait on its context or
    // register and remove tools, even itself, without deadlock.
    std::lock_guard lock(mu_);
    auto it = tools_.find(request.Name);
    if (it == tools_.end()) return platform::Fail("fake: unknown tool " + request.Name);
    handler = it->second.second;
  }
  return handler(ctx, request);
}

std::vector<loop::ChangedReadFile> FakeToolRuntime::DetectChangedReadFiles() {
  std::lock_guard lock(mu_);
  return changed_;
}

jsonvalue::List FakeToolRuntime::TodosSnapshot() {
  std::lock_guard lock(mu_);
  return jsonvalue::CloneAnySlice(todos_);
}

std::string FakeToolRuntime::TaskToolMode() {
  std::lock_guard lock(mu_);
  return taskMode_;
}

void FakeToolRuntime::SetContextWindow(int64_t tokens) {
  std::lock_guard lock(mu_);
  contextWindow_ = tokens;
}

void FakeToolRuntime::AddTool(tool::Definition definition, Handler handler) {
  // Wraps the plain handler in one that ignores the context, so the map holds a single handler
  // type.
  AddContextTool(std::move(definition),
                 [handler = std::move(handler)](const platform::Context&, const tool::Request& r) {
                   return handler(r);
                 });
}

void FakeToolRuntime::AddContextTool(tool::Definition definition, ContextHandler handler) {
  std::lock_guard lock(mu_);
  // Copied first because the definition is moved on the next line. Registering a name again
  // replaces both definition and handler.
  std::string name = definition.Name;
  tools_[name] = {std::move(definition), std::move(handler)};
}

void FakeToolRuntime::RemoveTool(std::string_view name) {
  std::lock_guard lock(mu_);
  if (auto it = tools_.find(name); it != tools_.end()) tools_.erase(it);
}

void FakeToolRuntime::SetChangedFiles(std::vector<loop::ChangedReadFile> files) {
  std::lock_guard lock(mu_);
  changed_ = std::move(files);
}

void FakeToolRuntime::SetTodos(jsonvalue::List todos) {
  std::lock_guard lock(mu_);
  todos_ = std::move(todos);
}

void FakeToolRuntime::SetTaskToolMode(std::string mode) {
  std::lock_guard lock(mu_);
  taskMode_ = std::move(mode);
}

int64_t FakeToolRuntime::ContextWindow() const {
  std::lock_guard lock(mu_);
  return contextWindow_;
}

void FakeStreamingScheduler::Add(const tool::Request& request) {
  std::lock_guard lock(mu_);
  added_.push_back(request);
  // After a discard a request never enters the queue; its error answer is ready at once. It is
  // still listed in Added.
  if (discarded_) {
    ready_.push_back(finish(request, platform::Fail(std::string(loop::kStreamingFallbackDiscarded))));
    return;
  }
  queued_.push_back(request);
}

// Uses no member state, which is why Add and Discard may call it with the lock held and
// StreamRemainingUpdates without it.
loop::StreamUpdate FakeStreamingScheduler::finish(const tool::Request& request,
                                                  platform::Result<tool::ExecutionResult> result) {
  tool::ExecutionResult done;
  if (result) {
    done = std::move(*result);
  } else {
    // A failure is given the shape of a finished tool: a user message whose tool_result block is
    // marked as an error and carries the request's ids.
    done.Request = request;
    done.Result = tool::ErrorResult(result.error().message());
    done.Message = jsonvalue::Object{
        {"type", "user"},
        {"message",
         jsonvalue::Object{
             {"role", "user"},
             {"content", jsonvalue::List{jsonvalue::Value(jsonvalue::Object{
                             {"type", "tool_result"},
                             {"tool_use_id", request.ToolUseID},
                             {"content", result.error().message()},
                             {"is_error", true}})}}}},
        {"sourceToolAssistantUUID", request.AssistantUUID}};
  }
  loop::StreamUpdate update;
  // Decoding has to precede the move of done below. If it fails, the update still carries the
  // result, with a default message.
  if (auto decoded = protocol::DecodeMessage(done.Message)) update.Message = std::move(*decoded);
  update.Result = std::make_shared<const tool::ExecutionResult>(std::move(done));
  return update;
}

platform::Result<std::vector<loop::StreamUpdate>> FakeStreamingScheduler::CompletedUpdates() {
  std::lock_guard lock(mu_);
  // Hands over each update once. No tool runs here: updates become ready this way only through a
  // discard.
  return std::exchange(ready_, {});
}

loop::StreamRemainingResult FakeStreamingScheduler::StreamRemainingUpdates(
    const platform::Context& ctx,
    const std::function<platform::Result<void>(const loop::StreamUpdate&)>& onUpdate) {
  loop::StreamRemainingResult out;
  // State is read afresh on each pass, so work added meanwhile is seen. With A and B queued and
  // Discard called while A runs, A's result is delivered, then B's fallback error, then the loop
  // ends.
  while (!ctx.Done()) {
    std::optional<tool::Request> next;
    std::vector<loop::StreamUpdate> ready;
    {
      std::lock_guard lock(mu_);
      ready = std::exchange(ready_, {});
      // Ready answers go out before another tool is started, and at most one request is taken per
      // pass.
      if (ready.empty() && !queued_.empty()) {
        next = queued_.front();
        queued_.erase(queued_.begin());
      }
    }
    // Run without the lock, so the tool may call Add or Discard on this scheduler.
    if (next) ready.push_back(finish(*next, config_.RunTool(ctx, *next, {})));
    if (ready.empty()) break;
    for (auto& update : ready) {
      out.Updates.push_back(update);
      // The callback's error ends the stream at once; the update it rejected is already in
      // Updates.
      if (auto handled = onUpdate(update); !handled) {
        out.Error = handled.error();
        return out;
      }
    }
  }
  return out;
}

void FakeStreamingScheduler::Discard() {
  std::lock_guard lock(mu_);
  // A repeated discard has nothing to do, since the first emptied the queue and Add no longer
  // fills it.
  if (discarded_) return;
  discarded_ = true;
  for (const auto& request : queued_) {
    ready_.push_back(finish(request, platform::Fail(std::string(loop::kStreamingFallbackDiscarded))));
  }
  queued_.clear();
}

std::vector<tool::Request> FakeStreamingScheduler::Added() const {
  std::lock_guard lock(mu_);
  return added_;
}

loop::StreamingSchedulerFactory FakeStreamingSchedulerFactory() {
  return [](const platform::Context&, loop::StreamingConfig config) {
    return std::make_unique<FakeStreamingScheduler>(std::move(config));
  };
}

platform::Result<void> ScriptedClient::Stream(const platform::Context& ctx,
                                              const provider::Request& request,
                                              const provider::EventHandler& handler) {
  {
    // Recorded before any event is played, so calls that are cancelled or fail are counted too.
    std::lock_guard lock(mu_);
    requests_.push_back(request);
  }
  for (const auto& event : events_) {
    if (ctx.Done()) return std::unexpected(*ctx.Err());
    if (auto handled = handler(event); !handled) {
      // A handler returns end of input to stop early, which counts as success; other errors are
      // passed to the caller.
      if (handled.error().Is(platform::EndOfInput())) return {};
      return handled;
    }
  }
  return {};
}

std::vector<provider::Request> ScriptedClient::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

provider::StreamEvent Event(std::string_view json) {
  auto value = jsonvalue::DecodeStrict(json);
  // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that returns a
  // value. The test is marked failed and an empty event is returned.
  EXPECT_TRUE(value.has_value()) << json;
  if (!value) return {};
  jsonvalue::Object raw = value->AsObject();
  return provider::StreamEvent{jsonvalue::StringValue(raw.Get("type")), raw};
}

}  // namespace quarn::testing
