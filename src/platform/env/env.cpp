/*
 * Serves environment reads and changes from an in-process list of "K=V" strings, filled from
 * environ when overlay() first runs. Reads hold the lock shared and changes hold it exclusively,
 * and lookups by name rely on the list having one entry per key. Values are copied out before the
 * lock is released, so no caller keeps a reference into the list. LookupEnv stands apart: it
 * searches a list its caller passes and takes no lock.
 */
#include "platform/env/env.h"

#include <pthread.h>

#include <algorithm>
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
  // These four names are the ones std::unique_lock and std::shared_lock call, which lets the
  // functions below use the standard guards.
  void lock() { pthread_rwlock_wrlock(&lock_); }
  void unlock() { pthread_rwlock_unlock(&lock_); }
  void lock_shared() { pthread_rwlock_rdlock(&lock_); }
  void unlock_shared() { pthread_rwlock_unlock(&lock_); }

 private:
  pthread_rwlock_t lock_;
};

// '=' would move the boundary between name and value inside an entry, and NUL would cut the entry
// short once it is passed on as a C string.
bool validName(std::string_view name) {
  return !name.empty() && name.find('=') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

std::string_view keyOf(std::string_view entry) { return entry.substr(0, entry.find('=')); }

struct Overlay {
  EnvLock mu;
  std::vector<std::string> entries;  // "K=V", one per key

  // Takes no lock: it runs inside the initialization of the static in overlay(), which the
  // language lets one thread perform while others wait.
  Overlay() {
    if (environ == nullptr) return;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string_view kv(*e);
      // The C library's getenv finds the first of duplicate keys; so does
      // the copy.
      if (kv.find('=') == std::string_view::npos || keyOf(kv).empty() || find(keyOf(kv)) != entries.end()) {
        continue;
      }
      entries.emplace_back(kv);
    }
  }

  // The caller must hold mu, and the iterator is good only while it does. The size test comes
  // first so that the index stays in range, and the '=' test keeps "PATH" from matching
  // "PATHEXT=x".
  std::vector<std::string>::iterator find(std::string_view name) {
    return std::find_if(entries.begin(), entries.end(), [&](const std::string& kv) {
      return kv.size() > name.size() && kv[name.size()] == '=' && kv.starts_with(name);
    });
  }
};

Overlay& overlay() {
  // Never destroyed: threads still running at exit may read it.
  static Overlay* const state = new Overlay();
  return *state;
}

}  // namespace

std::optional<std::string> Getenv(std::string_view name) {
  if (!validName(name)) return std::nullopt;
  Overlay& o = overlay();
  std::shared_lock lock(o.mu);
  auto it = o.find(name);
  if (it == o.entries.end()) return std::nullopt;
  return it->substr(name.size() + 1);
}

std::string GetenvOr(std::string_view name, std::string_view fallback) {
  std::optional<std::string> v = Getenv(name);
  return v ? std::move(*v) : std::string(fallback);
}

Result<void> Setenv(std::string_view name, std::string_view value) {
  if (!validName(name) || value.find('\0') != std::string_view::npos) {
    return Fail("setenv: invalid argument");
  }
  // Built before the lock is taken, so allocation and copying of the new text do not hold up other
  // threads.
  std::string entry;
  entry.reserve(name.size() + 1 + value.size());
  entry.append(name).append("=").append(value);
  Overlay& o = overlay();
  std::unique_lock lock(o.mu);
  auto it = o.find(name);
  if (it != o.entries.end()) {
    *it = std::move(entry);
  } else {
    o.entries.push_back(std::move(entry));
  }
  return {};
}

Result<void> Unsetenv(std::string_view name) {
  if (!validName(name)) return Fail("unsetenv: invalid argument");
  Overlay& o = overlay();
  std::unique_lock lock(o.mu);
  auto it = o.find(name);
  // erase shifts the later entries down, which keeps their order for Environ().
  if (it != o.entries.end()) o.entries.erase(it);
  return {};
}

std::vector<std::string> Environ() {
  Overlay& o = overlay();
  std::shared_lock lock(o.mu);
  return o.entries;
}

std::optional<std::string_view> LookupEnv(const std::vector<std::string>& env,
                                          std::string_view name) {
  // An empty name would otherwise match an entry that starts with '='.
  if (name.empty()) return std::nullopt;
  // Searches from the back so that the last duplicate wins: with "A=1", "A=2" the result is "2".
  // The returned view points into env and must not outlive it or a change to that entry.
  for (auto it = env.rbegin(); it != env.rend(); ++it) {
    std::string_view kv = *it;
    if (kv.size() > name.size() && kv[name.size()] == '=' && kv.starts_with(name)) {
      return kv.substr(name.size() + 1);
    }
  }
  return std::nullopt;
}

}  // namespace quarn::platform
