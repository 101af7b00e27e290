#include "mcp/client/blobs.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <map>

#include <fmt/format.h>

#include "environment/filesystem/filesystem.h"
#include "platform/crypto/crypto.h"
#include "platform/file/confined.h"
#include "platform/text/text.h"
#include "platform/time/time.h"

namespace quarn::mcpclient {

namespace {

constexpr std::string_view kBlobProjectDir = ".quarn";
constexpr std::string_view kBlobResultsDir = "mcp-results";

std::string blobMimeLabel(std::string_view mimeType) {
  return platform::IsBlank(mimeType) ? std::string("unknown type") : std::string(mimeType);
}

std::string trimTrailingZero(std::string text) {
  if (text.ends_with(".0")) text.resize(text.size() - 2);
  return text;
}

platform::Result<void> writeBlobFile(const platform::ConfinedDir& dir, const std::string& name,
                                     std::string_view bytes, mode_t mode) {
  auto fd = dir.OpenEntry(name, O_WRONLY | O_CREAT | O_EXCL, mode);
  if (!fd) return std::unexpected(fd.error());
  bool written = ::fchmod(fd->get(), mode) == 0;
  for (size_t off = 0; written && off < bytes.size();) {
    ssize_t n = platform::RetryOnEintr([&] { return ::write(fd->get(), bytes.data() + off, bytes.size() - off); });
    if (n <= 0) {
      written = false;
      break;
    }
    off += static_cast<size_t>(n);
  }
  if (!written) {
    int saved = errno;
    (void)dir.RemoveEntry(name);
    return std::unexpected(platform::MakePathError("write", dir.path() + "/" + name, saved));
  }
  return {};
}

}  // namespace

std::string sanitizeName(std::string_view name) {
  std::string out = platform::TrimSpace(name);
  if (out.empty()) return "mcp";
  for (char& c : out) {
    if (c == '/' || c == ' ') c = '-';
  }
  return out;
}

std::string extensionForMIMEType(std::string_view mimeType) {
  static const std::map<std::string, std::string, std::less<>> extensions{
      {"text/plain", ".txt"},
      {"text/markdown", ".md"},
      {"text/csv", ".csv"},
      {"text/html", ".html"},
      {"application/json", ".json"},
      {"application/pdf", ".pdf"},
      {"application/zip", ".zip"},
      {"application/msword", ".doc"},
      {"application/vnd.ms-excel", ".xls"},
      {"application/vnd.openxmlformats-officedocument.wordprocessingml.document", ".docx"},
      {"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", ".xlsx"},
      {"application/vnd.openxmlformats-officedocument.presentationml.presentation", ".pptx"},
      {"image/png", ".png"},
      {"image/jpeg", ".jpg"},
      {"image/gif", ".gif"},
      {"image/webp", ".webp"},
      {"image/svg+xml", ".svg"},
      {"audio/mpeg", ".mp3"},
      {"audio/wav", ".wav"},
      {"audio/ogg", ".ogg"},
      {"video/mp4", ".mp4"},
      {"video/webm", ".webm"},
  };
  std::string key = platform::ToLower(platform::TrimSpace(mimeType.substr(0, mimeType.find(';'))));
  auto it = extensions.find(key);
  return it == extensions.end() ? std::string(".bin") : it->second;
}

std::string formatMCPFileSize(int64_t bytes) {
  if (bytes < 1024) return fmt::format("{} bytes", bytes);
  double k = static_cast<double>(bytes) / 1024.0;
  if (k < 1024) return trimTrailingZero(fmt::format("{:.1f}", k)) + "KB";
  if (k / 1024 < 1024) return trimTrailingZero(fmt::format("{:.1f}", k / 1024)) + "MB";
  return trimTrailingZero(fmt::format("{:.1f}", k / 1048576)) + "GB";
}

platform::Result<std::string> persistBinaryBlob(std::string_view projectRoot, std::string_view server,
                                                std::string_view blobID, std::string_view bytes,
                                                std::string_view mimeType) {
  mode_t dirMode = filesystem::SharedDirectoryMode();
  auto createDir = [](const platform::Error& err) {
    return std::unexpected(platform::Error("mcp: create result directory failed: " + err.message(), err));
  };
  auto root = platform::ConfinedDir::Open(projectRoot, true);
  if (!root) return createDir(root.error());
  auto project = root->Subdir(kBlobProjectDir, dirMode);
  if (!project) return createDir(project.error());
  auto results = project->Subdir(kBlobResultsDir, dirMode);
  if (!results) return createDir(results.error());
  std::string name = fmt::format("{}-{}-{}{}", sanitizeName(server), sanitizeName(blobID),
                                 platform::Now().UnixNano(), extensionForMIMEType(mimeType));
  if (auto written = writeBlobFile(*results, name, bytes, filesystem::PrivateFileMode()); !written) {
    return std::unexpected(
        platform::Error("mcp: write binary result failed: " + written.error().message(), written.error()));
  }
  return results->path() + "/" + name;
}

platform::Result<std::vector<jsonvalue::Object>> persistBlobToTextBlocks(
    std::string_view projectRoot, std::string_view server, std::string_view blobID, std::string_view prefix,
    std::string_view mimeType, std::string_view base64) {
  if (platform::IsBlank(base64)) return std::vector<jsonvalue::Object>{};
  auto bytes = platform::Base64Decode(base64);
  if (!bytes) {
    return std::unexpected(platform::Error(
        fmt::format("mcp: decode {} blob failed: {}", blobID, bytes.error().message()), bytes.error()));
  }
  auto size = static_cast<int64_t>(bytes->size());
  auto path = persistBinaryBlob(projectRoot, server, blobID, *bytes, mimeType);
  std::string text = path ? binaryBlobSavedMessage(prefix, *path, mimeType, size)
                          : binaryBlobPersistErrorMessage(prefix, mimeType, size, path.error());
  return std::vector<jsonvalue::Object>{jsonvalue::Object{{"type", "text"}, {"text", text}}};
}

std::string binaryBlobSavedMessage(std::string_view prefix, std::string_view path, std::string_view mimeType,
                                   int64_t bytes) {
  return fmt::format("{}Binary content ({}, {}) saved to {}", prefix, blobMimeLabel(mimeType),
                     formatMCPFileSize(bytes), path);
}

std::string binaryBlobPersistErrorMessage(std::string_view prefix, std::string_view mimeType, int64_t bytes,
                                          const platform::Error& err) {
  return fmt::format("{}Binary content ({}, {} bytes) could not be saved to disk: {}", prefix,
                     blobMimeLabel(mimeType), bytes, err.message());
}

}  // namespace quarn::mcpclient
