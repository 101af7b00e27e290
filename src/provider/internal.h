#pragma once

// What the files of this module share beyond its public headers.

#include "provider/config.h"
#include "provider/stream_watchdog.h"

namespace quarn::provider {

// Whether |model| is served by the first-party API: the aliases "small",
// "medium" and "large", or an id beginning with "zadivo" that holds no "/"
// and no marker of a cloud host.
bool isDiredizarHostedModel(std::string_view model);

// The process-environment value of |name| in milliseconds when it is an
// integer greater than 0, else zero.
platform::Duration positiveEnvMilliseconds(std::string_view name);

}  // namespace quarn::provider
