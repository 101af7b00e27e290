/*
 * Rebuilds one conversation from a flat list of transcript entries, and repairs the parent links
 * of lists that a compaction or a snip has cut. The build reduces entries to views and works on
 * indices: it chooses an end of the tree, follows parents up to a root, reverses that path and
 * splices in what lies beside it. Its sets and maps hold views into the entries and the text
 * store, so both must stay unchanged until it returns. The two repair passes take their list by
 * value and give back one whose links lead around the entries they dropped.
 */
#include "session/chain.h"

#include <algorithm>
#include <deque>
#include <map>
#include <string_view>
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

// The uuid is taken as stored, while parent links are trimmed before they are looked up.
std::string uuidOf(const Object& e) { return jsonvalue::StringValue(e.Get("uuid")); }
using internal_errors::flag;

// The texts the chain is built from, read in place: the entries outlive
// the build. A value that is no string keeps its text form here.
class EntryTexts {
 public:
  // As jsonvalue::StringValue.
  std::string_view text(const jsonvalue::Value& v) {
    // The view points into the entry itself, so a string costs no copy.
    if (v.IsString()) return v.AsString();
    if (v.IsAbsent()) return {};
    return made_.emplace_back(jsonvalue::StringValue(v));
  }
  // As jsonvalue::TrimmedStringValue.
  std::string_view trimmed(const jsonvalue::Value& v) {
    if (v.IsString()) return platform::TrimSpaceView(v.AsString());
    if (v.IsAbsent()) return {};
    return made_.emplace_back(jsonvalue::TrimmedStringValue(v));
  }

 private:
  // A deque, because growing at the end leaves existing elements where they are. In a vector a
  // reallocation would move the strings and break views already handed out.
  std::deque<std::string> made_;
};

// What the build reads of one entry.
struct EntryFacts {
  // Views into the entry or into EntryTexts; neither may go away while the facts are in use.
  std::string_view uuid, parent, type, messageID;  // messageID: an assistant's "message"."id"
  bool toolResult = false;  // a user entry with a tool result block
};

EntryFacts factsOf(const Object& e, EntryTexts& texts) {
  EntryFacts f{.uuid = texts.text(e.Get("uuid")), .parent = texts.trimmed(e.Get("parentUuid")),
               .type = texts.text(e.Get("type"))};
  const jsonvalue::Value& m = e.Get("message");
  // Set for assistants alone, so a non-empty messageID later serves as the test for an assistant
  // entry that can have split parts.
  if (f.type == "assistant" && m.IsObject()) f.messageID = texts.text(m.Get("id"));
  if (f.type == "user" && m.IsObject()) {
    for (const jsonvalue::Value& block : jsonvalue::SliceValue(m.Get("content")).Items()) {
      if (block.IsObject() && jsonvalue::StringValue(block.Get("type")) == "tool_result") {
        f.toolResult = true;
        break;
      }
    }
  }
  return f;
}

// Timestamps compare as text, and equal ones keep the order in which the indices came in.
void stableSortByTimestamp(std::vector<size_t>& indices, const std::vector<Object>& entries) {
  std::stable_sort(indices.begin(), indices.end(), [&](size_t a, size_t b) {
    return jsonvalue::StringValue(entries[a].Get("timestamp")) < jsonvalue::StringValue(entries[b].Get("timestamp"));
  });
}

// The chain with the entries of its assistant messages that lie off it (the
// other parts of a message split over entries) and their tool results put
// back after the message's last chain entry.
std::vector<Object> recoverOrphanedParallelToolResults(const std::vector<Object>& entries,
                                                       const std::vector<EntryFacts>& facts,
                                                       const std::vector<size_t>& order,
                                                       const std::vector<size_t>& chain,
                                                       std::unordered_set<std::string_view>& inChain) {
  const auto copies = [&](const std::vector<size_t>& indices) {
    std::vector<Object> out;
    out.reserve(indices.size());
    for (size_t i : indices) out.push_back(entries[i]);
    return out;
  };
  // Nothing to hang insertions on without a chain.
  if (chain.empty()) return {};
  std::vector<size_t> chainAssistants;
  std::unordered_map<std::string_view, std::string_view> anchorOf;  // message id -> uuid of its last chain entry
  for (size_t i : chain) {
    if (facts[i].messageID.empty()) continue;
    chainAssistants.push_back(i);
    // The chain runs root first, so a later part of the same message overwrites an earlier one and
    // the last part remains as the anchor.
    anchorOf[facts[i].messageID] = facts[i].uuid;
  }
  if (chainAssistants.empty()) return copies(chain);
  std::unordered_map<std::string_view, std::vector<size_t>> byMessageID, resultsByParent;
  for (size_t i : order) {
    // Both maps are filled from |order|, which leaves out entries without a uuid and repeats of
    // one, so no such entry can be put back.
    if (!facts[i].messageID.empty()) byMessageID[facts[i].messageID].push_back(i);
    if (facts[i].toolResult && !facts[i].parent.empty()) resultsByParent[facts[i].parent].push_back(i);
  }
  std::unordered_set<std::string_view> handled;
  std::unordered_map<std::string_view, std::vector<size_t>> insertions;
  for (size_t a : chainAssistants) {
    const std::string_view id = facts[a].messageID;
    // A message split over several chain entries is treated once, at its first part.
    if (!handled.insert(id).second) continue;
    std::vector<size_t> group = byMessageID[id];
    if (group.empty()) group.push_back(a);
    std::vector<size_t> siblings, results;
    for (size_t member : group) {
      if (!inChain.contains(facts[member].uuid)) siblings.push_back(member);
    }
    // Results are sought under the parts on the chain too. Say a1 and a2 are parts of one message,
    // a2 has parent a1, r1 answers a1 and r2 answers a2. The chain a1, a2, r2 misses r1, which is
    // found here under a1 and goes in after a2: a1, a2, r1, r2.
    for (size_t member : group) {
      if (facts[member].uuid.empty()) continue;
      auto found = resultsByParent.find(facts[member].uuid);
      if (found == resultsByParent.end()) continue;
      for (size_t r : found->second) {
        if (!inChain.contains(facts[r].uuid)) results.push_back(r);
      }
    }
    if (siblings.empty() && results.empty()) continue;
    stableSortByTimestamp(siblings, entries);
    stableSortByTimestamp(results, entries);
    std::vector<size_t>& insertion = insertions[anchorOf[id]];
    // Siblings go first so that the remaining parts of the message stand ahead of the recovered
    // results. Inserting into inChain as they are placed keeps an entry from being added twice,
    // also across messages.
    for (auto* list : {&siblings, &results}) {
      for (size_t e : *list) {
        if (!inChain.insert(facts[e].uuid).second) continue;
        insertion.push_back(e);
      }
    }
  }
  if (insertions.empty()) return copies(chain);
  std::vector<Object> out;
  // The inserted entries keep their own parentUuid; the order of the returned list is what places
  // them.
  for (size_t i : chain) {
    out.push_back(jsonvalue::CloneMap(entries[i]));
    auto it = insertions.find(facts[i].uuid);
    if (it == insertions.end()) continue;
    for (size_t e : it->second) out.push_back(jsonvalue::CloneMap(entries[e]));
  }
  return out;
}

}  // namespace

std::vector<Object> BuildConversationChain(const std::vector<Object>& entries) {
  EntryTexts texts;
  std::vector<EntryFacts> facts;
  facts.reserve(entries.size());
  for (const Object& e : entries) facts.push_back(factsOf(e, texts));
  // The first entry of each uuid counts; its index is its place in the file.
  std::unordered_map<std::string_view, size_t> byUUID;
  // Indices of the entries that count, in file order; the later steps draw on these instead of the
  // raw list.
  std::vector<size_t> order;
  std::unordered_set<std::string_view> referenced;
  for (size_t i = 0; i < entries.size(); ++i) {
    const std::string_view uuid = facts[i].uuid;
    if (uuid.empty() || !byUUID.emplace(uuid, i).second) continue;
    order.push_back(i);
    // Reached just for entries that count, so a repeated uuid cannot mark another entry as having
    // a child.
    if (!facts[i].parent.empty()) referenced.insert(facts[i].parent);
  }
  // The terminal is an entry that no other names as parent; the leaf is the nearest user or
  // assistant entry at or above it. They differ when, for example, a system entry follows the last
  // message.
  struct Candidate {
    size_t leaf, terminal;
  };
  std::vector<Candidate> candidates;
  for (size_t terminal : order) {
    if (referenced.contains(facts[terminal].uuid)) continue;
    std::unordered_set<std::string_view> visited;
    std::string_view at = facts[terminal].uuid;
    // The visited set ends the walk if parent links form a loop. A walk that reaches a blank or
    // unknown parent first yields no candidate.
    while (!at.empty() && visited.insert(at).second) {
      auto it = byUUID.find(at);
      if (it == byUUID.end()) break;
      const std::string_view type = facts[it->second].type;
      if (type == "user" || type == "assistant") {
        candidates.push_back({it->second, terminal});
        break;
      }
      at = facts[it->second].parent;
    }
  }
  // Ends whose leaf is flagged as sidechain or meta are a fallback, used when no other candidate
  // exists.
  std::vector<Candidate> plain;
  for (const Candidate& c : candidates) {
    const Object& leaf = entries[c.leaf];
    if (!flag(leaf, "isSidechain") && !flag(leaf, "isMeta")) plain.push_back(c);
  }
  std::vector<Candidate>& pool = plain.empty() ? candidates : plain;
  if (pool.empty()) return {};
  // The leaf's place in the file decides before the terminal's. With (leaf 5, terminal 9), (leaf
  // 5, terminal 7) and (leaf 6, terminal 6), the last one wins although entry 9 is newer.
  std::stable_sort(pool.begin(), pool.end(), [](const Candidate& a, const Candidate& b) {
    if (a.leaf != b.leaf) return a.leaf > b.leaf;
    return a.terminal > b.terminal;
  });
  std::vector<size_t> chain;
  std::unordered_set<std::string_view> inChain;
  // Starts at the terminal, not the leaf, so entries that trail the last message stay in the
  // chain. A blank, unknown or already visited parent ends it.
  for (std::string_view at = facts[pool.front().terminal].uuid; !at.empty() && !inChain.contains(at);) {
    auto it = byUUID.find(at);
    if (it == byUUID.end()) break;
    inChain.insert(at);
    chain.push_back(it->second);
    at = facts[it->second].parent;
  }
  // The walk collected the entries from the end up to the root; the recovery step needs them root
  // first to find each message's last part.
  std::reverse(chain.begin(), chain.end());
  return recoverOrphanedParallelToolResults(entries, facts, order, chain, inChain);
}

// Drops what lies before the last compact boundary, except a preserved segment that this same
// boundary names, which is hooked in under its anchor. Without a usable segment on some boundary
// the list comes back as it was.
std::vector<Object> applyPreservedSegmentRelinks(std::vector<Object> entries) {
  if (entries.empty()) return entries;
  std::optional<size_t> lastBoundary, segmentBoundary;
  std::optional<PreservedSegment> segment;
  for (size_t i = 0; i < entries.size(); ++i) {
    const jsonvalue::Value& uuid = entries[i].Get("uuid");
    if (uuid.IsString() ? uuid.AsString().empty() : jsonvalue::StringValue(uuid).empty()) continue;
    if (!isCompactBoundaryEntry(entries[i])) continue;
    lastBoundary = i;
    const jsonvalue::Value& metadata = entries[i].Get("compactMetadata");
    if (auto s = DecodePreservedSegmentMetadata(metadata.IsObject() ? metadata.AsObject() : Object())) {
      segmentBoundary = i;
      segment = s;
    }
  }
  // From here on lastBoundary is set as well, since a segment is recorded only after its boundary.
  if (!segment) return entries;
  std::unordered_map<std::string, size_t> byUUID;
  for (size_t i = 0; i < entries.size(); ++i) {
    // For a repeated uuid the last entry wins in this map.
    if (std::string uuid = uuidOf(entries[i]); !uuid.empty()) byUUID[std::move(uuid)] = i;
  }
  std::set<std::string> kept;
  // If a later boundary carries no segment, the older segment is out of date: nothing is relinked
  // and |kept| stays empty, so the cut below drops that segment too.
  if (lastBoundary == segmentBoundary) {
    auto walked = segment->WalkUUIDs([&](const std::string& uuid) -> std::optional<std::string> {
      auto it = byUUID.find(uuid);
      if (it == byUUID.end()) return std::nullopt;
      return EntryParentUUID(entries[it->second]);
    });
    // The walk comes before the first edit, so a broken segment leaves the entries untouched.
    if (!walked) return entries;
    // Splices the segment between the anchor and its former children. If X hung from anchor A and
    // the segment runs from H to T, the result is A, H, ..., T, X. The head is handled apart with
    // continue, because the test below would otherwise see its new parent A and link it to T,
    // closing a loop.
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
    // The boundary itself and what follows stay. With ten entries, the boundary at index 6 and
    // entries 3 and 4 kept, the output is 3, 4, 6, 7, 8, 9. An earlier entry without a uuid is
    // dropped, as |kept| holds no blank.
    if (i < *lastBoundary && !kept.contains(uuidOf(entries[i]))) continue;
    out.push_back(std::move(entries[i]));
  }
  return out;
}

// Collects the uuids that snip entries list as removed, drops those entries and points links at
// them to the nearest ancestor that remains.
std::vector<Object> applySnipRemovals(std::vector<Object> entries) {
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
  // Climbs from a removed uuid to the first one not removed, and records the answer for each uuid
  // on the way. With a, b, c, d in a row and b and c removed, resolve("c") visits c and b, stores
  // "a" for both, and d is linked to a.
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
      // A removed uuid that has no entry in the list has no known parent, so the link ends up
      // blank.
      at = it == parentOf.end() ? std::string() : TrimSpace(it->second);
    }
    // Still on a removed uuid here means the removed entries form a loop; the blank result makes
    // the setter erase the link.
    if (removed.contains(at)) at.clear();
    for (const std::string& p : path) resolved[p] = at;
    return at;
  };
  std::vector<Object> out;
  for (const Object& e : entries) {
    if (removed.contains(uuidOf(e))) continue;
    Object copy = jsonvalue::CloneMap(e);
    if (std::string p = EntryParentUUID(copy); removed.contains(p)) SetEntryParentUUID(copy, resolve(p));
    // The logical link is resolved along the parentUuid path as well, not along other logical
    // links.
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
  // The result holds both ends; when tail and head are the same uuid it holds that one alone.
  std::string at = TrimSpace(TailUUID);
  const std::string head = TrimSpace(HeadUUID);
  while (!at.empty()) {
    if (!seen.insert(at).second) return std::nullopt;
    // Tested before the parent lookup, so the head's own parent plays no part.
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
  // An entry without usage gets a fresh object, so the four counts are present as 0 instead of
  // missing. Other keys of an existing usage object are kept.
  if (usage.IsNull()) usage = jsonvalue::Object::New();
  for (std::string_view key : {"input_tokens", "output_tokens", "cache_creation_input_tokens",
                               "cache_read_input_tokens"}) {
    usage.Set(key, jsonvalue::Value(0));
  }
  // Innermost first: usage has to be in the message before the message is moved back into the
  // entry.
  message.Set("usage", std::move(usage));
  raw.Set("message", std::move(message));
}

}  // namespace quarn::session
