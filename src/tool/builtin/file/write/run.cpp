#include "tool/builtin/file/write/run.h"

#include <fmt/format.h>

#include "platform/file/file.h"
#include "platform/file/lock.h"
#include "platform/path/path.h"
#include "platform/text/text.h"
#include "tool/builtin/file/codec.h"
#include "tool/builtin/file/helpers.h"
#include "tool/input.h"

namespace quarn::filewrite {

namespace {

struct WriteInput {
  std::string Content;
  std::string FilePath;
};

platform::Result<WriteInput> parseWriteInput(const jsonvalue::Object& input) {
  for (const auto& member : input) {
    if (member.key != "file_path" && member.key != "content") {
      return platform::Fail(fmt::format("unrecognized input field {}", platform::Quote(member.key)));
    }
  }
  WriteInput in;
  auto path = tool::RequiredStringInput(input, "file_path");
  if (!path) return std::unexpected(path.error());
  if (!*path) return platform::Fail("missing required file_path");
  auto content = tool::RequiredStringInput(input, "content");
  if (!content) return std::unexpected(content.error());
  if (!*content) return platform::Fail("missing required content");
  in.FilePath = std::move(**path);
  in.Content = file::IsMarkdownPath(in.FilePath) ? std::move(**content) : file::StripTrailingWhitespace(**content);
  return in;
}

tool::Result run(const platform::Context& ctx, const tool::Request& request, const file::FileEnv& env) {
  auto parsed = parseWriteInput(request.Input);
  if (!parsed) return file::errorResult(parsed.error().message());
  const std::string& given = parsed->FilePath;
  std::string& content = parsed->Content;
  const std::string path = env.ResolvePath(given);
  if (env.RecordSkillPath) env.RecordSkillPath(path);

  // From the read of the old file through the write, another writer of the
  // same file waits, so its change is never lost without a word.
  auto lock = platform::LockFileExclusive(ctx, path);
  if (!lock) return file::errorResult(fmt::format("failed to write {}: {}", given, lock.error().message()));
  // The old file, read as a regular file only and bounded, so a pipe or a
  // device answers at once instead of hanging or filling memory.
  bool existed = false;
  std::string original;
  std::string encoding(file::kEncodingUTF8);
  if (auto old = platform::ReadRegularFile(path, static_cast<size_t>(file::kMaxFileBytes)); old) {
    existed = true;
    // The text as read, without a copy when it needs no decoding; bytes that
    // do not decode stand for themselves.
    if (auto decoded = file::DecodeTextFileInPlace(std::move(*old)); decoded) {
      original = std::move(decoded->Text);
      encoding = std::move(decoded->Encoding);
    } else {
      original = std::move(*old);
    }
  } else if (!platform::IsNotExist(old.error())) {
    return file::errorResult(fmt::format("failed to read {}: {}", given, old.error().message()));
  }
  if (existed && env.RequireFresh) {
    if (auto fresh = env.RequireFresh(path, original); !fresh) return file::errorResult(fresh.error().message());
  }
  if (auto made = platform::MkdirAll(platform::Dir(path), file::newDirectoryMode()); !made) {
    return file::errorResult(fmt::format("failed to create parent directory for {}: {}", given, made.error().message()));
  }
  const std::string lineEnding = file::DetectLineEnding(content);
  const std::string bytes = file::EncodeTextFileRaw(content, encoding);
  if (auto written = file::writeFileKeepingMode(path, bytes, file::newFileMode()); !written) {
    return file::errorResult(fmt::format("failed to write {}: {}", given, written.error().message()));
  }
  // The file's time right after the write: a change made while the write
  // is reported below still counts as one.
  const int64_t writtenMs = tool::ModificationTimestampMillis(path);
  const bool update = existed && !original.empty();
  const std::string action = update ? "update" : "create";
  // Each text is held once, by the event, the read state, the result and its
  // patch alike.
  const tool::SharedText old(std::move(original));
  const jsonvalue::Value written(std::move(content));
  const tool::SharedText now = tool::SharedText::Of(written);
  file::recordFileChange(ctx, env, request, file::FileChange{action, encoding, existed, lineEnding, old, path, 0, now});
  if (env.RecordReadState) env.RecordReadState(path, now, false, writtenMs);
  lock->reset();
  const std::string message = update ? fmt::format("The file {} has been updated successfully.", given)
                                     : fmt::format("File created successfully at: {}", given);
  auto diff = file::gitDiffOutput(ctx, path, "Write", env);
  if (!diff) return file::errorResult(diff.error().message());

  tool::Result r;
  r.Content.push_back(file::textBlock(message));
  r.Metadata = jsonvalue::Object::New();
  r.Metadata.Set("file_path", path);
  r.Metadata.Set("bytes", static_cast<int64_t>(bytes.size()));
  r.Metadata.Set("encoding", encoding);
  r.Metadata.Set("existed", existed);
  r.Metadata.Set("line_ending", lineEnding);
  jsonvalue::Object out = jsonvalue::Object::New();
  out.Set("type", action);
  out.Set("filePath", path);
  out.Set("displayPath", given);
  out.Set("content", written);
  out.Set("encoding", encoding);
  out.Set("lineEnding", lineEnding);
  out.Set("fileHistory", jsonvalue::Object{{"action", action}, {"tracked", static_cast<bool>(env.RecordFileChange)}});
  jsonvalue::List patch = update ? file::StructuredPatchForContents(old, now) : jsonvalue::List::New();
  out.Set("originalFile", update ? old.value() : jsonvalue::Value(nullptr));
  out.Set("structuredPatch", std::move(patch));
  if (diff->IsPresent() && !diff->empty()) out.Set("gitDiff", *diff);
  r.StructuredOutput = std::move(out);
  return r;
}

}  // namespace

platform::Result<tool::Result> Run(const platform::Context& ctx, const tool::Request& request,
                                   const file::FileEnv& env) {
  return run(ctx, request, env);
}

}  // namespace quarn::filewrite
