#include "tool/builtin/file/edit/run.h"

#include <sys/stat.h>

#include <vector>

#include <fmt/format.h>

#include "platform/file/file.h"
#include "platform/file/lock.h"
#include "platform/path/path.h"
#include "platform/text/text.h"
#include "tool/builtin/file/codec.h"
#include "tool/builtin/file/edit/edit_internal.h"
#include "tool/builtin/file/helpers.h"
#include "tool/input.h"

namespace quarn::fileedit {

namespace {

struct EditInput {
  std::string FilePath;
  std::string OldString;
  std::string NewString;
  bool ReplaceAll = false;
};

platform::Result<EditInput> parseEditInput(const jsonvalue::Object& input) {
  for (const auto& member : input) {
    if (member.key != "file_path" && member.key != "old_string" && member.key != "new_string" &&
        member.key != "replace_all") {
      return platform::Fail(fmt::format("unrecognized input field {}", platform::Quote(member.key)));
    }
  }
  EditInput in;
  for (auto [key, dest] : {std::pair{"file_path", &in.FilePath}, std::pair{"old_string", &in.OldString},
                           std::pair{"new_string", &in.NewString}}) {
    auto value = tool::RequiredStringInput(input, key);
    if (!value) return std::unexpected(value.error());
    if (!*value) return platform::Fail(fmt::format("missing required {}", key));
    *dest = std::move(**value);
  }
  auto all = tool::SemanticBoolInputDefault(input, false, "replace_all");
  if (!all) return std::unexpected(all.error());
  in.ReplaceAll = *all;
  // Trailing blanks of the new text go, except in Markdown where they mean a break.
  if (!file::IsMarkdownPath(in.FilePath)) in.NewString = file::StripTrailingWhitespace(in.NewString);
  return in;
}

std::string editSuccessMessage(std::string_view given, bool replaceAll) {
  return replaceAll ? fmt::format("The file {} has been updated. All occurrences were successfully replaced.", given)
                    : fmt::format("The file {} has been updated successfully.", given);
}

struct Outcome {
  std::string Action;
  std::string Encoding;
  std::string LineEnding;
  std::string OldString;  // as found in the file
  std::string NewString;
  jsonvalue::Value Original;  // the decoded file, a string
  tool::SharedText Updated;   // the pieces of Original around the replacements
  int64_t Replacements = 0;
};

// Whether the new text is written as it stands (each piece as itself).
bool encodesAsItself(const tool::SharedText& text, std::string_view encoding, std::string_view lineEnding) {
  if (!file::EncodesAsItself("", encoding, lineEnding)) return false;
  for (size_t i = 0; i < text.PieceCount(); ++i) {
    if (!file::EncodesAsItself(text.Piece(i), encoding, lineEnding)) return false;
  }
  return true;
}

// After the write, with the file still locked: the change is reported and
// the read state takes the new text as of |writtenMs|, the file's time right
// after the write, so that a change made while it was reported still counts.
tool::Result success(const platform::Context& ctx, const tool::Request& request, const file::FileEnv& env,
                     const EditInput& in, const std::string& path, Outcome&& o, int64_t writtenMs,
                     platform::UniqueFd& lock) {
  // The old text is held once, by the event, the result, its patch and,
  // through the pieces of the new text, the read state alike.
  const tool::SharedText original = tool::SharedText::Of(o.Original);
  file::recordFileChange(ctx, env, request,
                         file::FileChange{o.Action, o.Encoding, o.Action == "update", o.LineEnding, original, path,
                                          o.Replacements, o.Updated});
  if (env.RecordReadState) env.RecordReadState(path, o.Updated, false, writtenMs);
  lock.reset();
  jsonvalue::List patch = file::StructuredPatchForContents(original, o.Updated);
  auto diff = file::gitDiffOutput(ctx, path, "Edit", env);
  if (!diff) return file::errorResult(diff.error().message());
  tool::Result r;
  r.Content.push_back(file::textBlock(editSuccessMessage(in.FilePath, in.ReplaceAll)));
  r.Metadata = jsonvalue::Object::New();
  r.Metadata.Set("file_path", path);
  r.Metadata.Set("encoding", o.Encoding);
  r.Metadata.Set("line_ending", o.LineEnding);
  r.Metadata.Set("replacements", in.ReplaceAll ? o.Replacements : int64_t{1});
  jsonvalue::Object out = jsonvalue::Object::New();
  out.Set("filePath", path);
  out.Set("displayPath", in.FilePath);
  out.Set("encoding", o.Encoding);
  out.Set("lineEnding", o.LineEnding);
  out.Set("fileHistory", jsonvalue::Object{{"action", o.Action}, {"tracked", static_cast<bool>(env.RecordFileChange)}});
  out.Set("oldString", o.OldString);
  out.Set("newString", o.NewString);
  out.Set("originalFile", o.Original);
  out.Set("replaceAll", in.ReplaceAll);
  out.Set("structuredPatch", std::move(patch));
  out.Set("userModified", false);
  if (diff->IsPresent() && !diff->empty()) out.Set("gitDiff", *diff);
  r.StructuredOutput = std::move(out);
  return r;
}

tool::Result create(const platform::Context& ctx, const tool::Request& request, const file::FileEnv& env,
                    const EditInput& in, const std::string& path, platform::UniqueFd& lock) {
  if (auto made = platform::MkdirAll(platform::Dir(path), file::newDirectoryMode()); !made) {
    return file::errorResult(
        fmt::format("failed to create parent directory for {}: {}", in.FilePath, made.error().message()));
  }
  const std::string content = file::NormalizeToLF(in.NewString);
  const std::string bytes = file::EncodeTextFile(content, file::kEncodingUTF8, file::kLineEndingLF);
  if (auto written = file::writeFileKeepingMode(path, bytes, file::newFileMode()); !written) {
    return file::errorResult(fmt::format("failed to write {}: {}", in.FilePath, written.error().message()));
  }
  const int64_t writtenMs = tool::ModificationTimestampMillis(path);
  return success(ctx, request, env, in, path,
                 Outcome{"create", std::string(file::kEncodingUTF8), std::string(file::kLineEndingLF), "", content,
                         jsonvalue::Value(""), tool::SharedText(content), 0},
                 writtenMs, lock);
}

tool::Result run(const platform::Context& ctx, const tool::Request& request, const file::FileEnv& env) {
  auto parsed = parseEditInput(request.Input);
  if (!parsed) return file::errorResult(parsed.error().message());
  EditInput& in = *parsed;
  const std::string path = env.ResolvePath(in.FilePath);
  if (!file::fileEnvTruthy({file::kSimpleEnv}) && env.RecordSkillPath) env.RecordSkillPath(path);
  if (in.OldString == in.NewString) {
    return file::errorResult("No changes to make: old_string and new_string are exactly the same.");
  }
  struct stat st;
  const bool exists = ::stat(path.c_str(), &st) == 0;
  if (!exists && errno != ENOENT) {
    return file::errorResult(
        fmt::format("failed to stat {}: {}", in.FilePath, platform::MakePathError("stat", path, errno).message()));
  }
  auto tooLarge = [&](int64_t size) {
    return file::errorResult(fmt::format("File is too large to edit ({}). Maximum editable file size is {}.",
                                         formatFileSize(size), formatFileSize(file::kMaxFileBytes)));
  };
  if (exists && st.st_size > file::kMaxFileBytes) return tooLarge(st.st_size);

  // From the read the edit is based on through the write, another writer
  // of the same file waits, and then finds the file changed since its read.
  auto lock = platform::LockFileExclusive(ctx, path);
  if (!lock) return file::errorResult(fmt::format("failed to write {}: {}", in.FilePath, lock.error().message()));
  // A pipe, socket or device is answered like an unreadable path, without a
  // blocking open; a file that grows past the limit while read is too large.
  auto bytes = platform::ReadRegularFile(path, static_cast<size_t>(file::kMaxFileBytes));
  if (!bytes) {
    if (platform::RefusalOf(bytes.error()) == platform::FileRefusal::kTooLarge) return tooLarge(file::kMaxFileBytes + 1);
    if (platform::IsNotExist(bytes.error()) && in.OldString.empty()) return create(ctx, request, env, in, path, *lock);
    return file::errorResult(file::MissingFileMessage(path, env.WorkingDirectory));
  }
  auto decoded = file::DecodeTextFileInPlace(std::move(*bytes));
  if (!decoded) return file::errorResult(fmt::format("{}: {}", decoded.error().message(), in.FilePath));
  if (env.RequireFresh) {
    if (auto fresh = env.RequireFresh(path, decoded->Text); !fresh) return file::errorResult(fresh.error().message());
  }

  // The decoded text becomes the outcome's original without a copy.
  Outcome o{"update", decoded->Encoding, decoded->LineEnding, "", "", jsonvalue::Value(std::move(decoded->Text)), {}, 0};
  const std::string_view original = o.Original.AsString();
  if (in.OldString.empty()) {
    if (!platform::IsBlank(original)) return file::errorResult("Cannot create new file - file already exists.");
    o.NewString = file::NormalizeToLF(in.NewString);
    o.Updated = tool::SharedText(o.NewString);
  } else {
    const std::string modelOld = in.OldString;
    // Where the text first occurs: the count and the replacement search on from there.
    size_t first = std::string::npos;
    std::string actual = findActualString(original, in.OldString, &first);
    if (actual.empty()) {
      auto [desanitized, applied] = desanitizeMatchString(in.OldString);
      if (!applied.empty() && findInText(original, desanitized) != std::string::npos) {
        in.NewString = applyStringReplacements(in.NewString, applied);
        in.OldString = desanitized;
        actual = findActualString(original, desanitized, &first);
      }
    }
    if (actual.empty()) return file::errorResult("String to replace not found in file.\nString: " + modelOld);
    o.Replacements = countOccurrences(original, actual, first);
    if (o.Replacements >= 2 && !in.ReplaceAll) {
      return file::errorResult(fmt::format(
          "Found {} matches of the string to replace, but replace_all is false. To replace all occurrences, set "
          "replace_all to true. To replace only one occurrence, please provide more context to uniquely identify "
          "the instance.\nString: {}",
          o.Replacements, in.OldString));
    }
    o.NewString = file::NormalizeToLF(in.NewString);
    const std::string replacement = preserveQuoteStyle(in.OldString, actual, o.NewString);
    o.Updated = applyEditToText(o.Original, actual, replacement, in.ReplaceAll, first);
    if (o.Updated == original) return file::errorResult("String not found in file. Failed to apply edit.");
    if (auto valid = validateSettingsFileJSONEdit(path, original, o.Updated); !valid) {
      return file::errorResult(valid.error().message());
    }
    o.OldString = std::move(actual);
  }

  mode_t mode = file::newFileMode();
  if (struct stat now; ::stat(path.c_str(), &now) == 0) mode = now.st_mode & 07777;
  if (filesystem::CollaborativeMode()) mode |= (mode & 0700) >> 3;
  // Crash-safe: the old content stays whole until the new one is on disk; the
  // existing file's own mode is kept exactly, the computed one is for a file
  // that vanished meanwhile.
  // Text that encodes as itself is written piece by piece, without a copy.
  std::vector<std::string_view> pieces;
  std::string encoded;
  if (encodesAsItself(o.Updated, o.Encoding, o.LineEnding)) {
    for (size_t i = 0; i < o.Updated.PieceCount(); ++i) pieces.push_back(o.Updated.Piece(i));
  } else {
    encoded = file::EncodeTextFile(o.Updated.str(), o.Encoding, o.LineEnding);
    pieces.push_back(encoded);
  }
  if (auto written = file::writeFileKeepingMode(path, pieces, mode); !written) {
    return file::errorResult(fmt::format("failed to write {}: {}", in.FilePath, written.error().message()));
  }
  const int64_t writtenMs = tool::ModificationTimestampMillis(path);
  return success(ctx, request, env, in, path, std::move(o), writtenMs, *lock);
}

}  // namespace

platform::Result<tool::Result> Run(const platform::Context& ctx, const tool::Request& request,
                                   const file::FileEnv& env) {
  return run(ctx, request, env);
}

}  // namespace quarn::fileedit
