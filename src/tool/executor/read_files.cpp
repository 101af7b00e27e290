// The session's read-file state, the files tools changed and the
// instruction files attached to what the model reads.

#include "tool/executor/read_files.h"

#include "platform/text/text.h"

namespace quarn::executor {

// Must run before the path-taking methods, which call deps_.ResolvePath untested; an empty
// std::function throws when called. ChangeHandler and FileChangedHooks may stay empty, but
// AppendHookMessages has to be set whenever FileChangedHooks is.
void ReadFiles::connect(Deps deps) { deps_ = std::move(deps); }

// ---- recording

void ReadFiles::recordReadFileState(std::string_view path, tool::SharedText content, bool partial,
                                  int64_t modifiedMs) {
  std::string key = tool::ReadStateKey(deps_.ResolvePath(path));
  // A caller that read the content earlier should pass the time it saw. The fallback takes the
  // file's time at this moment, so a write in between would pair old content with a newer time and
  // hide the change.
  if (modifiedMs <= 0) modifiedMs = tool::ModificationTimestampMillis(key);
  tool::ReadState state = tool::ReadStateFromContent(std::move(content), partial, modifiedMs);
  store_.put(std::move(key), std::move(state));
}

// Takes no time from the caller: the entry is stamped with the file's modification time at
// recording, so call it right after the read.
void ReadFiles::recordReadFileRangeState(std::string_view path, tool::SharedText content, bool partial,
                                       int64_t offset, int64_t limit, bool hasLimit) {
  std::string key = tool::ReadStateKey(deps_.ResolvePath(path));
  tool::ReadState state = tool::ReadRangeStateFromContent(std::move(content), partial, offset, limit, hasLimit,
                                                          tool::ModificationTimestampMillis(key));
  store_.put(std::move(key), std::move(state));
}

platform::Result<SeedResult> ReadFiles::SeedReadState(std::string_view path, int64_t timestampMs) {
  std::string resolved = deps_.ResolvePath(path);
  platform::Result<tool::SeededReadState> result = tool::SeedReadState(resolved, timestampMs);
  if (!result) return platform::Fail(result.error());
  tool::SeededReadState& seeded = *result;
  // Not seeding is still a success: the store stays untouched and the caller gets the resolved
  // path and ModifiedMs with Seeded false. An error from tool::SeedReadState is passed on and
  // stores nothing.
  if (seeded.Seeded) {
    store_.put(tool::ReadStateKey(resolved), std::move(seeded.State));
  }
  return SeedResult{resolved, seeded.ModifiedMs, seeded.Seeded};
}

// Stores the content as a full read under the caller's time, not the disk's, so an edit made after
// that time can still be told by the file's newer time.
void ReadFiles::RestoreReadFileState(std::string_view path, std::string_view content, int64_t timestampMs) {
  if (timestampMs <= 0) return;
  std::string key = tool::ReadStateKey(deps_.ResolvePath(path));
  store_.put(std::move(key), tool::ReadStateFromContent(tool::SharedText(content), false, timestampMs));
}

void ReadFiles::recordInstructionReadState(const std::string& key, const tool::ReadState& state) {
  store_.put(key, state);
}

// ---- queries

std::optional<tool::ReadState> ReadFiles::readFileState(std::string_view key) const { return store_.find(key); }

std::optional<tool::ReadState> ReadFiles::readFileStateForTool(std::string_view path) const {
  return store_.findWithoutContent(tool::ReadStateKey(deps_.ResolvePath(path)));
}

// The flag beside the state tells a file without an entry from one whose entry holds defaults;
// value_or alone would make the two look alike.
platform::Result<void> ReadFiles::requireFreshReadState(std::string_view path, std::string_view content) const {
  std::string key = tool::ReadStateKey(deps_.ResolvePath(path));
  int64_t mtime = tool::ModificationTimestampMillis(key);
  auto state = readFileState(key);
  return tool::RequireFreshReadState(state.value_or(tool::ReadState{}), state.has_value(), mtime, content);
}

bool ReadFiles::readFileStateExists(std::string_view key) const { return store_.contains(key); }

std::vector<std::string> ReadFiles::ReadFilePaths() const { return store_.keys(); }

std::vector<ChangedReadFile> ReadFiles::DetectChangedReadFiles() { return store_.detectChanged(); }

// ---- file changes

void ReadFiles::recordFilePersistenceCandidate(const protocol::FileChangeEvent& event) {
  std::string path = platform::TrimSpace(event.FilePath);
  // An event without a file path yields no candidate, since there would be nothing to resolve or
  // persist.
  if (path.empty()) return;
  std::string resolved = deps_.ResolvePath(path);
  tool::PersistenceCandidate candidate = tool::CandidateFromChangeEvent(resolved, deps_.DisplayPath(resolved), event);
  store_.addPersistenceCandidate(std::move(candidate));
}

// The candidate is stored before the handler and the hooks run, so it is already there if either
// of them drains. The handler also gets events with a blank path; the hooks do not. Messages from
// the hooks are queued through AppendHookMessages, not returned.
void ReadFiles::recordFileChange(const platform::Context& ctx, const protocol::FileChangeEvent& event) {
  recordFilePersistenceCandidate(event);
  if (deps_.ChangeHandler) deps_.ChangeHandler(ctx, event);
  if (deps_.FileChangedHooks && !platform::IsBlank(event.FilePath)) {
    deps_.AppendHookMessages(deps_.FileChangedHooks(ctx, event));
  }
}

std::vector<tool::PersistenceCandidate> ReadFiles::DrainFilePersistenceCandidates() {
  return store_.drainPersistenceCandidates();
}

// ---- instruction attachments

prompt::LoadOptions ReadFiles::instructionConfig() const {
  prompt::LoadOptions o = deps_.Instructions;
  o.AdditionalDirectories = deps_.AdditionalDirectories();
  o.WorkingDirectory = deps_.WorkingDirectory();
  return o;
}

std::optional<jsonvalue::Object> ReadFiles::instructionAttachmentMessage(const prompt::File& file) {
  std::string path = platform::TrimSpace(file.Path);
  std::string content = platform::TrimSpace(file.Content);
  if (path.empty() || content.empty()) return std::nullopt;
  std::string key = tool::ReadStateKey(path);
  // The order matters: MarkLoaded runs before the read-state check, so a file the model has
  // already read is marked as well, though it gets no attachment.
  if (!instructions_.MarkLoaded(key)) return std::nullopt;
  if (readFileStateExists(key)) return std::nullopt;
  bool differs = file.ContentDiffersFromDisk;
  // When the prompt text differs from the disk, the raw text is recorded if there is one, and the
  // entry is flagged partial so it does not pass for a full read. The untrimmed text is recorded,
  // while the message carries the trimmed one.
  const std::string& recorded = differs && !file.RawContent.empty() ? file.RawContent : file.Content;
  recordInstructionReadState(
      key, tool::ReadStateFromContent(tool::SharedText(recorded), differs, tool::ModificationTimestampMillis(key)));

  auto inner = jsonvalue::Object::New();
  inner.Set("path", path);
  inner.Set("content", content);
  inner.Set("type", file.MemoryType);
  // The key is set even without globs, to a default Value and not to an empty list.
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
  attachment.Set("display_path", deps_.DisplayPath(path));
  auto message = jsonvalue::Object::New();
  message.Set("type", "attachment");
  message.Set("attachment", attachment);
  return message;
}

tool::Result ReadFiles::withInstructionAttachments(const platform::Context&, tool::Result result) {
  if (result.IsError) return result;
  const auto* meta = result.Metadata.IsNull() ? nullptr : result.Metadata.Find("file_path");
  // The path comes from the result's own metadata, not from the request. A result that is an
  // error, or whose file_path is absent, not a string or blank, goes back unchanged.
  if (!meta || !meta->IsString()) return result;
  std::string path = platform::TrimSpace(meta->AsString());
  if (path.empty()) return result;
  std::string resolved = deps_.ResolvePath(path);
  auto files = instructions_.Match(resolved, instructionConfig());
  for (const auto& file : files) {
    // A matched file adds nothing when it is blank, was marked before or is already in the read
    // state, so repeated reads under the same instructions do not repeat them.
    if (auto message = instructionAttachmentMessage(file)) result.AdditionalMessages.push_back(std::move(*message));
  }
  return result;
}

}  // namespace quarn::executor
