// The web search configuration: QUARN_WEBSEARCH_CONFIG (one JSON object,
// read strictly) and QUARN_WEBSEARCH_API_KEY from the session environment,
// normalised and checked against the registry of the six providers.

#include <array>

#include <fmt/format.h>

#include "platform/text/text.h"
#include "tool/builtin/web/search/internal.h"

namespace quarn::websearch {

// Declared outside the unnamed namespace below so that they keep external linkage; inside it they
// would name different functions, private to this source, and the registry would not link.
std::shared_ptr<SearchProvider> newAnySearchProvider(const SearchProviderOptions& options);
std::shared_ptr<SearchProvider> newBraveSearchProvider(const SearchProviderOptions& options);
std::shared_ptr<SearchProvider> newSearXNGSearchProvider(const SearchProviderOptions& options);
std::shared_ptr<SearchProvider> newExaSearchProvider(const SearchProviderOptions& options);
std::shared_ptr<SearchProvider> newFirecrawlSearchProvider(const SearchProviderOptions& options);
std::shared_ptr<SearchProvider> newTavilySearchProvider(const SearchProviderOptions& options);

namespace {

constexpr std::string_view kConfigEnv = "QUARN_WEBSEARCH_CONFIG";
constexpr std::string_view kAPIKeyEnv = "QUARN_WEBSEARCH_API_KEY";
constexpr int64_t kDefaultCount = 5;
// SearchInputSchema states the same upper bound of 20 for the tool's count argument, so the two
// need to change together.
constexpr int64_t kMaxCount = 20;
constexpr int64_t kDefaultTimeoutSeconds = 20;
// Applies when the configuration does not mention the cache lifetime; an explicit 0 is kept.
constexpr int64_t kDefaultCacheTTLSeconds = 900;

// The factory is a template argument, so the lambda captures nothing and each instantiation calls
// its own factory. The two flags are, in order, whether an API key is required and whether content
// extraction is supported; swapping them would still compile.
template <auto Make>
SearchProviderDescriptor descriptor(std::string id, std::string base, bool key, bool extract) {
  return SearchProviderDescriptor{
      std::move(id), std::move(base), key, extract,
      [](const SearchProviderOptions& o) -> platform::Result<std::shared_ptr<SearchProvider>> { return Make(o); }};
}

const std::vector<SearchProviderDescriptor>& registry() {
  // Built on first use and never freed, so the pointers that lookupSearchProvider hands out stay
  // valid until the process ends. IDs must be lower case, because lookups lower the name they
  // search for. An empty base, as for searxng, makes base_url mandatory in the configuration.
  static const auto* table = new std::vector<SearchProviderDescriptor>{
      descriptor<newAnySearchProvider>("anysearch", "https://api.anysearch.com", false, false),
      descriptor<newBraveSearchProvider>("brave", "https://api.search.brave.com", true, false),
      descriptor<newTavilySearchProvider>("tavily", "https://api.tavily.com", true, true),
      descriptor<newExaSearchProvider>("exa", "https://api.exa.ai", true, true),
      descriptor<newFirecrawlSearchProvider>("firecrawl", "https://api.firecrawl.dev", true, true),
      descriptor<newSearXNGSearchProvider>("searxng", "", false, false),
  };
  return *table;
}

// Marks errors found while decoding the configuration text. Errors from
// validateSearchServiceConfig carry their own wording and do not pass through here.
platform::Error formatError(const platform::Error& cause) {
  return platform::Error::Wrap("WebSearch 配置格式无效: ", cause);
}

// Strict readers: null keeps the zero value, any other wrong type fails.
platform::Result<void> readBool(const jsonvalue::Value& v, std::string_view key, bool& out) {
  if (v.IsAbsent()) return {};
  if (!v.IsBool()) return platform::Fail(fmt::format("json: field \"{}\" must be a boolean", key));
  out = v.AsBool();
  return {};
}

platform::Result<void> readString(const jsonvalue::Value& v, std::string_view key, std::string& out) {
  if (v.IsAbsent()) return {};
  if (!v.IsString()) return platform::Fail(fmt::format("json: field \"{}\" must be a string", key));
  out = std::string(v.AsString());
  return {};
}

platform::Result<void> readInt(const jsonvalue::Value& v, std::string_view key, int64_t& out) {
  if (v.IsAbsent()) return {};
  if (v.IsNumber()) {
    // The number is parsed from its text form, so 5 is accepted while a fraction such as 2.5 falls
    // through to the error below instead of being rounded.
    auto parsed = platform::ParseInt(jsonvalue::StringValue(v));
    if (parsed.error == platform::NumError::kNone) {
      out = parsed.value;
      return {};
    }
  }
  return platform::Fail(fmt::format("json: field \"{}\" must be an integer", key));
}

// Reads the nested settings object. A missing or null value gives the defaults, and an unknown key
// fails, so a misspelt setting is reported rather than ignored.
platform::Result<AnySearchConfig> readAnySearch(const jsonvalue::Value& v) {
  AnySearchConfig c;
  if (v.IsAbsent()) return c;
  if (!v.IsObject()) return platform::Fail("json: field \"anysearch\" must be an object");
  for (const jsonvalue::Member& m : v.AsObject().Members()) {
    const std::string_view key = m.key;
    platform::Result<void> ok;
    if (key == "domain") {
      ok = readString(m.value, key, c.Domain);
    } else if (key == "tag") {
      ok = readString(m.value, key, c.Tag);
    } else if (key == "content_types") {
      if (!m.value.IsAbsent()) {
        if (!m.value.IsList()) return platform::Fail("json: field \"content_types\" must be a list of strings");
        for (const jsonvalue::Value& item : m.value.AsList().Items()) {
          // Null items are let through here; an entry that is blank after trimming is dropped
          // later by normalizeAnySearchContentTypes.
          if (!item.IsAbsent() && !item.IsString()) {
            return platform::Fail("json: field \"content_types\" must be a list of strings");
          }
          c.ContentTypes.push_back(jsonvalue::StringValue(item));
        }
      }
    } else if (key == "params") {
      if (!m.value.IsAbsent()) {
        if (!m.value.IsObject()) return platform::Fail("json: field \"params\" must be an object");
        c.Params = m.value.AsObject();
      }
    } else {
      return platform::Fail(fmt::format("json: unknown field \"{}\"", key));
    }
    if (!ok) return platform::Fail(ok.error());
  }
  return c;
}

// Copies the fields as written, without defaults or range checks; normalizeSearchServiceConfig and
// validateSearchServiceConfig do that afterwards. A JSON null counts as an empty configuration,
// while a list or a string fails. A new setting needs its own branch here, or configurations that
// use it are refused as having an unknown field.
platform::Result<SearchServiceConfig> decodeConfig(const jsonvalue::Value& v) {
  SearchServiceConfig c;
  if (v.IsAbsent()) return c;
  if (!v.IsObject()) return platform::Fail("json: the configuration must be an object");
  for (const jsonvalue::Member& m : v.AsObject().Members()) {
    const std::string_view key = m.key;
    platform::Result<void> ok;
    if (key == "enabled") ok = readBool(m.value, key, c.Enabled);
    else if (key == "provider") ok = readString(m.value, key, c.Provider);
    else if (key == "base_url") ok = readString(m.value, key, c.BaseURL);
    else if (key == "allow_private_network") ok = readBool(m.value, key, c.AllowPrivateNetwork);
    else if (key == "use_provider_extract") ok = readBool(m.value, key, c.UseProviderExtract);
    else if (key == "default_count") ok = readInt(m.value, key, c.DefaultCount);
    else if (key == "timeout_seconds") ok = readInt(m.value, key, c.TimeoutSeconds);
    else if (key == "cache_ttl_seconds") ok = readInt(m.value, key, c.CacheTTLSeconds);
    else if (key == "country") ok = readString(m.value, key, c.Country);
    else if (key == "language") ok = readString(m.value, key, c.Language);
    else if (key == "search_language") ok = readString(m.value, key, c.SearchLanguage);
    else if (key == "freshness") ok = readString(m.value, key, c.Freshness);
    else if (key == "search_depth") ok = readString(m.value, key, c.SearchDepth);
    else if (key == "extract_depth") ok = readString(m.value, key, c.ExtractDepth);
    else if (key == "anysearch") {
      auto any = readAnySearch(m.value);
      if (!any) return platform::Fail(any.error());
      c.AnySearch = std::move(*any);
    } else {
      return platform::Fail(fmt::format("json: unknown field \"{}\"", key));
    }
    if (!ok) return platform::Fail(ok.error());
  }
  return c;
}

// A missing variable and a blank one look the same to callers.
std::string envValue(const env::Map& environment, std::string_view name) {
  auto it = environment.find(std::string(name));
  return it == environment.end() ? std::string() : platform::TrimSpace(it->second);
}

}  // namespace

// Maps any input to one of two values: " Advanced " becomes "advanced", while an empty or unknown
// depth such as "deep" becomes "basic" without an error.
std::string normalizeSearchDepth(std::string_view depth) {
  return platform::ToLower(platform::TrimSpace(depth)) == "advanced" ? "advanced" : "basic";
}

// Trims and lowers each entry, then drops blanks and repeats, keeping the order of first
// appearance. For example, " Web", "web", "" and "News" become "web" and "news".
std::vector<std::string> normalizeAnySearchContentTypes(const std::vector<std::string>& types) {
  std::vector<std::string> out;
  for (const std::string& t : types) {
    std::string v = platform::ToLower(platform::TrimSpace(t));
    if (v.empty() || std::find(out.begin(), out.end(), v) != out.end()) continue;
    out.push_back(std::move(v));
  }
  return out;
}

// Brings a decoded configuration into the form that validation expects: names trimmed, the
// provider and freshness in lower case, numbers in range. It never fails; unusable numbers are
// replaced.
SearchServiceConfig normalizeSearchServiceConfig(SearchServiceConfig c) {
  c.Provider = platform::ToLower(platform::TrimSpace(c.Provider));
  c.BaseURL = platform::TrimSpace(c.BaseURL);
  // Zero and negative counts mean unset and become 5, and only then does the clamp cut large ones,
  // so -3 gives 5 and 50 gives 20. Clamping first would turn -3 into 1.
  if (c.DefaultCount <= 0) c.DefaultCount = kDefaultCount;
  c.DefaultCount = std::clamp<int64_t>(c.DefaultCount, 1, kMaxCount);
  if (c.TimeoutSeconds <= 0) c.TimeoutSeconds = kDefaultTimeoutSeconds;
  // Zero stays zero here, because this function cannot tell an explicit 0 from a missing setting;
  // searchServiceConfigFromEnvironment makes that distinction from the JSON.
  if (c.CacheTTLSeconds < 0) c.CacheTTLSeconds = 0;
  c.Country = platform::TrimSpace(c.Country);
  c.Language = platform::TrimSpace(c.Language);
  c.SearchLanguage = platform::TrimSpace(c.SearchLanguage);
  c.Freshness = platform::ToLower(platform::TrimSpace(c.Freshness));
  c.SearchDepth = normalizeSearchDepth(c.SearchDepth);
  c.ExtractDepth = normalizeSearchDepth(c.ExtractDepth);
  c.AnySearch.Domain = platform::TrimSpace(c.AnySearch.Domain);
  c.AnySearch.Tag = platform::TrimSpace(c.AnySearch.Tag);
  c.AnySearch.ContentTypes = normalizeAnySearchContentTypes(c.AnySearch.ContentTypes);
  // An empty params object is reset to the default, so {} and a missing params setting look the
  // same afterwards.
  if (!c.AnySearch.Params.IsNull() && c.AnySearch.Params.empty()) c.AnySearch.Params = {};
  return c;
}

// Ignores case and surrounding spaces. Returns null for a blank or unknown name; the caller does
// not own the result.
const SearchProviderDescriptor* lookupSearchProvider(std::string_view id) {
  const std::string key = platform::ToLower(platform::TrimSpace(id));
  if (key.empty()) return nullptr;
  for (const auto& d : registry()) {
    if (d.ID == key) return &d;
  }
  return nullptr;
}

// Expects a normalised configuration and reports the first problem found. A disabled service
// passes whatever its other settings hold, so an incomplete configuration does no harm until it is
// enabled.
platform::Result<void> validateSearchServiceConfig(std::string_view apiKey, const SearchServiceConfig& c) {
  if (!c.Enabled) return {};
  const SearchProviderDescriptor* d = lookupSearchProvider(c.Provider);
  if (d == nullptr) {
    if (c.Provider.empty()) return platform::Fail("WebSearch 已启用但未选择 provider");
    return platform::Fail(fmt::format("WebSearch provider 不支持: {}", c.Provider));
  }
  if (d->RequiresAPIKey && platform::IsBlank(apiKey)) {
    return platform::Fail(fmt::format("WebSearch provider {} 缺少 API key", d->ID));
  }
  // A configured base URL replaces the provider's default. Both go through the same URL check, so
  // a plain http base needs allow_private_network.
  const std::string base = c.BaseURL.empty() ? d->DefaultBaseURL : c.BaseURL;
  if (base.empty()) return platform::Fail(fmt::format("WebSearch provider {} 缺少 base URL", d->ID));
  if (auto ok = validateProviderBaseURL(base, c.AllowPrivateNetwork); !ok) {
    return platform::Fail(platform::Error::Wrap(fmt::format("WebSearch provider {} base URL 无效: ", d->ID), ok.error()));
  }
  if (c.UseProviderExtract && !d->SupportsExtract) {
    return platform::Fail(fmt::format("WebSearch provider {} 不支持内容提取", d->ID));
  }
  return {};
}

// Decodes, normalises and validates, in that order, and returns the configuration with the trimmed
// key. The key is read separately and is not a field of the JSON.
platform::Result<SearchConfigRead> searchServiceConfigFromEnvironment(const env::Map& environment) {
  const std::string text = envValue(environment, kConfigEnv);
  const std::string key = envValue(environment, kAPIKeyEnv);
  if (text.empty()) {
    SearchServiceConfig zero;
    // Set by hand because normalisation would leave the lifetime at 0. This path skips validation,
    // as there are no settings to check.
    zero.CacheTTLSeconds = kDefaultCacheTTLSeconds;
    return SearchConfigRead{normalizeSearchServiceConfig(std::move(zero)), key};
  }
  size_t consumed = 0;
  // Reads one value and reports where it ended, so that whatever follows can be judged separately.
  auto first = jsonvalue::DecodeFirst(text, consumed);
  if (!first) return platform::Fail(formatError(first.error()));
  auto decoded = decodeConfig(*first);
  if (!decoded) return platform::Fail(formatError(decoded.error()));
  const std::string_view rest = platform::TrimSpaceView(std::string_view(text).substr(consumed));
  if (!rest.empty()) {
    // Trailing text fails either way; this only picks the message. With "{} {}" a second value
    // follows and the single-object message is given, while text that does not decode gives a
    // format error.
    if (jsonvalue::DecodeStrict(rest)) return platform::Fail("WebSearch 配置只能包含一个 JSON 对象");
    size_t more = 0;
    if (auto second = jsonvalue::DecodeFirst(rest, more); second) {
      return platform::Fail("WebSearch 配置只能包含一个 JSON 对象");
    } else {
      return platform::Fail(formatError(second.error()));
    }
  }
  SearchServiceConfig config = normalizeSearchServiceConfig(std::move(*decoded));
  // Looks at the original JSON, since the decoded number no longer shows whether the key was
  // present. Without the key the lifetime becomes 900; a written 0 stays 0 and a written -5 has
  // become 0. The object test comes first because a JSON null also gets this far.
  if (!first->IsObject() || !first->AsObject().Has("cache_ttl_seconds")) config.CacheTTLSeconds = kDefaultCacheTTLSeconds;
  if (auto ok = validateSearchServiceConfig(key, config); !ok) return platform::Fail(ok.error());
  return SearchConfigRead{std::move(config), key};
}

}  // namespace quarn::websearch
