// The instruction files that apply to one touched file: those of the
// directories nested between the root and the file, and the path-scoped
// rules of the managed, user and project scopes whose globs match it.

#include <algorithm>

#include "config/settings/settings.h"
#include "platform/path/path.h"
#include "platform/text/text.h"
#include "prompt/internal.h"

namespace quarn::prompt {

namespace {

// One pass over a rules directory keeps one kind of file. Unconditional files carry no globs and
// apply to the whole directory, while conditional ones need a glob that matches the target.
enum class ruleKind { unconditional, conditional };

// Holds the inputs and the growing result of one Match call. config and excludes are references,
// so the objects behind them must outlive the state; Match keeps both as locals. out lists files
// in the order the passes append them, and nothing sorts it later.
struct MatchState {
  const LoadOptions& config;  // WorkingDirectory already the effective one
  const std::vector<std::string>& excludes;
  std::string target;
  std::vector<File> out;

  // base is the directory the globs are relative to, which need not be the parent of rulesDir:
  // Match passes the project root for managed and user rules. seen goes to processInstructionFile
  // before the filter below runs, so files dropped here have been through it too.
  void instructionRules(std::string_view rulesDir, std::string_view memoryType, std::string_view base,
                        SeenSet& seen, ruleKind wanted, bool external) {
    InstructionLoadContext context{
        .excludePatterns = &excludes,
        .allowExternalIncludes = external,
        .includeRoot = memoryType == kMemoryUser ? resolvedConfigDir(config) : config.WorkingDirectory,
        .containRoot = memoryType == kMemoryProject ? std::string(base) : std::string(),
    };
    for (const auto& rule : markdownInstructionFiles(rulesDir)) {
      for (File& file : processInstructionFile(rule, memoryType, seen, config, context)) {
        bool conditional = !file.Globs.empty();
        if (wanted == ruleKind::unconditional && conditional) continue;
        // The target is compared last, and just for files that carry globs, because
        // instructionRuleMatches answers false for an empty list.
        if (wanted == ruleKind::conditional &&
            (!conditional || !instructionRuleMatches(target, base, file.Globs))) {
          continue;
        }
        out.push_back(std::move(file));
      }
    }
  }

  void add(std::string_view path, std::string_view memoryType, SeenSet& seen,
           const InstructionLoadContext& context) {
    for (File& file : processInstructionFile(path, memoryType, seen, config, context)) {
      out.push_back(std::move(file));
    }
  }

  // Appends the shared files first, then the local one, then the rules, so the call order here
  // sets the order of the result within a directory.
  void instructionFilesForDirectory(const std::string& dir, SeenSet& seen) {
    InstructionLoadContext context{
        .excludePatterns = &excludes, .includeRoot = config.WorkingDirectory, .containRoot = dir};
    if (sourceEnabled(config, settings::kProjectSettings)) {
      add(platform::Join(dir, kAgentsFile), kMemoryProject, seen, context);
      add(platform::Join(dir, kProjectDir, kAgentsFile), kMemoryProject, seen, context);
    }
    if (sourceEnabled(config, settings::kLocalSettings)) {
      add(platform::Join(dir, kAgentsLocalFile), kMemoryLocal, seen, context);
    }
    std::string rules = platform::Join(dir, kProjectDir, kRulesDir);
    // Both passes walk the same rule files. The unconditional pass gets a copy, so that what it
    // records cannot hide a file from the conditional pass. Merging the copy back afterwards lets
    // later directories see the entries of both.
    SeenSet copy = seen;
    instructionRules(rules, kMemoryProject, dir, copy, ruleKind::unconditional, false);
    instructionRules(rules, kMemoryProject, dir, seen, ruleKind::conditional, false);
    seen.insert(copy.begin(), copy.end());
  }
};

// Returns the longest candidate that contains the target, or an empty string if none does. With
// candidates /w and /w/lib, the target /w/lib/a.ts gives /w/lib. On equal length the earlier one
// stays, and the working directory comes first.
std::string instructionRootForTarget(std::string_view target, const LoadOptions& config) {
  std::vector<std::string> candidates{cleanPath(config.WorkingDirectory)};
  for (auto& dir : resolveAdditionalDirectories(config)) candidates.push_back(std::move(dir));
  std::string root;
  for (const auto& candidate : candidates) {
    if (candidate.empty() || !pathInside(target, candidate)) continue;
    if (candidate.size() > root.size()) root = candidate;
  }
  return root;
}

// Climbs from the target's directory towards root, then reverses the list so outer directories
// come first. For root /w and target /w/a/b/f.ts it gathers /w/a/b and /w/a, and returns /w/a,
// /w/a/b. The loop stops at root without adding it.
std::vector<std::string> nestedInstructionDirectories(std::string_view target, std::string_view root) {
  std::vector<std::string> out;
  std::string dir = platform::Dir(target);
  while (dir != root) {
    std::string parent = platform::Dir(dir);
    // The loop compares spellings, while pathInside resolves links, so dir may never equal root.
    // This check then ends the climb at the top of the file system, and the next one leaves out
    // directories above root.
    if (parent == dir) break;
    if (pathInside(dir, root)) out.push_back(dir);
    dir = std::move(parent);
  }
  std::reverse(out.begin(), out.end());
  return out;
}

}  // namespace

// Gives an empty list when instructions are disabled, the target is blank, or it lies outside the
// working and additional directories. One seen set runs through all scopes, so their order
// matters: managed, user, nested directories, then project directories.
std::vector<File> Runtime::Match(std::string_view targetPath, const LoadOptions& original) const {
  if (instructionsDisabledByEnv()) return {};
  LoadOptions config = original;
  config.ProjectRoot = cleanPath(original.ProjectRoot);
  config.WorkingDirectory = instructionWorkingDirectory(original);
  const std::vector<std::string> excludes = instructionExcludePatterns(config);
  std::string target = cleanPath(targetPath);
  std::string root = target.empty() ? std::string() : instructionRootForTarget(target, config);
  if (target.empty() || root.empty()) return {};

  MatchState state{.config = config, .excludes = excludes, .target = target, .out = {}};
  SeenSet seen;
  // Managed and user globs are matched relative to the project root. If that is blank,
  // instructionRuleMatches rejects them all.
  state.instructionRules(platform::Join(effectiveManagedRoot(config), kProjectDir, kRulesDir),
                         kMemoryManaged, config.ProjectRoot, seen, ruleKind::conditional, false);
  if (sourceEnabled(config, settings::kUserSettings)) {
    state.instructionRules(platform::Join(resolvedConfigDir(config), kRulesDir), kMemoryUser,
                           config.ProjectRoot, seen, ruleKind::conditional, true);
  }
  for (const auto& dir : nestedInstructionDirectories(target, root)) {
    state.instructionFilesForDirectory(dir, seen);
  }
  const ProjectInstructionScope scope = resolveProjectInstructionScope(config.ProjectRoot);
  for (const auto& dir : projectInstructionDirectories(config.WorkingDirectory)) {
    if (scope.skipProject(dir)) continue;
    state.instructionRules(platform::Join(dir, kProjectDir, kRulesDir), kMemoryProject, dir, seen,
                           ruleKind::conditional, false);
  }
  // out is a member and not a local variable, so without the explicit move the return would copy
  // the vector.
  return std::move(state.out);
}

}  // namespace quarn::prompt
