#include "agent/runtime/bootstrap/credentials.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "agent/runtime/bootstrap/internal.h"
#include "platform/env/env.h"
#include "platform/file/file.h"
#include "platform/text/text.h"

namespace quarn::bootstrap {

namespace internal {

namespace {

// A secret handed over a descriptor is a key or a token, never more.
constexpr size_t kMaxSecretBytes = 1 << 20;

// A duplicate of |fd| that the caller closes, or -1.
int openSecretFileDescriptor(int fd) { return fcntl(fd, F_DUPFD_CLOEXEC, 0); }

std::string readSecretFile(std::string_view path) {
  std::string p = platform::TrimSpace(path);
  platform::Result<std::string> data = platform::ReadRegularFile(p, kMaxSecretBytes);
  if (!data) return "";
  return platform::TrimSpace(*data);
}

}  // namespace

std::string readSecretFromFileDescriptor(std::string_view descriptorVar) {
  const std::string value =
      platform::TrimSpace(platform::Getenv(std::string(descriptorVar)).value_or(""));
  if (value.empty()) return "";
  const platform::IntParse parsed = platform::ParseInt(value);
  if (!parsed.ok() || parsed.value <= STDERR_FILENO || parsed.value > INT_MAX) return "";
  const int dup = openSecretFileDescriptor(static_cast<int>(parsed.value));
  if (dup < 0) return "";
  // Reading through a duplicate leaves the inherited descriptor open.
  platform::UniqueFd owned(dup);
  platform::Result<std::string> content = platform::ReadAll(owned.get(), kMaxSecretBytes);
  if (!content) return "";
  return platform::TrimSpace(*content);
}

std::string resolveSecret(const env::Map& overrides, std::string_view descriptorVar,
                          std::string_view filePath,
                          std::initializer_list<std::string_view> envNames) {
  if (std::string s = readSecretFromFileDescriptor(descriptorVar); !s.empty()) {
    return s;
  }
  if (std::string s = readSecretFile(filePath); !s.empty()) return s;
  return env::FirstNonEmpty(overrides, envNames);
}

}  // namespace internal

std::string ResolveAPIKey(const env::Map& overrides) {
  return internal::resolveSecret(overrides, kAPIKeyDescriptorEnv, kAPIKeyFile, {kAPIKeyEnv});
}

std::string ResolveOAuthToken(const env::Map& overrides) {
  return internal::resolveSecret(overrides, kOAuthTokenDescriptorEnv, kOAuthTokenFile,
                                 {kOAuthTokenEnv, kAuthTokenEnv});
}

}  // namespace quarn::bootstrap
