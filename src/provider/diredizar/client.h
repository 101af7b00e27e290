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

// The trimmed base URL (blank: the official one) with its trailing slashes
// dropped, "/v1/messages" appended and the query parameter "beta" set to
// "true" (other parameters kept, keys in byte order). Fails with "provider:
// invalid diredizar base url: <cause>".
platform::Result<std::string> messagesEndpoint(std::string_view baseURL);

// Sets the request headers of a call: content type, |accept|, version,
// betas, custom headers, the key (also as a bearer token off the official
// endpoint) and, on the official endpoint, a fresh client request id.
// Returns the x-client-request-id header's value ("" when none).
std::string prepareRequestHeaders(const Options& options, platform::http::Headers& headers,
                                  std::string_view accept, std::span<const std::string> betas);

// A version-4 UUID from 16 cryptographically random bytes; "" when the
// random source fails.
std::string newClientRequestID();

// Hands the event to the options' diagnostic handler under the component
// "provider.diredizar"; nothing without one.
void emitDiagnostic(const Options& options, std::string_view event,
                    const jsonvalue::Object& attributes);

}  // namespace quarn::diredizar
