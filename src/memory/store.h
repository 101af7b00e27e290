#pragma once

// The memory store of a workspace: where its root lies, which paths belong
// to it, its creation, and the auto-memory section of the system prompt.

#include <optional>
#include <string>
#include <string_view>

#include "platform/context/context.h"
#include "platform/error/error.h"

namespace quarn::memory {

inline constexpr std::string_view kEntrypointName = "MEMORY.md";
inline constexpr std::string_view kTopicDirectoryName = "memory";

// The paths of one store; only newStore builds one.
struct Store {
  std::string Root;
  std::string Entrypoint;      // Root/MEMORY.md
  std::string TopicDirectory;  // Root/memory

  // |path| trimmed; an absolute one cleaned, a relative one joined to Root
  // (none without a Root); "" for a blank path.
  std::string ResolvePath(std::string_view path) const;
  // Whether |path| is the index file or lies within the topic directory,
  // judged lexically.
  bool Contains(std::string_view path) const;
};

// The store at |root|, trimmed and cleaned.
Store newStore(std::string_view root);

// What decides where a session's store lies.
struct StoreInputs {
  std::string ExplicitRoot;
  bool RemoteEnabled = false;
  std::string RemoteDir;
  std::string SettingsRoot;
  std::string WorkingDir;
};

// The explicit root, the settings root, the remote store of the working
// directory, else the working directory itself when it exists; none when
// none of them gives a store.
std::optional<Store> ResolveStore(const StoreInputs& inputs);

// The memory root the settings name: the command line's settings option
// (inline JSON or a file), the project's local settings when the root
// leads inside the working directory, the user's settings; "" when none
// names a valid one. The shared project settings are never read.
std::string RootFromSettings(std::string_view configDir, std::string_view workingDir,
                             std::string_view settingsOption);

// Whether |path| belongs to the store the inputs resolve.
bool ContainsPath(std::string_view path, const StoreInputs& inputs);
// The freshness note of a memory file's read; "" for any other file.
std::string FreshnessNote(std::string_view path, int64_t mtimeMs, const StoreInputs& inputs);

// The store's index and topic directory lie where they are spelled (the
// index may lead to a file of the topic directory): an error when either is
// a link that leads anywhere else (outside the store, or nowhere). What is
// missing passes.
platform::Result<void> CheckStoreLinks(const Store& store);

// The seed of a new index file.
extern const std::string_view kEntrypointSeed;

// Checks the layout and the links (CheckStoreLinks), creates the topic
// directory and, when missing, the
// index file with its seed. An existing index must be a regular file; its
// content is never read.
platform::Result<void> InitializeStore(const Store& store);

// The auto-memory section of the system prompt: the topic-file text, or the
// daily-log text for the mode "daily_log", then the searching section; ""
// for a store without topic directory or index.
std::string BuildAutoPrompt(const Store& store, std::string_view mode, std::string_view transcriptDir);

// The manifest of the store's topic files.
std::string FormatMemoryManifest(const platform::Context& ctx, const Store& store);

}  // namespace quarn::memory
