// What a failed request means for its server (needs-auth, or a reconnect
// and one repeat), and the hand-offs to the host: elicitations and tokens.

#include <fmt/format.h>

#include "mcp/client/internal.h"
#include "mcp/client/registry.h"
#include "platform/text/text.h"
#include "protocol/jsonvalue/clone.h"

namespace quarn::mcpclient {

struct Registry::PendingElicitation {
  protocol::ElicitationRequest Request;
};

platform::Result<std::shared_ptr<LocalServer>> Registry::handleOperationLifecycleError(
    const platform::Context& ctx, std::string_view server, const std::optional<platform::Error>& err) {
  if (!err) return nullptr;
  if (isNeedsAuthLifecycleError(*err)) {
    MarkNeedsAuth(server);
    return std::unexpected(*err);
  }
  if (isConnectionFailedLifecycleError(*err)) {
    SetServerStatus(server, kStatusFailed, err->message());
    return std::unexpected(*err);
  }
  if (!isReconnectLifecycleError(*err)) return std::unexpected(*err);
  auto attempt = ReconnectServer(ctx, server, nullptr);
  if (!attempt) return std::unexpected(attempt.error());
  if (!attempt->Client) {
    return platform::Fail(
        fmt::format("mcp: server {} reconnect did not return an active client", platform::Quote(server)));
  }
  return attempt->Client;
}

void Registry::syncOperationFailureState(std::string_view server, const std::optional<platform::Error>& err) {
  if (!err) return;
  if (isNeedsAuthLifecycleError(*err)) {
    MarkNeedsAuth(server);
    return;
  }
  if (isConnectionFailedLifecycleError(*err)) {
    SetServerStatus(server, kStatusFailed, err->message());
    return;
  }
  if (!isReconnectLifecycleError(*err)) return;
  std::unique_lock lock(mu_);
  ServerSnapshot& snapshot = servers_[std::string(server)];
  if (snapshot.Status != kStatusDisabled && snapshot.Status != kStatusNeedsAuth) {
    snapshot.Status = kStatusConfigured;
    snapshot.Error = platform::TrimSpace(err->message());
    snapshot.Discovery = {};
    snapshot.LastUpdated = platform::Now().UTC();
  }
  active_.erase(std::string(server));
}

platform::Result<protocol::ElicitationResponse> Registry::RequestElicitation(
    const platform::Context& ctx, const protocol::ElicitationRequest& request) {
  // Without a handler nothing can answer: waiting would only hold the call
  // until its context ends, so the request is declined at once.
  if (!elicitationHandler_) return protocol::DeclineElicitation();
  if (auto err = ctx.Err()) return std::unexpected(*err);
  std::string key = elicitationKey(request.ServerName, request.ElicitationID);
  std::shared_ptr<PendingElicitation> entry;
  if (!key.empty()) {
    entry = std::make_shared<PendingElicitation>(PendingElicitation{request});
    std::unique_lock lock(mu_);
    pending_[key] = entry;
  }
  auto answer = elicitationHandler_(ctx, request);
  if (entry) {
    std::unique_lock lock(mu_);
    if (auto it = pending_.find(key); it != pending_.end() && it->second == entry) pending_.erase(it);
  }
  if (!answer) return std::unexpected(answer.error());
  // The handler's wait is bounded by the call's context: a cancelled turn ends it.
  if (auto err = ctx.Err()) return std::unexpected(*err);
  return protocol::NormalizeElicitationResponse(answer->Action, answer->Content);
}

size_t Registry::pendingElicitations() const {
  std::shared_lock lock(mu_);
  return pending_.size();
}

platform::Result<std::string> Registry::RefreshOAuthToken(const platform::Context& ctx,
                                                          std::string_view server) {
  if (!oauthTokenHandler_) return platform::Fail(std::string(kErrOAuthHandlerMissing));
  std::string name = platform::TrimSpace(server);
  auto token = oauthTokenHandler_(ctx);
  if (!token) {
    if (!name.empty()) SetServerStatus(name, kStatusFailed, token.error().message());
    return std::unexpected(token.error());
  }
  std::string trimmed = platform::TrimSpace(*token);
  if (name.empty()) return trimmed;
  if (trimmed.empty()) {
    MarkNeedsAuth(name);
  } else {
    ClearNeedsAuth(name);
    SetServerStatus(name, kStatusConfigured, "");
  }
  return trimmed;
}

}  // namespace quarn::mcpclient
