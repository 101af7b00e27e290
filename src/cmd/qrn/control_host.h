#pragma once

// ControlHost: what the control handlers and the host proxies need of the
// server, and no more: requests of the server's own to the host, the
// capabilities the host negotiated, the session (made on first need) and its
// options. RuntimeServer implements it; a handler never sees the server's
// state.

#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/context/context.h"
#include "platform/error/error.h"
#include "protocol/jsonvalue/tree.h"
#include "quarn/client/session.h"

namespace quarn::qrn {

inline constexpr std::string_view kCapabilityHookResponseAck = "hook_response_ack_v1";

class ControlHost {
 public:
  virtual ~ControlHost() = default;

  // Sends one control request to the host and waits for the answer: the
  // response body and the id the request went out with.
  virtual platform::Result<std::pair<jsonvalue::Object, std::string>> sendControlRequestWithID(
      const platform::Context& ctx, const jsonvalue::Object& request) = 0;
  virtual platform::Result<jsonvalue::Object> sendControlRequest(const platform::Context& ctx,
                                                                 const jsonvalue::Object& request) = 0;
  virtual bool supportsProtocolCapability(std::string_view name) = 0;
  // Runs |operation| on the session, creating it first when there is none.
  virtual platform::Result<void> withSession(
      const platform::Context& ctx, const std::function<platform::Result<void>(client::Session&)>& operation) = 0;
  virtual client::Options options() = 0;
};

// Lenient reader of host string lists shared by the control handlers.
std::optional<std::vector<std::string>> stringSlice(std::initializer_list<const jsonvalue::Value*> values);

}  // namespace quarn::qrn
