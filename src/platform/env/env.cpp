#include "platform/env/env.h"

#include <pthread.h>

#include <cstdlib>
#include <mutex>
#include <shared_mutex>

extern char** environ;

namespace quarn::platform {
namespace {

// Writers are preferred so a Setenv is not starved by a stream of spawns;
// no caller ever takes the lock twice, which that kind requires.
class EnvLock {
 public:
  EnvLock() {
    pthread_rwlockattr_t attr;
    pthread_rwlockattr_init(&attr);
    pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    pthread_rwlock_init(&lock_, &attr);
    pthread_rwlockattr_destroy(&attr);
  }
  void lock() { pthread_rwlock_wrlock(&lock_); }
  void unlock() { pthread_rwlock_unlock(&lock_); }
  void lock_shared() { pthread_rwlock_rdlock(&lock_); }
  void unlock_shared() { pthread_rwlock_unlock(&lock_); }

 private:
  pthread_rwlock_t lock_;
};

EnvLock& envMutex() {
  static EnvLock mu;  // no destructor: threads still running at exit may use it
  return mu;
}

bool validName(std::string_view name) {
  return !name.empty() && name.find('=') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

}  // namespace

std::optional<std::string> Getenv(std::string_view name) {
  if (!validName(name)) return std::nullopt;
  std::string key(name);
  std::shared_lock lock(envMutex());
  const char* v = ::getenv(key.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::string GetenvOr(std::string_view name, std::string_view fallback) {
  std::optional<std::string> v = Getenv(name);
  return v ? std::move(*v) : std::string(fallback);
}

Result<void> Setenv(std::string_view name, std::string_view value) {
  if (!validName(name) || value.find('\0') != std::string_view::npos) {
    return Fail("setenv: invalid argument");
  }
  std::string key(name), val(value);
  std::unique_lock lock(envMutex());
  if (::setenv(key.c_str(), val.c_str(), 1) != 0) return Fail("setenv: cannot allocate memory");
  return {};
}

Result<void> Unsetenv(std::string_view name) {
  if (!validName(name)) return Fail("unsetenv: invalid argument");
  std::string key(name);
  std::unique_lock lock(envMutex());
  ::unsetenv(key.c_str());
  return {};
}

std::vector<std::string> Environ() {
  std::vector<std::string> out;
  std::shared_lock lock(envMutex());
  if (environ == nullptr) return out;
  size_t n = 0;
  while (environ[n] != nullptr) ++n;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) out.emplace_back(environ[i]);
  return out;
}

std::optional<std::string_view> LookupEnv(const std::vector<std::string>& env,
                                          std::string_view name) {
  if (name.empty()) return std::nullopt;
  for (auto it = env.rbegin(); it != env.rend(); ++it) {
    std::string_view kv = *it;
    if (kv.size() > name.size() && kv[name.size()] == '=' && kv.starts_with(name)) {
      return kv.substr(name.size() + 1);
    }
  }
  return std::nullopt;
}

}  // namespace quarn::platform
