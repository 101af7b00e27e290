/*
 * Turns the token counts of model calls into running usage and dollar cost. Partial updates within
 * one call are merged by replacement, finished calls are summed into the run, and each call is
 * priced from a fixed table chosen by model name. QueryCostState gathers the total and the
 * per-model records, which the budget result then reports together with the run's usage. The merge
 * functions work on copies and return them, so a caller must keep the returned object.
 */
#include "agent/query/loop/usage.h"

#include <array>
#include <initializer_list>
#include <utility>

#include "agent/query/loop/synthetic.h"
#include "platform/text/text.h"

namespace quarn::loop {

namespace {

using jsonvalue::Object;
using jsonvalue::Value;

constexpr std::array<std::string_view, 4> kPositiveOnlyKeys = {
    kUsageInputTokens, kUsageCacheCreationInputTokens, kUsageCacheReadInputTokens,
    kUsageCacheDeletedInputTokens};

constexpr std::array<std::string_view, 7> kSummedKeys = {
    kUsageInputTokens,  kUsageCacheCreationInputTokens, kUsageCacheReadInputTokens,
    kUsageCacheDeletedInputTokens, kUsageOutputTokens, "reasoning_tokens", "total_tokens"};

// These values cannot be summed, so the run takes them from the latest call that has the key.
constexpr std::array<std::string_view, 4> kCarriedKeys = {"service_tier", "inference_geo",
                                                          "iterations", kUsageSpeed};

// An empty usage becomes the zeroed form, so a first merge or sum yields the full set of keys. A
// non-empty one is copied without filling in keys it lacks.
Object startFrom(const Object& usage) {
  return usage.empty() ? emptyProviderUsage() : jsonvalue::CloneMap(usage);
}


// The values follow ModelCost's field order, with cache write before cache read. In each row cache
// write is 1.25 times the input price and cache read a tenth of it, as in 5, 6.25 and 0.5.
constexpr ModelCost kGrandoFast{30, 150, 37.5, 3, 0.01};
constexpr ModelCost kGrandoCurrent{5, 25, 6.25, 0.5, 0.01};
constexpr ModelCost kGrandoPrevious{15, 75, 18.75, 1.5, 0.01};
constexpr ModelCost kBrevo{1, 5, 1.25, 0.1, 0.01};
constexpr ModelCost kBrevoOld{0.8, 4, 1, 0.08, 0.01};
constexpr ModelCost kMezzo{3, 15, 3.75, 0.3, 0.01};

}  // namespace

Object emptyProviderUsage() {
  // Built once and never freed (a thread may still start a call while the
  // process exits): copies share its nodes, so each call's usage, kept in
  // its assistant message, holds nodes of its own only for what changed.
  // Its keys are set one by one, which keeps each long key once for the
  // process instead of in every copy of the node.
  static const Object& kEmpty = *[] {
    const auto build = [](std::initializer_list<std::pair<std::string_view, Value>> members) {
      Object out = Object::New(members.size());
      for (const auto& [key, value] : members) out.Set(key, value);
      return out;
    };
    return new Object(build({
        {"input_tokens", 0},
        {"cache_creation_input_tokens", 0},
        {"cache_read_input_tokens", 0},
        {"cache_deleted_input_tokens", 0},
        {"output_tokens", 0},
        {"reasoning_tokens", 0},
        {"total_tokens", 0},
        {kUsageServerToolUse, build({{"web_search_requests", 0}, {"web_fetch_requests", 0}})},
        {kUsageCacheCreation, build({{"ephemeral_1h_input_tokens", 0}, {"ephemeral_5m_input_tokens", 0}})},
        {"service_tier", "standard"},
        {"inference_geo", Value()},
        {"iterations", Value()},
        {kUsageSpeed, Value()},
    }));
  }();
  return kEmpty;
}

// Keys found only in the base stay, and keys found only in the update are added. A base count of 2
// and an update of 1 give 3 when adding and 1 when replacing.
Object mergeProviderUsageObject(const Object& base, const Object& update, bool add) {
  Object out = base.IsPresent() ? jsonvalue::CloneMap(base) : Object::New();
  for (const auto& member : update) {
    if (add) {
      out.Set(member.key, platform::SaturatingAdd(jsonvalue::IntValue(out.Get(member.key)),
                                                  jsonvalue::IntValue(member.value)));
    } else {
      out.Set(member.key, jsonvalue::CloneValue(member.value));
    }
  }
  return out;
}

Object updateProviderUsage(const Object& current, const Object& update) {
  Object out = startFrom(current);
  for (const auto& member : update) {
    const std::string_view key = member.key;
    // Nested counters are merged key by key, so a partial update naming one of them leaves its
    // siblings in place.
    if (key == kUsageCacheCreation || key == kUsageServerToolUse) {
      Object base = out.Get(key).AsObject();
      out.Set(key, mergeProviderUsageObject(base, member.value.AsObject(), false));
      continue;
    }
    bool positiveOnly = false;
    for (auto k : kPositiveOnlyKeys) positiveOnly = positiveOnly || k == key;
    if (positiveOnly) {
      // A later partial update that reports 0 must not erase a count already received: input 1200
      // followed by 0 stays 1200. Output tokens are not on the list, so their newest value
      // replaces the old one even when it is 0.
      if (jsonvalue::IntValue(member.value) > 0) out.Set(key, jsonvalue::CloneValue(member.value));
      continue;
    }
    out.Set(key, jsonvalue::CloneValue(member.value));
  }
  return out;
}

Object accumulateProviderUsage(const Object& run, const Object& call) {
  Object out = startFrom(run);
  // The run is still returned in full form when the call brings no usage.
  if (call.empty()) return out;
  for (auto key : kSummedKeys) {
    out.Set(key, platform::SaturatingAdd(jsonvalue::IntValue(out.Get(key)), jsonvalue::IntValue(call.Get(key))));
  }
  for (auto key : {kUsageServerToolUse, kUsageCacheCreation}) {
    out.Set(key, mergeProviderUsageObject(out.Get(key).AsObject(), call.Get(key).AsObject(), true));
  }
  for (auto key : kCarriedKeys) {
    if (const Value* v = call.Find(key)) out.Set(key, jsonvalue::CloneValue(*v));
  }
  return out;
}

int64_t webSearchRequestsFromUsage(const Object& usage) {
  Object tools = usage.Get(kUsageServerToolUse).AsObject();
  // The camel-case container is consulted only when the snake-case one is absent or empty. Inside
  // the chosen object the counts under both spellings are added.
  if (tools.empty()) tools = usage.Get("serverToolUse").AsObject();
  return platform::SaturatingAdd(jsonvalue::IntValue(tools.Get("web_search_requests")),
                                 jsonvalue::IntValue(tools.Get("webSearchRequests")));
}

std::string normalizedCostModelName(std::string_view model) {
  std::string name = platform::ToLower(platform::TrimSpaceView(model));
  // Dropping the bracketed suffix lets variants of a model share one price: " Mezzo-4[x] " becomes
  // "mezzo-4".
  if (auto cut = name.find('['); cut != std::string::npos) name.resize(cut);
  return platform::TrimSpace(name);
}

// The tests run in order and the first match wins. Most look for a substring, so names with a
// prefix or a date suffix still match, whereas bare "grando-4" and "brevo" must match exactly, or
// they would also catch other versions. An unrecognised name gets the kGrandoCurrent price rather
// than costing nothing.
ModelCost modelCostForUsage(std::string_view model, const Object& usage) {
  const std::string name = normalizedCostModelName(model);
  if (name.contains("grando-4-6")) {
    // Speed affects the price only for this model; a missing or different value means the normal
    // rate.
    const std::string speed = platform::ToLower(jsonvalue::TrimmedStringValue(usage.Get(kUsageSpeed)));
    return speed == "fast" ? kGrandoFast : kGrandoCurrent;
  }
  if (name.contains("grando-4-5")) return kGrandoCurrent;
  if (name.contains("grando-4-1") || name.contains("grando-4-20250514") || name == "grando-4") {
    return kGrandoPrevious;
  }
  if (name.contains("brevo-4-5")) return kBrevo;
  if (name.contains("3-5-brevo") || name.contains("brevo-3-5")) return kBrevoOld;
  if (name.contains("mezzo")) return kMezzo;
  if (name == "brevo") return kBrevo;
  return kGrandoCurrent;
}

// Token prices are per million, web searches per request. For a mezzo model, 1,000,000 input
// tokens cost 3, 100,000 output tokens 1.5, 200,000 cache reads 0.06 and one search 0.01, in total
// 4.57. Reasoning, total and cache-deleted counts are not priced.
double calculateUSDCost(std::string_view model, const Object& usage) {
  const ModelCost price = modelCostForUsage(model, usage);
  const auto perMillion = [&](std::string_view key) {
    return static_cast<double>(jsonvalue::IntValue(usage.Get(key))) / 1000000.0;
  };
  double cost = perMillion(kUsageInputTokens) * price.Input;
  cost += perMillion(kUsageOutputTokens) * price.Output;
  cost += perMillion(kUsageCacheReadInputTokens) * price.CacheRead;
  cost += perMillion(kUsageCacheCreationInputTokens) * price.CacheWrite;
  cost += static_cast<double>(webSearchRequestsFromUsage(usage)) * price.WebSearch;
  return cost;
}

int64_t effectiveCostContextWindow(int64_t window) {
  // Zero and negative windows fall back to the default, so a recorded window is above 0.
  return window > 0 ? window : kDefaultCostContextWindow;
}

int64_t effectiveCostMaxOutputTokens(int64_t maxOutput) {
  return maxOutput > 0 ? maxOutput : kDefaultCostMaxOutputTokens;
}

void QueryCostState::observe(std::string_view model, const Object& callUsage,
                             int64_t contextWindow, int64_t maxOutputTokens) {
  if (callUsage.empty()) return;
  // The record key is only trimmed, not normalised as for pricing, so names that differ in case or
  // bracketed suffix keep separate records even at the same price.
  const std::string name = platform::TrimSpace(model);
  if (name.empty()) return;
  const double cost = calculateUSDCost(name, callUsage);
  TotalCostUSD += cost;
  if (ModelUsage.IsNull()) ModelUsage = Object::New();
  // The record is taken out, updated and stored again at the end; without that last step a newly
  // created record would be lost.
  Object record = ModelUsage.Get(name).AsObject();
  if (record.IsNull()) record = Object::New();
  const auto add = [&](std::string_view key, int64_t n) {
    record.Set(key, platform::SaturatingAdd(jsonvalue::IntValue(record.Get(key)), n));
  };
  add("inputTokens", jsonvalue::IntValue(callUsage.Get(kUsageInputTokens)));
  add("outputTokens", jsonvalue::IntValue(callUsage.Get(kUsageOutputTokens)));
  add("cacheReadInputTokens", jsonvalue::IntValue(callUsage.Get(kUsageCacheReadInputTokens)));
  add("cacheCreationInputTokens",
      jsonvalue::IntValue(callUsage.Get(kUsageCacheCreationInputTokens)));
  add("webSearchRequests", webSearchRequestsFromUsage(callUsage));
  record.Set("costUSD", jsonvalue::FloatValue(record.Get("costUSD")) + cost);
  // Unlike the counts and the cost, the two limits are overwritten, so they reflect the latest
  // call for this model.
  record.Set("contextWindow", effectiveCostContextWindow(contextWindow));
  record.Set("maxOutputTokens", effectiveCostMaxOutputTokens(maxOutputTokens));
  ModelUsage.Set(name, std::move(record));
}

// The copy keeps a result that was already built from changing when later calls are observed.
Object QueryCostState::usage() const { return jsonvalue::CloneMap(ModelUsage); }

jsonvalue::List permissionDenialsPayload(const std::vector<protocol::PermissionDenial>& denials) {
  // The null list, as opposed to an empty one, tells the caller to leave the key out.
  if (denials.empty()) return {};
  jsonvalue::List out = jsonvalue::List::New(denials.size());
  for (const auto& denial : denials) {
    out.Append(Object{{"tool_name", denial.ToolName},
                      {"tool_use_id", denial.ToolUseID},
                      {"tool_input", jsonvalue::CloneMap(denial.ToolInput)}});
  }
  return out;
}

protocol::ReceivedMessage maxBudgetReachedResult(
    std::string_view sessionID, std::string_view /*model*/, int64_t numTurns,
    std::string_view resultText, const Value& stopReason, double maxBudgetUSD,
    const Object& runUsage, const QueryCostState& cost,
    const std::vector<protocol::PermissionDenial>& denials) {
  // The result is assembled as a JSON object and decoded at the end. Usage, stop reason and model
  // usage go in as copies, detached from the run's own state.
  Object object{
      {"type", protocol::kMessageResult},
      {"subtype", "error_max_budget_usd"},
      {"session_id", platform::TrimSpaceView(sessionID)},
      {"uuid", std::string(kMaxBudgetIDPrefix) + randomQueryID()},
      {"is_error", true},
      {"num_turns", numTurns},
      {"result", resultText},
      {"stop_reason", jsonvalue::CloneValue(stopReason)},
      {"total_cost_usd", cost.TotalCostUSD},
      {"usage", jsonvalue::CloneMap(runUsage)},
      {"model_usage", cost.usage()},
      {"errors", jsonvalue::List{Value("Reached maximum budget ($" +
                                       platform::FormatFloat(maxBudgetUSD, 'f', -1) + ")")}},
  };
  if (auto list = permissionDenialsPayload(denials); list.IsPresent()) {
    object.Set("permission_denials", std::move(list));
  }
  return decodeSyntheticMessage(object);
}

}  // namespace quarn::loop
