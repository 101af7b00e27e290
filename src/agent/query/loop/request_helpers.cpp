/*
 * Turns loosely typed request inputs into settled values: environment settings, a set of flags per
 * query source, and JSON fragments for payloads. The environment helpers build on one lookup that
 * trims what it finds and asks the session map before the process. The context-management helpers
 * share one shape, an object with an "edits" list, so what the first builds the second can merge.
 * Absence is reported as an empty optional, which lets a caller leave a field out.
 */
#include "agent/query/loop/request_helpers.h"

#include <array>

#include "agent/query/format.h"
#include "platform/env/env.h"
#include "platform/text/text.h"

namespace quarn::loop {

namespace {

constexpr std::string_view kEnvIsFirstParty = "QUARN_IS_FIRSTPARTY";

bool hasPrefix(std::string_view s, std::string_view prefix) { return s.starts_with(prefix); }

template <size_t N>
bool oneOf(std::string_view s, const std::array<std::string_view, N>& set) {
  for (auto v : set)
    if (s == v) return true;
  return false;
}

jsonvalue::Object ruleMap(const protocol::ContextManagementRule& rule) {
  return jsonvalue::Object{{"type", rule.Type}, {"value", rule.Value}};
}

}  // namespace

std::optional<std::string> EnvValueExists(const env::Map& env, std::string_view name) {
  if (auto it = env.find(name); it != env.end()) return platform::TrimSpace(it->second);
  if (auto v = platform::Getenv(name)) return platform::TrimSpace(*v);
  return std::nullopt;
}

// The result refers into |env| or to a static empty map, so it must not outlive the optional it
// was taken from.
const env::Map& envOrEmpty(const std::optional<env::Map>& env) {
  static const env::Map kNone;
  return env ? *env : kNone;
}

std::string FirstEnvValue(const env::Map& env, std::initializer_list<std::string_view> names) {
  for (auto name : names) {
    // A session entry of "  " trims to "" and the loop goes on to the next name; the process
    // environment is not asked for the blank one.
    if (auto value = EnvValueExists(env, name); value && !value->empty()) return *value;
  }
  return "";
}

bool FirstPartyProviderEnabled(const env::Map& env) {
  // Unset gives "", which equals none of the four words, so the result is true; " OFF " is trimmed
  // and lowered to "off" and gives false.
  auto v = platform::ToLower(FirstEnvValue(env, {kEnvIsFirstParty}));
  return !(v == "0" || v == "no" || v == "off" || v == "false");
}

// Each flag is decided on its own, and a source that matches nothing leaves them all false. For
// example "compact" gets every flag but ToolResultBudget, while "agent:x" gets ToolResultBudget
// alone.
QuerySourcePolicy querySourcePolicyFor(std::string_view querySource) {
  std::string source = platform::TrimSpace(querySource);
  if (source.empty()) source = "sdk";
  static constexpr std::array<std::string_view, 12> kOverloadRetry = {
      "repl_main_thread", "repl_main_thread:outputStyle:custom",
      "repl_main_thread:outputStyle:Explanatory", "repl_main_thread:outputStyle:Learning",
      "agent:custom", "sdk", "compact", "hook_agent", "hook_prompt", "side_question",
      "auto_mode", "bash_classifier"};
  static constexpr std::array<std::string_view, 3> kBlockingExempt = {"compact", "session_memory",
                                                                      "folded_context"};
  static constexpr std::array<std::string_view, 3> kSkipCacheWrite = {"away_summary", "compact",
                                                                      "side_question"};
  static constexpr std::array<std::string_view, 5> kCleanupExempt = {
      "sdk", "compact", "session_memory", "extract_memories", "auto_dream"};
  // The colon is part of the prefix, so a longer name such as "repl_main_thread2" is not taken for
  // the main thread. Any output style counts here, yet OverloadRetry needs one of the listed names
  // exactly.
  bool mainThread = source == "repl_main_thread" || hasPrefix(source, "repl_main_thread:");
  QuerySourcePolicy p;
  p.OverloadRetry = oneOf(source, kOverloadRetry);
  p.BlockingLimitExempt = oneOf(source, kBlockingExempt);
  p.SkipCacheWrite = oneOf(source, kSkipCacheWrite);
  p.ToolResultBudget = mainThread || hasPrefix(source, "agent:");
  p.ToolHistoryCleanupExempt =
      mainThread || hasPrefix(source, "agent:custom") || oneOf(source, kCleanupExempt);
  return p;
}

// The flag tells an empty list (true) from a value that is no list (false), as both come back with
// an empty list.
ListRead NormalizeAnySlice(const jsonvalue::Value& value) {
  if (!value.IsList() && !value.IsStringList() && !value.IsObjectList())
    return {jsonvalue::List::New(), false};
  auto list = jsonvalue::AnySlice(value);
  if (!list) return {jsonvalue::List::New(), false};
  return {jsonvalue::CloneAnySlicePreserveTypedSlices(*list), true};
}

std::optional<jsonvalue::Object> ContextManagementPayload(
    const std::optional<protocol::ContextManagementConfig>& config) {
  if (!config || config->Edits.empty()) return std::nullopt;
  auto edits = jsonvalue::List::New(config->Edits.size());
  for (const auto& e : config->Edits) {
    auto edit = jsonvalue::Object::New();
    edit.Set("type", e.Type);
    if (e.Trigger) edit.Set("trigger", ruleMap(*e.Trigger));
    // Keep and ClearToolInputs hold JSON of no fixed form, so they are cloned as they are, and an
    // unset one adds no key.
    if (e.Keep.IsPresent()) edit.Set("keep", jsonvalue::CloneValuePreserveTypedSlices(e.Keep));
    if (e.ClearToolInputs.IsPresent())
      edit.Set("clear_tool_inputs", jsonvalue::CloneValuePreserveTypedSlices(e.ClearToolInputs));
    if (!e.ExcludeTools.empty())
      edit.Set("exclude_tools", jsonvalue::Value::StringListOf(e.ExcludeTools));
    if (e.ClearAtLeast) edit.Set("clear_at_least", ruleMap(*e.ClearAtLeast));
    edits.Append(std::move(edit));
  }
  return jsonvalue::Object{{"edits", std::move(edits)}};
}

// Only "edits" is carried over; other keys of a payload are dropped. Equal edits are not merged:
// payloads with two and one edits give a list of three.
std::optional<jsonvalue::Object> mergeContextManagementPayloads(
    const std::vector<std::optional<jsonvalue::Object>>& payloads) {
  auto collected = jsonvalue::List::New();
  for (const auto& payload : payloads) {
    if (!payload || payload->IsNull()) continue;
    auto edits = jsonvalue::SliceValue(payload->Get("edits"));
    for (const auto& item : edits.Items())
      collected.Append(jsonvalue::CloneValuePreserveTypedSlices(item));
  }
  // Payloads whose lists are all empty end here too, so no empty "edits" list is returned.
  if (collected.empty()) return std::nullopt;
  return jsonvalue::Object{{"edits", std::move(collected)}};
}

jsonvalue::Object BuildTokenBudgetContinuationPayload(std::string_view sessionID,
                                                      std::string_view text) {
  jsonvalue::Object payload{{"type", "user"},
                            {"is_meta", true},
                            {"message", jsonvalue::Object{{"role", "user"}, {"content", text}}}};
  // Blankness only decides whether the key is written; the id itself goes in untrimmed.
  if (!platform::IsBlank(sessionID)) payload.Set("session_id", sessionID);
  return payload;
}

std::string FormatInt(int64_t value) { return query::formatInt(value); }

}  // namespace quarn::loop
