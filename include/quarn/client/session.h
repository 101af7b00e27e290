#pragma once

// The session seam: one conversation with the agent runtime. A host hands
// user messages in through an input queue and reads every message the
// session emits from its Stream. Implementations must be safe to call from
// several threads at once.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error/error.h"
#include "platform/queue/queue.h"
#include "protocol/jsonvalue/value.h"
#include "quarn/client/options.h"
#include "quarn/client/results.h"
#include "quarn/mcp/config.h"
#include "quarn/mcp/status.h"
#include "quarn/protocol/message.h"
#include "quarn/protocol/outbound.h"

namespace quarn::platform {
class Context;
}

namespace quarn::client {

// "client: session is closed".
const platform::Error& ErrSessionClosed();
// "client: operation aborted": wraps a cancellation that ended an operation;
// the cancellation stays matchable too.
const platform::Error& ErrOperationAborted();
// "client: stream closed before result message": compare by identity
// (err.Is(...)), also through wrapping.
const platform::Error& ErrStreamClosedBeforeResult();
// The end of a Stream: its queue is closed and drained; the same error as
// platform::EndOfInput().
const platform::Error& EndOfStream();

// Messages into a session, in order; the producer closes it when done.
using InputQueue = platform::BoundedQueue<protocol::OutboundMessage>;
inline constexpr size_t kInputQueueCapacity = 32;

class Stream {
 public:
  virtual ~Stream() = default;
  // The next emitted message. EndOfStream() once the session has closed and
  // everything was delivered; the context's error (wrapped, Is() still
  // matches) when |ctx| ends first.
  virtual platform::Result<protocol::ReceivedMessage> Recv(const platform::Context& ctx) = 0;
};

class SessionControl {
 public:
  virtual ~SessionControl() = default;
  virtual platform::Result<void> SetPermissionMode(const platform::Context& ctx, std::string_view mode) = 0;
  virtual platform::Result<void> SetModel(const platform::Context& ctx, std::string_view model) = 0;
  virtual platform::Result<void> SetMaxThinkingTokens(const platform::Context& ctx, int64_t tokens) = 0;
  // An empty map changes nothing.
  virtual platform::Result<void> UpdateEnvironment(const platform::Context& ctx,
                                                   const jsonvalue::StringMap& env) = 0;
  virtual platform::Result<ContextUsageResponse> ContextUsage(const platform::Context& ctx) = 0;
  virtual platform::Result<AutoDreamResult> TryAutoDream(const platform::Context& ctx) = 0;
  virtual platform::Result<RewindFilesResult> RewindFiles(const platform::Context& ctx,
                                                          std::string_view userMessageID, bool dryRun) = 0;
  virtual platform::Result<void> RemoveMessages(const platform::Context& ctx,
                                                const std::vector<std::string>& ids) = 0;
  virtual platform::Result<void> SeedReadState(const platform::Context& ctx, std::string_view path,
                                               int64_t mtime) = 0;
  virtual platform::Result<void> StopTask(const platform::Context& ctx, std::string_view taskID) = 0;
  virtual platform::Result<void> SendTaskMessage(const platform::Context& ctx, std::string_view taskID,
                                                 std::string_view message, std::string_view summary) = 0;
  virtual platform::Result<void> ApplyFlagSettings(const platform::Context& ctx,
                                                   const jsonvalue::Object& settings) = 0;
  virtual platform::Result<client::InitializationResult> InitializationResult(const platform::Context& ctx) = 0;
  // The values each settings file gave at its last good reading, by source
  // name: a file that turned broken keeps these in force. None by default.
  virtual platform::Result<std::vector<std::pair<std::string, jsonvalue::Object>>> LastGoodSettingsFiles(
      const platform::Context&) {
    return std::vector<std::pair<std::string, jsonvalue::Object>>{};
  }
  virtual platform::Result<jsonvalue::Object> ControlSubagent(const platform::Context& ctx,
                                                              std::string_view toolUseID,
                                                              std::string_view operation,
                                                              const jsonvalue::Object& input) = 0;
};

// One status per configured server, by name, and the {"mcpServers": [...]}
// object that reports them.
struct MCPStatusReport {
  std::vector<mcp::ServerStatus> Servers;
  jsonvalue::Object Raw;
};

class SessionMCP {
 public:
  virtual ~SessionMCP() = default;
  virtual platform::Result<MCPStatusReport> Status(const platform::Context& ctx) = 0;
  // Replaces the session's whole MCP server set and connects it.
  virtual platform::Result<mcp::SetServersResult> SetServers(const platform::Context& ctx,
                                                             const MCPServerConfigs& servers) = 0;
  virtual platform::Result<jsonvalue::Object> Authenticate(const platform::Context& ctx,
                                                           std::string_view server) = 0;
  virtual platform::Result<jsonvalue::Object> ClearAuth(const platform::Context& ctx, std::string_view server) = 0;
  virtual platform::Result<jsonvalue::Object> SubmitOAuthCallbackURL(const platform::Context& ctx,
                                                                     std::string_view server,
                                                                     std::string_view callbackURL) = 0;
  virtual platform::Result<void> Reconnect(const platform::Context& ctx, std::string_view server) = 0;
  virtual platform::Result<void> SetEnabled(const platform::Context& ctx, std::string_view server,
                                            bool enabled) = 0;
};

class Session {
 public:
  virtual ~Session() = default;

  // Binds |input| and starts consuming it; the Stream reads what the session
  // emits. Fails with ErrSessionClosed() once the session has no engine.
  virtual platform::Result<std::shared_ptr<Stream>> StreamInput(const platform::Context& ctx,
                                                                std::shared_ptr<InputQueue> input) = 0;
  // The current session id; empty while it is still a placeholder.
  virtual std::string ID() const = 0;
  // Closes once: drains background jobs, runs session-end hooks, interrupts
  // and awaits the running turn, then ends the Stream. Later calls succeed.
  virtual platform::Result<void> Close(const platform::Context& ctx) = 0;
  // Cancels the running turn with the cause "user-cancel"; nothing when idle.
  virtual platform::Result<void> Interrupt(const platform::Context& ctx) = 0;
  // As Interrupt, with the cause "interrupt" when the trimmed reason is
  // exactly "interrupt".
  virtual platform::Result<void> InterruptWithReason(const platform::Context& ctx, std::string_view reason) = 0;

  virtual SessionControl& Control() = 0;
  virtual SessionMCP& MCP() = 0;
};

// Makes and starts a session from a copy of |options|; on failure there is no
// session and the start's error is returned unchanged.
using SessionFactory = std::function<platform::Result<std::shared_ptr<Session>>(const platform::Context& ctx,
                                                                                 const Options& options)>;

// The session of the agent runtime: normalises |options|, chooses the
// provider, builds the runtime and starts it. A start error is returned as
// it is and no session is made.
platform::Result<std::shared_ptr<Session>> NewSession(const platform::Context& ctx, const Options& options);

}  // namespace quarn::client
