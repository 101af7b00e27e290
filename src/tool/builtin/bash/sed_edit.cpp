#include <fcntl.h>
#include <sys/stat.h>

#include "platform/file/descriptor.h"
#include "platform/file/file.h"
#include "platform/text/text.h"
#include "quarn/protocol/events.h"
#include "tool/builtin/bash/run_internal.h"
#include "tool/builtin/bash/safety/path_words.h"
#include "tool/builtin/bash/shellenv/shellenv.h"
#include "tool/input.h"

namespace quarn::bash {
namespace {

struct DecodedText {
  std::string Text;  // line feeds only
  std::string Encoding;
  std::string LineEnding;
};

std::string lineEndingOf(std::string_view raw) {
  bool lf = false, crlf = false, cr = false;
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\r') {
      if (i + 1 < raw.size() && raw[i + 1] == '\n') {
        crlf = true;
        ++i;
      } else {
        cr = true;
      }
    } else if (raw[i] == '\n') {
      lf = true;
    }
  }
  const int kinds = int{lf} + int{crlf} + int{cr};
  if (kinds > 1) return "mixed";
  return crlf ? "CRLF" : cr ? "CR" : "LF";
}

std::string toLineFeeds(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\r') {
      out += '\n';
      if (i + 1 < raw.size() && raw[i + 1] == '\n') ++i;
    } else {
      out += raw[i];
    }
  }
  return out;
}

// The file tools' text codec: UTF-16LE behind FF FE, else UTF-8 (a BOM
// dropped); line breaks become line feeds.
platform::Result<DecodedText> decodeTextContent(std::string_view bytes) {
  std::string text;
  std::string encoding = "utf-8";
  if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
      static_cast<unsigned char>(bytes[1]) == 0xFE) {
    encoding = "utf-16le";
    const std::string_view units = bytes.substr(2);
    if (units.size() % 2 != 0) return platform::Fail("file is not valid UTF-16LE text");
    for (size_t i = 0; i < units.size(); i += 2) {
      char32_t u = static_cast<unsigned char>(units[i]) | (static_cast<unsigned char>(units[i + 1]) << 8);
      if (u >= 0xD800 && u <= 0xDBFF && i + 3 < units.size()) {
        const char32_t lo =
            static_cast<unsigned char>(units[i + 2]) | (static_cast<unsigned char>(units[i + 3]) << 8);
        if (lo >= 0xDC00 && lo <= 0xDFFF) {
          u = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
          i += 2;
        }
      }
      platform::AppendRune(text, u);
    }
  } else {
    if (!platform::ValidUTF8(bytes)) return platform::Fail("file is not valid UTF-8 text");
    if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
    text = std::string(bytes);
  }
  return DecodedText{toLineFeeds(text), encoding, lineEndingOf(text)};
}

std::string encodeTextContent(std::string_view content, std::string_view encoding,
                              std::string_view lineEnding) {
  const std::string lf = toLineFeeds(content);
  std::string text;
  const std::string_view breakAs = lineEnding == "CRLF" ? "\r\n" : lineEnding == "CR" ? "\r" : "\n";
  for (char c : lf) {
    if (c == '\n') {
      text += breakAs;
    } else {
      text += c;
    }
  }
  if (platform::ToLower(encoding) != "utf-16le") return text;
  std::string out = "\xFF\xFE";
  for (size_t i = 0; i < text.size();) {
    size_t size = 1;
    char32_t r = platform::DecodeRune(text, i, &size);
    i += size == 0 ? 1 : size;
    auto unit = [&](char32_t u) {
      out += static_cast<char>(u & 0xFF);
      out += static_cast<char>((u >> 8) & 0xFF);
    };
    if (r >= 0x10000) {
      r -= 0x10000;
      unit(0xD800 + (r >> 10));
      unit(0xDC00 + (r & 0x3FF));
    } else {
      unit(r);
    }
  }
  return out;
}

tool::Result sedFailure(std::string_view word, std::string_view message) {
  return tool::ErrorResult("sed: " + std::string(word) + ": " + std::string(message) + "\nExit code 1");
}

}  // namespace

std::optional<tool::Result> applySimulatedSedEdit(const platform::Context& ctx,
                                                  const std::string& workingDirectory,
                                                  const std::vector<BashRunEnv>& configs,
                                                  const tool::Request& request) {
  auto edit = tool::MapInput(request.Input, "_simulatedSedEdit");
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
  auto decoded = decodeTextContent(*bytes);
  if (!decoded) return sedFailure(*word, decoded.error().message());
  struct stat st {};
  const mode_t mode = ::fstat(fd, &st) == 0 ? (st.st_mode & 07777) : 0644;
  // A new file beside the target, flushed and renamed over it: a failed
  // write leaves the original as it was.
  if (auto written = platform::WriteFileAtomic(
          path, encodeTextContent(*newContent, decoded->Encoding, decoded->LineEnding), mode);
      !written) {
    return sedFailure(*word, written.error().message());
  }
  const Collaborators collab = collaboratorsOf(configs);
  if (collab.RecordReadState) collab.RecordReadState(path, *newContent, false);
  if (collab.RecordFileChange) {
    protocol::FileChangeEvent event;
    event.Action = "update";
    event.Encoding = decoded->Encoding;
    event.Existed = true;
    event.FilePath = path;
    event.LineEnding = decoded->LineEnding;
    event.Metadata = jsonvalue::Object::New();
    event.Metadata.Set("source", "simulated_sed_edit");
    event.OriginalContent = decoded->Text;
    event.ToolName = request.Name;
    event.ToolUseID = request.ToolUseID;
    event.UpdatedContent = *newContent;
    collab.RecordFileChange(ctx, event);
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
