#pragma once

// The "initialize" handshake: what the host says before the session exists
// (system-prompt pieces, output schema, skills, agents, host hook callbacks,
// host MCP servers) merged into the stored options, the protocol extensions
// both sides understand, and the description of the session it gets back.

#include <array>
#include <set>
#include <string>
#include <string_view>

#include "protocol/jsonvalue/value.h"
#include "quarn/client/options.h"
#include "quarn/client/results.h"

namespace quarn::qrn {

class ControlHost;

inline constexpr std::string_view kCapabilitySubagentControl = "subagent_control_v1";
inline constexpr std::string_view kCapabilityMessageExecutionPolicy = "message_execution_policy_v1";
inline constexpr std::string_view kCapabilityAutoReview = "auto_review_v1";
// The known capabilities, in the order every reply lists them.
inline constexpr std::array<std::string_view, 4> kProtocolCapabilities = {
    kCapabilitySubagentControl, "hook_response_ack_v1", kCapabilityMessageExecutionPolicy, kCapabilityAutoReview};

inline constexpr std::string_view kErrAlreadyInitialized = "Already initialized";

// The known names among "protocol_capabilities" (a list, or one text split
// at blanks and commas), matched exactly; unknown names are dropped.
std::set<std::string> negotiatedProtocolCapabilities(const jsonvalue::Value& value);

// A copy of |options| with the keys of the "initialize" request applied and
// the host callbacks bound to |server|; never fails.
client::Options applyInitializeOptions(client::Options options, const jsonvalue::Object& request,
                                       ControlHost& server);

// "hooks" of "initialize": per event, one matcher per object that names at
// least one callback id; events left without a matcher are dropped.
client::HookMatchers decodeHookMatchers(const jsonvalue::Object& hooks, ControlHost& server);

// A timeout in seconds as nanoseconds, truncated toward zero; negative,
// NaN and infinite values give 0 and huge ones clamp.
int64_t timeoutSecondsToNanos(double seconds);

// The reply body of "initialize", without "protocol_capabilities".
jsonvalue::Object encodeInitializationResult(const client::InitializationResult& result);
jsonvalue::List encodeModels(const std::vector<client::ModelInfo>& models);

}  // namespace quarn::qrn
