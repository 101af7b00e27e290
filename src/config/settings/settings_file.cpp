#include "config/settings/settings_file.h"

#include <sys/stat.h>

#include <map>
#include <memory>
#include <mutex>

#include "config/config.h"
#include "environment/filesystem/filesystem.h"
#include "platform/context/context.h"
#include "platform/file/file.h"
#include "platform/file/lock.h"
#include "platform/path/path.h"
#include "platform/text/text.h"
#include "protocol/jsonvalue/codec.h"

namespace quarn::settings {

namespace {

using namespace std::chrono_literals;

// A change takes milliseconds; a writer that holds the lock longer is stuck.
constexpr auto kSettingsLockWait = 10s;
constexpr std::string_view kLockFileSuffix = ".lock";

// One lock per settings file for the whole process, taken before the file
// lock, so that threads queue here instead of polling the file.
std::shared_ptr<std::mutex> settingsFileLock(const std::string& path) {
  static std::mutex mu;
  static std::map<std::string, std::shared_ptr<std::mutex>, std::less<>> locks;
  std::lock_guard lock(mu);
  auto& slot = locks[path];
  if (!slot) slot = std::make_shared<std::mutex>();
  return slot;
}

}  // namespace

platform::Result<void> UpdateSettingsFile(std::string_view pathView, const SettingsReader& read,
                                          const SettingsChange& change) {
  const std::string path = platform::TrimSpace(pathView);
  if (path.empty()) return {};
  std::shared_ptr<std::mutex> fileLock = settingsFileLock(platform::Clean(path));
  std::lock_guard lock(*fileLock);
  // Other processes change the same file: the read-change-write holds a lock
  // file beside it (the rename replaces the settings file's own inode, so a
  // lock on that would guard nothing).
  const std::string dir = platform::Dir(path);
  if (auto made = platform::MkdirAll(dir, filesystem::SharedDirectoryMode()); !made) {
    return platform::Fail(platform::Error::Wrap("settings: create directory " + dir + ": ", made.error()));
  }
  auto held = platform::HoldLockFile(platform::Context::Background(), path + std::string(kLockFileSuffix),
                                     filesystem::SharedFileMode(), kSettingsLockWait);
  if (!held) return platform::Fail(platform::Error::Wrap("settings: lock " + path + ": ", held.error()));
  auto settings = read(path);
  if (!settings) return std::unexpected(settings.error());
  if (settings->IsNull()) *settings = jsonvalue::Object::New();
  if (auto changed = change(*settings); !changed) return changed;
  return WriteSettingsObject(path, *settings);
}

platform::Result<std::string> EncodeSettingsObject(const jsonvalue::Object& settings) {
  auto text = jsonvalue::Encode(jsonvalue::Value(settings.IsNull() ? jsonvalue::Object::New() : settings),
                                jsonvalue::WriteOptions{.EscapeHTML = true, .Indent = "  "});
  if (!text) return std::unexpected(text.error());
  text->push_back('\n');
  return text;
}

platform::Result<void> WriteSettingsObject(std::string_view pathView, const jsonvalue::Object& settings) {
  const std::string path = platform::TrimSpace(pathView);
  if (path.empty()) return {};
  auto text = EncodeSettingsObject(settings);
  if (!text) return platform::Fail(platform::Error::Wrap("settings: encode " + path + ": ", text.error()));
  const std::string dir = platform::Dir(path);
  if (auto made = platform::MkdirAll(dir, filesystem::SharedDirectoryMode()); !made) {
    return platform::Fail(platform::Error::Wrap("settings: create directory " + dir + ": ", made.error()));
  }
  mode_t mode = filesystem::SharedFileMode();
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) mode = st.st_mode & 07777;
  auto written = platform::WriteFileAtomic(path, *text, mode);
  // Even a failed write may have replaced the file.
  config::SettingsFilesChanged();
  if (!written) return platform::Fail(platform::Error::Wrap("settings: write " + path + ": ", written.error()));
  return {};
}

namespace {

// |path| with the links of its deepest existing ancestor resolved and the
// missing rest appended; empty when a link on the way dangles (where it
// would lead is not known).
std::string resolvedAsFarAsItExists(const std::string& path) {
  std::string rest;
  for (std::string p = platform::Clean(path);; p = platform::Dir(p)) {
    if (auto real = platform::EvalSymlinks(p)) return rest.empty() ? *real : platform::Join(*real, rest);
    struct stat st {};
    if (::lstat(p.c_str(), &st) == 0) return {};
    const std::string parent = platform::Dir(p);
    if (parent == p) return platform::Clean(path);
    rest = rest.empty() ? platform::Base(p) : platform::Join(platform::Base(p), rest);
  }
}

}  // namespace

platform::Result<void> RefuseProjectPathOutside(std::string_view projectRoot, std::string_view pathView) {
  const std::string path = platform::TrimSpace(pathView);
  const std::string root = platform::TrimSpace(projectRoot);
  if (path.empty() || root.empty()) return {};
  const std::string realRoot = resolvedAsFarAsItExists(root);
  const std::string folder = resolvedAsFarAsItExists(platform::Dir(path));
  if (!folder.empty() && !realRoot.empty() && platform::HasPrefixDir(folder, realRoot)) return {};
  return platform::Fail("settings: " + path + " leads outside the project");
}

}  // namespace quarn::settings
