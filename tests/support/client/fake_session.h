#pragma once

// A scriptable client::Session for the server's tests. It records every call,
// answers each input message as its Behaviour says, emits whatever a test
// pushes, and ends its stream with end-of-stream or a chosen error.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "quarn/client/session.h"

namespace quarn::testing {

struct FakeBehaviour {
  // For each user message: emit a "success" result carrying its session id.
  bool replyToUser = false;
  // For each user message: emit an assistant message, then hold the turn
  // until Interrupt(), then emit an "error_during_execution" result.
  bool holdUntilInterrupt = false;
  // Take no input messages until ResumeInput(): the input queue fills up.
  bool ignoreInput = false;
  // Interrupt() waits until ReleaseInterrupts() (blocks the control worker).
  bool blockInterrupt = false;
  // TryAutoDream waits until its context ends and fails with its error.
  bool dreamUntilCancelled = false;
  // Close() waits this long, then emits a "closed" system message.
  std::chrono::milliseconds closeDelay{0};
  // Errors returned by the corresponding operations, when set.
  std::optional<platform::Error> streamInputError;
  std::optional<platform::Error> updateEnvironmentError;
  // The MCP view: Status reports these servers (their names are also the set
  // that SetServers replaces); every MCP operation fails with mcpError.
  std::vector<mcp::ServerStatus> mcpServers;
  jsonvalue::Object mcpStatusRaw;
  std::optional<platform::Error> mcpError;
  // The control view: an operation named here ("SetModel", "RewindFiles",
  // ...) fails with its error; the others answer with these records.
  std::map<std::string, platform::Error, std::less<>> controlErrors;
  client::ContextUsageResponse contextUsage;
  client::RewindFilesResult rewind;
  client::InitializationResult initialization;  // SessionID from ID() when empty
  jsonvalue::Object subagentReply;
};

class FakeSession final : public client::Session, public client::SessionControl, public client::SessionMCP {
 public:
  struct Call {
    std::string op;
    std::string arg;  // reason, message type, environment entries as "K=V;..."
  };

  explicit FakeSession(FakeBehaviour behaviour = {});
  ~FakeSession() override;

  // Queues one message for the stream (waits while 64 are queued).
  void Emit(const jsonvalue::Object& message);
  // Ends the stream after what is queued: end-of-stream, or |err|.
  void EndStream(std::optional<platform::Error> err = std::nullopt);
  void ReleaseInterrupts();
  void ResumeInput();
  void SetID(std::string id);

  std::vector<Call> Calls() const;
  size_t CountCalls(std::string_view op) const;
  // Waits until |op| has been called |n| times.
  bool WaitForCalls(std::string_view op, size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  std::vector<jsonvalue::StringMap> EnvironmentUpdates() const;
  // Every set handed to SetServers, in order.
  std::vector<client::MCPServerConfigs> ServerSets() const;
  size_t InputsReceived() const;

  // client::Session
  platform::Result<std::shared_ptr<client::Stream>> StreamInput(const platform::Context& ctx,
                                                                std::shared_ptr<client::InputQueue> input) override;
  std::string ID() const override;
  platform::Result<void> Close(const platform::Context& ctx) override;
  platform::Result<void> Interrupt(const platform::Context& ctx) override;
  platform::Result<void> InterruptWithReason(const platform::Context& ctx, std::string_view reason) override;
  client::SessionControl& Control() override { return *this; }
  client::SessionMCP& MCP() override { return *this; }

  // client::SessionControl
  platform::Result<void> SetPermissionMode(const platform::Context&, std::string_view mode) override;
  platform::Result<void> SetModel(const platform::Context&, std::string_view model) override;
  platform::Result<void> SetMaxThinkingTokens(const platform::Context&, int64_t tokens) override;
  platform::Result<void> UpdateEnvironment(const platform::Context&, const jsonvalue::StringMap& env) override;
  platform::Result<client::ContextUsageResponse> ContextUsage(const platform::Context&) override;
  platform::Result<client::AutoDreamResult> TryAutoDream(const platform::Context& ctx) override;
  platform::Result<client::RewindFilesResult> RewindFiles(const platform::Context&, std::string_view, bool) override;
  platform::Result<void> RemoveMessages(const platform::Context&, const std::vector<std::string>&) override;
  platform::Result<void> SeedReadState(const platform::Context&, std::string_view, int64_t) override;
  platform::Result<void> StopTask(const platform::Context&, std::string_view) override;
  platform::Result<void> SendTaskMessage(const platform::Context&, std::string_view, std::string_view,
                                         std::string_view) override;
  platform::Result<void> ApplyFlagSettings(const platform::Context&, const jsonvalue::Object&) override;
  platform::Result<client::InitializationResult> InitializationResult(const platform::Context&) override;
  platform::Result<jsonvalue::Object> ControlSubagent(const platform::Context&, std::string_view, std::string_view,
                                                      const jsonvalue::Object&) override;

  // client::SessionMCP
  platform::Result<client::MCPStatusReport> Status(const platform::Context&) override;
  platform::Result<mcp::SetServersResult> SetServers(const platform::Context&,
                                                     const client::MCPServerConfigs&) override;
  platform::Result<jsonvalue::Object> Authenticate(const platform::Context&, std::string_view) override;
  platform::Result<jsonvalue::Object> ClearAuth(const platform::Context&, std::string_view) override;
  platform::Result<jsonvalue::Object> SubmitOAuthCallbackURL(const platform::Context&, std::string_view,
                                                             std::string_view) override;
  platform::Result<void> Reconnect(const platform::Context&, std::string_view) override;
  platform::Result<void> SetEnabled(const platform::Context&, std::string_view, bool) override;

 private:
  class FakeStream;
  void record(std::string op, std::string arg = {});
  void consume(std::shared_ptr<client::InputQueue> input);
  platform::Result<protocol::ReceivedMessage> recv(const platform::Context& ctx);

  const FakeBehaviour behaviour_;
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::vector<Call> calls_;
  std::vector<jsonvalue::StringMap> envUpdates_;
  std::vector<client::MCPServerConfigs> serverSets_;
  std::optional<std::vector<std::string>> mcpNames_;  // the current set once replaced
  std::deque<protocol::ReceivedMessage> out_;
  bool ended_ = false;
  std::optional<platform::Error> endError_;
  bool closed_ = false;
  bool interruptsReleased_ = false;
  bool inputResumed_ = false;
  uint64_t interrupts_ = 0;
  size_t inputs_ = 0;
  std::string id_;
  platform::Context consumerCtx_;
  platform::CancelFunc stopConsumer_;
  std::thread consumer_;
};

// Makes FakeSessions: the options of every creation are kept, and a creation
// can be made to fail.
class FakeFactory {
 public:
  explicit FakeFactory(FakeBehaviour behaviour = {}) : behaviour_(std::move(behaviour)) {}
  client::SessionFactory factory();
  void FailWith(platform::Error err);
  std::shared_ptr<FakeSession> session() const;  // the last one made
  std::vector<client::Options> created() const;
  bool WaitForSession(std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // Waits until |n| sessions have been made in all.
  bool WaitForSessions(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // Creations wait inside the factory until ReleaseCreation().
  void HoldCreation();
  void ReleaseCreation();
  // Waits until a creation has begun (it may still be held).
  bool WaitForCreation(std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

 private:
  bool hold_ = false;
  FakeBehaviour behaviour_;
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::optional<platform::Error> fail_;
  std::shared_ptr<FakeSession> session_;
  size_t made_ = 0;
  std::vector<client::Options> created_;
};

}  // namespace quarn::testing
