/*
 * Provides a client session for a build that cannot run an agent. A consumer thread, started by
 * the first StreamInput, reads the input queue and puts one error result on a bounded output queue
 * for each message it takes as a user turn; the streams handed out read from that queue. Close
 * cancels the shared context, waits for the thread and then closes the queue, which the streams
 * report as their end. Control and MCP calls fail with one error text, except UpdateEnvironment,
 * which succeeds and does nothing.
 */
#include "cmd/qrn/unavailable_session.h"

#include <memory>
#include <mutex>
#include <thread>
#include <variant>

#include "cmd/qrn/json_writer.h"
#include "platform/context/context.h"
#include "platform/text/text.h"

namespace quarn::qrn {

using jsonvalue::Object;
using jsonvalue::Value;
using platform::Context;
using platform::Error;
using platform::Result;

namespace {

using OutputQueue = platform::BoundedQueue<protocol::ReceivedMessage>;

// The reading end of a session's output queue. It shares ownership of the queue, so a stream can
// outlive the session that made it.
class UnavailableStream final : public client::Stream {
 public:
  explicit UnavailableStream(std::shared_ptr<OutputQueue> out) : out_(std::move(out)) {}
  Result<protocol::ReceivedMessage> Recv(const Context& ctx) override {
    auto m = out_->Receive(ctx);
    if (m) return std::move(*m);
    // A closed queue is the normal end after Close and must be told apart first; any other failure
    // is wrapped as an aborted operation.
    if (m.error().Is(platform::QueueClosed())) return platform::Fail(client::EndOfStream());
    return platform::Fail(Error::Wrap("client: operation aborted: ", m.error()));
  }

 private:
  std::shared_ptr<OutputQueue> out_;
};

Error unavailable() { return Error(std::string(kErrRuntimeUnavailable)); }

// The control and MCP bases are inherited privately, so outside callers reach them only through
// Control() and MCP().
class UnavailableSession final : public client::Session, client::SessionControl, client::SessionMCP {
 public:
  UnavailableSession() : out_(std::make_shared<OutputQueue>(64)) {
    // Built on the background context, not a caller's: the consumer thread has to go on after the
    // StreamInput call that started it returns.
    auto [ctx, cancel] = platform::WithCancel(Context::Background());
    ctx_ = ctx;
    cancel_ = cancel;
  }
  ~UnavailableSession() override {
    // The thread uses this object's members, and destroying a joinable std::thread ends the
    // process, so it is cancelled and joined here. After Close it is no longer joinable and the
    // join is skipped.
    cancel_();
    if (consumer_.joinable()) consumer_.join();
  }

  Result<std::shared_ptr<client::Stream>> StreamInput(const Context&, std::shared_ptr<client::InputQueue> input) override {
    if (!input) return platform::Fail("client: message stream is required");
    std::lock_guard lock(mu_);
    if (closed_) return platform::Fail(client::ErrSessionClosed());
    // One thread per session: the first call's input is the one read. The thread stays joinable
    // even after its loop returns, so a later call starts no other and just gets a new stream on
    // the same queue.
    if (!consumer_.joinable()) {
      consumer_ = std::thread([this, input] {
        for (;;) {
          auto m = input->Receive(ctx_);
          if (!m) return;
          // A raw message counts as a turn only when its trimmed type is "user"; one of type
          // "system", say, gets no answer. Messages of the other variant alternatives are all
          // answered.
          if (const auto* raw = std::get_if<protocol::RawMessage>(&*m);
              raw && jsonvalue::TrimmedStringValue(raw->Payload.Get("type")) != "user") {
            continue;
          }
          // Only raw messages supply a session id here; for the others the result carries an empty
          // one.
          std::string sid;
          if (const auto* raw = std::get_if<protocol::RawMessage>(&*m)) {
            sid = jsonvalue::TrimmedStringValue(raw->Payload.Get("session_id"));
          }
          Object result{
              {"duration_api_ms", Value(0)},
              {"duration_ms", Value(0)},
              {"errors", Value(jsonvalue::List{Value(kErrRuntimeUnavailable)})},
              {"is_error", Value(true)},
              {"num_turns", Value(0)},
              {"result", Value("")},
              {"session_id", Value(sid)},
              {"subtype", Value("error_during_execution")},
              {"type", Value("result")},
              {"uuid", Value(std::string(kQueryErrorPrefix) + randomID())},
          };
          // The result passes through the protocol decoder to become a message the queue can hold.
          // A result that does not decode is dropped and the loop goes on, while a failed send
          // ends the thread.
          auto decoded = protocol::DecodeMessage(result);
          if (decoded && !out_->Send(ctx_, std::move(*decoded))) return;
        }
      });
    }
    return std::shared_ptr<client::Stream>(std::make_shared<UnavailableStream>(out_));
  }

  std::string ID() const override { return {}; }

  Result<void> Close(const Context&) override {
    {
      // closed_ is set under the lock StreamInput takes, so no thread can start once it is true. A
      // second Close returns at once.
      std::lock_guard lock(mu_);
      if (closed_) return {};
      closed_ = true;
    }
    cancel_();
    if (consumer_.joinable()) consumer_.join();
    // Closed only after the join, when the consumer can no longer send.
    out_->Close();
    return {};
  }

  // Succeeds because turns are answered as they are read and no run is left to stop.
  Result<void> Interrupt(const Context&) override { return {}; }
  Result<void> InterruptWithReason(const Context&, std::string_view) override { return {}; }
  client::SessionControl& Control() override { return *this; }
  client::SessionMCP& MCP() override { return *this; }

  // Control view: nothing can be done without a runtime.
  Result<void> SetPermissionMode(const Context&, std::string_view) override { return platform::Fail(unavailable()); }
  Result<void> SetModel(const Context&, std::string_view) override { return platform::Fail(unavailable()); }
  Result<void> SetMaxThinkingTokens(const Context&, int64_t) override { return platform::Fail(unavailable()); }
  Result<void> UpdateEnvironment(const Context&, const jsonvalue::StringMap&) override { return {}; }
  Result<client::ContextUsageResponse> ContextUsage(const Context&) override { return platform::Fail(unavailable()); }
  Result<client::AutoDreamResult> TryAutoDream(const Context&) override { return platform::Fail(unavailable()); }
  Result<client::RewindFilesResult> RewindFiles(const Context&, std::string_view, bool) override {
    return platform::Fail(unavailable());
  }
  Result<void> RemoveMessages(const Context&, const std::vector<std::string>&) override {
    return platform::Fail(unavailable());
  }
  Result<void> SeedReadState(const Context&, std::string_view, int64_t) override { return platform::Fail(unavailable()); }
  Result<void> StopTask(const Context&, std::string_view) override { return platform::Fail(unavailable()); }
  Result<void> SendTaskMessage(const Context&, std::string_view, std::string_view, std::string_view) override {
    return platform::Fail(unavailable());
  }
  Result<void> ApplyFlagSettings(const Context&, const Object&) override { return platform::Fail(unavailable()); }
  Result<client::InitializationResult> InitializationResult(const Context&) override {
    return platform::Fail(unavailable());
  }
  Result<Object> ControlSubagent(const Context&, std::string_view, std::string_view, const Object&) override {
    return platform::Fail(unavailable());
  }

  // MCP view.
  Result<client::MCPStatusReport> Status(const Context&) override { return platform::Fail(unavailable()); }
  Result<mcp::SetServersResult> SetServers(const Context&, const client::MCPServerConfigs&) override {
    return platform::Fail(unavailable());
  }
  Result<Object> Authenticate(const Context&, std::string_view) override { return platform::Fail(unavailable()); }
  Result<Object> ClearAuth(const Context&, std::string_view) override { return platform::Fail(unavailable()); }
  Result<Object> SubmitOAuthCallbackURL(const Context&, std::string_view, std::string_view) override {
    return platform::Fail(unavailable());
  }
  Result<void> Reconnect(const Context&, std::string_view) override { return platform::Fail(unavailable()); }
  Result<void> SetEnabled(const Context&, std::string_view, bool) override { return platform::Fail(unavailable()); }

 private:
  // Guards closed_ and the start of consumer_.
  std::mutex mu_;
  bool closed_ = false;
  // Cancelled by Close or the destructor; the consumer passes it to both its receive and its send.
  Context ctx_;
  platform::CancelFunc cancel_;
  std::shared_ptr<OutputQueue> out_;
  std::thread consumer_;
};

}  // namespace

// The context and options are ignored: each call makes a new session with its own queue, and its
// thread starts only with StreamInput.
client::SessionFactory unavailableSessionFactory() {
  return [](const Context&, const client::Options&) -> Result<std::shared_ptr<client::Session>> {
    return std::shared_ptr<client::Session>(std::make_shared<UnavailableSession>());
  };
}

}  // namespace quarn::qrn
