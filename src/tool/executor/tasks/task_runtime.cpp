// The attachments of SendUserMessage.

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "config/config.h"
#include "environment/media/image/image.h"
#include "platform/path/path.h"
#include "platform/text/text.h"
#include "tool/executor/runtime.h"

namespace quarn::executor {

// ---- attachments of SendUserMessage

platform::Result<jsonvalue::List> Runtime::resolveUserMessageAttachments(const platform::Context& ctx,
                                                                         const std::vector<std::string>& paths) {
  if (paths.empty()) return jsonvalue::List();
  const std::string cwd = CurrentWorkingDirectory();
  // Every path is checked before any is uploaded: a list that fails hands
  // the host nothing.
  struct CheckedAttachment {
    std::string path;
    int64_t size = 0;
    bool image = false;
  };
  std::vector<CheckedAttachment> checked;
  checked.reserve(paths.size());
  for (const std::string& given : paths) {
    const std::string expanded = config::ExpandHome(given);
    std::string path = expanded.empty()        ? cwd
                       : platform::IsAbs(expanded) ? platform::Clean(expanded)
                                                   : platform::Clean(platform::Join(cwd, expanded));
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      const int err = errno;
      if (err == ENOENT || err == ENOTDIR) {
        return platform::Fail("Attachment " + platform::Quote(given) +
                              " does not exist. Current working directory: " + cwd + ".");
      }
      if (err == EACCES) {
        return platform::Fail("Attachment " + platform::Quote(given) + " is not accessible (permission denied).");
      }
      return platform::Fail("failed to stat attachment " + platform::Quote(given) + ": " + std::strerror(err));
    }
    if (!S_ISREG(st.st_mode)) return platform::Fail("Attachment " + platform::Quote(given) + " is not a regular file.");
    if (!mayHandFileToUser(path)) {
      return platform::Fail("Attachment " + platform::Quote(given) + " is not accessible (permission denied).");
    }
    checked.push_back({path, static_cast<int64_t>(st.st_size), media::ImageMimeType(path).has_value()});
  }
  jsonvalue::List out = jsonvalue::List::New(checked.size());
  for (const CheckedAttachment& a : checked) {
    jsonvalue::Object attachment{{"path", a.path}, {"size", a.size}, {"is_image", a.image}};
    if (const auto& upload = adapters_.Interaction.UserMessageAttachment) {
      auto uuid = upload(ctx, protocol::UserMessageAttachmentUploadRequest{.IsImage = a.image, .Path = a.path, .Size = a.size});
      if (uuid && !platform::IsBlank(*uuid)) attachment.Set("file_uuid", platform::TrimSpace(*uuid));
    }
    out.Append(std::move(attachment));
  }
  return out;
}

}  // namespace quarn::executor
