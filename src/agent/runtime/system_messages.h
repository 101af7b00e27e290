#pragma once

// Messages the runtime builds itself: each is filled as a wire object and
// decoded, so the object travels with the message as its raw form. The
// local builders are in system_messages_internal.h; the init, status,
// session-state and files-persisted messages of a session are built by
// SystemMessages, which asks its Links for the session's state each time.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error/error.h"
#include "protocol/jsonvalue/value.h"
#include "quarn/protocol/message.h"

namespace quarn::bootstrap {
class State;
}
namespace quarn::context {
class State;
}
namespace quarn::executor {
class Runtime;
struct PermissionContext;
}
namespace quarn::mcpclient {
class Registry;
}
namespace quarn::session {
class Recorder;
}

namespace quarn::runtime {

inline constexpr std::string_view kSystemInitUUIDPrefix = "system-init-";

struct ServerInfoResult;

class SystemMessages {
 public:
  struct Links {
    std::shared_ptr<session::Recorder> Session;
    std::shared_ptr<bootstrap::State> Bootstrap;
    std::shared_ptr<executor::Runtime> Tools;
    std::shared_ptr<mcpclient::Registry> Mcp;
    std::function<std::shared_ptr<context::State>()> Conversation;
    // The host's permission mode as the session resolves it from |mode|.
    std::function<std::string(std::string_view mode)> PermissionMode;
    // The effective permission context of a resolved mode.
    std::function<executor::PermissionContext(std::string_view mode)> PermissionContext;
    std::function<ServerInfoResult()> ServerInfo;
  };

  explicit SystemMessages(Links links) : links_(std::move(links)) {}
  SystemMessages(const SystemMessages&) = delete;
  SystemMessages& operator=(const SystemMessages&) = delete;

  // The init message of a turn; nullopt when it could not be decoded.
  std::optional<protocol::ReceivedMessage> BuildSystemInitMessage(
      std::string_view sessionID, std::string_view permissionMode) const;
  platform::Result<protocol::ReceivedMessage> NewStatusMessage(
      std::string_view sessionID, std::string_view permissionMode) const;
  platform::Result<protocol::ReceivedMessage> NewSessionStateChangedMessage(
      std::string_view sessionID, std::string_view state) const;
  platform::Result<protocol::ReceivedMessage> NewFilesPersistedMessage(
      std::string_view sessionID, const std::vector<protocol::PersistedFile>& files,
      const std::vector<protocol::PersistedFileFailure>& failures) const;

 private:
  // The given session id trimmed, or the recorder's when that is blank.
  std::string statusSessionID(std::string_view sessionID) const;

  Links links_;
};

}  // namespace quarn::runtime
