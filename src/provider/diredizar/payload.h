#pragma once

// The request body of a Messages API call, built fresh from one Request. All
// copies are deep: the body never shares a container with the request.

#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.h"
#include "protocol/jsonvalue/value.h"
#include "provider/diredizar/options.h"
#include "provider/diredizar/prompt_cache.h"
#include "provider/request.h"

namespace quarn::diredizar {

inline constexpr std::string_view kEnvExtraBody = "QUARN_EXTRA_BODY";
inline constexpr std::string_view kEnvExtraMetadata = "QUARN_EXTRA_METADATA";
inline constexpr std::string_view kEnvToolResultIDCompat = "QUARN_DIREDIZAR_TOOL_RESULT_ID_COMPAT";

}  // namespace quarn::diredizar
