#include <fcntl.h>
#include <sys/stat.h>

#include "platform/file/descriptor.h"
#include "platform/file/file.h"
#include "platform/text/text.h"
#include "quarn/protocol/events.h"
#include "tool/builtin/file/codec.h"
#include "tool/builtin/bash/run_internal.h"
#include "tool/builtin/bash/safety/path_words.h"
#include "tool/builtin/bash/shellenv/shellenv.h"
#include "tool/call_context.h"
#include "tool/input.h"

namespace quarn::bash {
namespace {

tool::Result sedFailure(std::string_view word, std::string_view message) {
  return tool::ErrorResult("sed: " + std::string(word) + ": " + std::string(message) + "\nExit code 1");
}

}  // namespace

std::optional<tool::Result> applySimulatedSedEdit(const platform::Context& ctx,
                                                  const std::string& workingDirectory,
                                                  const BashRunEnv& runEnv, const tool::Request& request) {
  auto edit = tool::ReadCallContext(request.Input).SimulatedSedEdit;
  if (!edit) return std::nullopt;
  auto word = tool::StringInput(*edit, "filePath");
  if (!word || platform::IsBlank(*word)) return tool::ErrorResult("simulated sed edit missing filePath");
  auto newContent = tool::StringInput(*edit, "newContent");
  if (!newContent) return tool::ErrorResult("simulated sed edit missing newContent");
  if (hasDynamicShellPath(*word) || hasParentTraversal(*word)) {
    return tool::ErrorResult("simulated sed edit target uses dynamic path syntax");
  }
  const std::string resolved = resolveShellPath(*word, workingDirectory);
  auto canonical = shellenv::CanonicalPathWithExistingParent(resolved);
  auto root = shellenv::CanonicalPathWithExistingParent(workingDirectory);
  if (!canonical || !root || !shellenv::PathWithinDirectory(*canonical, *root)) {
    return tool::ErrorResult("simulated sed edit target " + platform::Quote(resolved) +
                             " is outside working directory");
  }
  auto artifact = shellenv::OpenWorkspaceArtifact(workingDirectory, resolved, O_RDWR, 0);
  if (!artifact) {
    if (platform::IsNotExist(artifact.error())) {
      const std::string text = "sed: " + *word + ": No such file or directory\nExit code 1";
      tool::Result r;
      r.Content.push_back(protocol::ResultContentBlock{.Text = text, .Type = "text"});
      r.Metadata = jsonvalue::Object::New();
      r.Metadata.Set("file_path", resolved);
      r.StructuredOutput = jsonvalue::Object::New();
      r.StructuredOutput.Set("stdout", "");
      r.StructuredOutput.Set("stderr", text);
      r.StructuredOutput.Set("interrupted", false);
      r.StructuredOutput.Set("exitCode", 1);
      return r;
    }
    return sedFailure(*word, artifact.error().message());
  }
  const int fd = artifact->File.get();
  const std::string path = artifact->Path;
  auto bytes = platform::ReadAll(fd, static_cast<size_t>(-1));
  if (!bytes) return sedFailure(*word, bytes.error().message());
  auto decoded = file::DecodeTextFile(*bytes);
  if (!decoded) return sedFailure(*word, decoded.error().message());
  struct stat st {};
  const mode_t mode = ::fstat(fd, &st) == 0 ? (st.st_mode & 07777) : 0644;
  // A new file beside the target, flushed and renamed over it: a failed
  // write leaves the original as it was.
  if (auto written = platform::WriteFileAtomic(
          path, file::EncodeTextFile(*newContent, decoded->Encoding, decoded->LineEnding), mode);
      !written) {
    return sedFailure(*word, written.error().message());
  }
  if (runEnv.RecordReadState) runEnv.RecordReadState(path, *newContent, false);
  if (runEnv.RecordFileChange) {
    protocol::FileChangeEvent event;
    event.Action = "update";
    event.Encoding = decoded->Encoding;
    event.Existed = true;
    event.FilePath = path;
    event.LineEnding = decoded->LineEnding;
    event.Metadata = jsonvalue::Object::New();
    event.Metadata.Set("source", "simulated_sed_edit");
    event.OriginalContent = jsonvalue::SharedText(std::move(decoded->Text));
    event.ToolName = request.Name;
    event.ToolUseID = request.ToolUseID;
    event.UpdatedContent = jsonvalue::SharedText(*newContent);
    runEnv.RecordFileChange(ctx, event);
  }
  tool::Result r;
  r.Content.push_back(protocol::ResultContentBlock{.Text = "Command completed with no output", .Type = "text"});
  r.Metadata = jsonvalue::Object::New();
  r.Metadata.Set("file_path", path);
  r.Metadata.Set("encoding", decoded->Encoding);
  r.Metadata.Set("line_ending", decoded->LineEnding);
  r.StructuredOutput = jsonvalue::Object::New();
  r.StructuredOutput.Set("stdout", "");
  r.StructuredOutput.Set("stderr", "");
  r.StructuredOutput.Set("interrupted", false);
  r.StructuredOutput.Set("exitCode", 0);
  r.StructuredOutput.Set("encoding", decoded->Encoding);
  r.StructuredOutput.Set("lineEnding", decoded->LineEnding);
  return r;
}

}  // namespace quarn::bash
