/*
 * Rebuilds the live message list when a compact boundary arrives, and removes messages that
 * context collapses have archived. For a boundary, the payloads handed back by the compact state
 * are decoded, a summary may be given the anchor id, and the preserved part of the old list is
 * spliced in behind it. For collapses, the ids and spans named by the commits are dropped and the
 * surviving messages are linked to the nearest ancestor that remains. Both paths edit the raw JSON
 * or the parent links and finish by replacing mutableMessages_, which mu_ guards.
 */
#include <mutex>
#include <utility>

#include "agent/context/internal.h"
#include "agent/context/state.h"
#include "platform/text/text.h"

namespace quarn::context {
namespace {

using platform::TrimSpace;

bool missingOrNull(const jsonvalue::Object& o, std::string_view key) {
  const jsonvalue::Value* v = o.Find(key);
  return v == nullptr || v->IsAbsent();
}

// Either spelling of the flag counts, but only on a user message that is also meta, so an ordinary
// prompt carrying the key is not taken for a summary.
bool isCompactSummary(const protocol::ReceivedMessage& m) {
  if (m.Type != protocol::kMessageUser) return false;
  const protocol::UserMessage* user = m.User();
  if (user == nullptr || !user->IsMeta) return false;
  return m.Raw.Get("is_compact_summary") == jsonvalue::Value(true) ||
         m.Raw.Get("isCompactSummary") == jsonvalue::Value(true);
}

protocol::ReceivedMessage cloneReceivedMessage(const protocol::ReceivedMessage& m) {
  // With a null Raw there is nothing to clone or decode again, so the typed message is returned as
  // it is.
  if (m.Raw.IsNull()) return m;
  return decodeOrFallbackMessage(m, jsonvalue::CloneMapPreserveTypedSlices(m.Raw));
}

// Edits Raw and decodes it again instead of changing the typed usage, so that both views agree
// when the decode succeeds.
protocol::ReceivedMessage zeroAssistantUsageMessage(const protocol::ReceivedMessage& m) {
  if (m.Type != protocol::kMessageAssistant || m.Assistant() == nullptr || m.Raw.empty()) return m;
  jsonvalue::Object raw = m.Raw;
  session::ZeroAssistantUsage(raw);
  return decodeOrFallbackMessage(m, std::move(raw));
}

// Gives the first compact summary the segment's anchor id, so that applyPreservedSegment can find
// the anchor in the new list. Nothing is done when the anchor is the boundary itself. The search
// ends at the first summary: if that one already has an id, the list comes back unchanged.
std::vector<protocol::ReceivedMessage> assignCompactSummaryAnchorUUID(
    std::vector<protocol::ReceivedMessage> list, const protocol::CompactBoundaryMessage& boundary,
    std::string_view boundaryUUID) {
  if (list.empty()) return list;
  auto segment = session::DecodePreservedSegmentMetadata(boundary.CompactMetadata);
  if (!segment || segment->AnchorUUID == TrimSpace(boundaryUUID)) return list;
  for (auto& m : list) {
    if (!isCompactSummary(m)) continue;
    if (!platform::IsBlank(m.UUID)) return list;
    jsonvalue::Object raw = m.Raw.IsNull() ? jsonvalue::Object::New()
                                           : jsonvalue::CloneMapPreserveTypedSlices(m.Raw);
    raw.Set("uuid", segment->AnchorUUID);
    m = decodeOrFallbackMessage(m, std::move(raw));
    return list;
  }
  return list;
}

// Puts the preserved messages of the old list back after the boundary and its summaries. With post
// [boundary, summary, x] and preserved [a, b], the result is [boundary, summary, a, b, x]: a is
// linked to the anchor, and x, if its parent was the anchor, now hangs from the segment's tail.
// Whenever the segment cannot be resolved, post is returned unchanged.
std::vector<protocol::ReceivedMessage> applyPreservedSegment(
    const std::vector<protocol::ReceivedMessage>& pre, std::vector<protocol::ReceivedMessage> post,
    const protocol::CompactBoundaryMessage& boundary, std::string_view boundaryUUID) {
  if (pre.empty() || post.empty()) return post;
  auto segment = session::DecodePreservedSegmentMetadata(boundary.CompactMetadata);
  if (!segment) return post;
  std::map<std::string, const protocol::ReceivedMessage*> byUUID;
  for (const auto& m : pre) {
    std::string uuid = TrimSpace(m.UUID);
    if (!uuid.empty()) byUUID[uuid] = &m;
  }
  // The walk asks for the parent of each id. An id not in the old list gives nullopt, while a
  // message without a parent gives an empty string, so the two cases stay distinct.
  auto walked = segment->WalkUUIDs([&](const std::string& uuid) -> std::optional<std::string> {
    auto it = byUUID.find(uuid);
    if (it == byUUID.end()) return std::nullopt;
    return TrimSpace(it->second->ParentUUID);
  });
  if (!walked) return post;
  std::vector<protocol::ReceivedMessage> kept;
  // Collecting from pre keeps the messages in conversation order, whatever order the walk visited
  // them in.
  for (const auto& m : pre) {
    if (walked->contains(TrimSpace(m.UUID))) kept.push_back(m);
  }
  if (kept.empty()) return post;
  std::string link;
  for (const auto& m : post) {
    if (TrimSpace(m.UUID) == segment->AnchorUUID) link = segment->AnchorUUID;
  }
  // When no new message carries the anchor id, the preserved part is attached to the boundary
  // instead.
  if (link.empty()) link = TrimSpace(boundaryUUID);
  if (link.empty()) return post;
  for (size_t i = 0; i < kept.size(); ++i) {
    kept[i] = zeroAssistantUsageMessage(cloneReceivedMessage(kept[i]));
    // Only the head of the segment needs a new parent, since the others still point at each other.
    // Its logical parent is replaced only if it had one.
    if (i == 0) {
      std::string logical = kept[i].LogicalParentUUID.empty() ? "" : link;
      kept[i] = kept[i].WithParentLinks(link, logical);
    }
  }
  // The insertion point is the first message after index 0 that is not a compact summary. Index 0
  // is skipped without a test, and if only summaries follow it the segment goes at the end.
  size_t at = post.size();
  for (size_t i = 1; i < post.size(); ++i) {
    if (!isCompactSummary(post[i])) {
      at = i;
      break;
    }
  }
  std::vector<protocol::ReceivedMessage> rest(post.begin() + static_cast<ptrdiff_t>(at), post.end());
  // Only messages behind the insertion point are relinked; a summary before it keeps its parent,
  // or it would end up pointing at a message that comes later.
  rest = reparentMessages(rest, {{link, segment->TailUUID}});
  post.resize(at);
  for (auto& m : kept) post.push_back(std::move(m));
  for (auto& m : rest) post.push_back(std::move(m));
  return post;
}

struct Span {
  std::string First;
  std::string Last;
};

// Collects from every spelling present rather than stopping at the first match, so one commit can
// name ids under several keys. Values that are not strings are ignored.
void addExplicitUUIDs(const jsonvalue::Object& commit, std::set<std::string>& out) {
  auto add = [&](const jsonvalue::Value& v) {
    std::string t = jsonvalue::TrimmedStringValue(v);
    if (!t.empty()) out.insert(std::move(t));
  };
  for (std::string_view key : {"message_uuid", "messageUuid", "uuid", "removed_uuid", "removedUuid"}) {
    if (commit.Get(key).IsString()) add(commit.Get(key));
  }
  for (std::string_view key :
       {"message_uuids", "messageUuids", "removed_uuids", "removedUuids", "uuids"}) {
    for (const jsonvalue::Value& v : jsonvalue::SliceValue(commit.Get(key))) {
      if (v.IsString()) add(v);
    }
  }
}

std::optional<Span> spanOf(const jsonvalue::Object& c) {
  Span s{jsonvalue::FirstNonEmptyTrimmedString(c.Get("firstArchivedUuid"), c.Get("first_archived_uuid"),
                                               c.Get("startUuid"), c.Get("start_uuid")),
         jsonvalue::FirstNonEmptyTrimmedString(c.Get("lastArchivedUuid"), c.Get("last_archived_uuid"),
                                               c.Get("endUuid"), c.Get("end_uuid"))};
  // A span needs both ends; with one missing there is no range to remove.
  if (s.First.empty() || s.Last.empty()) return std::nullopt;
  return s;
}

}  // namespace

// If the edited JSON no longer decodes, the old typed fields are kept beside the new Raw, so after
// a failure the two can differ. That is why raw is moved only after the decode attempt.
protocol::ReceivedMessage decodeOrFallbackMessage(const protocol::ReceivedMessage& old,
                                                  jsonvalue::Object raw) {
  auto decoded = protocol::DecodeMessage(raw);
  if (decoded) return std::move(*decoded);
  protocol::ReceivedMessage out = old;
  out.Raw = std::move(raw);
  return out;
}

// Follows each removed message up to its first ancestor that was not removed. With b under a, c
// under b, and b and c removed, both resolve to a. The seen set stops cycles: if x and y are each
// other's parent, both resolve to an empty parent.
std::map<std::string, std::string> resolveRemovedParentUUIDs(
    const std::map<std::string, std::string>& parents) {
  std::map<std::string, std::string> out;
  for (const auto& [uuid, parent] : parents) {
    std::set<std::string> seen{uuid};
    std::string at = TrimSpace(parent);
    while (!at.empty()) {
      auto it = parents.find(at);
      if (it == parents.end()) break;
      if (!seen.insert(at).second) {
        at.clear();
        break;
      }
      at = TrimSpace(it->second);
    }
    out[uuid] = at;
  }
  return out;
}

std::vector<protocol::ReceivedMessage> reparentMessages(
    const std::vector<protocol::ReceivedMessage>& messages,
    const std::map<std::string, std::string>& links) {
  if (links.empty()) return messages;
  return reparentMessages(MessageList(messages), links).values();
}

// Each link is applied once and not followed further, so chains of removed parents must be
// resolved beforehand. Messages without a matching link are shared with the input list, not
// rebuilt.
MessageList reparentMessages(const MessageList& messages, const std::map<std::string, std::string>& links) {
  if (links.empty()) return messages;
  MessageList out;
  out.reserve(messages.size());
  for (size_t i = 0; i < messages.size(); ++i) {
    const protocol::ReceivedMessage& m = messages[i];
    auto p = links.find(m.ParentUUID);
    auto l = links.find(m.LogicalParentUUID);
    if (p == links.end() && l == links.end()) {
      out.push_back(messages.shared(i));
      continue;
    }
    out.push_back(m.WithParentLinks(p != links.end() ? std::string_view(p->second) : m.ParentUUID.view(),
                                    l != links.end() ? std::string_view(l->second) : m.LogicalParentUUID.view()));
  }
  return out;
}

std::vector<protocol::ReceivedMessage> decodePostCompactMessages(
    std::span<const jsonvalue::Object> payloads, std::string_view sessionID,
    std::string_view boundaryUUID) {
  std::vector<protocol::ReceivedMessage> out;
  const std::string sid = TrimSpace(sessionID);
  const std::string buuid = TrimSpace(boundaryUUID);
  for (size_t j = 0; j < payloads.size(); ++j) {
    jsonvalue::Object copy = payloads[j];
    if (copy.empty()) continue;
    if (!sid.empty() && missingOrNull(copy, "session_id")) copy.Set("session_id", sid);
    // Only the first payload may take the boundary's id; giving it to more would create duplicate
    // ids. Payloads that are empty or do not decode are left out of the result.
    if (j == 0 && !buuid.empty() && missingOrNull(copy, "uuid")) copy.Set("uuid", buuid);
    auto decoded = protocol::DecodeMessage(copy);
    if (decoded) out.push_back(std::move(*decoded));
  }
  return out;
}

// The message must be a system message holding a compact boundary, since both are dereferenced
// unchecked. No lock is taken here, so the caller must hold mu_.
void State::applyCompactBoundaryLocked(const protocol::ReceivedMessage& message) {
  const protocol::CompactBoundaryMessage& boundary = *message.System()->CompactBoundary();
  std::vector<protocol::ReceivedMessage> pre = mutableMessages_.values();
  auto payloads = compactState_->ApplyCompactBoundary(boundary);
  auto post = decodePostCompactMessages(payloads, message.SessionID, message.UUID);
  // The anchor id has to be assigned before the segment is applied, because the splice looks for a
  // message with that id and otherwise links to the boundary.
  post = assignCompactSummaryAnchorUUID(std::move(post), boundary, message.UUID);
  post = applyPreservedSegment(pre, std::move(post), boundary, message.UUID);
  if (post.empty()) post.push_back(message);
  const std::string uuid = TrimSpace(message.UUID);
  // messages_ is only trimmed: what precedes the boundary goes and the boundary itself stays. If
  // its id is blank or not found, the list is left alone.
  if (!uuid.empty()) {
    for (size_t i = 0; i < messages_.size(); ++i) {
      if (TrimSpace(messages_[i].UUID) == uuid) {
        messages_.erase(0, i);
        break;
      }
    }
  }
  mutableMessages_ = MessageList(post);
  restoreRuntimeStateFromCompactStateLocked();
}

// Returns true only when at least one message was removed. The commits are gathered before mu_ is
// taken; the spans are then resolved against the complete list, so overlapping spans do not
// disturb each other.
bool State::ProjectContextCollapses() {
  std::set<std::string> explicitUUIDs;
  std::vector<Span> spans;
  for (const auto& collapse : compactState_->Snapshot().Collapses) {
    for (const auto& commit : collapse.Commits) {
      addExplicitUUIDs(commit, explicitUUIDs);
      if (auto s = spanOf(commit)) spans.push_back(std::move(*s));
    }
  }
  if (explicitUUIDs.empty() && spans.empty()) return false;
  std::unique_lock lock(mu_);
  std::set<std::string> targets = explicitUUIDs;
  for (const auto& s : spans) {
    std::optional<size_t> first, last;
    for (size_t i = 0; i < mutableMessages_.size(); ++i) {
      std::string uuid = TrimSpace(mutableMessages_[i].UUID);
      // The start is the first match and the end the last one, so repeated ids widen the span: in
      // [a, b, c, b] the span from b to b covers indexes 1 to 3.
      if (!first && uuid == s.First) first = i;
      if (uuid == s.Last) last = i;
    }
    if (!first || !last || *last < *first) continue;
    for (size_t i = *first; i <= *last; ++i) {
      // A message without an id cannot be targeted and so survives even inside a span.
      std::string uuid = TrimSpace(mutableMessages_[i].UUID);
      if (!uuid.empty()) targets.insert(std::move(uuid));
    }
  }
  if (targets.empty()) return false;
  std::map<std::string, std::string> parents;
  MessageList kept;
  for (size_t i = 0; i < mutableMessages_.size(); ++i) {
    const protocol::ReceivedMessage& m = mutableMessages_[i];
    std::string uuid = TrimSpace(m.UUID);
    if (!uuid.empty() && targets.contains(uuid)) {
      parents.emplace(uuid, m.ParentUUID);
    } else {
      kept.push_back(mutableMessages_.shared(i));
    }
  }
  if (parents.empty()) return false;
  mutableMessages_ = reparentMessages(kept, resolveRemovedParentUUIDs(parents));
  return true;
}

}  // namespace quarn::context
