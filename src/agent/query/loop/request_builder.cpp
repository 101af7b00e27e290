#include "agent/query/loop/request_builder.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <span>
#include <utility>

#include "agent/context/compact/token_estimate.h"
#include "agent/query/loop/internal.h"
#include "platform/kept/kept.h"
#include "agent/query/loop/outbound_messages.h"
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

std::vector<provider::Message> prependDeferredToolsMessage(std::vector<provider::Message> messages,
                                                           const std::vector<std::string>& names) {
  if (names.empty()) return messages;
  messages.insert(messages.begin(),
                  provider::Message{.Role = "user", .Content = jsonvalue::Value(deferredToolsText(names))});
  return messages;
}

bool providerRequestUsesNativeToolSearch(const provider::Request& request) {
  return hasToolNamed(request.Tools, kToolSearchToolName) &&
         request.ToolDiscoveryTransport == provider::kToolDiscoveryNativeReferences;
}

namespace {

// The payload message of |m| under its trimmed |role|, made at once with its
// members in key order.
jsonvalue::Object payloadMessageOf(const provider::Message& m, std::string_view role) {
  jsonvalue::Value content = jsonvalue::CloneValuePreserveTypedSlices(m.Content);
  const std::string_view id = platform::TrimSpaceView(m.AssistantID);
  if (m.Usage.empty()) {
    if (id.empty()) return jsonvalue::Object{{"content", std::move(content)}, {"role", role}};
    return jsonvalue::Object{{kPayloadAssistantIDKey, id}, {"content", std::move(content)}, {"role", role}};
  }
  jsonvalue::Object usage = jsonvalue::CloneMap(m.Usage);
  if (id.empty()) {
    return jsonvalue::Object{{kPayloadUsageKey, std::move(usage)}, {"content", std::move(content)}, {"role", role}};
  }
  return jsonvalue::Object{{kPayloadAssistantIDKey, id},
                           {kPayloadUsageKey, std::move(usage)},
                           {"content", std::move(content)},
                           {"role", role}};
}

// The trimmed StringValueLenient of a member that may be missing; a text is
// read in place.
std::string trimmedLenientText(const jsonvalue::Value* value) {
  if (value && value->IsString() && !value->AsString().empty()) {
    return std::string(platform::TrimSpaceView(value->AsString()));
  }
  return platform::TrimSpace(jsonvalue::StringValueLenient(value ? *value : jsonvalue::AbsentValue()));
}

// A present empty usage, shared: a change to a copy detaches it.
const jsonvalue::Object& emptyUsage() {
  static const jsonvalue::Object empty = jsonvalue::Object::New();
  return empty;
}

// The provider message of a payload message; none without a role.
std::optional<provider::Message> messageFromPayload(const jsonvalue::Object& object) {
  const jsonvalue::Value* role = nullptr;
  const jsonvalue::Value* content = nullptr;
  const jsonvalue::Value* id = nullptr;
  const jsonvalue::Value* usage = nullptr;
  for (const jsonvalue::Member& member : object.Members()) {
    const std::string_view key = member.key;
    if (key == "role") {
      role = &member.value;
    } else if (key == "content") {
      content = &member.value;
    } else if (key == kPayloadAssistantIDKey) {
      id = &member.value;
    } else if (key == kPayloadUsageKey) {
      usage = &member.value;
    }
  }
  provider::Message m;
  m.Role = trimmedLenientText(role);
  if (m.Role.empty()) return std::nullopt;
  if (content) m.Content = *content;
  m.AssistantID = trimmedLenientText(id);
  m.Usage = usage && usage->IsObject() ? usage->AsObject() : emptyUsage();
  return m;
}

// TrimSpaceView of |text|, at once for a text that starts and ends in a
// printable ASCII character (no space of any kind at its ends).
std::string_view trimmedText(std::string_view text) {
  const auto printable = [](char c) { return c > ' ' && c < 0x7f; };
  if (text.empty() || (printable(text.front()) && printable(text.back()))) return text;
  return platform::TrimSpaceView(text);
}

// Whether the copy of |made| shares |given|'s node.
bool sameContentNode(const jsonvalue::Value& made, const jsonvalue::Value& given) {
  if (made.IsString() && given.IsString()) return true;
  if (made.IsList() && given.IsList()) return made.AsList().SharesWith(given.AsList());
  if (made.IsObject() && given.IsObject()) return made.AsObject().SharesWith(given.AsObject());
  return false;
}

using PayloadEntry = RequestStageMemo::PayloadMessage;

// The two roles a payload message is usually made with, told apart without
// reading the message's role member.
uint8_t payloadRoleCode(std::string_view role) {
  if (role.size() == 4 && std::memcmp(role.data(), "user", 4) == 0) return 1;
  if (role.size() == 9 && std::memcmp(role.data(), "assistant", 9) == 0) return 2;
  return 0;
}

// Whether |entry|'s payload message, made by payloadMessageOf of the
// provider message it was made from, is the one payloadMessageOf makes of
// |m| under |role| and trimmed |id|: the same id, the same node as the
// non-empty usage it was made of, and the content node it was made of (or
// an equal text).
bool payloadEntryMatches(const PayloadEntry& entry, const provider::Message& m, std::string_view role,
                         std::string_view id) {
  if (entry.ID != id) return false;
  if (!entry.Usage.IsNull()) {
    if (!entry.Usage.SharesWith(m.Usage)) return false;
  } else if (!m.Usage.IsNull() && !m.Usage.empty()) {
    return false;
  }
  if (!entry.Content.SharesWith(m.Content) && !sameAPIContent(entry.Content, m.Content)) return false;
  const uint8_t code = payloadRoleCode(role);
  return code != 0 ? code == entry.Role : entry.Message.Members().back().value.AsString() == role;
}

// The payload message of |m| through |entry|: the one made last time when
// |m| holds the same content and usage under the same role and id, else made
// now and kept.
// Whether it was made now.
bool payloadMessageThrough(PayloadEntry& entry, const provider::Message& m, std::string_view role) {
  const std::string_view id = trimmedText(m.AssistantID);
  const bool trimmedAsIs = role.size() == m.Role.size() && id.size() == m.AssistantID.size();
  if (entry.Shared && payloadEntryMatches(entry, m, role, id)) {
    entry.Exact = trimmedAsIs;
    return false;
  }
  jsonvalue::Object made = payloadMessageOf(m, role);
  const bool shared = sameContentNode(made.Get("content"), m.Content) &&
                      (m.Usage.empty() || made.Get(kPayloadUsageKey).AsObject().SharesWith(m.Usage));
  const jsonvalue::Value& usage = made.Get(kPayloadUsageKey);
  entry = PayloadEntry{.Message = made,
                       .Content = made.Get("content"),
                       .Usage = usage.IsObject() ? usage.AsObject() : jsonvalue::Object(),
                       .ID = jsonvalue::Text(id),
                       .Shared = shared,
                       .Exact = shared && trimmedAsIs,
                       .Role = payloadRoleCode(role)};
  return true;
}

// The payload's messages are looked for among the provider messages this
// far past the last one found.
constexpr size_t kPayloadLookahead = 4;

// Where |item| is among the provider messages of |made| from |next| on
// (within the lookahead and the first |known|), as a payload message that
// reads back as the provider message itself; |known| when it is not.
size_t givenMessageOf(const std::vector<PayloadEntry>& made, size_t known, size_t next,
                      const jsonvalue::Value& item) {
  const size_t end = std::min(known, next + kPayloadLookahead);
  for (size_t from = next; from < end; ++from) {
    if (made[from].Exact && item.SharesWith(made[from].Message)) return from;
  }
  return known;
}

// A provider message given back as it came, its usage present (|empty|
// when it has none).
void givenBack(provider::Message& m, const jsonvalue::Object& empty) {
  if (m.Usage.IsNull() || (!m.Usage.SharesWith(empty) && m.Usage.empty())) m.Usage = empty;
}

}  // namespace

jsonvalue::Object providerRequestPayload(const provider::Request& request, RequestStageMemo& memo) {
  auto& entries = memo.Payload;
  const size_t n = request.Messages.size();
  platform::ResizeKept(entries, n);
  // The leading messages whose entries give the payload messages of last
  // time (up to the first without a role): the list of last time holds
  // them at their places.
  size_t same = 0;
  for (size_t i = 0; i < n; ++i) {
    const provider::Message& m = request.Messages[i];
    const std::string_view role = trimmedText(m.Role);
    if (role.empty()) {
      entries[i] = PayloadEntry{};
      continue;
    }
    if (!payloadMessageThrough(entries[i], m, role) && same == i) ++same;
  }
  // Taken from the memo, so that a list no one else holds is changed in
  // place.
  jsonvalue::List messages = std::exchange(memo.Messages, jsonvalue::List());
  if (messages.IsNull()) messages = jsonvalue::List::New(n);
  const size_t kept = std::min(same, messages.size());
  if (messages.size() > kept) messages.Resize(kept);
  for (size_t i = kept; i < n; ++i) {
    if (entries[i].Message.IsPresent()) messages.Append(entries[i].Message);
  }
  memo.Messages = messages;
  auto payload = jsonvalue::Object::New();
  payload.Set("messages", std::move(messages));
  if (!request.ContextManagement.empty())
    payload.Set("context_management", jsonvalue::CloneMap(request.ContextManagement));
  return payload;
}

provider::Request providerRequestFromPayload(const jsonvalue::Object& payload, provider::Request request,
                                             const RequestStageMemo& memo) {
  if (auto [list, ok] = NormalizeAnySlice(payload.Get("messages")); ok) {
    // The request's own messages are given back where they stand: the
    // stages usually pass them on in order, changing few or none. Written
    // at |kept|, read from |next| on; each is given back once.
    std::vector<provider::Message>& given = request.Messages;
    const auto& made = memo.Payload;
    const jsonvalue::Object& empty = emptyUsage();
    const size_t known = made.size() == given.size() ? given.size() : 0;
    const std::span<const jsonvalue::Value> items = list.Items();
    size_t kept = 0;
    size_t next = 0;
    size_t at = 0;
    while (at < items.size()) {
      const size_t from = givenMessageOf(made, known, next, items[at]);
      if (from < known) {
        if (from != kept) given[kept] = std::move(given[from]);
        givenBack(given[kept++], empty);
        next = from + 1;
        ++at;
        continue;
      }
      // A run of messages read from the payload, up to the next one given
      // back (at |bound|, else the end): they take the places of those given
      // back before and of those the run passes over; with too few such
      // places, the rest of the list is read below.
      size_t end = at + 1;
      size_t bound = given.size();
      for (; end < items.size(); ++end) {
        if (const size_t found = givenMessageOf(made, known, next, items[end]); found < known) {
          bound = found;
          break;
        }
      }
      if (end - at > bound - kept) break;
      for (; at < end; ++at) {
        if (auto m = messageFromPayload(items[at].IsObject() ? items[at].AsObject() : jsonvalue::MapValue(items[at])))
          given[kept++] = std::move(*m);
      }
    }
    if (at < items.size()) {
      // Past |next|, the provider messages not yet given back.
      std::vector<provider::Message> rest(std::make_move_iterator(given.begin() + static_cast<ptrdiff_t>(next)),
                                          std::make_move_iterator(given.end()));
      given.resize(kept);
      given.reserve(items.size());
      const size_t base = next;
      for (; at < items.size(); ++at) {
        const size_t from = givenMessageOf(made, known, next, items[at]);
        if (from < known) {
          provider::Message& m = given.emplace_back(std::move(rest[from - base]));
          givenBack(m, empty);
          next = from + 1;
          continue;
        }
        if (auto m = messageFromPayload(items[at].IsObject() ? items[at].AsObject() : jsonvalue::MapValue(items[at])))
          given.push_back(std::move(*m));
      }
    } else {
      given.resize(kept);
    }
  }
  const auto& cm = payload.Get("context_management");
  request.ContextManagement = cm.IsObject() && !cm.empty() ? cm.AsObject() : jsonvalue::Object();
  return request;
}

jsonvalue::Object providerRequestPayload(const provider::Request& request) {
  auto messages = jsonvalue::List::New(request.Messages.size());
  for (const auto& m : request.Messages) {
    const std::string_view role = platform::TrimSpaceView(m.Role);
    if (role.empty()) continue;
    messages.Append(payloadMessageOf(m, role));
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
    out.Messages.reserve(list.size());
    for (const auto& item : list.Items()) {
      auto m = messageFromPayload(item.IsObject() ? item.AsObject() : jsonvalue::MapValue(item));
      if (m) out.Messages.push_back(std::move(*m));
    }
  }
  const auto& cm = payload.Get("context_management");
  out.ContextManagement = cm.IsObject() && !cm.empty() ? cm.AsObject() : jsonvalue::Object();
  return out;
}

}  // namespace quarn::loop
