/*
 * Stands in for the services the executor calls out to, so a test can script answers beforehand
 * and inspect afterwards what was asked. Scripted answers sit in public fields that the test fills
 * in directly, and several overrides leave counters or last-seen arguments in neighbouring fields.
 * Apart from one atomic counter these fields have no locking, so set them before the code under
 * test runs and read them once it has finished. Methods with nothing to script return a fixed
 * result.
 */
#pragma once

// Fakes of the executor's seams: a web provider whose environment update
// fails, a tool search that counts the indexes it builds, a scripted
// shell-safety judgement and a memory store at a root.

#include <atomic>
#include <memory>
#include <set>
#include <string>

#include "platform/path/path.h"

#include "tool/builtin/bash/safety/command_parse.h"
#include "tool/builtin/web/provider/provider.h"
#include "tool/executor/runtime.h"

namespace quarn::testing {

// Fetching and searching succeed with nothing found, so the environment update is the one call
// here that reports an error.
class FailingWebProvider final : public web::Provider {
 public:
  platform::Result<std::optional<protocol::WebFetchResponse>> Fetch(const platform::Context&,
                                                                    const protocol::WebFetchRequest&) override {
    // A successful Result holding an empty optional, which a caller must tell apart from a failed
    // Result.
    return std::nullopt;
  }
  platform::Result<std::vector<protocol::WebSearchResult>> Search(const platform::Context&,
                                                                  const protocol::WebSearchRequest&) override {
    return std::vector<protocol::WebSearchResult>{};
  }
  platform::Result<void> UpdateEnvironment(const env::Map&) override {
    // Counted before the error is returned, so a test can tell a refused update from one that was
    // not attempted.
    ++calls;
    return std::unexpected(platform::Error("web: provider refused"));
  }
  std::atomic<int> calls{0};
};

// Hands out a fresh index on each NewIndex call and remembers the one given to RunWithIndex.
// Comparing lastIndex and indexes shows whether the executor reused an index or built another.
class CountingToolSearch final : public executor::ToolSearchService {
 public:
  std::shared_ptr<executor::ToolSearchIndex> NewIndex(
      const std::vector<toolsearch::Definition>&) override {
    ++indexes;
    return std::make_shared<executor::ToolSearchIndex>();
  }
  platform::Result<tool::Result> RunWithIndex(int64_t budget, const std::vector<std::string>&,
                                              const std::string& mode,
                                              const std::vector<toolsearch::Definition>&,
                                              const tool::Request&,
                                              const std::shared_ptr<executor::ToolSearchIndex>& index) override {
    lastBudget = budget;
    lastMode = mode;
    // Sharing ownership keeps the index alive after the run, so its pointer can still be compared.
    lastIndex = index;
    return tool::Result{};
  }
  int indexes = 0;
  int64_t lastBudget = 0;
  std::string lastMode;
  std::shared_ptr<executor::ToolSearchIndex> lastIndex;
};

}  // namespace quarn::testing

namespace quarn::testing {

// A shell-safety judgement whose answers a test scripts; rule matching is
// the cautious default.
class ScriptedShellSafety final : public executor::ShellSafety {
 public:
  // Matched on the whole text: listing "ls" does not cover "ls -la". The transparent comparator
  // lets contains() take a string_view without building a string. PowerShell commands are looked
  // up in this same set.
  std::set<std::string, std::less<>> ReadOnly;  // commands read-only and safe
  bool Sandboxed = false;                       // AutoAllowBashIfSandboxed
  std::string Warning;                          // DestructiveCommandWarning
  bool Compound = false;                        // CompoundCommandAllowedByRules
  bool ModeAllows = false;                      // PermissionModeAllowsCommand
  // Empty means the check passes; other text becomes the error message. The PowerShell counterpart
  // fails with it too.
  std::string ValidationFailure;                // ValidateLocalAutoAllowCommand fails with it
  // Paths are compared as exact strings, with no cleaning, so list them in the form the executor
  // passes.
  std::set<std::string, std::less<>> Writable;  // WorkspaceFileWriteAllowed
  // Counts ParseCommandSecurity calls; the Validate methods leave it alone.
  int Validations = 0;
  executor::SandboxOptions LastSandbox;          // what the sandbox questions were handed

  bool IsReadOnlyCommandSafeForAutoAllow(const bash::ParsedCommand& c, std::string_view) override {
    return ReadOnly.contains(c.Text());
  }
  bool RuleMatchesCommand(std::string_view c, std::string_view content, bool deny) override {
    // The final flag is false here and true in the PowerShell counterpart, which is the sole
    // difference between the two calls.
    return executor::CautiousRuleMatchesCommand(c, content, deny, false);
  }
  bool CompoundCommandAllowedByRules(const bash::ParsedCommand&, const std::vector<std::string>&) override {
    return Compound;
  }
  bool PermissionModeAllowsCommand(const bash::ParsedCommand&, std::string_view mode) override {
    // Both conditions must hold: with ModeAllows set, a mode other than "acceptEdits" is still
    // refused.
    return ModeAllows && mode == "acceptEdits";
  }
  std::string DestructiveCommandWarning(std::string_view) override { return Warning; }
  std::vector<permission::Update> PermissionSuggestions(std::string_view) override { return {}; }
  platform::Result<void> ParseCommandSecurity(const bash::ParsedCommand&) override {
    ++Validations;
    return {};
  }
  platform::Result<void> ValidateLocalAutoAllowCommand(const bash::ParsedCommand&, std::string_view, bool) override {
    if (ValidationFailure.empty()) return {};
    return std::unexpected(platform::Error(ValidationFailure));
  }
  platform::Result<void> ValidatePathConstraints(const bash::ParsedCommand&, std::string_view, bool) override {
    return {};
  }
  platform::Result<void> ValidateSedConstraints(const bash::ParsedCommand&, bool) override { return {}; }
  bool AutoAllowBashIfSandboxed(const jsonvalue::Object&, const bash::ParsedCommand&, std::string_view,
                                const executor::SandboxOptions& options) override {
    // WorkspaceFileWriteAllowed writes the same field, so it holds the options of whichever
    // question came last.
    LastSandbox = options;
    return Sandboxed;
  }
  bool WorkspaceFileWriteAllowed(std::string_view path, std::string_view,
                                 const executor::SandboxOptions& options) override {
    LastSandbox = options;
    return Writable.contains(path);
  }
  bool IsReadOnlyPowerShellCommand(std::string_view c) override { return ReadOnly.contains(c); }
  bool PowerShellRuleMatchesCommand(std::string_view c, std::string_view content, bool deny) override {
    return executor::CautiousRuleMatchesCommand(c, content, deny, true);
  }
  // ModeAllows has no effect on PowerShell commands.
  bool PermissionModeAllowsPowerShellCommand(std::string_view, std::string_view) override { return false; }
  platform::Result<void> ValidatePowerShell(std::string_view) override { return {}; }
  platform::Result<void> ValidatePowerShellLocalAutoAllowCommand(std::string_view, std::string_view) override {
    if (ValidationFailure.empty()) return {};
    return std::unexpected(platform::Error(ValidationFailure));
  }
};

// A memory store at the options' store root: its MEMORY.md and everything
// in its memory directory, judged lexically.
class RootMemoryStore final : public executor::MemoryStore {
 public:
  bool ContainsPath(std::string_view path, const executor::MemoryStoreOptions& o) override {
    // An unset root contains nothing; without this check an empty root would still be turned into
    // a prefix and compared.
    if (o.StoreRoot.empty() || path.empty()) return false;
    std::string p = platform::Clean(path);
    std::string root = platform::Clean(o.StoreRoot);
    if (p == root + "/MEMORY.md") return true;
    // The trailing slash keeps sibling names out. With root "/s", the path "/s/memory/a.md"
    // matches, while "/s/memory2/a.md" and "/s/memory" itself do not.
    std::string dir = root + "/memory/";
    return p.starts_with(dir);
  }
  std::string FreshnessNote(std::string_view path, int64_t, const executor::MemoryStoreOptions& o) override {
    // The note depends on containment alone; the number passed in is ignored.
    return ContainsPath(path, o) ? "stale" : "";
  }
  std::string RootFromSettings(std::string_view, std::string_view, std::string_view) override { return {}; }
};

}  // namespace quarn::testing

namespace quarn::testing {

// A skill discovery over a fixed list of explicit skills; it keeps the
// paths it was told of and lists every skill with a description.
class ListedSkills final : public skill::Discovery {
 public:
  std::vector<skill::LocalSkill> Skills;
  std::vector<std::string> RecordedPaths;
  // One entry per ExplicitSkills call; ListingEntries and RecordFilePath do not add to it.
  std::vector<skill::DiscoverConfig> Asked;

  std::vector<skill::LocalSkill> ExplicitSkills(const skill::DiscoverConfig& config) override {
    Asked.push_back(config);
    return Skills;
  }
  void RecordFilePath(std::string_view path, const skill::DiscoverConfig&) override {
    RecordedPaths.emplace_back(path);
  }
  std::vector<skill::ListingEntry> ListingEntries(const skill::DiscoverConfig& config) override {
    // Disabled empties the listing, whereas ExplicitSkills returns the skills whatever the flag
    // says.
    if (config.Disabled) return {};
    std::vector<skill::ListingEntry> out;
    for (const auto& s : Skills) {
      if (!s.Description.empty()) out.push_back({s.Name, s.Description});
    }
    return out;
  }
};

}  // namespace quarn::testing
