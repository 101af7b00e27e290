// The search service: an immutable state (configuration, provider,
// generation) replaced as a whole when the environment changes, and a cache
// of searches and extractions whose keys carry the generation.

#include "tool/builtin/web/search/service.h"

#include <map>
#include <mutex>

#include <fmt/format.h>

#include "platform/crypto/crypto.h"
#include "platform/text/text.h"
#include "platform/time/time.h"
#include "tool/builtin/web/search/internal.h"

namespace quarn::websearch {

namespace {

// Applies to searches and extractions separately, so the cache can hold up to 256 entries in
// total.
constexpr size_t kSearchCacheEntries = 128;

// Filled once, then shared as pointer to const. Descriptor and Provider stay empty while search is
// disabled, and ConfigError is set only when the service's first build failed; activeState sorts
// out these cases, so its callers can use both pointers unchecked.
struct ServiceState {
  SearchServiceConfig Config;
  const SearchProviderDescriptor* Descriptor = nullptr;
  std::shared_ptr<SearchProvider> Provider;
  std::optional<platform::Error> ConfigError;
  uint64_t Generation = 0;
};

// Gives the copy its own top-level object, so that a caller who sets a member on a returned result
// does not change the cached one.
jsonvalue::Object cachedMetadata(const jsonvalue::Object& metadata) {
  if (metadata.IsNull() || metadata.empty()) return {};
  auto out = jsonvalue::Object::New();
  for (const jsonvalue::Member& m : metadata.Members()) out.Set(std::string(m.key), m.value);
  return out;
}

std::vector<protocol::WebSearchResult> copyResults(const std::vector<protocol::WebSearchResult>& results) {
  std::vector<protocol::WebSearchResult> out = results;
  for (auto& r : out) r.Metadata = cachedMetadata(r.Metadata);
  return out;
}

// Each method holds the lock for its whole run and copies entries on the way in and out, so no
// caller gets a reference into the maps. Nothing sweeps out old entries: an expired one stays
// until it is looked up, evicted or cleared.
class SearchCache {
 public:
  std::optional<std::vector<protocol::WebSearchResult>> getSearch(const std::string& key, platform::Time now) {
    std::lock_guard lock(mu_);
    auto it = search_.find(key);
    if (it == search_.end()) return std::nullopt;
    // The expiry moment itself counts as expired: an entry that expires at second 160 is still
    // served at 159 but erased at 160.
    if (!now.Before(it->second.first)) {
      search_.erase(it);
      return std::nullopt;
    }
    return copyResults(it->second.second);
  }
  void putSearch(const std::string& key, const std::vector<protocol::WebSearchResult>& results, platform::Time expiry) {
    std::lock_guard lock(mu_);
    // Makes room by dropping the entry with the lowest key. The keys are hashes, so this is in
    // effect an arbitrary entry, not the oldest.
    if (search_.size() >= kSearchCacheEntries) search_.erase(search_.begin());
    search_[key] = {expiry, copyResults(results)};
  }
  std::optional<protocol::WebFetchResponse> getExtract(const std::string& key, platform::Time now) {
    std::lock_guard lock(mu_);
    auto it = extract_.find(key);
    if (it == extract_.end()) return std::nullopt;
    if (!now.Before(it->second.first)) {
      extract_.erase(it);
      return std::nullopt;
    }
    protocol::WebFetchResponse copy = it->second.second;
    copy.Metadata = cachedMetadata(copy.Metadata);
    return copy;
  }
  void putExtract(const std::string& key, const protocol::WebFetchResponse& response, platform::Time expiry) {
    std::lock_guard lock(mu_);
    if (extract_.size() >= kSearchCacheEntries) extract_.erase(extract_.begin());
    protocol::WebFetchResponse copy = response;
    copy.Metadata = cachedMetadata(copy.Metadata);
    extract_[key] = {expiry, std::move(copy)};
  }
  void clear() {
    std::lock_guard lock(mu_);
    search_.clear();
    extract_.clear();
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::pair<platform::Time, std::vector<protocol::WebSearchResult>>> search_;
  std::map<std::string, std::pair<platform::Time, protocol::WebFetchResponse>> extract_;
};

std::string hashedSearchCacheKey(uint64_t generation, const jsonvalue::Value& value) {
  // Written by hand so the keys keep their documented order.
  const std::string text = fmt::format("{{\"generation\":{},\"value\":{}}}", generation, jsonvalue::Stringify(value));
  return platform::SHA256Hex(text);
}

// Expects a request that has been through normalizeServiceSearchRequest, so that "cats" and " cats
// " share an entry. A new request field that affects the results must be added here, or different
// requests would get the same cached answer.
jsonvalue::Value searchKeyValue(const protocol::WebSearchRequest& r) {
  // The key never leaves the process: the writer's key order serves.
  auto o = jsonvalue::Object::New();
  o.Set("AllowedDomains", jsonStringList(r.AllowedDomains));
  o.Set("BlockedDomains", jsonStringList(r.BlockedDomains));
  o.Set("Count", r.Count);
  o.Set("Country", r.Country);
  o.Set("Freshness", r.Freshness);
  o.Set("Language", r.Language);
  o.Set("Query", r.Query);
  o.Set("SearchLanguage", r.SearchLanguage);
  return o;
}

// Fills blank options from the configuration before the key is made, so leaving out the country
// and naming the default one lead to the same entry.
protocol::WebSearchRequest normalizeServiceSearchRequest(protocol::WebSearchRequest r, const SearchServiceConfig& c) {
  r.Query = platform::TrimSpace(r.Query);
  r.AllowedDomains = normalizeSearchDomains(r.AllowedDomains);
  r.BlockedDomains = normalizeSearchDomains(r.BlockedDomains);
  if (r.Count <= 0) r.Count = c.DefaultCount;
  // The bounds apply to the configured default as well: a request for 50 becomes 20, and a default
  // of 0 becomes 1.
  r.Count = std::clamp<int64_t>(r.Count, 1, 20);
  if (platform::IsBlank(r.Country)) r.Country = c.Country;
  if (platform::IsBlank(r.Language)) r.Language = c.Language;
  if (platform::IsBlank(r.SearchLanguage)) r.SearchLanguage = c.SearchLanguage;
  if (platform::IsBlank(r.Freshness)) r.Freshness = c.Freshness;
  return r;
}

jsonvalue::Object progressEvent(std::string_view type, std::string_view provider, std::string_view query) {
  return jsonvalue::Object{{"provider", provider}, {"query", query}, {"type", type}};
}

// Serves searches and page extractions from the current state. Calls take their own reference to
// that state, so they run on unhindered while UpdateEnvironment builds and swaps in the next one.
class SearchService final : public web::Provider {
 public:
  SearchService(const env::Map& environment, HostResolver resolver)
      : environment_(environment), resolver_(std::move(resolver)) {
    auto built = buildState(environment_);
    if (built) {
      state_ = std::move(*built);
    } else {
      // A bad configuration does not stop construction. The error is kept in the state, and each
      // search reports it until UpdateEnvironment builds a working one.
      auto failed = std::make_shared<ServiceState>();
      failed->ConfigError = built.error();
      failed->Generation = 1;
      // Marks 1 as used by the failed state, so the next build gets generation 2 or higher.
      nextGeneration_ = 1;
      state_ = std::move(failed);
    }
  }

  // Has three outcomes: an empty optional leaves the page to the caller, a failure means
  // extraction was tried or due but went wrong, and a response is the extracted page.
  platform::Result<std::optional<protocol::WebFetchResponse>> Fetch(
      const platform::Context& ctx, const protocol::WebFetchRequest& request) override {
    const std::optional<protocol::WebFetchResponse> notHandled;
    // Without a usable state the page is left to WebFetch: search is off by
    // default, and that must not make every fetch fail.
    auto state = activeState();
    if (!state) return notHandled;
    const ServiceState& s = **state;
    if (!s.Config.UseProviderExtract || !s.Descriptor->SupportsExtract) return notHandled;
    if (!s.Provider->CanExtract()) {
      return platform::Fail(fmt::format("WebSearch provider {} 未实现内容提取", s.Descriptor->ID));
    }
    // From here on only the validated URL is used, both for the cache key and for the provider.
    auto url = validateProviderExtractURL(ctx, request.URL, resolver_);
    if (!url) return platform::Fail(url.error());
    const std::string key = hashedSearchCacheKey(s.Generation, jsonvalue::Value(*url));
    const platform::Time now = platform::Now();
    const platform::Duration ttl = std::chrono::nanoseconds(std::chrono::seconds(s.Config.CacheTTLSeconds));
    if (s.Config.CacheTTLSeconds > 0) {
      if (auto hit = cache_.getExtract(key, now)) return hit;
    }
    auto response = s.Provider->Extract(ctx, protocol::WebFetchRequest{.Prompt = request.Prompt, .URL = *url});
    if (!response) {
      return platform::Fail(platform::Error::Wrap(s.Descriptor->ID + " extract: ", response.error()));
    }
    response->Provider = s.Descriptor->ID;
    if (response->URL.empty()) response->URL = *url;
    // A response with a code of 400 or more is returned but not stored, so a page that gave 404 is
    // asked for again next time.
    if (s.Config.CacheTTLSeconds > 0 && response->Code < 400) cache_.putExtract(key, *response, now.Add(ttl));
    return std::optional<protocol::WebFetchResponse>(std::move(*response));
  }

  platform::Result<std::vector<protocol::WebSearchResult>> Search(const platform::Context& ctx,
                                                                   const protocol::WebSearchRequest& request) override {
    return SearchWithProgress(ctx, request, {});
  }

  platform::Result<std::vector<protocol::WebSearchResult>> SearchWithProgress(
      const platform::Context& ctx, const protocol::WebSearchRequest& asked,
      const web::ProgressEvent& progress) override {
    auto state = activeState();
    if (!state) return platform::Fail(state.error());
    // The reference stays valid because the local state shares ownership; s and id would otherwise
    // dangle if an update replaced the state during the provider's call.
    const ServiceState& s = **state;
    const protocol::WebSearchRequest request = normalizeServiceSearchRequest(asked, s.Config);
    if (request.Query.empty()) return platform::Fail("WebSearch query 不能为空");
    // Tested after normalization, so a list that held only blank entries is empty by now and does
    // not count as given.
    if (!request.AllowedDomains.empty() && !request.BlockedDomains.empty()) {
      return platform::Fail("WebSearch 不能同时指定 allowed_domains 和 blocked_domains");
    }
    const std::string key = hashedSearchCacheKey(s.Generation, searchKeyValue(request));
    const platform::Time now = platform::Now();
    const std::string& id = s.Descriptor->ID;
    auto send = [&](const jsonvalue::Object& event) {
      if (progress) progress(event);
    };
    if (s.Config.CacheTTLSeconds > 0) {
      // A hit skips the provider and the provider_selected event; the caller sees search_cache_hit
      // instead.
      if (auto hit = cache_.getSearch(key, now)) {
        send(progressEvent("search_cache_hit", id, request.Query));
        return std::move(*hit);
      }
    }
    send(progressEvent("provider_selected", id, request.Query));
    auto found = s.Provider->Search(ctx, request, progress);
    if (!found) return platform::Fail(platform::Error::Wrap(id + " search: ", found.error()));
    // Cleaning comes before filtering, so the domain check sees the final URLs. The lists are
    // applied here whatever the provider did with them, and the cache stores the filtered results,
    // including an empty list.
    std::vector<protocol::WebSearchResult> results =
        filterTypedSearchResults(normalizeServiceResults(*found, id), request.AllowedDomains, request.BlockedDomains);
    if (s.Config.CacheTTLSeconds > 0) {
      const platform::Duration ttl = std::chrono::nanoseconds(std::chrono::seconds(s.Config.CacheTTLSeconds));
      // The lifetime runs from before the provider was asked: with a TTL of 60 seconds and a
      // search that takes 5, the entry lasts 55 more.
      cache_.putSearch(key, results, now.Add(ttl));
    }
    return results;
  }

  // Applies all changes or none: if the build fails, the old environment, state and cache stay in
  // use. The lock is held throughout, so two updates at once cannot lose each other's changes.
  platform::Result<void> UpdateEnvironment(const env::Map& changes) override {
    if (changes.empty()) return {};
    std::lock_guard lock(mu_);
    env::Map next = environment_;
    for (const auto& [k, v] : changes) next[k] = v;
    auto built = buildState(next);
    if (!built) return platform::Fail(built.error());
    environment_ = std::move(next);
    {
      // Taken only for the swap, after the build is done, so searches need not wait while a
      // provider is being built.
      std::lock_guard stateLock(stateMu_);
      state_ = std::move(*built);
    }
    // A search still running on the old state may store its result after this. Its key carries the
    // old generation, so later searches won't find it.
    cache_.clear();
    return {};
  }

 private:
  // Changes nextGeneration_ without locking, so it must run under mu_ or in the constructor. A
  // failed provider build still uses up a number; gaps do no harm, because generations only need
  // to differ.
  platform::Result<std::shared_ptr<const ServiceState>> buildState(const env::Map& environment) {
    auto read = searchServiceConfigFromEnvironment(environment);
    if (!read) return platform::Fail(read.error());
    auto state = std::make_shared<ServiceState>();
    state->Config = read->Config;
    state->Generation = ++nextGeneration_;
    // Disabled search is a valid state, not a build error, so an update may switch search off;
    // activeState then turns requests down.
    if (state->Config.Enabled) {
      auto built = buildSearchProvider(read->APIKey, state->Config, resolver_);
      if (!built) return platform::Fail(built.error());
      state->Descriptor = built->Descriptor;
      state->Provider = std::move(built->Provider);
    }
    return std::shared_ptr<const ServiceState>(std::move(state));
  }

  // The recorded error is checked before Enabled, because a failed state holds a default
  // configuration and would otherwise hide the real cause.
  platform::Result<std::shared_ptr<const ServiceState>> activeState() const {
    std::shared_ptr<const ServiceState> s;
    {
      std::lock_guard lock(stateMu_);
      s = state_;
    }
    if (!s) return platform::Fail("WebSearch service 未初始化");
    if (s->ConfigError) return platform::Fail(*s->ConfigError);
    if (!s->Config.Enabled) return platform::Fail("WebSearch 未启用");
    if (!s->Provider || s->Descriptor == nullptr) return platform::Fail("WebSearch provider 未配置");
    return s;
  }

  // Serializes updates and guards environment_ and nextGeneration_. Where both locks are needed,
  // it is taken before stateMu_.
  std::mutex mu_;
  env::Map environment_;
  const HostResolver resolver_;
  uint64_t nextGeneration_ = 0;
  mutable std::mutex stateMu_;  // guards only the pointer, never held across a call
  std::shared_ptr<const ServiceState> state_;
  SearchCache cache_;
};

}  // namespace

std::shared_ptr<web::Provider> NewSearchServiceFromEnv(const env::Map& environment) {
  // Passes an empty resolver; newSearchService is the way to supply one, which then serves both
  // URL validation and the building of providers.
  return newSearchService(environment, {});
}

std::shared_ptr<web::Provider> newSearchService(const env::Map& environment, HostResolver resolver) {
  return std::make_shared<SearchService>(environment, std::move(resolver));
}

}  // namespace quarn::websearch
