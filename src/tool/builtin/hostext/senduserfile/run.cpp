#include "tool/builtin/hostext/senduserfile/run.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <variant>

#include "config/config.h"
#include "environment/media/image/image.h"
#include "platform/path/path.h"
#include "platform/text/text.h"
#include "protocol/jsonvalue/value.h"

namespace quarn::hostext::senduserfile {

namespace {

constexpr std::string_view kNotReadable = "File does not exist or is not readable.";

std::variant<std::string, tool::Result> parseInput(const jsonvalue::Object& input) {
  for (const auto& member : input.Members()) {
    if (member.key != "file_path" && member.key != "description") {
      return tool::ErrorResult("unrecognized input field " + platform::Quote(member.key));
    }
  }
  const jsonvalue::Value* path = input.Find("file_path");
  if (path == nullptr) return tool::ErrorResult("missing required file_path");
  if (!path->IsString()) return tool::ErrorResult("file_path must be a string");
  if (const jsonvalue::Value* d = input.Find("description"); d != nullptr && !d->IsString()) {
    return tool::ErrorResult("description must be a string");
  }
  return std::string(path->AsString());
}

std::string processWorkingDirectory() {
  char buf[PATH_MAX];
  return ::getcwd(buf, sizeof buf) != nullptr ? std::string(buf) : std::string();
}

tool::Result result(bool sent, const std::string& path, int64_t size, std::string_view uuid,
                    std::string_view message) {
  tool::Result r;
  r.Content.push_back(
      protocol::ResultContentBlock{.Text = (sent ? "File sent: " : "Failed to send file: ") + path, .Type = "text"});
  r.StructuredOutput = jsonvalue::Object{{"sent", sent}, {"file_path", path}};
  if (size > 0) r.StructuredOutput.Set("size", size);
  if (std::string u = platform::TrimSpace(uuid); !u.empty()) r.StructuredOutput.Set("file_uuid", u);
  if (!sent) r.StructuredOutput.Set("error", platform::TrimSpace(message));
  return r;
}

}  // namespace

std::string ResolvePath(std::string_view given, std::string_view workingDirectory) {
  std::string path = config::ExpandHome(platform::TrimSpace(given));
  if (path.empty()) path = ".";
  if (platform::IsAbs(path)) return platform::Clean(path);
  std::string base = platform::TrimSpace(workingDirectory);
  if (base.empty()) base = processWorkingDirectory();
  return platform::Clean(base.empty() ? path : platform::Join(base, path));
}

platform::Result<tool::Result> Run(const platform::Context& ctx, const UserMessageAttachmentUploader& uploader,
                                   const PathGuard& guard, const std::string& workingDirectory,
                                   const tool::Request& request) {
  auto parsed = parseInput(request.Input);
  if (tool::Result* fault = std::get_if<tool::Result>(&parsed)) return std::move(*fault);
  const std::string path = ResolvePath(std::get<std::string>(parsed), workingDirectory);
  if (!uploader) return result(false, path, 0, "", "SendUserFile requires an attachment uploader.");

  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    const int err = errno;
    if (err == ENOENT || err == ENOTDIR || err == EACCES || err == ELOOP) return result(false, path, 0, "", kNotReadable);
    return result(false, path, 0, "", std::string(kNotReadable.substr(0, kNotReadable.size() - 1)) + ": " +
                                          std::strerror(err));
  }
  if (!S_ISREG(st.st_mode)) return result(false, path, 0, "", "Path is not a file.");
  // Refused as an unreadable file: a denied path is not told apart from a
  // missing one.
  if (guard) {
    if (std::optional<std::string> refusal = guard(path)) return result(false, path, 0, "", *refusal);
  }
  const auto size = static_cast<int64_t>(st.st_size);
  protocol::UserMessageAttachmentUploadRequest upload{
      .IsImage = media::ImageMimeType(path).has_value(), .Path = path, .Size = size};
  auto uuid = uploader(ctx, upload);
  if (!uuid || platform::IsBlank(*uuid)) return result(false, path, size, "", "Attachment upload failed.");
  return result(true, path, size, *uuid, "");
}

}  // namespace quarn::hostext::senduserfile
