#pragma once

// The call path of the Diredizar client: the endpoint URL, the request
// headers and the diagnostics of a call. Stream and Complete themselves are
// members of Client (options.h).

#include <span>
#include <string>
#include <string_view>

#include "platform/error/error.h"
#include "platform/http/headers.h"
#include "protocol/jsonvalue/value.h"
#include "provider/diredizar/options.h"

namespace quarn::diredizar {

inline constexpr std::string_view kDiagnosticComponent = "provider.diredizar";
inline constexpr std::string_view kDefaultAPIVersion = "2023-06-01";
inline constexpr std::string_view kEnvAPIKey = "DIREDIZAR_API_KEY";
inline constexpr std::string_view kHeaderClientRequestID = "x-client-request-id";
inline constexpr std::string_view kMessagesPath = "/v1/messages";

// Multimodal switches; unset, the official endpoint turns each on.
inline constexpr std::string_view kEnvMultimodalUserContent = "QUARN_MULTIMODAL_USER_CONTENT";
inline constexpr std::string_view kEnvMultimodalToolResult = "QUARN_MULTIMODAL_TOOL_RESULT";
inline constexpr std::string_view kEnvRemoteImageURL = "QUARN_REMOTE_IMAGE_URL";

// Hands the event to the options' diagnostic handler under the component
// "provider.diredizar"; nothing without one.
void emitDiagnostic(const Options& options, std::string_view event,
                    const jsonvalue::Object& attributes);

}  // namespace quarn::diredizar
