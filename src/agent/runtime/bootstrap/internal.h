#pragma once

// Pieces of the bootstrap module exposed for its own tests.

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "config/env/env.h"
#include "platform/error/error.h"

namespace quarn::bootstrap::internal {

// Slow operations older than this are dropped from the record.
inline constexpr int64_t kSlowOperationWindowMS = 10000;

inline bool withinSlowWindow(int64_t timestampMS, int64_t nowMS) {
  return nowMS - timestampMS < kSlowOperationWindowMS;
}

using RandomSource = std::function<platform::Result<void>(std::span<uint8_t>)>;

// A lower-case version-4 UUID from |random|. When the source fails, the
// bytes come from a digest of clocks, the process id and a counter instead,
// so concurrent sessions never share an id (and with it a transcript).
std::string generateSessionID(const RandomSource& random);

// The first non-empty secret from: the inherited descriptor named by
// |descriptorVar|, the file |filePath|, then the variables |envNames|.
std::string resolveSecret(const env::Map& overrides, std::string_view descriptorVar,
                          std::string_view filePath,
                          std::initializer_list<std::string_view> envNames);
// The descriptor variable is read from the process environment only: the
// session map can be filled from project settings, and a cloned repository
// must not make the runtime read an arbitrary inherited descriptor (such as
// the protocol's standard input). Descriptors 0-2 are never read.
std::string readSecretFromFileDescriptor(std::string_view descriptorVar);

// The slow-operation threshold in milliseconds (infinity when off).
double slowOperationThresholdMS();
bool quarnSlowOperationLoggingEnabled();

}  // namespace quarn::bootstrap::internal
