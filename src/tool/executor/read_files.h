#pragma once

// The session's read-file state and the files tools changed (kept by
// ReadFileStore), and the instruction files attached to what the model
// reads. Paths from tools are resolved here, against the current working
// directory; keys are absolute and cleaned.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "environment/filesystem/filesystem.h"
#include "platform/context/context.h"
#include "platform/error/error.h"
#include "prompt/instructions.h"
#include "protocol/jsonvalue/value.h"
#include "quarn/protocol/events.h"
#include "tool/executor/read_file_store.h"
#include "tool/read_state.h"
#include "tool/tool.h"

namespace quarn::executor {

// What seeding the read state of a file did.
struct SeedResult {
  std::string Path;  // resolved
  int64_t ModifiedMs = 0;
  bool Seeded = false;
};

class ReadFiles {
 public:
  struct Deps {
    // A tool's path against the current working directory, and as shown.
    std::function<std::string(std::string_view)> ResolvePath;
    std::function<std::string(std::string_view)> DisplayPath;
    // The fixed part of where instruction files are looked up; the
    // additional and working directories are read at each lookup.
    prompt::LoadOptions Instructions;
    std::function<std::vector<std::string>()> AdditionalDirectories;
    std::function<std::string()> WorkingDirectory;
    // Where a change goes besides the persistence candidates: the host's
    // handler, and the FileChanged hooks whose messages wait for the road.
    filesystem::FileChangeHandler ChangeHandler;
    std::function<std::vector<jsonvalue::Object>(const platform::Context&, const protocol::FileChangeEvent&)>
        FileChangedHooks;
    std::function<void(const std::vector<jsonvalue::Object>&)> AppendHookMessages;
  };
  // Once, while the executor is built.
  void connect(Deps deps);

  // |modifiedMs|: the file's modification time as |content| was seen; 0: now.
  void recordReadFileState(std::string_view path, tool::SharedText content, bool partial, int64_t modifiedMs = 0);
  void recordReadFileRangeState(std::string_view path, tool::SharedText content, bool partial,
                                int64_t offset, int64_t limit, bool hasLimit);
  platform::Result<SeedResult> SeedReadState(std::string_view path, int64_t timestampMs);
  // A time of 0 or less is ignored.
  void RestoreReadFileState(std::string_view path, std::string_view content, int64_t timestampMs);
  // The entry of |key| as given (not resolved again).
  std::optional<tool::ReadState> readFileState(std::string_view key) const;
  // The entry of the resolved path, without its content.
  std::optional<tool::ReadState> readFileStateForTool(std::string_view path) const;
  platform::Result<void> requireFreshReadState(std::string_view path, std::string_view content) const;
  bool readFileStateExists(std::string_view key) const;
  // All keys in ascending byte order.
  std::vector<std::string> ReadFilePaths() const;
  // Files read in full whose content changed on disk since, in key order; each
  // examined entry newer on disk is refreshed, reported or not.
  std::vector<ChangedReadFile> DetectChangedReadFiles();

  // File changes.
  void recordFileChange(const platform::Context& ctx, const protocol::FileChangeEvent& event);
  void recordFilePersistenceCandidate(const protocol::FileChangeEvent& event);
  std::vector<tool::PersistenceCandidate> DrainFilePersistenceCandidates();

  // Instruction attachments of a successful Read.
  tool::Result withInstructionAttachments(const platform::Context& ctx, tool::Result result);

 private:
  prompt::LoadOptions instructionConfig() const;
  std::optional<jsonvalue::Object> instructionAttachmentMessage(const prompt::File& file);
  void recordInstructionReadState(const std::string& key, const tool::ReadState& state);

  Deps deps_;
  ReadFileStore store_;
  prompt::Runtime instructions_;
};

}  // namespace quarn::executor
