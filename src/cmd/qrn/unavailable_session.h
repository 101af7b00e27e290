#pragma once

// The session factory of a qrn built without the agent runtime: the server
// still answers every request, and each user turn ends with an error result
// that says why, so that no host waits for an answer that cannot come.

#include <string_view>

#include "quarn/client/session.h"

namespace quarn::qrn {

inline constexpr std::string_view kErrRuntimeUnavailable = "qrn: this build has no agent runtime";

client::SessionFactory unavailableSessionFactory();

}  // namespace quarn::qrn
