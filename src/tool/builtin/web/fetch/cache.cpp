// The two process-wide WebFetch caches: fetched pages for 15 minutes within
// a 50 MiB budget, and hosts a domain checker allowed for 5 minutes, at most
// 128. Each has one mutex held for a whole operation; the two are never held
// together. Bodies are copied in and out, so no caller shares stored bytes.

#include <algorithm>
#include <list>
#include <map>
#include <mutex>

#include "tool/builtin/web/fetch/internal.h"

namespace quarn::webfetch {

namespace {

// Under |mu|, |entries| and |order| hold the same keys and |total| is the sum of the entries'
// Size. Code that changes one of them must change the others before unlocking.
struct PageCache {
  std::mutex mu;
  // std::less<> allows lookups by string_view without building a string.
  std::map<std::string, WebFetchCacheEntry, std::less<>> entries;
  std::list<std::string> order;  // least recently used first
  int64_t total = 0;
};

// |expiry| and |order| hold the same keys, so the length of |order| serves as the number of hosts.
struct AllowedHostCache {
  std::mutex mu;
  std::map<std::string, platform::Time, std::less<>> expiry;
  std::list<std::string> order;  // least recently used first
};

PageCache& pageCache() {
  // Created on first use and never deleted, so calls made while the process exits still find a
  // live mutex.
  static auto* cache = new PageCache();
  return *cache;
}

AllowedHostCache& allowedHostCache() {
  static auto* cache = new AllowedHostCache();
  return *cache;
}

// Moves a known key to the most recently used end or adds a new one there. The search is linear in
// the number of keys.
void touchKey(std::list<std::string>& order, std::string_view key) {
  auto it = std::find(order.begin(), order.end(), key);
  if (it != order.end()) {
    order.splice(order.end(), order, it);
  } else {
    order.emplace_back(key);
  }
}

void forgetKey(std::list<std::string>& order, std::string_view key) {
  auto it = std::find(order.begin(), order.end(), key);
  if (it != order.end()) order.erase(it);
}

// Fresh while the expiry lies strictly after |now|.
bool fresh(platform::Time expiresAt, platform::Time now) { return expiresAt.After(now); }

// The caller holds the mutex. The size is subtracted before the erase, which destroys the entry it
// is read from.
void removePageLocked(PageCache& c, std::string_view key) {
  auto it = c.entries.find(key);
  if (it != c.entries.end()) {
    c.total -= it->second.Size;
    c.entries.erase(it);
  }
  forgetKey(c.order, key);
}

// Expired pages go first, whatever their place in the order; only if the rest is still over budget
// are the least recently used ones dropped.
void evictWebFetchCacheEntriesLocked(PageCache& c, platform::Time now) {
  // A copy is walked because removePageLocked erases nodes from |order| itself.
  const std::list<std::string> snapshot = c.order;
  for (const std::string& key : snapshot) {
    auto it = c.entries.find(key);
    if (it == c.entries.end() || !fresh(it->second.ExpiresAt, now)) removePageLocked(c, key);
  }
  while (c.total > kWebFetchCacheBudget && !c.order.empty()) {
    // Copied, since the removal frees the list node that holds this key while the key is still in
    // use.
    const std::string oldest = c.order.front();
    removePageLocked(c, oldest);
  }
}

}  // namespace

std::optional<WebFetchCacheEntry> lookupWebFetchCacheEntry(std::string_view key, platform::Time now) {
  PageCache& c = pageCache();
  std::lock_guard lock(c.mu);
  auto it = c.entries.find(key);
  if (it == c.entries.end()) return std::nullopt;
  if (!fresh(it->second.ExpiresAt, now)) {
    removePageLocked(c, key);
    return std::nullopt;
  }
  // A hit renews the place in the order but not the expiry, so a page that is read often still
  // runs out.
  touchKey(c.order, key);
  return it->second;  // a copy, body included
}

void putWebFetchCacheEntry(std::string_view key, platform::Time now, const WebFetchCacheEntry& entry) {
  if (key.empty()) return;
  // An empty body counts as one byte, so such entries also weigh on the budget.
  const int64_t size = entry.Bytes.empty() ? 1 : static_cast<int64_t>(entry.Bytes.size());
  // A body larger than the whole budget could never stay, and storing it would push out every
  // other page.
  if (size > kWebFetchCacheBudget) return;
  WebFetchCacheEntry stored{entry.Bytes, entry.Code, entry.CodeText, entry.ContentType,
                            now.Add(kWebFetchCacheLifetime), size};
  PageCache& c = pageCache();
  std::lock_guard lock(c.mu);
  auto it = c.entries.find(key);
  if (it != c.entries.end()) {
    // The old size leaves the total before the new one is added below: at a total of 100,
    // replacing 30 bytes with 50 gives 120.
    c.total -= it->second.Size;
    it->second = std::move(stored);
  } else {
    c.entries.emplace(std::string(key), std::move(stored));
  }
  c.total += size;
  // Touched before the eviction, so the new page is last in line; as it fits the budget by itself,
  // it survives.
  touchKey(c.order, key);
  evictWebFetchCacheEntriesLocked(c, now);
}

bool cachedWebFetchAllowedDomain(std::string_view key, platform::Time now) {
  AllowedHostCache& c = allowedHostCache();
  std::lock_guard lock(c.mu);
  auto it = c.expiry.find(key);
  if (it == c.expiry.end()) return false;
  if (!fresh(it->second, now)) {
    c.expiry.erase(it);
    forgetKey(c.order, key);
    return false;
  }
  touchKey(c.order, key);
  return true;
}

void putWebFetchAllowedDomain(std::string_view key, platform::Time now) {
  if (key.empty()) return;
  AllowedHostCache& c = allowedHostCache();
  std::lock_guard lock(c.mu);
  c.expiry.insert_or_assign(std::string(key), now.Add(kWebFetchAllowedHostLifetime));
  touchKey(c.order, key);
  // The host just added is at the back, so the one dropped is the least recently used.
  while (static_cast<int64_t>(c.order.size()) > kWebFetchAllowedHostsKept) {
    c.expiry.erase(c.order.front());
    c.order.pop_front();
  }
}

void resetWebFetchCachesForTest() {
  {
    // The inner scope releases the page mutex before the other one is taken.
    PageCache& c = pageCache();
    std::lock_guard lock(c.mu);
    c.entries.clear();
    c.order.clear();
    c.total = 0;
  }
  AllowedHostCache& c = allowedHostCache();
  std::lock_guard lock(c.mu);
  c.expiry.clear();
  c.order.clear();
}

int64_t webFetchCacheTotalForTest() {
  PageCache& c = pageCache();
  std::lock_guard lock(c.mu);
  return c.total;
}

}  // namespace quarn::webfetch
