/*
 * Gathers what happens to a conversation around compaction and turns it into message payloads.
 * Microcompact and snip boundaries, replays and attachment groups pile up until
 * ApplyCompactBoundary lays them out behind the new boundary, stores that list as the post-compact
 * messages and empties the pending lists. Context collapses are recorded as they come and also
 * leave a replay for the next boundary. Methods that change the state hold mu_ exclusively, while
 * Snapshot holds it shared. JSON payloads are cloned on the way out, so callers cannot change the
 * stored ones through them.
 */
#include "agent/context/compact/state.h"

#include <mutex>

#include "agent/context/compact/internal.h"
#include "agent/context/compact/summary_text.h"
#include "platform/text/text.h"
#include "protocol/lenient/readers.h"

namespace quarn::compact {
namespace {

using jsonvalue::List;
using jsonvalue::Object;
using jsonvalue::Value;

constexpr std::string_view kCollapseReplayOpening =
    "A prior context collapse has already committed part of this conversation's state.";
constexpr std::string_view kCollapseReplayAuthority =
    "Treat the current compacted context as authoritative and do not try to reconstruct the "
    "collapsed history unless fresh detail is required.";

bool notBlank(std::string_view s) { return !platform::IsBlank(s); }

// A user message holding one text block.
Object userTextPayload(std::string text) {
  Object block{{"type", Value(protocol::kBlockText)}, {"text", Value(std::move(text))}};
  Object message{{"role", Value("user")}, {"content", Value(List{Value(std::move(block))})}};
  return Object{{"type", Value(protocol::kMessageUser)},
                {"is_meta", Value(true)},
                {"message", Value(std::move(message))}};
}

// The deep copy of a metadata object, or null when there is none.
Value metadataValue(const Object& metadata) {
  // The callers write the metadata key either way, so absent metadata shows up as a null value and
  // not as a missing key.
  if (metadata.IsNull()) return Value();
  return Value(jsonvalue::CloneMap(metadata));
}

// The uuid is written only when it is not blank. It is what RemoveMessagesByUUIDs later matches
// the stored payload by.
Object boundaryPayload(const protocol::CompactBoundaryMessage& b) {
  Object p{{"type", Value(protocol::kMessageSystem)},
           {"subtype", Value(protocol::kSystemCompactBoundary)},
           {"summary", Value(b.Summary)},
           {"compact_metadata", metadataValue(b.CompactMetadata)}};
  if (notBlank(b.UUID)) p.Set("uuid", Value(b.UUID));
  return p;
}

// The wording of the message depends on three metadata entries: whether follow-up questions are
// suppressed, the transcript path, and whether recent messages were preserved. Two flags then mark
// the payload as a compact summary for the transcript only.
Object summaryPayload(const protocol::CompactBoundaryMessage& b) {
  const Object& meta = b.CompactMetadata;
  Object p = userTextPayload(BuildCompactUserSummaryMessage(
      b.Summary, lenient::MessageBool(meta.Get("suppressFollowUpQuestions")),
      jsonvalue::TrimmedStringValue(meta.Get("transcriptPath")),
      lenient::MessageBool(meta.Get("recentMessagesPreserved"))));
  p.Set("is_compact_summary", Value(true));
  p.Set("is_visible_in_transcript_only", Value(true));
  return p;
}

Object microcompactPayload(const protocol::MicrocompactBoundaryMessage& m) {
  Object p{{"type", Value(protocol::kMessageSystem)},
           {"subtype", Value(protocol::kSystemMicrocompactBoundary)},
           {"content", Value(m.Content)},
           {"level", Value(m.Level)},
           {"microcompact_metadata", metadataValue(m.MicrocompactMetadata)}};
  if (notBlank(m.UUID)) p.Set("uuid", Value(m.UUID));
  return p;
}

// Additional is laid down first and the known fields are set over it, so an extra key named "type"
// or "subtype" cannot replace the real one. A "summary" or "uuid" among the extras does survive
// when the boundary's own field is blank.
Object snipPayload(const protocol::SnipBoundaryMessage& s) {
  Object p = s.Additional.empty() ? Object::New() : jsonvalue::CloneMap(s.Additional);
  p.Set("type", Value(protocol::kMessageSystem));
  p.Set("subtype", Value(protocol::kSystemSnipBoundary));
  if (!s.SnipMetadata.empty()) p.Set("snip_metadata", Value(jsonvalue::CloneMap(s.SnipMetadata)));
  if (notBlank(s.Summary)) p.Set("summary", Value(s.Summary));
  if (notBlank(s.UUID)) p.Set("uuid", Value(s.UUID));
  return p;
}

// The hook results of a boundary's metadata: "hookResults" when it holds a
// value (of any kind, so a non-list hides the other key), else "hook_results".
std::vector<Object> hookResults(const Object& meta) {
  const Value* camel = meta.Find("hookResults");
  const Value& v = camel != nullptr && camel->IsPresent() ? *camel : meta.Get("hook_results");
  return jsonvalue::MapSliceValue(v);
}

// The text of one collapse commit: its distinct identifying values, else the
// whole commit rendered.
std::string formatContextCollapseCommit(const Object& commit) {
  if (commit.empty()) return {};
  // The values are trimmed before they are compared, and keep the order of the key list. A commit
  // with summary "Fix tests", path "a.cc" and id "Fix tests" becomes "Fix tests | a.cc".
  std::vector<std::string> kept;
  for (std::string_view key : {"summary", "path", "type", "uuid", "id"}) {
    std::string v = jsonvalue::TrimmedStringValue(commit.Get(key));
    if (v.empty()) continue;
    bool seen = false;
    for (const std::string& k : kept) seen = seen || k == v;
    if (!seen) kept.push_back(std::move(v));
  }
  // A commit with none of these keys is still rendered, so that it does not vanish from the list
  // of committed items.
  if (kept.empty()) return mustStringify(Value(commit));
  std::string out;
  for (const std::string& k : kept) {
    if (!out.empty()) out += " | ";
    out += k;
  }
  return out;
}

// Only commits or a snapshot make a replay; a collapse with just a summary gives none. The text is
// wrapped in system-reminder tags, and its summary, commit and state parts are each left out when
// there is nothing to put in them.
std::optional<Object> buildContextCollapseSnipReplay(const protocol::ContextCollapseMessage& c) {
  if (c.Commits.empty() && c.Snapshot.empty()) return std::nullopt;
  std::string text = "<system-reminder>\n";
  text += kCollapseReplayOpening;
  text += '\n';
  text += kCollapseReplayAuthority;
  std::string summary = platform::TrimSpace(c.Summary);
  if (!summary.empty()) {
    text += "\nCollapse summary: ";
    text += summary;
  }
  if (!c.Commits.empty()) {
    text += "\nCommitted items:";
    for (const Object& commit : c.Commits) {
      std::string line = formatContextCollapseCommit(commit);
      if (line.empty()) continue;
      text += "\n- ";
      text += line;
    }
  }
  std::string state = jsonvalue::TrimmedStringValue(c.Snapshot.Get("state"));
  if (!state.empty()) {
    text += "\nCollapse snapshot state: ";
    text += state;
  }
  text += "\n</system-reminder>";
  Object p = userTextPayload(std::move(text));
  // The suffix keeps the replay's uuid distinct from that of the collapse it comes from.
  if (notBlank(c.UUID)) p.Set("uuid", Value(c.UUID + std::string(kCollapseReplayUUIDSuffix)));
  return p;
}

void appendClones(std::vector<Object>& out, std::span<const Object> in) {
  for (const Object& o : in) out.push_back(jsonvalue::CloneMap(o));
}

template <class Set>
std::vector<std::string> listOf(const Set& set) {
  return std::vector<std::string>(set.begin(), set.end());
}

}  // namespace

State::State() = default;

std::shared_ptr<State> New() { return std::make_shared<State>(); }

// The payloads come in a fixed order: boundary, summary, microcompacts, snips, attachments, hook
// results, replays. With a summary, one recorded microcompact and two attachments, the result has
// five entries in that order. Everything happens under one exclusive lock, so nothing can be
// recorded between building the list and clearing what went into it.
std::vector<Object> State::ApplyCompactBoundary(protocol::CompactBoundaryMessage boundary) {
  std::unique_lock lock(mu_);
  boundaries_.push_back(std::move(boundary));
  // b refers into boundaries_, so nothing may be added to or removed from that vector while b is
  // in use below.
  const protocol::CompactBoundaryMessage& b = boundaries_.back();
  const Object& meta = b.CompactMetadata;

  // These belong to the context before the boundary. The attachment groups and the runtime sets
  // are not cleared and carry over to later boundaries.
  collapses_.clear();
  cachedMicrocompact_ = CachedMicrocompactState{};
  loadedMemoryPaths_.clear();

  // The session memory path goes into the runtime set and not into loadedMemoryPaths_, which was
  // emptied just above.
  if (!meta.empty()) {
    std::string memoryPath = jsonvalue::TrimmedStringValue(meta.Get("sessionMemoryPath"));
    if (!memoryPath.empty()) runtimeLoadedMemoryPaths_.insert(std::move(memoryPath));
  }

  // The two empty cases are kept apart: without metadata the segment is a default Object, while
  // metadata that has no object under the key gives a fresh one from Object::New.
  if (meta.empty()) {
    preservedSegment_ = Object();
  } else {
    const Value& segment = meta.Get("preservedSegment");
    preservedSegment_ = segment.IsObject() ? jsonvalue::CloneMap(segment.AsObject()) : Object::New();
  }

  // Registered groups take precedence; the attachments in the metadata are used only when the
  // groups yield none. The two are not merged.
  std::vector<Object> attachments = flattenAttachmentsLocked();
  if (attachments.empty() && !meta.empty()) {
    attachments = jsonvalue::CloneMapSlice(jsonvalue::MapSliceValue(meta.Get("postCompactAttachments")));
  }

  std::vector<Object> out;
  out.push_back(boundaryPayload(b));
  if (!b.Summary.empty()) out.push_back(summaryPayload(b));
  for (const auto& m : microcompacts_) out.push_back(microcompactPayload(m));
  for (const auto& s : snipBoundaries_) out.push_back(snipPayload(s));
  for (Object& a : attachments) out.push_back(std::move(a));
  if (!meta.empty()) appendClones(out, hookResults(meta));
  // Transient and lasting replays both go in, in the order they were recorded.
  for (const ReplayEntry& r : replayEntries_) out.push_back(jsonvalue::CloneMap(r.Payload));

  // The pending lists may be cleared only now that their payloads are in the list. Clearing them
  // keeps the next boundary from repeating the same records.
  postCompactMessages_ = out;
  microcompacts_.clear();
  snipBoundaries_.clear();
  replayEntries_.clear();

  // The caller gets its own clones, so editing the result leaves postCompactMessages_ as it is.
  std::vector<Object> result;
  result.reserve(out.size());
  appendClones(result, out);
  return result;
}

// The record waits here until the next ApplyCompactBoundary turns it into a payload and clears it.
void State::RecordMicrocompactBoundary(protocol::MicrocompactBoundaryMessage boundary) {
  std::unique_lock lock(mu_);
  microcompacts_.push_back(std::move(boundary));
}

// A boundary with neither metadata nor a summary is dropped, even if it has a uuid or additional
// fields. The deep copies are made before the lock to keep the time under it short.
void State::RecordSnipBoundary(const protocol::SnipBoundaryMessage& boundary) {
  if (boundary.SnipMetadata.empty() && platform::IsBlank(boundary.Summary)) return;
  protocol::SnipBoundaryMessage copy = boundary;
  copy.SnipMetadata = jsonvalue::CloneMap(boundary.SnipMetadata);
  copy.Additional = jsonvalue::CloneMap(boundary.Additional);
  std::unique_lock lock(mu_);
  snipBoundaries_.push_back(std::move(copy));
}

// An entry recorded here lasts until ClearTransientReplays drops it or the next compact boundary
// takes it up, whichever comes first. An empty payload is ignored.
void State::RecordTransientReplay(const Object& payload) {
  if (payload.empty()) return;
  Object copy = jsonvalue::CloneMap(payload);
  std::unique_lock lock(mu_);
  replayEntries_.push_back(ReplayEntry{std::move(copy), true});
}

void State::ClearTransientReplays() {
  std::unique_lock lock(mu_);
  std::erase_if(replayEntries_, [](const ReplayEntry& e) { return e.Transient; });
}

// ApplyCompactBoundary does not reset this count, so it runs on across compactions.
void State::MarkPromptTooLongRetry() {
  std::unique_lock lock(mu_);
  ++promptTooLongRetries_;
}

// The collapse is recorded even when it yields no replay; the result is then empty, and otherwise
// holds one payload. The replay is stored as not transient, so ClearTransientReplays leaves it for
// the next boundary.
std::vector<Object> State::RecordContextCollapse(protocol::ContextCollapseMessage collapse) {
  std::unique_lock lock(mu_);
  collapses_.push_back(std::move(collapse));
  std::optional<Object> replay = buildContextCollapseSnipReplay(collapses_.back());
  if (!replay) return {};
  replayEntries_.push_back(ReplayEntry{*replay, false});
  return {jsonvalue::CloneMap(*replay)};
}

// Must be called without mu_ held, because RecordContextCollapse takes the lock itself. The
// returned payload is discarded here, but the replay stays in the state.
void State::RestoreContextCollapseEntries(std::span<const Object> commits, const Object& snapshot) {
  if (commits.empty() && snapshot.empty()) return;
  protocol::ContextCollapseMessage collapse;
  collapse.Commits = jsonvalue::CloneMapSlice(commits);
  collapse.Snapshot = jsonvalue::CloneMap(snapshot);
  (void)RecordContextCollapse(std::move(collapse));
}

// One shared lock spans the whole copy, so the fields of a snapshot belong to the same moment.
// Other readers can run alongside it, while writers wait.
CompactionSnapshot State::Snapshot() const {
  std::shared_lock lock(mu_);
  CompactionSnapshot s;
  s.Attachments = flattenAttachmentsLocked();
  s.Boundaries = boundaries_;
  const CachedMicrocompactState& c = cachedMicrocompact_;
  s.CachedMicrocompact = CachedMicrocompactSnapshot{
      .RegisteredTools = listOf(c.RegisteredTools),
      .ToolOrder = c.ToolOrder,
      .DeletedRefs = listOf(c.DeletedRefs),
      .PinnedEdits = c.PinnedEdits,
      .ToolsSentToAPI = c.ToolsSentToAPI,
      .PendingEdits = c.PendingCacheEdits,
      .PendingBoundary = c.PendingBoundary,
  };
  s.Collapses = collapses_;
  s.LoadedMemoryPaths = listOf(loadedMemoryPaths_);
  s.Microcompacts = microcompacts_;
  appendClones(s.PostCompactMessages, postCompactMessages_);
  s.PromptTooLongRetries = promptTooLongRetries_;
  s.PreservedSegment = jsonvalue::CloneMap(preservedSegment_);
  s.RuntimeDiscoveredSkills = listOf(runtimeDiscoveredSkills_);
  s.RuntimeLoadedMemoryPaths = listOf(runtimeLoadedMemoryPaths_);
  s.RuntimeReadFileState = runtimeReadFileState_;
  s.SnipBoundaries = snipBoundaries_;
  // The one replay list is split by the Transient flag. Each part keeps its recorded order, but
  // how the two kinds were interleaved is not kept.
  for (const ReplayEntry& r : replayEntries_) {
    (r.Transient ? s.TransientReplayPayloads : s.ReplayPayloads).push_back(jsonvalue::CloneMap(r.Payload));
  }
  return s;
}

}  // namespace quarn::compact
