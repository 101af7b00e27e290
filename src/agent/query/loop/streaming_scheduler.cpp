/*
 * Adapts a stream::StreamingExecutor to the StreamingScheduler interface, so that a holder of the
 * interface needs no knowledge of the executor. Each call passes straight through, with results
 * and errors unchanged. The factory at the end builds one executor per call from that call's
 * context and config.
 */
#include "agent/query/loop/tool_runtime.h"

namespace quarn::loop {

namespace {

class ExecutorScheduler final : public StreamingScheduler {
 public:
  explicit ExecutorScheduler(std::unique_ptr<stream::StreamingExecutor> executor)
      : executor_(std::move(executor)) {}

  void Add(const tool::Request& request) override { executor_->Add(request); }
  platform::Result<std::vector<StreamUpdate>> CompletedUpdates() override {
    return executor_->CompletedUpdates();
  }
  StreamRemainingResult StreamRemainingUpdates(
      const platform::Context& ctx,
      const std::function<platform::Result<void>(const StreamUpdate&)>& onUpdate) override {
    return executor_->StreamRemainingUpdates(ctx, onUpdate);
  }
  void Discard() override { executor_->Discard(); }

 private:
  // Owned here, so the executor lives as long as its scheduler; the overrides dereference it
  // without a null check.
  std::unique_ptr<stream::StreamingExecutor> executor_;
};

}  // namespace

StreamingSchedulerFactory NewStreamingSchedulerFactory() {
  return [](const platform::Context& ctx, StreamingConfig config) {
    return std::make_unique<ExecutorScheduler>(stream::NewStreaming(ctx, std::move(config)));
  };
}

}  // namespace quarn::loop
