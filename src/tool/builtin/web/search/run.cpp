/*
 * Turns the model's raw input into a typed request, runs one search and builds both a text answer
 * and a structured one. The input is parsed strictly, then the host's adapter is asked, or the
 * service if there is no adapter. The typed results become JSON objects, are filtered by domain,
 * and feed both forms of the answer. Progress events pass through a wrapper that stamps each with
 * one shared ID and the time since the start. Failures in parsing or searching come back as tool
 * error results, not as failed Results.
 */
#include "tool/builtin/web/search/run.h"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "platform/text/text.h"
#include "platform/time/time.h"
#include "tool/builtin/web/search/internal.h"

namespace quarn::websearch {

namespace {

// The full set of accepted input fields: parseWebSearchInput refuses a call that has another key,
// so a new option must be added here as well as read there.
constexpr std::array<std::string_view, 8> kSearchInputKeys = {
    "query", "allowed_domains", "blocked_domains", "count", "country", "freshness", "language", "search_lang"};

// A missing number gives 0, which the service later replaces with its configured default count.
platform::Result<int64_t> optionalWebSearchInt(const jsonvalue::Object& input, std::string_view key) {
  const jsonvalue::Value* v = input.Find(key);
  if (v == nullptr || v->IsAbsent()) return int64_t{0};
  // Text is refused even if it spells a number: "5" ends in the error below, while 5 is accepted.
  if (auto exact = jsonvalue::IntValueStrict(*v); exact && !v->IsString()) return *exact;
  if (!v->IsString() && !v->IsBool()) {
    // Whole-valued floats count as integers: 5.0 gives 5, but 5.5 falls through to the error.
    if (auto f = jsonvalue::FiniteFloatValue(*v); f && std::trunc(*f) == *f) {
      // Clamped as a double first: a huge count converts without overflow.
      const double limit = 9.0e18;
      // The limit lies below the largest int64_t, about 9.22e18, so the cast stays in range: 1e30
      // becomes 9.0e18. The service brings such a count down to 20.
      return static_cast<int64_t>(std::clamp(*f, -limit, limit));
    }
  }
  return platform::Fail(fmt::format("{} must be an integer", key));
}

platform::Result<std::string> optionalWebSearchString(const jsonvalue::Object& input, std::string_view key) {
  const jsonvalue::Value* v = input.Find(key);
  if (v == nullptr || v->IsAbsent()) return std::string();
  if (!v->IsString()) return platform::Fail(fmt::format("{} must be a string", key));
  return std::string(v->AsString());
}

// Only a missing key gives an empty list; a key that is present must hold a list.
platform::Result<std::vector<std::string>> optionalWebSearchStringArray(const jsonvalue::Object& input,
                                                                        std::string_view key) {
  const jsonvalue::Value* v = input.Find(key);
  if (v == nullptr) return std::vector<std::string>{};
  if (!v->IsList()) return platform::Fail(fmt::format("{} must be an array of strings", key));
  std::vector<std::string> out;
  size_t index = 0;
  for (const jsonvalue::Value& item : v->AsList().Items()) {
    // The index is zero-based: ["a.com", 5] under allowed_domains reports "allowed_domains[1] must
    // be a string".
    if (!item.IsString()) return platform::Fail(fmt::format("{}[{}] must be a string", key, index));
    out.emplace_back(item.AsString());
    ++index;
  }
  return out;
}

// Stops at the first problem, so the order of the checks decides which error the model sees:
// unknown fields, then the query, the domain lists, the count and the plain strings.
platform::Result<protocol::WebSearchRequest> parseWebSearchInput(const jsonvalue::Object& input) {
  for (const jsonvalue::Member& m : input.Members()) {
    const std::string_view key = m.key;
    if (std::find(kSearchInputKeys.begin(), kSearchInputKeys.end(), key) == kSearchInputKeys.end()) {
      return platform::Fail(fmt::format("unrecognized input field {}", platform::Quote(key)));
    }
  }
  const jsonvalue::Value* query = input.Find("query");
  if (query == nullptr || query->IsAbsent()) return platform::Fail("missing required query");
  if (!query->IsString()) return platform::Fail("query must be a string");
  protocol::WebSearchRequest r;
  r.Query = std::string(query->AsString());
  auto allowed = optionalWebSearchStringArray(input, "allowed_domains");
  if (!allowed) return platform::Fail(allowed.error());
  r.AllowedDomains = std::move(*allowed);
  auto blocked = optionalWebSearchStringArray(input, "blocked_domains");
  if (!blocked) return platform::Fail(blocked.error());
  r.BlockedDomains = std::move(*blocked);
  auto count = optionalWebSearchInt(input, "count");
  if (!count) return platform::Fail(count.error());
  r.Count = *count;
  // Pairs each input key with the member of r it fills. The pointers refer to the local r, which
  // outlives the loop.
  for (auto [key, field] : {std::pair<std::string_view, std::string*>{"country", &r.Country},
                            {"freshness", &r.Freshness},
                            {"language", &r.Language},
                            {"search_lang", &r.SearchLanguage}}) {
    auto value = optionalWebSearchString(input, key);
    if (!value) return platform::Fail(value.error());
    *field = std::move(*value);
  }
  return r;
}

jsonvalue::Object queryEvent(std::string_view type, std::string_view query) {
  return jsonvalue::Object{{"query", query}, {"type", type}};
}

// The adapter has priority: when it is set, the service is not asked, not even after the adapter
// fails.
platform::Result<std::vector<jsonvalue::Object>> webSearch(const platform::Context& ctx, const SearchProgress& progress,
                                                           const WebSearchAdapter& adapter,
                                                           const std::shared_ptr<web::Provider>& service,
                                                           const protocol::WebSearchRequest& request) {
  if (progress) progress(queryEvent("query_update", request.Query));
  std::vector<protocol::WebSearchResult> typed;
  if (adapter) {
    // The host's events go out as this call's own.
    tool::ProgressCallback relay = [&](const tool::ProgressUpdate& update) {
      // Only the payload is passed on; the ID and elapsed time of the host's update are dropped,
      // because RunSearch's wrapper sets its own.
      if (progress) progress(update.Data);
    };
    auto found = adapter(ctx, request, relay);
    if (!found) return platform::Fail(found.error());
    typed = std::move(*found);
  } else if (service) {
    auto found = service->SearchWithProgress(ctx, request, progress);
    if (!found) return platform::Fail(found.error());
    typed = std::move(*found);
  } else {
    return platform::Fail("WebSearch service 未配置");
  }
  // Both sources are filtered here, since an adapter's results have not been through the service's
  // own filter. The count reported below is therefore the number left after filtering.
  std::vector<jsonvalue::Object> maps =
      filterSearchResults(normalizeAdapterSearchResults(typed), request.AllowedDomains, request.BlockedDomains);
  if (progress) {
    auto done = queryEvent("search_results_received", request.Query);
    done.Set("result_count", static_cast<int64_t>(maps.size()));
    progress(done);
  }
  return maps;
}

}  // namespace

platform::Result<tool::Result> RunSearch(const platform::Context& ctx, const tool::ProgressCallback& progress,
                                         const WebSearchAdapter& adapter, const std::shared_ptr<web::Provider>& service,
                                         const tool::Request& call) {
  auto request = parseWebSearchInput(call.Input);
  if (!request) return tool::ErrorResult(request.error().message());
  // Counts UTF-16 units of the untrimmed query, so one character outside the basic plane counts as
  // 2 and passes. Two spaces pass too, but the service trims them and reports an empty query.
  if (platform::UTF16Length(request->Query) < 2) return tool::ErrorResult("query must contain at least 2 characters");
  if (!request->AllowedDomains.empty() && !request->BlockedDomains.empty()) {
    return tool::ErrorResult("Error: Cannot specify both allowed_domains and blocked_domains in the same request");
  }
  const platform::Time start = platform::Now();
  const std::string progressID = fmt::format("search-progress-{}", start.UnixMilli());
  SearchProgress report;
  // Without a callback, report stays empty, and webSearch and the service test for that before
  // calling it.
  if (progress) {
    // Captures locals by reference, so report must not be called after RunSearch returns.
    report = [&](const jsonvalue::Object& event) {
      tool::ProgressUpdate update;
      update.Data = event;
      update.ElapsedTimeSeconds = platform::Now().Sub(start).Seconds();
      update.ToolUseID = progressID;
      progress(update);
    };
  }
  auto maps = webSearch(ctx, report, adapter, service, *request);
  if (!maps) return tool::ErrorResult("WebSearch failed: " + maps.error().message());
  tool::Result r;
  // The text has to be made before the loop below moves the objects out of maps.
  r.Content.push_back(protocol::ResultContentBlock{.Text = formatWebSearchText(request->Query, *maps), .Type = "text"});
  auto out = jsonvalue::Object::New();
  out.Set("query", request->Query);
  auto results = jsonvalue::List::New();
  if (maps->empty()) {
    // An empty search puts a plain string in the list where a successful one puts an object, so
    // readers of "results" must handle both.
    results.Append("No search results found.");
  } else {
    auto content = jsonvalue::List::New();
    for (auto& m : *maps) content.Append(std::move(m));
    // Falls back to an ID made from the start time when the call brings none.
    const std::string id = call.ToolUseID.empty() ? fmt::format("search-{}", start.UnixNano()) : call.ToolUseID;
    results.Append(jsonvalue::Object{{"content", content}, {"tool_use_id", id}});
  }
  out.Set("results", results);
  out.Set("durationSeconds", platform::Now().Sub(start).Seconds());
  r.StructuredOutput = std::move(out);
  return r;
}

}  // namespace quarn::websearch
