#pragma once

// The request body of a Messages API call, built fresh from one Request. All
// copies are deep: the body never shares a container with the request.

#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.h"
#include "protocol/jsonvalue/value.h"
#include "provider/diredizar/options.h"
#include "provider/request.h"

namespace quarn::diredizar {

inline constexpr std::string_view kEnvExtraBody = "QUARN_EXTRA_BODY";
inline constexpr std::string_view kEnvExtraMetadata = "QUARN_EXTRA_METADATA";
inline constexpr std::string_view kEnvToolResultIDCompat = "QUARN_DIREDIZAR_TOOL_RESULT_ID_COMPAT";

// An image block without a source gains one from its "url" or "data"; a
// tool_result's content is normalised the same way.
jsonvalue::Value normalizeDiredizarContentBlock(const jsonvalue::Value& block);
jsonvalue::Value normalizeDiredizarContentValue(const jsonvalue::Value& content);

std::string normalizeRequestModel(const Options& options, std::string_view model);
bool isLegacyGrandoFirstParty(std::string_view model);
std::string normalizedEffort(std::string_view effort);
std::string normalizedSpeed(std::string_view speed);
bool requiresToolResultIDCompatibility(std::string_view baseURL);

}  // namespace quarn::diredizar
