// The session's read-file state and the files tools changed (kept by
// ReadFileStore), the messages of FileChanged hooks waiting for the road and
// the instruction files attached to what the model reads. Paths from tools
// are resolved here, against the current working directory.

#include "platform/text/text.h"
#include "tool/executor/runtime.h"

namespace quarn::executor {

// ---- recording

void Runtime::recordReadFileState(std::string_view path, tool::SharedText content, bool partial,
                                  int64_t modifiedMs) {
  // Recording and lookup by path build the key the same way, resolving first, so a relative and an
  // absolute spelling of a file meet in one entry.
  std::string key = tool::ReadStateKey(resolvePath(path));
  // Without a positive time from the caller, the file's current modification time is used.
  if (modifiedMs <= 0) modifiedMs = tool::ModificationTimestampMillis(key);
  tool::ReadState state = tool::ReadStateFromContent(std::move(content), partial, modifiedMs);
  readFiles_.put(std::move(key), std::move(state));
}

void Runtime::recordReadFileRangeState(std::string_view path, tool::SharedText content, bool partial,
                                       int64_t offset, int64_t limit, bool hasLimit) {
  std::string key = tool::ReadStateKey(resolvePath(path));
  tool::ReadState state = tool::ReadRangeStateFromContent(std::move(content), partial, offset, limit, hasLimit,
                                                          tool::ModificationTimestampMillis(key));
  // Replaces the file's whole earlier state, so a ranged read after a full one leaves the ranged
  // state.
  readFiles_.put(std::move(key), std::move(state));
}

platform::Result<SeedResult> Runtime::SeedReadState(std::string_view path, int64_t timestampMs) {
  std::string resolved = resolvePath(path);
  platform::Result<tool::SeededReadState> result = tool::SeedReadState(resolved, timestampMs);
  if (!result) return platform::Fail(result.error());
  tool::SeededReadState& seeded = *result;
  // An unseeded result stores nothing and is still a success; the caller learns of it from the
  // returned flag.
  if (seeded.Seeded) {
    readFiles_.put(tool::ReadStateKey(resolved), std::move(seeded.State));
  }
  return SeedResult{resolved, seeded.ModifiedMs, seeded.Seeded};
}

void Runtime::RestoreReadFileState(std::string_view path, std::string_view content, int64_t timestampMs) {
  // A restored state without a time is dropped, not stamped with the current one as in
  // recordReadFileState: that would make old content look up to date with the disk.
  if (timestampMs <= 0) return;
  std::string key = tool::ReadStateKey(resolvePath(path));
  readFiles_.put(std::move(key), tool::ReadStateFromContent(tool::SharedText(content), false, timestampMs));
}

// Takes a finished key and does not resolve it again, unlike the recorders that take a path.
void Runtime::recordInstructionReadState(const std::string& key, const tool::ReadState& state) {
  readFiles_.put(key, state);
}

// ---- queries

std::optional<tool::ReadState> Runtime::readFileState(std::string_view key) const { return readFiles_.find(key); }

std::optional<tool::ReadState> Runtime::readFileStateForTool(std::string_view path) const {
  return readFiles_.findWithoutContent(tool::ReadStateKey(resolvePath(path)));
}

platform::Result<void> Runtime::requireFreshReadState(std::string_view path, std::string_view content) const {
  std::string key = tool::ReadStateKey(resolvePath(path));
  int64_t mtime = tool::ModificationTimestampMillis(key);
  auto state = readFileState(key);
  // With no recorded state, an empty one is passed along with a false flag, so the check can tell
  // a file never read from one read as empty.
  return tool::RequireFreshReadState(state.value_or(tool::ReadState{}), state.has_value(), mtime, content);
}

bool Runtime::readFileStateExists(std::string_view key) const { return readFiles_.contains(key); }

std::vector<std::string> Runtime::ReadFilePaths() const { return readFiles_.keys(); }

std::vector<ChangedReadFile> Runtime::DetectChangedReadFiles() { return readFiles_.detectChanged(); }

// ---- file changes

void Runtime::recordFilePersistenceCandidate(const protocol::FileChangeEvent& event) {
  std::string path = platform::TrimSpace(event.FilePath);
  if (path.empty()) return;
  std::string resolved = resolvePath(path);
  tool::PersistenceCandidate candidate = tool::CandidateFromChangeEvent(resolved, displayPath(resolved), event);
  readFiles_.addPersistenceCandidate(std::move(candidate));
}

// The candidate is recorded first, then the handler runs, then the hooks. The handler receives
// even an event with a blank path, which the other two steps skip.
void Runtime::recordFileChange(const platform::Context& ctx, const protocol::FileChangeEvent& event) {
  recordFilePersistenceCandidate(event);
  if (adapters_.File.ChangeHandler) adapters_.File.ChangeHandler(ctx, event);
  if (services_.FileChangedHooks && !platform::IsBlank(event.FilePath)) {
    appendPendingCommandHookMessages(services_.FileChangedHooks(ctx, event));
  }
}

std::vector<tool::PersistenceCandidate> Runtime::DrainFilePersistenceCandidates() {
  return readFiles_.drainPersistenceCandidates();
}

void Runtime::appendPendingCommandHookMessages(const std::vector<jsonvalue::Object>& messages) {
  if (messages.empty()) return;
  // Copied before the lock is taken, so the lock covers only the appending.
  std::vector<jsonvalue::Object> copies = jsonvalue::CloneNonEmptyMapSliceShallow(messages);
  auto pending = pendingHookMessages_.lock();
  for (auto& m : copies) pending->push_back(std::move(m));
}

std::vector<jsonvalue::Object> Runtime::drainPendingCommandHookMessages() {
  std::vector<jsonvalue::Object> taken;
  {
    // The swap empties the shared list in one step, and the lock ends with this statement.
    // Messages appended from then on wait for the next drain.
    taken.swap(*pendingHookMessages_.lock());
  }
  return jsonvalue::CloneNonEmptyMapSliceShallow(taken);
}



// ---- instruction attachments

prompt::LoadOptions Runtime::instructionConfig() const {
  // Built anew for each call, so changes to the working directory or the permitted directories
  // take effect at the next match.
  prompt::LoadOptions o;
  o.AdditionalDirectories = permissions().permissionRulesSnapshot().AdditionalDirectories;
  o.ConfigDir = workspace_.configDir_;
  o.FlagSettingsPath = workspace_.settings_;  // as the settings given on the command line
  o.ProjectRoot = workspace_.defaultDirectory_;
  o.AllowedSettingSources = workspace_.settingSources_;
  o.WorkingDirectory = CurrentWorkingDirectory();
  return o;
}

std::optional<jsonvalue::Object> Runtime::instructionAttachmentMessage(const prompt::File& file) {
  std::string path = platform::TrimSpace(file.Path);
  std::string content = platform::TrimSpace(file.Content);
  if (path.empty() || content.empty()) return std::nullopt;
  std::string key = tool::ReadStateKey(path);
  // Comes before the read-state check, so a file the model has already read is marked as well and
  // is not attached later, even if its read state is gone by then.
  if (!instructions_->MarkLoaded(key)) return std::nullopt;
  if (readFileStateExists(key)) return std::nullopt;
  bool differs = file.ContentDiffersFromDisk;
  // When the attached text differs from the disk, the raw text is recorded if there is one, and
  // the state is flagged partial. ReadFileStore::detectChanged skips partial states, so such a
  // file is not reported as changed.
  const std::string& recorded = differs && !file.RawContent.empty() ? file.RawContent : file.Content;
  recordInstructionReadState(
      key, tool::ReadStateFromContent(tool::SharedText(recorded), differs, tool::ModificationTimestampMillis(key)));

  auto inner = jsonvalue::Object::New();
  inner.Set("path", path);
  // The model gets the trimmed text, while the state recorded above keeps the untrimmed one.
  inner.Set("content", content);
  inner.Set("type", file.MemoryType);
  if (file.Globs.empty()) {
    // No globs is sent as an explicit null, not as an empty list.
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
  // Errors pass through unchanged, as do results whose metadata lacks a usable "file_path".
  if (result.IsError) return result;
  const auto* meta = result.Metadata.IsNull() ? nullptr : result.Metadata.Find("file_path");
  if (!meta || !meta->IsString()) return result;
  std::string path = platform::TrimSpace(meta->AsString());
  if (path.empty()) return result;
  std::string resolved = resolvePath(path);
  auto files = instructions_->Match(resolved, instructionConfig());
  for (const auto& file : files) {
    // Files already loaded or already read give no message, so repeated reads nearby do not attach
    // the same instructions twice.
    if (auto message = instructionAttachmentMessage(file)) result.AdditionalMessages.push_back(std::move(*message));
  }
  return result;
}

}  // namespace quarn::executor
