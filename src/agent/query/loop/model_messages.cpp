#include "agent/query/loop/model_messages.h"

#include <map>
#include <mutex>
#include <set>
#include <unordered_map>

#include "agent/query/loop/internal.h"
#include "platform/kept/kept.h"
#include "agent/query/loop/recovery_rules.h"
#include "agent/query/loop/user_context.h"
#include "agent/query/meta.h"
#include "platform/text/text.h"
#include "protocol/lenient/readers.h"

namespace quarn::loop {

using jsonvalue::List;
using jsonvalue::Object;
using jsonvalue::Value;

namespace {

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// A message content copied for the provider: a list element by element, a
// non-blank text as it is, a blank text as nothing, anything else as it is.
Value cloneProviderContent(const Value& content) {
  if (content.IsString()) return platform::IsBlank(content.AsString()) ? Value() : content;
  if (auto list = jsonvalue::AnySlice(content)) return Value(jsonvalue::CloneAnySlice(*list));
  return content;
}

// The content of a user or assistant message: the raw "message"."content",
// else the raw objects of the typed payload's blocks.
Value providerRawMessageContent(const protocol::ReceivedMessage& message) {
  const Value& content = message.Raw.Get("message").Get("content");
  if (content.IsPresent()) return cloneProviderContent(content);
  const protocol::ConversationEnvelope* envelope = nullptr;
  if (const auto* user = message.User()) envelope = &user->Message;
  if (const auto* assistant = message.Assistant()) envelope = &assistant->Message;
  if (!envelope) return Value();
  List blocks = List::New();
  for (const auto& block : envelope->Content) {
    if (auto raw = block.RawPayload(); !raw.empty()) blocks.Append(std::move(raw));
  }
  if (blocks.empty()) return Value();
  return Value(std::move(blocks));
}

List rawMessageBlocks(const protocol::ReceivedMessage& message) {
  Value content = providerRawMessageContent(message);
  // A text content goes as the text block its typed payload holds already,
  // so the conversation keeps one block (and one text) for it.
  if (content.IsString() && !platform::IsBlank(content.AsString())) {
    const protocol::ConversationEnvelope* envelope = nullptr;
    if (const auto* user = message.User()) envelope = &user->Message;
    if (const auto* assistant = message.Assistant()) envelope = &assistant->Message;
    if (envelope && envelope->Content.size() == 1) {
      Object block = envelope->Content[0].Is<protocol::TextBlock>() ? envelope->Content[0].RawPayload() : Object();
      const Value& text = block.Get("text");
      if (block.size() == 2 && block.Get("type") == Value(protocol::kBlockText) && text.IsString() &&
          text.AsString() == content.AsString()) {
        List out = List::New(1);
        out.Append(Value(std::move(block)));
        return out;
      }
    }
  }
  return providerContentBlocks(content);
}

bool isSystemLocalCommandMessage(const protocol::ReceivedMessage& message) {
  const auto* system = message.System();
  if (!system) return false;
  std::string subtype = platform::TrimSpace(message.Subtype);
  if (subtype.empty()) subtype = platform::TrimSpace(system->Subtype);
  return subtype == "local_command" || subtype == protocol::kSystemLocalCommandOutput;
}

// The command text of a local-command message as blocks.
List systemLocalCommandBlocks(const protocol::ReceivedMessage& message) {
  if (const auto* system = message.System()) {
    if (const auto* local = system->LocalCommand()) {
      if (auto text = platform::TrimSpace(local->Content); !text.empty()) {
        return providerContentBlocks(Value(std::move(text)));
      }
    }
  }
  if (const Value& content = message.Raw.Get("content"); content.IsPresent()) {
    return providerContentBlocks(cloneProviderContent(content));
  }
  return providerContentBlocks(cloneProviderContent(message.Raw.Get("message").Get("content")));
}

// Block types here are trimmed and compared without case.
std::string blockType(const Value& block) {
  return platform::ToLower(jsonvalue::TrimmedStringValue(block.Get("type")));
}

// Tool results first, each group in its order.
List hoistToolResultBlocks(const List& blocks) {
  List out = List::New(blocks.size());
  for (const auto& block : blocks) {
    if (blockType(block) == protocol::kBlockToolResult) out.Append(jsonvalue::CloneValue(block));
  }
  for (const auto& block : blocks) {
    if (blockType(block) != protocol::kBlockToolResult) out.Append(jsonvalue::CloneValue(block));
  }
  return out;
}

// The list itself when no block is a tool result or cache edits: the
// projection then shares the message's own list.
List normalizeUserBlocks(const List& blocks) {
  bool asIs = true;
  for (const auto& block : blocks) {
    const std::string type = blockType(block);
    asIs = type != protocol::kBlockToolResult && type != "cache_edits";
    if (!asIs) break;
  }
  if (asIs) return blocks.IsPresent() ? blocks : List::New();
  List out = List::New(blocks.size());
  for (const auto& block : hoistToolResultBlocks(blocks)) {
    const std::string type = blockType(block);
    if (type == "cache_edits") continue;
    if (type != protocol::kBlockToolResult) {
      out.Append(block);
      continue;
    }
    // Only the keys the API reads; cache markers and extras are dropped.
    Object result{{"type", protocol::kBlockToolResult}};
    if (const Value* id = block.Find("tool_use_id")) result.Set("tool_use_id", *id);
    if (const Value* content = block.Find("content")) result.Set("content", *content);
    if (lenient::MessageBool(block.Get("is_error"))) result.Set("is_error", true);
    out.Append(std::move(result));
  }
  return out;
}

// The list itself when every block is a non-empty object other than a tool
// use.
List normalizeAssistantBlocks(const List& blocks) {
  bool asIs = true;
  for (const auto& block : blocks) {
    if (!asIs) break;
    if (!block.IsObject() || block.empty()) {
      asIs = false;
      continue;
    }
    const std::string type = blockType(block);
    asIs = type != protocol::kBlockToolUse && type != "server_tool_use";
  }
  if (asIs) return blocks.IsPresent() ? blocks : List::New();
  List out = List::New(blocks.size());
  for (const auto& block : blocks) {
    if (!block.IsObject() || block.empty()) continue;
    const std::string type = blockType(block);
    if (type == protocol::kBlockToolUse) {
      out.Append(Object{{"type", protocol::kBlockToolUse},
                        {"id", jsonvalue::TrimmedStringValue(block.Get("id"))},
                        {"name", jsonvalue::TrimmedStringValue(block.Get("name"))},
                        {"input", normalizeAPIToolInput(block.Get("input")).Value}});
      continue;
    }
    Value copy = jsonvalue::CloneValue(block);
    if (type == "server_tool_use") {
      if (auto [input, changed] = normalizeAPIToolInput(block.Get("input")); changed) {
        copy.Set("input", std::move(input));
      }
    }
    out.Append(std::move(copy));
  }
  return out;
}

bool hasToolResult(const List& blocks) {
  for (const auto& block : blocks) {
    if (blockType(block) == protocol::kBlockToolResult) return true;
  }
  return false;
}

// The two lists one after the other; a text block meeting a text block at
// the seam gets a line feed after its text.
List joinTextAtSeam(const List& first, const List& second) {
  List out = jsonvalue::CloneAnySlice(first);
  if (!first.empty() && !second.empty() && blockType(first.At(first.size() - 1)) == "text" &&
      blockType(second.At(0)) == "text") {
    Value* last = out.MutableAt(out.size() - 1);
    last->Set("text", jsonvalue::StringValue(last->Get("text")) + "\n");
  }
  for (const auto& block : second) out.Append(jsonvalue::CloneValue(block));
  return out;
}

struct Draft {
  std::string_view Role;  // "user" or "assistant"
  List Content;
  jsonvalue::Text AssistantID;
  Object Usage;
};

// The content appendDraft gives a draft that it does not merge into the
// previous user message.
List appendedContent(const Draft& draft) {
  return draft.Role == "user" ? normalizeUserBlocks(draft.Content) : normalizeAssistantBlocks(draft.Content);
}

// The merged provider messages, each already in the form a request sends,
// so that a kept list is handed out as it is.
using MergedMessages = std::vector<provider::Message>;

// |appended| is appendedContent of the draft.
void appendDraft(MergedMessages& merged, Draft draft, List appended) {
  if (draft.Content.empty()) return;
  if (draft.Role == "user") {
    if (!merged.empty() && merged.back().Role == "user") {
      merged.back().Content =
          Value(hoistToolResultBlocks(joinTextAtSeam(merged.back().Content.AsList(), draft.Content)));
      return;
    }
    merged.push_back(provider::Message{std::string(draft.Role), Value(std::move(appended)), {}, {}});
    return;
  }
  if (!draft.AssistantID.empty()) {
    // The blocks of one answer come back together across its tool results.
    for (auto it = merged.rbegin(); it != merged.rend(); ++it) {
      if (it->Role == "user") {
        if (hasToolResult(it->Content.AsList())) continue;
        break;
      }
      if (it->AssistantID != draft.AssistantID) continue;
      for (const auto& block : appended) it->Content.Append(block);
      if (!draft.Usage.empty()) it->Usage = draft.Usage;
      return;
    }
  }
  merged.push_back(provider::Message{std::string(draft.Role), Value(std::move(appended)),
                                     std::move(draft.AssistantID), std::move(draft.Usage)});
}

Object assistantMessageUsage(const protocol::ReceivedMessage& message) {
  if (const auto* assistant = message.Assistant(); assistant && !assistant->Message.Usage.empty()) {
    return jsonvalue::CloneMap(assistant->Message.Usage);
  }
  return jsonvalue::CloneMap(message.Raw.Get("message").Get("usage").AsObject());
}

// The raw form of an assistant message known only by its typed payload.
Object rawFromAssistantPayload(const protocol::ReceivedMessage& message) {
  const auto* assistant = message.Assistant();
  if (!assistant) return Object::New();
  const auto& envelope = assistant->Message;
  List content = List::New(envelope.Content.size());
  for (const auto& block : envelope.Content) content.Append(block.RawPayload());
  const std::string role = platform::TrimSpace(envelope.Role);
  Object raw{{"type", protocol::kMessageAssistant},
             {"message", Object{{"id", envelope.ID},
                                {"role", role.empty() ? std::string("assistant") : role},
                                {"model", envelope.Model},
                                {"content", std::move(content)},
                                {"usage", jsonvalue::CloneMap(envelope.Usage)},
                                {"stop_reason", envelope.StopReason}}}};
  if (auto id = platform::TrimSpace(message.SessionID); !id.empty()) raw.Set("session_id", id);
  if (auto uuid = platform::TrimSpace(message.UUID); !uuid.empty()) raw.Set("uuid", uuid);
  return raw;
}

bool isSignatureBearingBlock(const Value& block) {
  const std::string type = platform::ToLower(jsonvalue::TrimmedStringValue(block.Get("type")));
  return type == "thinking" || type == "redacted_thinking" || type == "connector_text";
}

}  // namespace

// The input as an object and whether normalising changed it.
Revised<Object> normalizeAPIToolInput(const Value& input) {
  if (input.IsAbsent()) return {Object::New(), true};
  if (input.IsString()) {
    auto decoded = jsonvalue::DecodeStrict(platform::TrimSpaceView(input.AsString()));
    if (decoded && decoded->IsObject()) return {jsonvalue::CloneMap(decoded->AsObject()), true};
    return {Object::New(), true};
  }
  if (input.IsObject()) return {jsonvalue::CloneMap(input.AsObject()), false};
  if (auto object = jsonvalue::AnyMap(input); object && !object->empty()) {
    return {jsonvalue::CloneMap(*object), false};
  }
  return {Object::New(), true};
}

std::string AssistantMessageID(const protocol::ReceivedMessage& message) {
  if (const auto* assistant = message.Assistant()) {
    if (auto id = platform::TrimSpace(assistant->Message.ID); !id.empty()) return id;
  }
  return jsonvalue::TrimmedStringValue(message.Raw.Get("message").Get("id"));
}

bool isSyntheticAPIErrorMessage(const protocol::ReceivedMessage& message) {
  const auto* assistant = message.Assistant();
  if (!assistant) return false;
  return assistant->IsAPIError || lenient::MessageBool(message.Raw.Get("is_api_error_message")) ||
         !platform::TrimSpaceView(assistant->APIError).empty();
}

std::set<std::string, std::less<>> apiAttachmentBlockTypesForError(std::string_view errorText) {
  std::set<std::string, std::less<>> types;
  if (errorText.empty()) return types;
  const auto has = [&](std::string_view word) { return errorText.find(word) != std::string_view::npos; };
  if (has("document") || has("pdf")) types.insert("document");
  if (has("image") || has("media")) types.insert("image");
  if (types.empty() && (has("request_too_large") || has("request too large"))) {
    types.insert("document");
    types.insert("image");
  }
  return types;
}

namespace {

using StripTargets = std::map<std::string, std::set<std::string, std::less<>>, std::less<>>;

// An error strips media only from the meta user message right before it,
// further error messages passed over. Only the errors from |first| on are
// read.
StripTargets apiAttachmentStripTargets(context::MessageView messages, size_t first = 0) {
  StripTargets targets;
  for (size_t i = first; i < messages.size(); ++i) {
    if (!isSyntheticAPIErrorMessage(messages[i])) continue;
    auto types = apiAttachmentBlockTypesForError(AssistantErrorText(messages[i]));
    if (types.empty()) continue;
    for (size_t j = i; j-- > 0;) {
      if (isSyntheticAPIErrorMessage(messages[j])) continue;
      const auto& candidate = messages[j];
      const auto* user = candidate.Type == protocol::kMessageUser ? candidate.User() : nullptr;
      if (user && user->IsMeta && !platform::IsBlank(candidate.UUID)) {
        targets[platform::TrimSpace(candidate.UUID)].insert(types.begin(), types.end());
      }
      break;
    }
  }
  return targets;
}

// A message's own draft, before the conversation's media strip targets and
// the merging; none for a message that makes no provider message.
std::optional<Draft> messageDraft(const protocol::ReceivedMessage& message) {
  Draft draft;
  if (message.Type == protocol::kMessageUser) {
    draft.Role = "user";
    draft.Content = normalizeUserBlocks(rawMessageBlocks(message));
  } else if (message.Type == protocol::kMessageAssistant && !isSyntheticAPIErrorMessage(message)) {
    draft.Role = "assistant";
    draft.Content = normalizeAssistantBlocks(rawMessageBlocks(message));
    draft.AssistantID = AssistantMessageID(message);
    draft.Usage = assistantMessageUsage(message);
  } else if (isSystemLocalCommandMessage(message)) {
    draft.Role = "user";
    draft.Content = normalizeUserBlocks(systemLocalCommandBlocks(message));
  } else {
    return std::nullopt;
  }
  if (draft.Content.empty()) return std::nullopt;
  return draft;
}

// A message's draft with its appended content.
struct ProjectedMessage {
  std::optional<Draft> Own;
  List Appended;
};

ProjectedMessage projectMessage(const protocol::ReceivedMessage& message) {
  ProjectedMessage out{messageDraft(message), List()};
  if (out.Own) out.Appended = appendedContent(*out.Own);
  return out;
}

// Adds the drafts of messages[first..] to |merged|, media stripped for
// |targets|. |project| gives a message's projection, from a cache or made
// anew.
void appendMessageDrafts(MergedMessages& merged, context::MessageView messages, size_t first,
                         const StripTargets& targets,
                         const std::function<ProjectedMessage(const protocol::ReceivedMessage&)>& project) {
  for (size_t i = first; i < messages.size(); ++i) {
    const protocol::ReceivedMessage& message = messages[i];
    ProjectedMessage projected = project(message);
    if (!projected.Own) continue;
    Draft draft = std::move(*projected.Own);
    if (const auto* user = message.User(); user && user->IsMeta) {
      auto it = targets.find(platform::TrimSpaceView(message.UUID));
      if (it != targets.end() && !it->second.empty()) {
        List kept = List::New(draft.Content.size());
        for (const auto& block : draft.Content) {
          if (!it->second.contains(jsonvalue::TrimmedStringValue(block.Get("type")))) kept.Append(block);
        }
        if (kept.size() != draft.Content.size() && kept.empty()) continue;
        if (kept.size() != draft.Content.size()) {
          draft.Content = std::move(kept);
          projected.Appended = appendedContent(draft);
        }
      }
    }
    appendDraft(merged, std::move(draft), std::move(projected.Appended));
  }
}

// The request's messages: the merged ones without the leading assistant
// messages. Copies share the contents and usages.
std::vector<provider::Message> modelMessagesOf(const MergedMessages& merged) {
  size_t first = 0;
  while (first < merged.size() && merged[first].Role == "assistant") ++first;
  return {merged.begin() + static_cast<std::ptrdiff_t>(first), merged.end()};
}

std::vector<provider::Message> buildModelMessages(
    context::MessageView messages,
    const std::function<ProjectedMessage(const protocol::ReceivedMessage&)>& project) {
  MergedMessages merged;
  appendMessageDrafts(merged, messages, 0, apiAttachmentStripTargets(messages), project);
  return modelMessagesOf(merged);
}

}  // namespace

std::vector<provider::Message> BuildModelMessages(context::MessageView messages) {
  return buildModelMessages(messages, projectMessage);
}

struct ModelMessageCache::Entries {
  struct Entry {
    // What the projection was made from; the cache holds them, so the
    // payload's address names no other message while the entry lives.
    std::string Type;
    std::string Subtype;
    jsonvalue::Object Raw;
    std::shared_ptr<const protocol::MessagePayload> Payload;
    ProjectedMessage Projected;
    uint64_t Build = 0;  // the latest build that met the message
  };
  std::mutex Mu;
  uint64_t Builds = 0;
  // The messages of the latest build whose list is not kept below (a list
  // of values, or one an API error strips media from); empty while a list
  // is kept.
  std::unordered_map<const protocol::MessagePayload*, Entry> ByPayload;
  // The shared messages of the latest build, each message's projection at
  // its index, and the merged messages: a build whose list starts with the
  // same messages (listed messages never change) goes on from them, and a
  // build anew takes the projections of the messages it meets again. Kept
  // only while no API error strips media, since a strip target reaches
  // every meta message of its uuid.
  context::MessageList Built;
  std::vector<ProjectedMessage> BuiltProjected;
  MergedMessages Merged;
};

ModelMessageCache::ModelMessageCache() : entries_(std::make_unique<Entries>()) {}
ModelMessageCache::~ModelMessageCache() = default;

namespace {

// Whether |message| is what |made| was made from: the same payload and an
// equal raw object, type and subtype.
bool projectedFromSame(const protocol::ReceivedMessage& message, std::string_view type, std::string_view subtype,
                       const jsonvalue::Object& raw) {
  return type == message.Type && subtype == message.Subtype && raw == message.Raw;
}

}  // namespace

std::vector<provider::Message> BuildModelMessages(context::MessageView messages, ModelMessageCache& cache) {
  ModelMessageCache::Entries& entries = *cache.entries_;
  std::lock_guard lock(entries.Mu);
  const uint64_t build = ++entries.Builds;

  const context::MessageList::Shared* shared = messages.shared();
  size_t known = entries.Built.size();
  bool resume = shared != nullptr && !entries.Built.empty() && known <= messages.size();
  for (size_t i = 0; resume && i < known; ++i) resume = entries.Built.shared(i) == shared[i];
  if (resume) {
    const StripTargets targets = apiAttachmentStripTargets(messages, known);
    resume = targets.empty();
    if (resume) {
      // The projections of the earlier messages stay: they are still listed.
      platform::ReserveKept(entries.BuiltProjected, messages.size());
      platform::ReserveKept(entries.Merged, entries.Merged.size() + (messages.size() - known));
      appendMessageDrafts(entries.Merged, messages, known, targets, [&](const protocol::ReceivedMessage& message) {
        entries.BuiltProjected.push_back(projectMessage(message));
        return entries.BuiltProjected.back();
      });
      for (size_t i = known; i < messages.size(); ++i) entries.Built.push_back(shared[i]);
      return modelMessagesOf(entries.Merged);
    }
  }

  // Built anew: the previous build's messages give their projections where
  // they are met again.
  const context::MessageList previous = std::move(entries.Built);
  const std::vector<ProjectedMessage> previousProjected = std::move(entries.BuiltProjected);
  entries.Built.clear();
  entries.BuiltProjected.clear();
  entries.Merged.clear();
  std::unordered_map<const protocol::MessagePayload*, size_t> previousAt;
  previousAt.reserve(previous.size());
  for (size_t i = 0; i < previous.size() && i < previousProjected.size(); ++i) {
    if (const protocol::MessagePayload* key = previous[i].Payload.get()) previousAt.try_emplace(key, i);
  }
  const auto fromPrevious = [&](const protocol::ReceivedMessage& message) -> const ProjectedMessage* {
    auto it = previousAt.find(message.Payload.get());
    if (it == previousAt.end()) return nullptr;
    const protocol::ReceivedMessage& was = previous[it->second];
    return projectedFromSame(message, was.Type, was.Subtype, was.Raw) ? &previousProjected[it->second] : nullptr;
  };

  const StripTargets targets = apiAttachmentStripTargets(messages);
  const bool keep = shared != nullptr && targets.empty();
  std::vector<ProjectedMessage> projections;
  if (keep) projections.reserve(messages.size());
  const auto project = [&](const protocol::ReceivedMessage& message) {
    const protocol::MessagePayload* key = message.Payload.get();
    ProjectedMessage projected;
    if (key == nullptr) {
      projected = projectMessage(message);
    } else if (keep) {
      auto it = entries.ByPayload.find(key);
      if (const ProjectedMessage* was = fromPrevious(message)) {
        projected = *was;
      } else if (it != entries.ByPayload.end() &&
                 projectedFromSame(message, it->second.Type, it->second.Subtype, it->second.Raw)) {
        projected = it->second.Projected;
      } else {
        projected = projectMessage(message);
      }
    } else {
      auto [it, inserted] = entries.ByPayload.try_emplace(key);
      auto& entry = it->second;
      if (!inserted && projectedFromSame(message, entry.Type, entry.Subtype, entry.Raw)) {
        entry.Build = build;
        return entry.Projected;
      }
      const ProjectedMessage* was = fromPrevious(message);
      projected = was != nullptr ? *was : projectMessage(message);
      // A second message of this build under the same payload keeps the first.
      if (inserted || entry.Build != build) {
        entry = ModelMessageCache::Entries::Entry{message.Type, message.Subtype, message.Raw, message.Payload,
                                                  projected, build};
      }
      return projected;
    }
    projections.push_back(projected);
    return projected;
  };

  MergedMessages merged;
  appendMessageDrafts(merged, messages, 0, targets, project);
  if (keep) {
    // Every message of this build is in the kept list now.
    entries.ByPayload.clear();
    entries.Built.reserve(messages.size());
    for (size_t i = 0; i < messages.size(); ++i) entries.Built.push_back(shared[i]);
    entries.BuiltProjected = std::move(projections);
    entries.Merged = merged;
  } else {
    // Only the messages of this build stay known.
    std::erase_if(entries.ByPayload, [build](const auto& item) { return item.second.Build != build; });
  }
  return modelMessagesOf(merged);
}

protocol::ReceivedMessage BuildReplayUserMessage(const protocol::ReceivedMessage& message) {
  protocol::ReceivedMessage copy = message;
  if (const auto* user = message.User()) {
    protocol::UserMessage replay = *user;
    replay.IsReplay = true;
    copy.SetPayload(std::move(replay));
  }
  copy.Raw = jsonvalue::CloneMap(message.Raw);
  if (!copy.Raw.empty()) copy.Raw.Set("is_replay", true);
  return copy;
}

std::optional<protocol::ReceivedMessage> BuildQueuedCommandReplay(
    const protocol::ReceivedMessage& message) {
  const auto* attachment = message.Type == protocol::kMessageAttachment ? message.Attachment() : nullptr;
  if (!attachment || attachment->Type != "queued_command") return std::nullopt;
  Value content;
  if (auto list = jsonvalue::AnySlice(attachment->PromptRaw)) {
    List blocks = query::CloneContentBlocks(*list);
    if (blocks.empty()) return std::nullopt;
    content = Value(std::move(blocks));
  } else {
    const std::string_view text = attachment->PromptRaw.IsString()
                                      ? attachment->PromptRaw.AsString()
                                      : std::string_view(attachment->Prompt);
    if (platform::IsBlank(text)) return std::nullopt;
    content = Value(std::string(text));
  }
  Object raw{{"type", protocol::kMessageUser},
             {"is_replay", true},
             {"message", Object{{"role", "user"}, {"content", std::move(content)}}}};
  if (const Value& timestamp = message.Raw.Get("timestamp"); timestamp.IsPresent()) {
    raw.Set("timestamp", jsonvalue::CloneValue(timestamp));
  }
  if (!message.SessionID.empty()) raw.Set("session_id", message.SessionID);
  if (auto source = platform::TrimSpace(attachment->SourceUUID); !source.empty()) {
    raw.Set("uuid", source);
  } else if (!message.UUID.empty()) {
    raw.Set("uuid", message.UUID);
  }
  auto decoded = protocol::DecodeMessage(raw);
  if (!decoded) return std::nullopt;
  return std::move(*decoded);
}

Revised<std::vector<protocol::ReceivedMessage>> StripSignatureBlocksFromMessages(
    const std::vector<protocol::ReceivedMessage>& messages) {
  std::vector<protocol::ReceivedMessage> out;
  bool changed = false;
  for (size_t i = 0; i < messages.size(); ++i) {
    const auto& message = messages[i];
    if (message.Type != protocol::kMessageAssistant) {
      if (changed) out.push_back(message);
      continue;
    }
    Object raw = message.Raw.empty() ? rawFromAssistantPayload(message) : jsonvalue::CloneMap(message.Raw);
    Object body = raw.Get("message").AsObject();
    const Value& content = body.IsPresent() ? body.Get("content") : raw.Get("content");
    List kept = List::New();
    bool removed = false;
    for (const auto& block : jsonvalue::SliceValue(content)) {
      if (isSignatureBearingBlock(block)) {
        removed = true;
      } else {
        kept.Append(block);
      }
    }
    if (!removed) {
      if (changed) out.push_back(message);
      continue;
    }
    if (!changed) out.assign(messages.begin(), messages.begin() + static_cast<ptrdiff_t>(i));
    changed = true;
    if (body.IsPresent()) {
      body.Set("content", std::move(kept));
      raw.Set("message", std::move(body));
    } else {
      raw.Set("content", std::move(kept));
    }
    if (auto decoded = protocol::DecodeMessage(raw)) {
      out.push_back(std::move(*decoded));
    } else {
      protocol::ReceivedMessage copy = message;
      copy.Raw = raw;
      out.push_back(std::move(copy));
    }
  }
  if (!changed) return {messages, false};
  return {std::move(out), true};
}

bool IsServerSideToolHistoryBlock(const Object& block) {
  const std::string type = jsonvalue::TrimmedStringValue(block.Get("type"));
  return type == "server_tool_use" || type == "mcp_tool_use" || type == "tool_result" ||
         endsWith(type, "_tool_result");
}

bool IsServerSideToolRenderText(const Object& block) {
  if (jsonvalue::TrimmedStringValue(block.Get("type")) != "text") return false;
  const Value& text = block.Get("text");
  if (text.IsString()) return IsServerSideToolRenderText(text.AsString());
  return IsServerSideToolRenderText(jsonvalue::StringValue(text));
}

// Read in place: an answer's text may be megabytes long.
bool IsServerSideToolRenderText(std::string_view text) {
  text = platform::TrimSpaceView(text);
  if (text.find("Z.ai Built-in Tool:") != std::string_view::npos) return true;
  return text.starts_with("**Output:** **") && text.find("_result_summary:") != std::string_view::npos;
}

}  // namespace quarn::loop
