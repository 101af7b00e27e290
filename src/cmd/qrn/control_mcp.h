#pragma once

// The host's MCP control requests: status, replacing the whole server set,
// reconnecting, switching a server on or off, and its OAuth hand-off. Server
// configurations sent by the host are decoded here into the typed MCP
// configurations; "sdk" entries relay to the host.

#include <optional>
#include <string_view>

#include "platform/context/context.h"
#include "platform/error/error.h"
#include "protocol/jsonvalue/value.h"
#include "quarn/client/session.h"

namespace quarn::qrn {

class ControlHost;

// nullopt when |subtype| is none of "mcp_status", "mcp_set_servers",
// "mcp_reconnect", "mcp_toggle", "mcp_authenticate", "mcp_clear_auth" and
// "mcp_oauth_callback_url". Otherwise the reply body (an absent value for
// "mcp_reconnect" and "mcp_toggle", which have none) or the error whose
// message is the error reply's text. Runs on the session, creating it when
// there is none yet; a bad "mcp_set_servers" set fails before that.
std::optional<platform::Result<jsonvalue::Value>> handleMCPControlRequest(ControlHost& server,
                                                                          const platform::Context& ctx,
                                                                          std::string_view subtype,
                                                                          const jsonvalue::Object& request);

// The object of server entries ("servers" of "mcp_set_servers") as typed
// configurations; entries that are not non-empty objects are skipped, and
// the first bad entry fails the whole set.
platform::Result<client::MCPServerConfigs> decodeMCPServerConfigs(const jsonvalue::Object& servers,
                                                                  ControlHost& server);

// The host's text maps ("env", "headers", the variables of an environment
// update): nullopt unless |value| is an object with at least one key;
// otherwise every entry whose value is a string or a number, as trimmed text,
// with empty texts and other kinds of value left out.
std::optional<jsonvalue::StringMap> stringMap(const jsonvalue::Value& value);

}  // namespace quarn::qrn
