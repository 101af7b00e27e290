// The session's read-file state, the files tools changed, the messages of
// FileChanged hooks waiting for the road and the instruction files attached
// to what the model reads. Each map and list is guarded by its own lock;
// paths are resolved, files examined and read, and callbacks run outside it.

#include <sys/stat.h>

#include <algorithm>

#include "platform/file/file.h"
#include "platform/text/text.h"
#include "tool/executor/runtime.h"

namespace quarn::executor {

namespace {


}  // namespace

// ---- recording

void Runtime::recordReadFileState(std::string_view path, std::string_view content, bool partial) {
  std::string key = tool::ReadStateKey(resolvePath(path));
  tool::ReadState state = tool::ReadStateFromContent(content, partial, tool::ModificationTimestampMillis(key));
  auto fileState = fileState_.lock();
  fileState->ReadFileState.insert_or_assign(std::move(key), std::move(state));
}

void Runtime::recordReadFileRangeState(std::string_view path, std::string_view content, bool partial,
                                       int64_t offset, int64_t limit, bool hasLimit) {
  std::string key = tool::ReadStateKey(resolvePath(path));
  tool::ReadState state = tool::ReadRangeStateFromContent(content, partial, offset, limit, hasLimit,
                                                          tool::ModificationTimestampMillis(key));
  auto fileState = fileState_.lock();
  fileState->ReadFileState.insert_or_assign(std::move(key), std::move(state));
}

platform::Result<SeedResult> Runtime::SeedReadState(std::string_view path, int64_t timestampMs) {
  std::string resolved = resolvePath(path);
  platform::Result<tool::SeededReadState> result = tool::SeedReadState(resolved, timestampMs);
  if (!result) return platform::Fail(result.error());
  tool::SeededReadState& seeded = *result;
  if (seeded.Seeded) {
    std::string key = tool::ReadStateKey(resolved);
    auto fileState = fileState_.lock();
    fileState->ReadFileState.insert_or_assign(std::move(key), std::move(seeded.State));
  }
  return SeedResult{resolved, seeded.ModifiedMs, seeded.Seeded};
}

void Runtime::RestoreReadFileState(std::string_view path, std::string_view content, int64_t timestampMs) {
  if (timestampMs <= 0) return;
  std::string key = tool::ReadStateKey(resolvePath(path));
  tool::ReadState state = tool::ReadStateFromContent(content, false, timestampMs);
  auto fileState = fileState_.lock();
  fileState->ReadFileState.insert_or_assign(std::move(key), std::move(state));
}

void Runtime::recordInstructionReadState(const std::string& key, const tool::ReadState& state) {
  auto fileState = fileState_.lock();
  fileState->ReadFileState.insert_or_assign(key, state);
}

// ---- queries

std::optional<tool::ReadState> Runtime::readFileState(std::string_view key) const {
  auto fileState = fileState_.lock();
  auto it = fileState->ReadFileState.find(key);
  if (it == fileState->ReadFileState.end()) return std::nullopt;
  return it->second;
}

std::optional<tool::ReadState> Runtime::readFileStateForTool(std::string_view path) const {
  std::string key = tool::ReadStateKey(resolvePath(path));
  auto fileState = fileState_.lock();
  auto it = fileState->ReadFileState.find(key);
  if (it == fileState->ReadFileState.end()) return std::nullopt;
  const tool::ReadState& s = it->second;
  return tool::ReadState{.FromRead = s.FromRead, .HasLimit = s.HasLimit, .IsPartialView = s.IsPartialView,
                         .Limit = s.Limit, .Offset = s.Offset, .TimestampMs = s.TimestampMs};
}

platform::Result<void> Runtime::requireFreshReadState(std::string_view path, std::string_view content) const {
  std::string key = tool::ReadStateKey(resolvePath(path));
  int64_t mtime = tool::ModificationTimestampMillis(key);
  auto state = readFileState(key);
  return tool::RequireFreshReadState(state.value_or(tool::ReadState{}), state.has_value(), mtime, content);
}

bool Runtime::readFileStateExists(std::string_view key) const {
  auto fileState = fileState_.lock();
  return fileState->ReadFileState.contains(key);
}

std::vector<std::string> Runtime::ReadFilePaths() const {
  std::vector<std::string> out;
  auto fileState = fileState_.lock();
  out.reserve(fileState->ReadFileState.size());
  for (const auto& [key, _] : fileState->ReadFileState) out.push_back(key);
  return out;  // the map keeps byte order
}

std::vector<ChangedReadFile> Runtime::DetectChangedReadFiles() {
  // The files and times only: a read state may hold a large file's content,
  // copied below just for a file that changed.
  std::vector<std::pair<std::string, int64_t>> watched;
  {
    auto fileState = fileState_.lock();
    for (const auto& [key, entry] : fileState->ReadFileState) {
      if (entry.IsPartialView || entry.HasLimit || entry.Offset > 0) continue;
      watched.emplace_back(key, entry.TimestampMs);
    }
  }
  std::vector<ChangedReadFile> changed;
  for (const auto& [key, timestampMs] : watched) {
    struct stat st {};
    if (::stat(key.c_str(), &st) != 0 || S_ISDIR(st.st_mode) ||
        st.st_size > static_cast<off_t>(tool::kMaxReadStateFileBytes)) {
      continue;
    }
    int64_t mtime = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
    if (timestampMs >= mtime) continue;
    auto data = platform::ReadRegularFile(key, tool::kMaxReadStateFileBytes);
    if (!data) continue;
    std::string content = tool::NormalizeFileText(*data);
    std::string before;
    {
      auto fileState = fileState_.lock();
      auto it = fileState->ReadFileState.find(key);
      if (it == fileState->ReadFileState.end()) continue;
      before = it->second.Content;
    }
    std::string snippet = tool::SnippetForTwoFileDiff(before, content);
    {
      auto fileState = fileState_.lock();
      fileState->ReadFileState.insert_or_assign(key, tool::ReadStateFromContent(content, false, mtime));
    }
    if (!snippet.empty()) changed.push_back({key, std::move(snippet)});
  }
  return changed;
}

// ---- file changes

void Runtime::recordFilePersistenceCandidate(const protocol::FileChangeEvent& event) {
  std::string path = platform::TrimSpace(event.FilePath);
  if (path.empty()) return;
  std::string resolved = resolvePath(path);
  tool::PersistenceCandidate candidate = tool::CandidateFromChangeEvent(resolved, displayPath(resolved), event);
  auto fileState = fileState_.lock();
  fileState->PersistenceCandidates.push_back(std::move(candidate));
}

void Runtime::recordFileChange(const platform::Context& ctx, const protocol::FileChangeEvent& event) {
  recordFilePersistenceCandidate(event);
  if (adapters_.File.ChangeHandler) adapters_.File.ChangeHandler(ctx, event);
  if (services_.FileChangedHooks && !platform::IsBlank(event.FilePath)) {
    appendPendingCommandHookMessages(services_.FileChangedHooks(ctx, event));
  }
}

std::vector<tool::PersistenceCandidate> Runtime::DrainFilePersistenceCandidates() {
  std::vector<tool::PersistenceCandidate> taken;
  {
    taken.swap(fileState_.lock()->PersistenceCandidates);
  }
  return tool::CompactPersistenceCandidates(taken);
}

void Runtime::appendPendingCommandHookMessages(const std::vector<jsonvalue::Object>& messages) {
  if (messages.empty()) return;
  std::vector<jsonvalue::Object> copies = jsonvalue::CloneNonEmptyMapSliceShallow(messages);
  auto pending = pendingHookMessages_.lock();
  for (auto& m : copies) pending->push_back(std::move(m));
}

std::vector<jsonvalue::Object> Runtime::drainPendingCommandHookMessages() {
  std::vector<jsonvalue::Object> taken;
  {
    taken.swap(*pendingHookMessages_.lock());
  }
  return jsonvalue::CloneNonEmptyMapSliceShallow(taken);
}



// ---- instruction attachments

prompt::LoadOptions Runtime::instructionConfig() const {
  prompt::LoadOptions o;
  o.AdditionalDirectories = permissionRulesSnapshot().AdditionalDirectories;
  o.ConfigDir = workspace_.configDir;
  o.FlagSettingsPath = workspace_.settings;  // as the settings given on the command line
  o.ProjectRoot = workspace_.defaultDirectory;
  o.AllowedSettingSources = workspace_.settingSources;
  o.WorkingDirectory = CurrentWorkingDirectory();
  return o;
}

std::optional<jsonvalue::Object> Runtime::instructionAttachmentMessage(const prompt::File& file) {
  std::string path = platform::TrimSpace(file.Path);
  std::string content = platform::TrimSpace(file.Content);
  if (path.empty() || content.empty()) return std::nullopt;
  std::string key = tool::ReadStateKey(path);
  if (!instructions_->MarkLoaded(key)) return std::nullopt;
  if (readFileStateExists(key)) return std::nullopt;
  bool differs = file.ContentDiffersFromDisk;
  const std::string& recorded = differs && !file.RawContent.empty() ? file.RawContent : file.Content;
  recordInstructionReadState(
      key, tool::ReadStateFromContent(recorded, differs, tool::ModificationTimestampMillis(key)));

  auto inner = jsonvalue::Object::New();
  inner.Set("path", path);
  inner.Set("content", content);
  inner.Set("type", file.MemoryType);
  if (file.Globs.empty()) {
    inner.Set("globs", jsonvalue::Value());
  } else {
    auto globs = jsonvalue::List::New();
    for (const auto& g : file.Globs) globs.Append(g);
    inner.Set("globs", globs);
  }
  inner.Set("parent", platform::TrimSpace(file.ParentPath));
  auto attachment = jsonvalue::Object::New();
  attachment.Set("type", "nested_memory");
  attachment.Set("content", inner);
  attachment.Set("display_path", displayPath(path));
  auto message = jsonvalue::Object::New();
  message.Set("type", "attachment");
  message.Set("attachment", attachment);
  return message;
}

tool::Result Runtime::withInstructionAttachments(const platform::Context&, tool::Result result) {
  if (result.IsError) return result;
  const auto* meta = result.Metadata.IsNull() ? nullptr : result.Metadata.Find("file_path");
  if (!meta || !meta->IsString()) return result;
  std::string path = platform::TrimSpace(meta->AsString());
  if (path.empty()) return result;
  std::string resolved = resolvePath(path);
  auto files = instructions_->Match(resolved, instructionConfig());
  for (const auto& file : files) {
    if (auto message = instructionAttachmentMessage(file)) result.AdditionalMessages.push_back(std::move(*message));
  }
  return result;
}

}  // namespace quarn::executor
