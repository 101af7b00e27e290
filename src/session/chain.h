#pragma once

// The conversation of a transcript: the chain from a root to the chosen
// leaf, the segments a compaction kept and the entries a snip removed.

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "protocol/jsonvalue/tree.h"

namespace quarn::session {

// The run of messages that a compaction keeps verbatim.
struct PreservedSegment {
  std::string AnchorUUID;
  std::string HeadUUID;
  std::string TailUUID;

  // Walks from the tail along |parentOf| until the head; nullopt when a uuid
  // has no known parent, repeats, or the chain ends before the head.
  std::optional<std::set<std::string>> WalkUUIDs(
      const std::function<std::optional<std::string>(const std::string&)>& parentOf) const;
};

// The trimmed uuids of the "preservedSegment" object of compact metadata;
// nullopt unless all three are non-blank.
std::optional<PreservedSegment> DecodePreservedSegmentMetadata(const jsonvalue::Object& metadata);

// For an "assistant" object with a non-empty "message" object: the four
// token counts of "message"."usage" set to 0, on copies.
void ZeroAssistantUsage(jsonvalue::Object& raw);

// The conversation of |entries| (transcript entries in file order), root
// first: the newest leaf's branch, with the tool results of parallel tool
// calls that lie off it put back.
std::vector<jsonvalue::Object> BuildConversationChain(const std::vector<jsonvalue::Object>& entries);

}  // namespace quarn::session
