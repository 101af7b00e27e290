#pragma once

// The host callbacks: every decision that belongs to the host (tool
// permission, host hooks, elicitations, dialogs, OAuth tokens, host-side MCP
// servers) is one control request written to standard output; the host's
// answer becomes the callback's result. The callbacks keep no state of their
// own and may run on many session tasks at once.

#include <cstdint>
#include <memory>
#include <string>

#include "protocol/jsonvalue/value.h"
#include "quarn/client/options.h"
#include "quarn/hook/hook.h"
#include "quarn/mcp/config.h"
#include "quarn/permission/permission.h"

namespace quarn::qrn {

class ControlHost;

// A whole number sent by the host ("asyncTimeout", "callbackPort"): a JSON
// integer or a string holding one. Fractions, malformed texts, out-of-range
// values and non-finite floats give 0, so that no conversion of a host
// number is undefined.
int64_t hostInteger(const jsonvalue::Value& v);

// "can_use_tool". Never fails: a failed exchange denies with
// "tool permission request failed: <error>", and only the behaviour "allow"
// grants.
permission::Handler makePermissionHandler(ControlHost& server);

// "hook_callback" for one callback id registered by "initialize".
hook::Callback makeHookCallback(ControlHost& server, std::string callbackID);

// "elicitation". Never fails: a failed exchange answers "cancel".
client::ElicitationHandler makeElicitationHandler(ControlHost& server);

// "request_user_dialog": the host's answer object as it stands.
client::UserDialogHandler makeUserDialogHandler(ControlHost& server);

// "oauth_token_refresh": the trimmed "accessToken" of the answer.
client::OAuthTokenHandler makeOAuthTokenHandler(ControlHost& server);

// An MCP server that lives inside the host, relayed as "mcp_message" under
// |serverName|.
std::shared_ptr<mcp::SDKMCPServer> newSDKMCPProxy(ControlHost& server, std::string serverName);

}  // namespace quarn::qrn
