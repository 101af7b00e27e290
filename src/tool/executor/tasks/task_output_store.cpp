// Task output files and their bounded reader.

#include "tool/executor/tasks/task_output_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>

#include <fmt/format.h>

#include "platform/path/path.h"
#include "platform/text/text.h"
#include "tool/builtin/bash/shellenv/shellenv.h"
#include "tool/executor/tasks/task_output_store_internal.h"

namespace quarn::executor {

namespace {

constexpr mode_t kTaskOutputMode = 0600;

platform::Result<TaskOutputFile> openArtifact(std::string_view root, std::string_view path, int flags,
                                              mode_t mode) {
  auto opened = shellenv::OpenWorkspaceArtifact(root, path, flags, mode);
  if (!opened) return std::unexpected(opened.error());
  return TaskOutputFile{std::move(opened->File), std::move(opened->Path)};
}

platform::Result<void> writeAll(int fd, std::string_view bytes, std::string_view path) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(platform::MakePathError("write", path, errno));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

platform::Result<void> writeWith(std::string_view root, std::string_view path, std::string_view bytes, int flags) {
  auto file = openArtifact(root, path, flags, kTaskOutputMode);
  if (!file) return std::unexpected(file.error());
  auto written = writeAll(file->File.get(), bytes, file->Path);
  const int closeErr = file->File.close();
  if (!written) return written;
  if (closeErr != 0) return std::unexpected(platform::MakePathError("close", file->Path, closeErr));
  return {};
}

// Reads up to |count| bytes at |offset|; an early end of file is no error.
platform::Result<std::string> preadUpTo(int fd, int64_t offset, int64_t count) {
  std::string out(static_cast<size_t>(count), '\0');
  size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = ::pread(fd, out.data() + got, out.size() - got, static_cast<off_t>(offset) + got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(platform::MakeSysError("read", errno));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  return out;
}

}  // namespace

platform::Result<TaskOutputFile> createTaskOutputFile(std::string_view root, std::string_view path) {
  return openArtifact(root, path, O_RDWR | O_CREAT | O_EXCL, kTaskOutputMode);
}

platform::Result<void> writeTaskOutputArtifact(std::string_view root, std::string_view path,
                                               std::string_view bytes) {
  return writeWith(root, path, bytes, O_WRONLY | O_CREAT | O_TRUNC);
}

platform::Result<void> appendTaskOutputArtifact(std::string_view root, std::string_view path,
                                                std::string_view bytes) {
  return writeWith(root, path, bytes, O_WRONLY | O_CREAT | O_APPEND);
}

platform::Result<bool> taskOutputArtifactHasContent(std::string_view root, std::string_view path) {
  auto file = openArtifact(root, path, O_RDONLY, 0);
  if (!file) return std::unexpected(file.error());
  struct stat st {};
  if (::fstat(file->File.get(), &st) != 0) return std::unexpected(platform::MakePathError("stat", file->Path, errno));
  return st.st_size > 0;
}

platform::Result<std::string> readTaskOutputArtifact(std::string_view root, std::string_view path) {
  auto file = openArtifact(root, path, O_RDONLY, 0);
  if (!file) return std::unexpected(file.error());
  return readTaskOutputHandle(file->File.get());
}

platform::Result<std::string> readTaskOutputHandle(int fd) {
  if (fd < 0) return std::unexpected(platform::MakeSysError("read", EINVAL));
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(platform::MakeSysError("stat", errno));
  const int64_t size = st.st_size;
  if (size <= kTaskOutputReadLimit) {
    if (::lseek(fd, 0, SEEK_SET) < 0) return std::unexpected(platform::MakeSysError("seek", errno));
    std::string out(static_cast<size_t>(kTaskOutputReadLimit), '\0');
    size_t got = 0;
    while (got < out.size()) {
      const ssize_t n = ::read(fd, out.data() + got, out.size() - got);
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(platform::MakeSysError("read", errno));
      }
      if (n == 0) break;
      got += static_cast<size_t>(n);
    }
    out.resize(got);
    return out;
  }
  auto head = preadUpTo(fd, 0, kTaskOutputHeadBytes);
  if (!head) return head;
  auto tail = preadUpTo(fd, size - kTaskOutputTailBytes, kTaskOutputTailBytes);
  if (!tail) return tail;
  const auto omittedKB = static_cast<int64_t>(std::llround(static_cast<double>(size - kTaskOutputReadLimit) / 1024.0));
  std::string out = std::move(*head);
  out += fmt::format("\n[{}KB of middle output omitted]\n", omittedKB);
  out += *tail;
  return out;
}

platform::Result<void> rewriteTaskOutputHandle(int fd, std::string_view bytes) {
  if (fd < 0) return std::unexpected(platform::MakeSysError("write", EINVAL));
  if (::ftruncate(fd, 0) != 0) return std::unexpected(platform::MakeSysError("truncate", errno));
  if (::lseek(fd, 0, SEEK_SET) < 0) return std::unexpected(platform::MakeSysError("seek", errno));
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(platform::MakeSysError("write", errno));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

std::string taskOutputErrorType(const platform::Error& error) {
  switch (platform::ErrnoOf(error)) {
    case ENOENT:
      return "not_found";
    case EACCES:
    case EPERM:
      return "permission_denied";
    default:
      return "io_error";
  }
}

TaskOutputDiagnostic taskOutputDiagnostic(std::string_view taskID, std::string_view operation,
                                          const platform::Error* error) {
  TaskOutputDiagnostic d{std::string(kTaskOutputComponent), std::string(kTaskOutputUnavailableEvent),
                         jsonvalue::Object::New()};
  d.Attributes.Set("task_id", platform::TrimSpace(taskID));
  d.Attributes.Set("operation", platform::TrimSpace(operation));
  if (error != nullptr) d.Attributes.Set("error_type", taskOutputErrorType(*error));
  return d;
}

}  // namespace quarn::executor
