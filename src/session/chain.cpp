#include "session/chain.h"

#include <algorithm>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include "platform/text/text.h"
#include "protocol/jsonvalue/value.h"
#include "quarn/protocol/message.h"
#include "session/entry.h"
#include "session/internal.h"

namespace quarn::session {
namespace {

using platform::TrimSpace;
using jsonvalue::Object;

std::string uuidOf(const Object& e) { return jsonvalue::StringValue(e.Get("uuid")); }
std::string typeOf(const Object& e) { return jsonvalue::StringValue(e.Get("type")); }
using internal_errors::flag;

std::string assistantMessageID(const Object& e) {
  if (typeOf(e) != "assistant") return {};
  const jsonvalue::Value& m = e.Get("message");
  return m.IsObject() ? jsonvalue::StringValue(m.Get("id")) : std::string();
}

bool isToolResultUserEntry(const Object& e) {
  if (typeOf(e) != "user") return false;
  const jsonvalue::Value& m = e.Get("message");
  if (!m.IsObject()) return false;
  for (const jsonvalue::Value& block : jsonvalue::SliceValue(m.Get("content")).Items()) {
    if (block.IsObject() && jsonvalue::StringValue(block.Get("type")) == "tool_result") return true;
  }
  return false;
}

void stableSortByTimestamp(std::vector<Object>& entries) {
  std::stable_sort(entries.begin(), entries.end(), [](const Object& a, const Object& b) {
    return jsonvalue::StringValue(a.Get("timestamp")) < jsonvalue::StringValue(b.Get("timestamp"));
  });
}

std::vector<Object> recoverOrphanedParallelToolResults(const std::unordered_map<std::string, Object>& byUUID,
                                                       const std::vector<std::string>& order,
                                                       const std::vector<Object>& chain,
                                                       std::unordered_set<std::string>& inChain) {
  if (chain.empty()) return chain;
  std::vector<const Object*> chainAssistants;
  std::map<std::string, std::string> anchorOf;  // message id -> uuid of its last chain entry
  for (const Object& e : chain) {
    std::string id = assistantMessageID(e);
    if (id.empty()) continue;
    chainAssistants.push_back(&e);
    anchorOf[id] = uuidOf(e);
  }
  if (chainAssistants.empty()) return chain;
  std::map<std::string, std::vector<const Object*>> byMessageID, resultsByParent;
  for (const std::string& uuid : order) {
    const Object& e = byUUID.at(uuid);
    if (std::string id = assistantMessageID(e); !id.empty()) byMessageID[id].push_back(&e);
    if (isToolResultUserEntry(e)) {
      if (std::string parent = EntryParentUUID(e); !parent.empty()) resultsByParent[parent].push_back(&e);
    }
  }
  std::set<std::string> handled;
  std::map<std::string, std::vector<Object>> insertions;
  for (const Object* a : chainAssistants) {
    const std::string id = assistantMessageID(*a);
    if (!handled.insert(id).second) continue;
    std::vector<const Object*> group = byMessageID[id];
    if (group.empty()) group.push_back(a);
    std::vector<Object> siblings, results;
    for (const Object* member : group) {
      if (!inChain.contains(uuidOf(*member))) siblings.push_back(jsonvalue::CloneMap(*member));
    }
    for (const Object* member : group) {
      const std::string uuid = uuidOf(*member);
      if (uuid.empty()) continue;
      for (const Object* r : resultsByParent[uuid]) {
        if (!inChain.contains(uuidOf(*r))) results.push_back(jsonvalue::CloneMap(*r));
      }
    }
    if (siblings.empty() && results.empty()) continue;
    stableSortByTimestamp(siblings);
    stableSortByTimestamp(results);
    std::vector<Object>& insertion = insertions[anchorOf[id]];
    for (auto* list : {&siblings, &results}) {
      for (Object& e : *list) {
        if (!inChain.insert(uuidOf(e)).second) continue;
        insertion.push_back(std::move(e));
      }
    }
  }
  if (insertions.empty()) return chain;
  std::vector<Object> out;
  for (const Object& e : chain) {
    out.push_back(jsonvalue::CloneMap(e));
    auto it = insertions.find(uuidOf(e));
    if (it != insertions.end()) {
      for (Object& i : it->second) out.push_back(std::move(i));
    }
  }
  return out;
}

}  // namespace

std::vector<Object> BuildConversationChain(const std::vector<Object>& entries) {
  std::unordered_map<std::string, Object> byUUID;
  std::unordered_map<std::string, size_t> position;
  std::vector<std::string> order;
  std::unordered_set<std::string> referenced;
  for (size_t i = 0; i < entries.size(); ++i) {
    const std::string uuid = uuidOf(entries[i]);
    if (uuid.empty() || byUUID.contains(uuid)) continue;
    byUUID.emplace(uuid, entries[i]);
    position.emplace(uuid, i);
    order.push_back(uuid);
    if (std::string parent = EntryParentUUID(entries[i]); !parent.empty()) referenced.insert(parent);
  }
  struct Candidate {
    std::string leaf, terminal;
  };
  std::vector<Candidate> candidates;
  for (const std::string& uuid : order) {
    if (referenced.contains(uuid)) continue;
    std::unordered_set<std::string> visited;
    std::string at = uuid;
    while (!at.empty() && visited.insert(at).second) {
      auto it = byUUID.find(at);
      if (it == byUUID.end()) break;
      const std::string type = typeOf(it->second);
      if (type == "user" || type == "assistant") {
        candidates.push_back({at, uuid});
        break;
      }
      at = EntryParentUUID(it->second);
    }
  }
  std::vector<Candidate> plain;
  for (const Candidate& c : candidates) {
    const Object& leaf = byUUID.at(c.leaf);
    if (!flag(leaf, "isSidechain") && !flag(leaf, "isMeta")) plain.push_back(c);
  }
  std::vector<Candidate>& pool = plain.empty() ? candidates : plain;
  if (pool.empty()) return {};
  std::stable_sort(pool.begin(), pool.end(), [&](const Candidate& a, const Candidate& b) {
    if (position[a.leaf] != position[b.leaf]) return position[a.leaf] > position[b.leaf];
    return position[a.terminal] > position[b.terminal];
  });
  std::vector<Object> chain;
  std::unordered_set<std::string> inChain;
  for (std::string at = pool.front().terminal; !at.empty() && !inChain.contains(at);) {
    auto it = byUUID.find(at);
    if (it == byUUID.end()) break;
    inChain.insert(at);
    chain.push_back(it->second);
    at = EntryParentUUID(it->second);
  }
  std::reverse(chain.begin(), chain.end());
  return recoverOrphanedParallelToolResults(byUUID, order, chain, inChain);
}

std::vector<Object> applyPreservedSegmentRelinks(std::vector<Object> entries) {
  if (entries.empty()) return entries;
  std::unordered_map<std::string, size_t> byUUID;
  std::optional<size_t> lastBoundary, segmentBoundary;
  std::optional<PreservedSegment> segment;
  for (size_t i = 0; i < entries.size(); ++i) {
    const std::string uuid = uuidOf(entries[i]);
    if (uuid.empty()) continue;
    byUUID[uuid] = i;
    if (!isCompactBoundaryEntry(entries[i])) continue;
    lastBoundary = i;
    const jsonvalue::Value& metadata = entries[i].Get("compactMetadata");
    if (auto s = DecodePreservedSegmentMetadata(metadata.IsObject() ? metadata.AsObject() : Object())) {
      segmentBoundary = i;
      segment = s;
    }
  }
  if (!segment) return entries;
  std::set<std::string> kept;
  if (lastBoundary == segmentBoundary) {
    auto walked = segment->WalkUUIDs([&](const std::string& uuid) -> std::optional<std::string> {
      auto it = byUUID.find(uuid);
      if (it == byUUID.end()) return std::nullopt;
      return EntryParentUUID(entries[it->second]);
    });
    if (!walked) return entries;
    for (auto& [uuid, index] : byUUID) {
      Object& e = entries[index];
      if (uuid == segment->HeadUUID) {
        SetEntryParentUUID(e, segment->AnchorUUID);
        if (!EntryLogicalParentUUID(e).empty()) SetEntryLogicalParentUUID(e, segment->AnchorUUID);
        continue;
      }
      if (EntryParentUUID(e) == segment->AnchorUUID) SetEntryParentUUID(e, segment->TailUUID);
      if (EntryLogicalParentUUID(e) == segment->AnchorUUID) SetEntryLogicalParentUUID(e, segment->TailUUID);
    }
    for (const std::string& uuid : *walked) ZeroAssistantUsage(entries[byUUID[uuid]]);
    kept = std::move(*walked);
  }
  std::vector<Object> out;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i < *lastBoundary && !kept.contains(uuidOf(entries[i]))) continue;
    out.push_back(std::move(entries[i]));
  }
  return out;
}

std::vector<Object> applySnipRemovals(const std::vector<Object>& entries) {
  std::set<std::string> removed;
  for (const Object& e : entries) {
    for (const std::string& u : jsonvalue::StringSliceValue(e.Get("snipMetadata").Get("removedUuids"))) {
      if (std::string t = TrimSpace(u); !t.empty()) removed.insert(t);
    }
  }
  if (removed.empty()) return entries;
  std::map<std::string, std::string> parentOf;
  for (const Object& e : entries) {
    if (removed.contains(uuidOf(e))) parentOf[uuidOf(e)] = EntryParentUUID(e);
  }
  std::map<std::string, std::string> resolved;
  auto resolve = [&](const std::string& start) {
    std::vector<std::string> path;
    std::string at = start;
    std::set<std::string> seen;
    while (!at.empty() && removed.contains(at) && seen.insert(at).second) {
      if (auto r = resolved.find(at); r != resolved.end()) {
        at = r->second;
        break;
      }
      path.push_back(at);
      auto it = parentOf.find(at);
      at = it == parentOf.end() ? std::string() : TrimSpace(it->second);
    }
    if (removed.contains(at)) at.clear();
    for (const std::string& p : path) resolved[p] = at;
    return at;
  };
  std::vector<Object> out;
  for (const Object& e : entries) {
    if (removed.contains(uuidOf(e))) continue;
    Object copy = jsonvalue::CloneMap(e);
    if (std::string p = EntryParentUUID(copy); removed.contains(p)) SetEntryParentUUID(copy, resolve(p));
    if (std::string l = EntryLogicalParentUUID(copy); removed.contains(l)) SetEntryLogicalParentUUID(copy, resolve(l));
    out.push_back(std::move(copy));
  }
  return out;
}

bool isCompactBoundaryEntry(const Object& entry) {
  return jsonvalue::StringValue(entry.Get("type")) == "system" &&
         jsonvalue::StringValue(entry.Get("subtype")) == "compact_boundary";
}

std::optional<std::set<std::string>> PreservedSegment::WalkUUIDs(
    const std::function<std::optional<std::string>(const std::string&)>& parentOf) const {
  std::set<std::string> seen;
  std::string at = TrimSpace(TailUUID);
  const std::string head = TrimSpace(HeadUUID);
  while (!at.empty()) {
    if (!seen.insert(at).second) return std::nullopt;
    if (at == head) return seen;
    auto parent = parentOf(at);
    if (!parent) return std::nullopt;
    at = TrimSpace(*parent);
  }
  return std::nullopt;
}

std::optional<PreservedSegment> DecodePreservedSegmentMetadata(const jsonvalue::Object& metadata) {
  const jsonvalue::Value& seg = metadata.Get("preservedSegment");
  PreservedSegment out{jsonvalue::TrimmedStringValue(seg.Get("anchorUuid")),
                       jsonvalue::TrimmedStringValue(seg.Get("headUuid")),
                       jsonvalue::TrimmedStringValue(seg.Get("tailUuid"))};
  if (out.AnchorUUID.empty() || out.HeadUUID.empty() || out.TailUUID.empty()) return std::nullopt;
  return out;
}

void ZeroAssistantUsage(jsonvalue::Object& raw) {
  if (jsonvalue::StringValue(raw.Get("type")) != protocol::kMessageAssistant) return;
  jsonvalue::Object message = raw.Get("message").AsObject();
  if (message.empty()) return;
  jsonvalue::Object usage = jsonvalue::MapValue(message.Get("usage"));
  if (usage.IsNull()) usage = jsonvalue::Object::New();
  for (std::string_view key : {"input_tokens", "output_tokens", "cache_creation_input_tokens",
                               "cache_read_input_tokens"}) {
    usage.Set(key, jsonvalue::Value(0));
  }
  message.Set("usage", std::move(usage));
  raw.Set("message", std::move(message));
}

}  // namespace quarn::session
