// Where a session's memory store lies, which paths belong to it, and its
// creation.

#include "memory/internal.h"
#include "memory/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "config/config.h"
#include "environment/filesystem/filesystem.h"
#include "memory/memdir/memdir.h"
#include "platform/file/file.h"
#include "platform/path/path.h"
#include "platform/text/text.h"
#include "protocol/jsonvalue/value.h"
#include "session/paths.h"

namespace quarn::memory {

namespace {

// Starts the messages about a wrong layout, a stray link or an index that is no regular file.
// Failed system calls in InitializeStore are worded separately and carry their cause.
constexpr std::string_view kInitPrefix = "初始化 auto-memory store";
constexpr std::string_view kLocalSettingsPath = ".quarn/settings.local.json";
constexpr std::string_view kUserSettingsFile = "settings.json";

std::string quoted(std::string_view s) { return platform::Quote(s); }

// The candidate root of one settings object: "memory"."directory" when it
// is a non-blank string, else "autoMemoryDirectory" when it is a string.
std::string settingsCandidate(const jsonvalue::Value& values) {
  // A Null value, which settingsOptionValues returns for unusable input, ends here as "no
  // candidate", so callers need no check of their own.
  if (!values.IsObject()) return "";
  const jsonvalue::Value& memory = values.Get("memory");
  if (memory.IsObject()) {
    const jsonvalue::Value& dir = memory.Get("directory");
    // A blank or non-string "directory" does not end the search; the older flat key below still
    // gets its turn.
    if (dir.IsString() && !platform::IsBlank(dir.AsString())) return platform::TrimSpace(dir.AsString());
  }
  const jsonvalue::Value& legacy = values.Get("autoMemoryDirectory");
  if (legacy.IsString()) return platform::TrimSpace(legacy.AsString());
  return "";
}

// Turns the option into a settings object by its shape: a leading brace means inline JSON, a
// ".json" ending or a slash of either kind means a file. A bare word such as "fast" is neither and
// gives Null, as does unusable content.
jsonvalue::Value settingsOptionValues(std::string_view option) {
  const std::string trimmed = platform::TrimSpace(option);
  if (trimmed.starts_with("{")) {
    // Text that opens with a brace but does not decode to an object stops here and is not retried
    // as a file name.
    auto decoded = jsonvalue::DecodeStrict(trimmed);
    return decoded && decoded->IsObject() ? *decoded : jsonvalue::Value();
  }
  if (trimmed.ends_with(".json") || trimmed.find('/') != std::string::npos ||
      trimmed.find('\\') != std::string::npos) {
    jsonvalue::Object file = config::ReadSettingsObjectFile(config::ExpandHome(trimmed));
    return file.IsNull() ? jsonvalue::Value() : jsonvalue::Value(std::move(file));
  }
  return jsonvalue::Value();
}

// mkdir -p with |mode| requested for every new directory (the umask applies).
platform::Result<void> makeDirectories(const std::string& dir, mode_t mode) {
  // Recurses upwards until an existing directory is found, then creates the missing levels on the
  // way back. For /a/b/c with only /a present, /a/b is made before /a/b/c.
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return std::unexpected(platform::MakePathError("mkdir", dir, ENOTDIR));
  }
  const std::string parent = platform::Dir(dir);
  // Ends the recursion at a path that is its own parent, such as the file system root.
  if (parent != dir) {
    if (auto made = makeDirectories(parent, mode); !made) return made;
  }
  // EEXIST is tolerated because another process may have made the directory since the stat above.
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) {
    return std::unexpected(platform::MakePathError("mkdir", dir, errno));
  }
  // EEXIST says only that the name is taken, perhaps by a file, so the result is checked to be a
  // directory before success is reported.
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return std::unexpected(platform::MakePathError("mkdir", dir, ENOTDIR));
  }
  return {};
}

platform::Result<void> validateStore(const Store& store) {
  if (platform::IsBlank(store.Root)) return platform::Fail(std::string(kInitPrefix) + ": workspace 根为空");
  const std::string root = quoted(store.Root);
  if (platform::IsBlank(store.TopicDirectory)) {
    return platform::Fail(std::string(kInitPrefix) + " " + root + ": topic 目录为空");
  }
  if (platform::IsBlank(store.Entrypoint)) {
    return platform::Fail(std::string(kInitPrefix) + " " + root + ": 入口文件为空");
  }
  // Rebuilds the store from its Root and compares, so newStore stays the one definition of the
  // layout. A Store filled in by hand with another index name or topic directory is refused before
  // anything is created.
  const Store expected = newStore(store.Root);
  if (platform::Clean(platform::TrimSpace(store.Entrypoint)) != expected.Entrypoint ||
      platform::Clean(platform::TrimSpace(store.TopicDirectory)) != expected.TopicDirectory) {
    return platform::Fail(std::string(kInitPrefix) + " " + root + ": 布局必须为 MEMORY.md + memory/");
  }
  return {};
}

}  // namespace

const std::string_view kEntrypointSeed =
    "# MEMORY.md\n\nThis file is the index for long-term memory. Keep entries short and link to detailed "
    "topic files in the `memory/` directory.\n\n## Index\n";

Store newStore(std::string_view root) {
  Store store;
  store.Root = platform::Clean(platform::TrimSpace(root));
  store.Entrypoint = platform::Join(store.Root, kEntrypointName);
  store.TopicDirectory = platform::Join(store.Root, kTopicDirectoryName);
  return store;
}

std::string Store::ResolvePath(std::string_view path) const {
  const std::string trimmed = platform::TrimSpace(path);
  if (trimmed.empty()) return "";
  if (trimmed.starts_with("/")) return platform::Clean(trimmed);
  // Only a relative path needs the Root; an absolute one was answered above even when Root is
  // blank.
  const std::string root = platform::TrimSpace(Root);
  if (root.empty()) return "";
  return platform::Clean(platform::Join(root, trimmed));
}

bool Store::Contains(std::string_view path) const {
  const std::string resolved = ResolvePath(path);
  if (resolved.empty()) return false;
  // The index lies beside the topic directory, not in it, so it needs its own comparison. Other
  // files directly under Root do not belong to the store.
  if (resolved == platform::Clean(platform::TrimSpace(Entrypoint))) return true;
  const std::string topic = platform::TrimSpace(TopicDirectory);
  return !topic.empty() && filesystem::WithinDirectory(resolved, platform::Clean(topic));
}

// Returns the normalised root, or "" for anything unusable, which callers read as "try the next
// source". |allowHome| lets "~" forms through for settings; an explicit root must already be
// absolute.
std::string validStoreRoot(std::string_view raw, bool allowHome) {
  std::string value = platform::TrimSpace(raw);
  if (value.empty()) return "";
  if (allowHome && (value.starts_with("~/") || value.starts_with("~\\"))) {
    // Rejects spellings that come down to the home directory itself or its parent: "~/notes/.."
    // cleans to "." and is refused, while "~/notes" passes.
    const std::string rest = platform::Clean(value.substr(2));
    if (rest == "." || rest == "..") return "";
    std::string expanded = config::ExpandHome(value);
    if (expanded.starts_with("~")) return "";  // no home directory
    value = std::move(expanded);
  }
  // An embedded NUL would cut the path short at the c_str() calls further on, so a different path
  // from the one checked would be opened.
  if (value.find('\0') != std::string::npos) return "";
  value = platform::Clean(value);
  // Requires an absolute path of at least three bytes after cleaning: "/" and "/a" are refused,
  // "/ab" is accepted.
  if (!value.starts_with("/") || value.size() < 3) return "";
  // Composed Unicode form, so that two spellings of one accented name give the same root string.
  return platform::NFC(value);
}

// The order of the tests is the precedence. An invalid explicit or settings root counts as absent
// and falls through, but once remote storage is enabled the choice is final.
std::optional<Store> ResolveStore(const StoreInputs& inputs) {
  if (std::string root = validStoreRoot(inputs.ExplicitRoot, false); !root.empty()) return newStore(root);
  if (std::string root = validStoreRoot(inputs.SettingsRoot, true); !root.empty()) return newStore(root);
  if (inputs.RemoteEnabled) {
    const std::string remote = filesystem::ValidAbsoluteDir(inputs.RemoteDir);
    // No fallback to the working directory here: with remote storage on and no valid remote
    // directory, the session has no store.
    if (remote.empty()) return std::nullopt;
    // The key is derived from the canonical working directory, giving each project its own
    // directory under "projects". Changing this derivation would leave existing stores behind
    // under their old keys.
    const std::string key = session::SanitizePath(session::CanonicalizePath(inputs.WorkingDir));
    return newStore(platform::Join(remote, "projects", key));
  }
  const std::string cwd = filesystem::ValidAbsoluteDir(inputs.WorkingDir);
  if (cwd.empty() || !filesystem::IsDirectory(cwd)) return std::nullopt;
  return newStore(cwd);
}

std::string RootFromSettings(std::string_view configDir, std::string_view workingDir,
                             std::string_view settingsOption) {
  // A missing, malformed or invalid candidate becomes "" and lets the next source decide, so a bad
  // option does not hide the user's settings.
  if (std::string root = validStoreRoot(settingsCandidate(settingsOptionValues(settingsOption)), true);
      !root.empty()) {
    return root;
  }
  if (!platform::IsBlank(workingDir)) {
    jsonvalue::Object local =
        config::ReadSettingsObjectFile(platform::Join(platform::TrimSpace(workingDir), kLocalSettingsPath));
    if (!local.IsNull()) {
      // A repository's local file moves the store only within the project;
      // a root outside it counts when the user's settings name it, below.
      if (std::string root = validStoreRoot(settingsCandidate(jsonvalue::Value(local)), true);
          !root.empty() && filesystem::LeadsWithinDirectory(root, platform::TrimSpace(workingDir))) {
        return root;
      }
    }
  }
  // Reached also when the local file named a root that leads outside the project; that candidate
  // is dropped, not reported.
  jsonvalue::Object user = config::ReadSettingsObjectFile(platform::Join(config::Resolve(configDir), kUserSettingsFile));
  if (user.IsNull()) return "";
  return validStoreRoot(settingsCandidate(jsonvalue::Value(user)), true);
}

// Resolves the store anew on each call, so the answer follows the inputs given and the working
// directory's present existence. Without a store, no path belongs.
bool ContainsPath(std::string_view path, const StoreInputs& inputs) {
  if (platform::IsBlank(path)) return false;
  const std::optional<Store> store = ResolveStore(inputs);
  return store && store->Contains(path);
}

std::string FreshnessNote(std::string_view path, int64_t mtimeMs, const StoreInputs& inputs) {
  if (!ContainsPath(path, inputs)) return "";
  return memdir::MemoryFreshnessNote(mtimeMs);
}

// Compares each linked member with where it would lie under the real root. Root itself may be
// reached through links, which is why it is resolved first.
platform::Result<void> CheckStoreLinks(const Store& store) {
  const std::string root = platform::Clean(platform::TrimSpace(store.Root));
  auto realRoot = platform::EvalSymlinks(root);
  if (!realRoot) return {};  // nothing below a missing root
  const std::pair<std::string_view, std::string_view> members[] = {
      {store.TopicDirectory, kTopicDirectoryName}, {store.Entrypoint, kEntrypointName}};
  for (const auto& [spelled, name] : members) {
    const std::string path = platform::Clean(platform::TrimSpace(spelled));
    struct stat st {};
    // lstat looks at the link and not its target; a missing member or an ordinary file or
    // directory has nothing to resolve and passes.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) continue;
    auto real = platform::EvalSymlinks(path);
    // The index may be a link to a topic file; the topic directory is only
    // itself.
    const std::string realTopic = platform::Join(*realRoot, kTopicDirectoryName);
    // With the real root /data/p, MEMORY.md may resolve to /data/p/memory/index.md but not to
    // /data/p/memory itself, nor to /data/p/other.md. A link that cannot be resolved leaves |real|
    // empty and falls to the error.
    if (real && (*real == platform::Join(*realRoot, name) ||
                 (name == kEntrypointName && filesystem::WithinDirectory(*real, realTopic) && *real != realTopic))) {
      continue;
    }
    return platform::Fail(std::string(kInitPrefix) + " " + quoted(root) + ": " + std::string(name) +
                          " 是指向存储之外的链接 (" + (real ? quoted(*real) : std::string("无法解析")) + ")");
  }
  return {};
}

// Can be repeated: an existing directory and index are accepted as they are. The layout and link
// checks come first, so a refused store leaves nothing behind on disk.
platform::Result<void> InitializeStore(const Store& store) {
  if (auto valid = validateStore(store); !valid) return valid;
  if (auto links = CheckStoreLinks(store); !links) return links;
  const std::string topic = platform::Clean(platform::TrimSpace(store.TopicDirectory));
  if (auto made = makeDirectories(topic, memdir::StoreDirectoryMode()); !made) {
    return platform::Fail(platform::Error("创建 auto-memory 目录 " + topic + ": " + made.error().message(), made.error()));
  }
  const std::string entry = platform::Clean(platform::TrimSpace(store.Entrypoint));
  // O_EXCL makes "create only if missing" a single step, so of two processes starting together one
  // writes the seed and the other takes the EEXIST branch. An existing index is never truncated.
  const int fd = ::open(entry.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, memdir::StoreFileMode());
  if (fd < 0) {
    const int openErr = errno;
    if (openErr != EEXIST) {
      platform::Error cause = platform::MakePathError("open", entry, openErr);
      return platform::Fail(platform::Error("创建 auto-memory 入口文件 " + quoted(entry) + ": " + cause.message(), cause));
    }
    struct stat st {};
    // stat follows links, so an index that links to a topic file is judged by that file.
    if (::stat(entry.c_str(), &st) != 0) {
      platform::Error cause = platform::MakePathError("stat", entry, errno);
      return platform::Fail(platform::Error("检查 auto-memory 入口文件 " + quoted(entry) + ": " + cause.message(), cause));
    }
    if (!S_ISREG(st.st_mode)) {
      return platform::Fail(std::string(kInitPrefix) + ": 入口路径 " + quoted(entry) + " 不是普通文件");
    }
    return {};
  }
  // A partly written index must be removed: the next call would find it, take it for an existing
  // one and never write the seed.
  if (auto written = platform::WriteAll(fd, kEntrypointSeed); !written) {
    ::close(fd);
    ::unlink(entry.c_str());
    return platform::Fail(
        platform::Error("写入 auto-memory 入口文件 " + quoted(entry) + ": " + written.error().message(), written.error()));
  }
  // Some write errors surface only at close, so this failure also removes the file and is
  // reported.
  if (::close(fd) != 0) {
    platform::Error cause = platform::MakeSysError("close", errno);
    ::unlink(entry.c_str());
    return platform::Fail(platform::Error("关闭 auto-memory 入口文件 " + quoted(entry) + ": " + cause.message(), cause));
  }
  return {};
}

// Scans from the topic directory and not from Root, as the index is no topic of its own.
std::string FormatMemoryManifest(const platform::Context& ctx, const Store& store) {
  return memdir::FormatMemoryManifest(memdir::ScanMemoryFiles(ctx, store.TopicDirectory));
}

}  // namespace quarn::memory
