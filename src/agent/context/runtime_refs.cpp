/*
 * Works out from the conversation which files were read, which memory files were loaded and which
 * skills were discovered, and keeps State and its compact state in agreement on all three.
 * collectRefs scans a message list, and the rebuild step replaces the cached sets with what it
 * finds, so a reference disappears once no message in mutableMessages_ supports it. Stored
 * conversations are loaded here too, and the tail left by an interrupted session is cut off.
 * Methods ending in Locked expect the caller to hold mu_; the public ones take it exclusively
 * themselves, apart from one reader that shares it.
 */
#include <algorithm>
#include <mutex>
#include <utility>

#include "agent/context/internal.h"
#include "agent/context/state.h"
#include "agent/context/usage.h"
#include "platform/text/text.h"

namespace quarn::context {
namespace {

using platform::TrimSpace;

constexpr std::string_view kResumeSentinel = "No response requested.";
// Has no closing bracket, so the substring search also matches markers that carry on with more
// words after "user".
constexpr std::string_view kInterruptionMarker = "[Request interrupted by user";

struct Refs {
  std::set<std::string> ReadPaths;
  std::set<std::string> MemoryPaths;
  std::set<std::string> SkillNames;
};

// Case and outer blanks are ignored, so " Read " and "FileRead" both qualify.
bool isReadTool(std::string_view name) {
  std::string n = platform::ToLower(TrimSpace(name));
  return n == "read" || n == "fileread";
}

// Blank and repeated values are dropped, and the rest keep the order in which they first appeared.
void addTrimmed(std::vector<std::string>& out, const std::string& s) {
  std::string t = TrimSpace(s);
  if (!t.empty() && std::find(out.begin(), out.end(), t) == out.end()) out.push_back(std::move(t));
}

std::string str(const jsonvalue::Value& v) { return jsonvalue::StringValue(v); }

// The filename is taken for every attachment type; the type only decides which further field is
// consulted. A "file" attachment with filename "a.txt" and file_path "/w/a.txt" therefore yields
// both strings.
std::vector<std::string> attachmentReadPaths(const protocol::AttachmentMessage& a) {
  std::vector<std::string> out;
  const jsonvalue::Object& add = a.Additional;
  addTrimmed(out, str(add.Get("filename")));
  if (a.Type == "file") {
    addTrimmed(out, str(jsonvalue::MapValue(a.Content).Get("file").Get("file_path")));
  } else if (a.Type == "pdf_reference" || a.Type == "edited_text_file" ||
             a.Type == "opened_file_in_ide" || a.Type == "selected_lines_in_ide" ||
             a.Type == "compact_file_reference") {
    addTrimmed(out, jsonvalue::FirstNonBlankString(add.Get("path"), add.Get("file_path")));
  } else if (a.Type == "plan_file_reference") {
    addTrimmed(out, str(add.Get("plan_file_path")));
  }
  return out;
}

// A header such as: note path="/m/a.md" end, gives /m/a.md. A missing key or closing quote gives
// an empty string, which addTrimmed then drops.
std::string memoryPathFromHeader(std::string_view header) {
  std::string h = TrimSpace(header);
  constexpr std::string_view kKey = "path=\"";
  size_t start = h.find(kKey);
  if (start == std::string::npos) return {};
  // kKey includes the opening quote, so after this step the next quote found is the closing one.
  start += kKey.size();
  size_t end = h.find('"', start);
  if (end == std::string::npos) return {};
  return TrimSpace(std::string_view(h).substr(start, end - start));
}

// Presence of the key in Additional decides the source, so Content is not consulted when the key
// is there, even if its list is empty.
jsonvalue::List listFromAdditionalOrContent(const protocol::AttachmentMessage& a,
                                            std::string_view key) {
  const jsonvalue::Value& v = a.Additional.Get(key);
  return jsonvalue::SliceValue(v.IsPresent() ? v : a.Content);
}

std::vector<std::string> attachmentMemoryPaths(const protocol::AttachmentMessage& a) {
  std::vector<std::string> out;
  if (a.Type == "nested_memory") {
    addTrimmed(out, jsonvalue::FirstNonBlankString(jsonvalue::MapValue(a.Content).Get("path"),
                                                   a.Additional.Get("path")));
  } else if (a.Type == "relevant_memories") {
    for (const jsonvalue::Value& entry : listFromAdditionalOrContent(a, "memories")) {
      // One entry can contribute two paths, one from its header and one from its path field; equal
      // ones collapse.
      addTrimmed(out, memoryPathFromHeader(str(entry.Get("header"))));
      addTrimmed(out, str(entry.Get("path")));
    }
  }
  return out;
}

std::vector<std::string> attachmentSkillNames(const protocol::AttachmentMessage& a) {
  std::vector<std::string> out;
  if (a.Type != "skill_discovery") return out;
  for (const jsonvalue::Value& entry : listFromAdditionalOrContent(a, "skills")) {
    addTrimmed(out, str(entry.Get("name")));
  }
  return out;
}

// Works in two passes: the first maps tool use IDs to the paths they asked for, the second counts
// a path as read only when a result without an error arrives for that ID. A read that failed or is
// still waiting for its result adds nothing. Attachments need no such pairing and count at once.
Refs collectRefs(const MessageList& messages) {
  Refs refs;
  std::map<std::string, std::string> readUses;
  for (const auto& m : messages) {
    const protocol::AssistantMessage* a = m.Type == protocol::kMessageAssistant ? m.Assistant() : nullptr;
    if (a == nullptr) continue;
    for (const auto& block : a->Message.Content) {
      auto use = protocol::AsToolUseBlock(block);
      // A use with a blank ID could not be tied to its result, so it is skipped.
      if (!use || platform::IsBlank(use->ID) || !isReadTool(use->Name)) continue;
      jsonvalue::Object input = use->InputMap();
      std::string path = jsonvalue::FirstNonBlankString(input.Get("file_path"), input.Get("path"),
                                                        input.Get("file"));
      path = TrimSpace(path);
      // IDs are trimmed here and at the lookup below so that both sides agree; a repeated ID keeps
      // the last path.
      if (!path.empty()) readUses[TrimSpace(use->ID)] = path;
    }
  }
  for (const auto& m : messages) {
    if (m.Type == protocol::kMessageUser) {
      const protocol::UserMessage* u = m.User();
      if (u == nullptr) continue;
      for (const auto& block : u->Message.Content) {
        auto result = protocol::AsToolResultBlock(block);
        if (!result || result->IsError) continue;
        auto it = readUses.find(TrimSpace(result->ToolUseID));
        if (it != readUses.end() && !it->second.empty()) refs.ReadPaths.insert(it->second);
      }
    } else if (m.Type == protocol::kMessageAttachment) {
      const protocol::AttachmentMessage* a = m.Attachment();
      if (a == nullptr) continue;
      for (auto& p : attachmentReadPaths(*a)) refs.ReadPaths.insert(std::move(p));
      for (auto& p : attachmentMemoryPaths(*a)) refs.MemoryPaths.insert(std::move(p));
      for (auto& s : attachmentSkillNames(*a)) refs.SkillNames.insert(std::move(s));
    }
  }
  return refs;
}

// Yields text only for a user message that is not meta and consists wholly of text blocks; a
// single block of another kind rules it out. Blocks "a" and "b" are joined by a newline. Blank
// text gives nullopt, so it can never equal a prompt.
std::optional<std::string> plainUserPromptText(const protocol::ReceivedMessage& m) {
  if (m.Type != protocol::kMessageUser) return std::nullopt;
  const protocol::UserMessage* u = m.User();
  if (u == nullptr || u->IsMeta) return std::nullopt;
  std::string joined;
  bool first = true;
  for (const auto& block : u->Message.Content) {
    auto text = protocol::AsTextBlock(block);
    if (!text) return std::nullopt;
    if (!first) joined += "\n";
    joined += text->Text;
    first = false;
  }
  std::string out = TrimSpace(joined);
  if (out.empty()) return std::nullopt;
  return out;
}

bool isIgnorable(const protocol::ReceivedMessage& m) {
  return m.Type == protocol::kMessageSystem || m.Type == protocol::kMessageToolProgress;
}

bool isSentinel(const protocol::ReceivedMessage& m) {
  const protocol::AssistantMessage* a = m.Type == protocol::kMessageAssistant ? m.Assistant() : nullptr;
  if (a == nullptr) return false;
  for (const auto& block : a->Message.Content) {
    auto text = protocol::AsTextBlock(block);
    if (text && text->Text.find(kResumeSentinel) != std::string::npos) return true;
  }
  return false;
}

bool isInterruptionMarker(const protocol::ReceivedMessage& m) {
  if (m.Type != protocol::kMessageUser || m.User() == nullptr) return false;
  for (const auto& block : m.User()->Message.Content) {
    auto text = protocol::AsTextBlock(block);
    if (text && text->Text.find(kInterruptionMarker) != std::string::npos) return true;
  }
  return false;
}

// The index before |from| that is not ignorable; nullopt when none.
std::optional<size_t> previousIndex(const MessageList& list, size_t from) {
  // Decrementing before the access lets callers pass list.size() to start at the last element, and
  // an index of 0 ends the search at once.
  size_t i = from;
  while (i > 0) {
    --i;
    if (!isIgnorable(list[i])) return i;
  }
  return std::nullopt;
}

// Acts only when the last message that counts is the sentinel. With prompt "fix it" at 4, the
// interruption marker at 5 and the sentinel at 6, all three go; if 4 holds other text, only 5 and
// 6 go. Without a marker, the message before the sentinel must equal the prompt, or nothing is
// removed.
void pruneList(MessageList& list, const std::string& prompt) {
  auto sentinel = previousIndex(list, list.size());
  if (!sentinel || !isSentinel(list[*sentinel])) return;
  auto prev = previousIndex(list, *sentinel);
  if (!prev) return;
  size_t start = 0;
  if (isInterruptionMarker(list[*prev])) {
    start = *prev;
    if (auto before = previousIndex(list, *prev)) {
      // A message that is not a plain prompt yields nullopt, which compares unequal to any string,
      // so it is kept.
      if (plainUserPromptText(list[*before]) == prompt) start = *before;
    }
  } else {
    if (plainUserPromptText(list[*prev]) != prompt) return;
    start = *prev;
  }
  list.erase(start, *sentinel + 1);
}

}  // namespace

// Paths still referenced keep their recorded timestamp, newly found ones start at 0, and the
// others drop out. If the state holds /a at 7 and /b at 9 and the messages mention /b and /c, the
// result is /b at 9 and /c at 0.
void State::rebuildRuntimeStateForMutableMessagesLocked() {
  Refs refs = collectRefs(mutableMessages_);
  ReadFileState next;
  for (const auto& path : refs.ReadPaths) {
    auto it = readFileState_.find(path);
    next[path] = it == readFileState_.end() ? 0 : it->second;
  }
  readFileState_ = std::move(next);
  loadedMemoryPaths_ = std::move(refs.MemoryPaths);
  discoveredSkillNames_ = std::move(refs.SkillNames);
  compactState_->ReplaceRuntimeState(readFileState_, sorted(loadedMemoryPaths_),
                                     sorted(discoveredSkillNames_));
}

// Runs the opposite way to the rebuild: the compact state is the source and the local members are
// overwritten.
void State::restoreRuntimeStateFromCompactStateLocked() {
  compact::CompactionSnapshot snap = compactState_->Snapshot();
  readFileState_ = snap.RuntimeReadFileState;
  loadedMemoryPaths_ = trimmedSet(snap.RuntimeLoadedMemoryPaths);
  discoveredSkillNames_ = trimmedSet(snap.RuntimeDiscoveredSkills);
}

// Must run before the new prompt is appended, because pruneList expects the sentinel at the tail.
// Each list is searched separately since their contents and indexes can differ.
void State::pruneInterruptedResumePromptLocked(const protocol::ReceivedMessage& prompt) {
  auto text = plainUserPromptText(prompt);
  if (!text) return;
  pruneList(messages_, *text);
  pruneList(mutableMessages_, *text);
}

// Recorded on both sides so that a restore from the compact state keeps it. A later rebuild drops
// the path if no message refers to it.
void State::SeedReadState(const std::string& path, int64_t timestamp) {
  std::unique_lock lock(mu_);
  readFileState_[path] = timestamp;
  compactState_->SeedReadState(path, timestamp);
}

jsonvalue::Value State::StructuredOutputTool() const {
  std::shared_lock lock(mu_);
  return deepCloneUsageValue(structuredOutputTool_);
}

void State::SetStructuredOutputTool(const jsonvalue::Value& value) {
  std::unique_lock lock(mu_);
  structuredOutputTool_ = deepCloneUsageValue(value);
}

void State::RegisterLoadedMemoryPath(const std::string& path) {
  std::unique_lock lock(mu_);
  loadedMemoryPaths_.insert(path);
  compactState_->RegisterMemoryPath(path);
}

void State::RegisterDiscoveredSkill(std::string_view name) {
  if (name.empty()) return;
  std::unique_lock lock(mu_);
  discoveredSkillNames_.insert(std::string(name));
  compactState_->RegisterDiscoveredSkill(name);
}

void State::RestoreRuntimeStateFromCompactState() {
  std::unique_lock lock(mu_);
  restoreRuntimeStateFromCompactStateLocked();
}

// messages_ receives each loaded message as it is, while mutableMessages_ receives the view left
// after compaction and collapse records have been applied.
void State::SeedLoadedMessages(std::span<const protocol::ReceivedMessage> messages) {
  std::unique_lock lock(mu_);
  messages_.clear();
  mutableMessages_.clear();
  for (const auto& m : messages) {
    auto stored = std::make_shared<const protocol::ReceivedMessage>(m);
    messages_.push_back(stored);
    const protocol::SystemMessage* sys = m.Type == protocol::kMessageSystem ? m.System() : nullptr;
    if (sys != nullptr && sys->CompactBoundary() != nullptr) {
      applyCompactBoundaryLocked(m);
    } else if (sys != nullptr && sys->ContextCollapse() != nullptr) {
      auto replays = compactState_->RecordContextCollapse(*sys->ContextCollapse());
      // The replayed messages stand in for the collapse record, which itself stays only in
      // messages_.
      for (auto& r : decodePostCompactMessages(replays, m.SessionID, "")) {
        mutableMessages_.push_back(std::move(r));
      }
    } else {
      mutableMessages_.push_back(std::move(stored));
    }
  }
  // Done once after the loop, since boundaries met along the way can change what mutableMessages_
  // finally holds.
  rebuildRuntimeStateForMutableMessagesLocked();
}

}  // namespace quarn::context
