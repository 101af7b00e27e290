#include "agent/query/loop/request_builder.h"

#include <algorithm>

#include "agent/context/compact/token_estimate.h"
#include "agent/query/loop/request_helpers.h"
#include "agent/query/loop/tool_schemas.h"
#include "platform/text/text.h"

namespace quarn::loop {

int64_t requestMaxTokens(const provider::Config& model, int64_t optionsMaxOutputTokens) {
  int64_t max = model.MaxOutputTokensOverride >= 1 ? model.MaxOutputTokensOverride
                                                   : kDefaultRequestMaxTokens;
  if (optionsMaxOutputTokens > 0 && optionsMaxOutputTokens < max) max = optionsMaxOutputTokens;
  return max;
}

bool mostRecentAssistantMessageExceedsTokenThreshold(
    context::MessageView messages, int64_t threshold) {
  if (threshold <= 0) return false;
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (it->Type != protocol::kMessageAssistant) continue;
    const auto* assistant = it->Assistant();
    if (!assistant) continue;
    return compact::TokenCountFromUsage(assistant->Message.Usage) > threshold;
  }
  return false;
}

std::string runtimeMainLoopModel(context::MessageView messages,
                                 const provider::Config& model,
                                 const PermissionContext& permissions) {
  std::string chosen = platform::TrimSpace(model.EffectiveModel());
  std::string plan = platform::TrimSpace(model.PlanModel);
  if (!plan.empty() && platform::TrimSpaceView(permissions.Mode) == kPermissionModePlan &&
      !mostRecentAssistantMessageExceedsTokenThreshold(messages, kPlanModelTokenThreshold))
    return plan;
  return chosen;
}

bool fastModeSupportedByModel(std::string_view model) {
  return platform::ToLower(platform::TrimSpace(model)).find("grando-4-6") != std::string::npos;
}

std::string providerFastModeSpeed(std::string_view model, bool fastMode, const env::Map& env) {
  if (!fastMode || env::LookupTruthy(env, kEnvDisableFastMode) || !fastModeSupportedByModel(model))
    return "";
  return std::string(kFastModeSpeed);
}

std::optional<provider::OutputFormat> providerOutputFormat(
    const std::optional<provider::OutputFormat>& format) {
  if (!format || format->Schema.empty()) return std::nullopt;
  return provider::OutputFormat{.Schema = jsonvalue::CloneMap(format->Schema),
                                .Type = platform::TrimSpace(format->Type)};
}

std::vector<std::string> deferredModelToolNames(const std::vector<tool::Definition>& pool) {
  std::vector<std::string> names;
  for (const auto& t : pool)
    if (isDeferredModelTool(t)) names.push_back(platform::TrimSpace(t.Name));
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

bool hasToolNamed(const std::vector<provider::ToolDefinition>& tools, std::string_view name) {
  return std::any_of(tools.begin(), tools.end(),
                     [&](const auto& t) { return platform::TrimSpaceView(t.Name) == name; });
}

std::vector<std::string> deferredToolNamesForRequest(
    const std::vector<tool::Definition>& pool, const std::vector<provider::ToolDefinition>& tools) {
  if (!hasToolNamed(tools, kToolSearchToolName)) return {};
  return deferredModelToolNames(pool);
}

std::string deferredToolsText(const std::vector<std::string>& names) {
  std::string text = "<available-deferred-tools>\n";
  for (const auto& n : names) text.append(n).push_back('\n');
  text += "</available-deferred-tools>";
  return text;
}

std::vector<provider::Message> prependDeferredToolsMessage(
    const std::vector<provider::Message>& messages, const std::vector<std::string>& names) {
  if (names.empty()) return messages;
  std::string text = deferredToolsText(names);
  std::vector<provider::Message> out;
  out.reserve(messages.size() + 1);
  out.push_back(provider::Message{.Role = "user", .Content = jsonvalue::Value(std::move(text))});
  out.insert(out.end(), messages.begin(), messages.end());
  return out;
}

bool providerRequestUsesNativeToolSearch(const provider::Request& request) {
  return hasToolNamed(request.Tools, kToolSearchToolName) &&
         request.ToolDiscoveryTransport == provider::kToolDiscoveryNativeReferences;
}

jsonvalue::Object providerRequestPayload(const provider::Request& request) {
  auto messages = jsonvalue::List::New(request.Messages.size());
  for (const auto& m : request.Messages) {
    std::string role = platform::TrimSpace(m.Role);
    if (role.empty()) continue;
    auto object = jsonvalue::Object::New();
    object.Set("role", role);
    object.Set("content", jsonvalue::CloneValuePreserveTypedSlices(m.Content));
    if (auto id = platform::TrimSpace(m.AssistantID); !id.empty())
      object.Set(kPayloadAssistantIDKey, id);
    if (!m.Usage.empty()) object.Set(kPayloadUsageKey, jsonvalue::CloneMap(m.Usage));
    messages.Append(std::move(object));
  }
  auto payload = jsonvalue::Object::New();
  payload.Set("messages", std::move(messages));
  if (!request.ContextManagement.empty())
    payload.Set("context_management", jsonvalue::CloneMap(request.ContextManagement));
  return payload;
}

provider::Request providerRequestFromPayload(const jsonvalue::Object& payload,
                                             const provider::Request& request) {
  provider::Request out = request;
  if (auto [list, ok] = NormalizeAnySlice(payload.Get("messages")); ok) {
    out.Messages.clear();
    for (const auto& item : list.Items()) {
      auto object = jsonvalue::MapValue(item);
      std::string role = platform::TrimSpace(jsonvalue::StringValueLenient(object.Get("role")));
      if (role.empty()) continue;
      provider::Message m;
      m.Role = std::move(role);
      m.Content = object.Get("content");
      m.AssistantID = platform::TrimSpace(jsonvalue::StringValueLenient(object.Get(kPayloadAssistantIDKey)));
      const auto& usage = object.Get(kPayloadUsageKey);
      m.Usage = usage.IsObject() ? usage.AsObject() : jsonvalue::Object::New();
      out.Messages.push_back(std::move(m));
    }
  }
  const auto& cm = payload.Get("context_management");
  out.ContextManagement = cm.IsObject() && !cm.empty() ? cm.AsObject() : jsonvalue::Object();
  return out;
}

}  // namespace quarn::loop
