#pragma once

// Task and session-state events of a session. The four task handlers turn
// the task reports of the tool executor and its background tasks into
// "system" messages; the edges of a turn emit the session state and the
// files persisted during the turn; the two task controls stop or message a
// background task. Every message is recorded in the conversation before it
// is emitted.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error/error.h"
#include "protocol/jsonvalue/value.h"
#include "quarn/client/options.h"
#include "quarn/protocol/events.h"
#include "quarn/protocol/message.h"
#include "tool/tool.h"

namespace quarn::platform {
class Context;
}
namespace quarn::runtime {
class Runtime;
}

namespace quarn::client {

class SessionEngine;

inline constexpr std::string_view kEnvEmitSessionStateEvents = "QUARN_EMIT_SESSION_STATE_EVENTS";
inline constexpr std::string_view kErrTaskIDRequired = "client: task id is required";
inline constexpr std::string_view kErrMessageRequired = "client: message is required";
inline constexpr std::string_view kFilePersistenceFailed = "file persistence failed";

// What these steps reach of the session, read at the time of the call.
struct SessionOutlet {
  bool Active = false;
  std::shared_ptr<runtime::Runtime> Runtime;  // absent before a start
  std::string SessionID;                      // the current session id
  // The one road onto the message queue; blocks while it is full.
  std::function<platform::Result<void>(const protocol::ReceivedMessage&)> Emit;
};

// What the engine gives these steps: |Active| says only that the session has
// not closed, so reading it never waits for a start to finish.
SessionOutlet engineOutlet(SessionEngine& engine);

// The message objects of the four task reports: the report's extra keys,
// then the fixed keys over them.
jsonvalue::Object taskStartedObject(const protocol::TaskStartedEvent& event, std::string_view sessionID);
jsonvalue::Object taskProgressObject(const protocol::TaskProgressEvent& event, std::string_view sessionID);
jsonvalue::Object taskUpdatedObject(const protocol::TaskUpdatedEvent& event, std::string_view sessionID);
jsonvalue::Object taskNotificationObject(const protocol::TaskNotificationEvent& event,
                                         std::string_view sessionID);

// Decodes |object|, records it with the runtime (when there is one) and
// emits it; a decode or record error is returned and nothing is emitted.
platform::Result<void> recordAndEmitTaskMessage(const SessionOutlet& outlet, const jsonvalue::Object& object);

struct TaskHandlers {
  tool::TaskStartedHandler Started;
  tool::TaskProgressHandler Progress;
  tool::TaskUpdatedHandler Updated;
  tool::TaskNotificationHandler Notification;
};

// The task handlers of a session. They never fail towards the reporter: an
// error goes to |setReadError| and the message is dropped; so is a report
// that comes when the session is no longer active, unrecorded.
TaskHandlers newTaskHandlers(std::function<SessionOutlet()> outlet,
                             std::function<void(const platform::Error&)> setReadError);

// "running" or "idle"; only with a runtime and only when the process
// environment (never the session's map) switches session-state events on.
platform::Result<void> emitSessionStateChanged(const SessionOutlet& outlet, std::string_view sessionID,
                                               std::string_view state);

// Drains the files changed during the turn (even when nothing will use
// them), offers them to |handler| and emits what it persisted and what
// failed. A failing handler fails every file, never the turn.
platform::Result<void> emitFilesPersisted(const platform::Context& ctx, const SessionOutlet& outlet,
                                          std::string_view sessionID, std::string_view cwd,
                                          const FilePersistenceHandler& handler);

// What stopping |taskID| comes to, given the executor's snapshot of it:
// the stop notification to record and emit, none when the task was killed
// and already notified, or the error.
platform::Result<std::optional<jsonvalue::Object>> taskStopOutcome(std::string_view taskID,
                                                                   const jsonvalue::Object& snapshot,
                                                                   bool found, std::string_view sessionID);

platform::Result<void> stopTask(const platform::Context& ctx, const SessionOutlet& outlet,
                                std::string_view taskID);
platform::Result<void> sendTaskMessage(const SessionOutlet& outlet, std::string_view taskID,
                                       std::string_view message, std::string_view summary);

}  // namespace quarn::client
