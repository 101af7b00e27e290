// The instruction files of a whole session: the managed, user, project and
// local scopes (and additional directories on request), each file with the
// files it includes, combined into one text.

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <fmt/format.h>

#include "environment/git/locate.h"
#include "platform/env/env.h"
#include "platform/file/file.h"
#include "config/settings/settings.h"
#include "platform/path/path.h"
#include "platform/text/text.h"
#include "prompt/internal.h"

namespace quarn::prompt {

namespace {

constexpr std::string_view kReasonSessionStart = "session_start";
constexpr std::string_view kReasonInclude = "include";
// Files at depth 0 to 3 have their includes followed; a file at depth 4 is still loaded, but what
// it includes is not.
constexpr int kMaxIncludeDepth = 4;

constexpr std::string_view kInstructionHeader =
    "Codebase and user instructions are shown below. Be sure to adhere to these instructions. "
    "IMPORTANT: These instructions OVERRIDE any default behavior and you MUST follow them exactly "
    "as written.";

// Case and surrounding blanks are ignored, so " Yes " counts; an unset variable, "0" or any other
// word is false.
bool processEnvTruthy(std::string_view name) {
  std::optional<std::string> value = platform::Getenv(name);
  if (!value) return false;
  std::string v = platform::ToLower(platform::TrimSpace(*value));
  return v == "1" || v == "on" || v == "yes" || v == "true";
}

// The leading space lets the note follow the path directly in the "Contents of" line.
std::string scopeNote(std::string_view memoryType) {
  if (memoryType == kMemoryLocal) return " (user's private project instructions, not checked in)";
  if (memoryType == kMemoryProject) return " (project instructions, checked into the codebase)";
  return " (user's private global instructions for all projects)";
}

// The size is checked after the read as well, so the limit also binds a caller's own Reader.
platform::Result<std::string> readInstructionFile(std::string_view path, const LoadOptions& config) {
  platform::Result<std::string> data = config.Reader
                                           ? config.Reader(path)
                                           : platform::ReadRegularFile(path, kMaxInstructionBytes);
  if (data && data->size() > kMaxInstructionBytes) {
    return platform::Fail(fmt::format("prompt: {} is larger than {} bytes", path, kMaxInstructionBytes));
  }
  return data;
}

// Appends the .md files below a directory, going into subdirectories. Visited directories are
// keyed by resolved path, so a link back to a parent ends the recursion instead of looping; the
// paths handed out keep the spelling they were reached by.
void walkMarkdown(const std::string& directory, SeenSet& visited, std::vector<std::string>& out) {
  std::string key = resolveInstructionPath(normalizeInstructionPath(directory));
  if (!visited.insert(key).second) return;
  DIR* dir = ::opendir(directory.c_str());
  if (dir == nullptr) return;
  // Names are collected and the handle closed before any recursion, so a deep tree does not hold
  // one open descriptor per level.
  std::vector<std::string> names;
  while (dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    std::string path = platform::Join(directory, name);
    struct stat st {};
    // stat follows links, so linked files and directories count like real ones, and a dangling
    // link is skipped.
    if (::stat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      walkMarkdown(path, visited, out);
    } else if (S_ISREG(st.st_mode) && name.ends_with(".md")) {
      out.push_back(std::move(path));
    }
  }
}

// Collects the files of one Load. The seen set spans every scope, so a file reachable from several
// is kept once, under the scope that reaches it first. The config and excludes are references and
// must outlive this object.
struct LoadState {
  const LoadOptions& config;
  const std::vector<std::string>& excludes;
  SeenSet seen;
  std::vector<File> files;

  void add(std::string_view path, std::string_view memoryType, const InstructionLoadContext& context) {
    for (File& file : processInstructionFile(path, memoryType, seen, config, context)) {
      // A file with globs applies only to certain paths, so it stays out of the session text; it
      // remains in the seen set all the same.
      if (file.Globs.empty()) files.push_back(std::move(file));
    }
  }

  void addRules(std::string_view rulesDir, std::string_view memoryType,
                const InstructionLoadContext& context) {
    for (const auto& rule : markdownInstructionFiles(rulesDir)) add(rule, memoryType, context);
  }

  // The project files of one directory: AGENTS.md, .quarn/AGENTS.md, rules.
  void addProjectFiles(const std::string& dir, const std::string& includeRoot) {
    InstructionLoadContext context{.excludePatterns = &excludes, .includeRoot = includeRoot,
                                   .containRoot = dir};
    add(platform::Join(dir, kAgentsFile), kMemoryProject, context);
    add(platform::Join(dir, kProjectDir, kAgentsFile), kMemoryProject, context);
    addRules(platform::Join(dir, kProjectDir, kRulesDir), kMemoryProject, context);
  }
};

}  // namespace

bool instructionsDisabledByEnv() {
  return processEnvTruthy("QUARN_DISABLE_ZADIVO_MDS") ||
         processEnvTruthy("QUARN_DISABLE_PROJECT_INSTRUCTIONS");
}

bool automaticInstructionDiscoveryDisabledByEnv() { return processEnvTruthy("QUARN_SIMPLE"); }

bool additionalInstructionDirectoriesEnabled() {
  return processEnvTruthy("QUARN_ADDITIONAL_DIRECTORIES_ZADIVO_MD") ||
         processEnvTruthy("ZUDOZA_ZUZO_ADDITIONAL_DIRECTORIES_ZADIVO_MD");
}

std::vector<std::string> markdownInstructionFiles(std::string_view directory) {
  std::vector<std::string> out;
  std::string dir = cleanPath(directory);
  if (dir.empty()) return out;
  SeenSet visited;
  walkMarkdown(dir, visited, out);
  // Sorting full paths gives an order the walk alone does not: the walk visits directory "a"
  // before "a.md", yet "a.md" sorts before "a/b.md" because '.' precedes '/'.
  std::sort(out.begin(), out.end());
  return out;
}

// Climbs from the directory to the filesystem root, then reverses, so outer directories come
// first: "/srv/app" gives "/srv", "/srv/app". The root is its own parent, which ends the loop
// before it is added.
std::vector<std::string> projectInstructionDirectories(std::string_view directory) {
  std::vector<std::string> out;
  std::string dir = cleanPath(directory);
  if (dir.empty()) return out;
  while (true) {
    std::string parent = platform::Dir(dir);
    if (parent == dir) break;
    out.push_back(dir);
    dir = std::move(parent);
  }
  std::reverse(out.begin(), out.end());
  return out;
}

ProjectInstructionScope resolveProjectInstructionScope(std::string_view projectDir) {
  ProjectInstructionScope none;
  std::string dir = cleanPath(projectDir);
  if (dir.empty()) return none;
  auto location = git::Locate(dir);
  if (!location) return none;
  const std::string& gitRoot = location->Top;
  std::string mainRoot = git::MainWorkTree(*location);
  // The scope is active only for a linked worktree that lies inside its main work tree; elsewhere
  // the climb to the root does not pass through a second checkout of the repository.
  if (mainRoot.empty() || mainRoot == gitRoot || !pathInside(gitRoot, mainRoot)) return none;
  return ProjectInstructionScope{.mainRoot = mainRoot, .active = true, .worktreeRoot = gitRoot};
}

// With main root "/r" and worktree "/r/trees/wt", "/r/trees" is skipped while "/r/trees/wt/src" is
// kept. An inactive scope skips nothing.
bool ProjectInstructionScope::skipProject(std::string_view directory) const {
  return active && pathInside(directory, mainRoot) && !pathInside(directory, worktreeRoot);
}

// Returns the file followed by everything it includes, depth first, or nothing when it is
// excluded, already seen, outside its root, unreadable or blank.
std::vector<File> processInstructionFile(std::string_view rawPath, std::string_view memoryType,
                                         SeenSet& seen, const LoadOptions& config,
                                         const InstructionLoadContext& context) {
  std::string path = cleanPath(rawPath);
  if (path.empty()) return {};
  static const std::vector<std::string> kNoPatterns;
  const std::vector<std::string>& excludes =
      context.excludePatterns != nullptr ? *context.excludePatterns : kNoPatterns;
  // This comes before the seen set is touched, so an excluded path does not block a later load
  // under another memory type.
  if (instructionExcluded(path, memoryType, excludes)) return {};
  std::string key = normalizeInstructionPath(path);
  std::string resolvedKey = resolveInstructionPath(key);
  if (seen.contains(key) || seen.contains(resolvedKey)) return {};
  // Both spellings are recorded before the file is read, so files that include each other end
  // here: when A includes B and B includes A, the second visit to A returns nothing.
  seen.insert(key);
  seen.insert(resolvedKey);
  if (!platform::IsBlank(context.containRoot) && !pathInside(resolvedKey, context.containRoot)) {
    return {};
  }

  auto raw = readInstructionFile(path, config);
  if (!raw || platform::IsBlank(*raw)) return {};
  NormalizedContent normalized = normalizeInstructionContent(*raw);
  std::string body = stripInstructionHTMLComments(normalized.Body);
  if (platform::IsBlank(body)) return {};

  File file;
  file.Content = body;
  // True whenever front matter or HTML comments were removed, or normalizing changed the text in
  // any other way.
  file.ContentDiffersFromDisk = body != *raw;
  file.Globs = normalized.Globs;
  std::string reason = platform::TrimSpace(context.loadReason);
  file.LoadReason = reason.empty() ? std::string(kReasonSessionStart) : reason;
  file.MemoryType = memoryType;
  file.ParentPath = cleanPath(context.parentPath);
  file.Path = path;
  file.RawContent = std::move(*raw);

  std::vector<File> out;
  // A conditional file does not pull in its includes, which would otherwise be loaded without its
  // condition.
  bool followIncludes = !normalized.Conditional && context.depth < kMaxIncludeDepth;
  std::vector<std::string> includes =
      followIncludes ? instructionIncludePaths(body, resolvedKey) : std::vector<std::string>{};
  out.push_back(std::move(file));
  for (const auto& include : includes) {
    if (!context.allowExternalIncludes && !platform::IsBlank(context.includeRoot) &&
        !pathInside(include, context.includeRoot)) {
      continue;
    }
    // The child keeps the include root and exclude patterns, so nested includes obey the same
    // limits as the first; depth, reason and parent are its own.
    InstructionLoadContext child = context;
    child.depth = context.depth + 1;
    child.loadReason = kReasonInclude;
    child.parentPath = path;
    child.containRoot.clear();
    for (File& f : processInstructionFile(include, memoryType, seen, config, child)) {
      out.push_back(std::move(f));
    }
  }
  return out;
}

// Gathers files from the broadest scope to the narrowest: managed, user, project directories from
// the outside in, then additional directories. This order decides both which scope claims a shared
// file and how the text reads.
Instructions Load(const LoadOptions& config) {
  if (instructionsDisabledByEnv()) return {};
  // Must stay alive for the whole load, since path lookups are reused only while it exists.
  const PathResolutionScope resolveOnce;
  const std::vector<std::string> excludes = instructionExcludePatterns(config);
  LoadState state{.config = config, .excludes = excludes, .seen = {}, .files = {}};
  SeenSet visitedDirs;
  const std::string projectDir = cleanPath(config.ProjectRoot);
  const ProjectInstructionScope scope = resolveProjectInstructionScope(projectDir);

  if (!automaticInstructionDiscoveryDisabledByEnv()) {
    std::string managed = effectiveManagedRoot(config);
    // No exclude patterns are passed here, so the configured excludes cannot drop a managed file.
    InstructionLoadContext managedContext{.includeRoot = managed};
    state.add(platform::Join(managed, kAgentsFile), kMemoryManaged, managedContext);
    state.addRules(platform::Join(managed, kProjectDir, kRulesDir), kMemoryManaged, managedContext);

    if (sourceEnabled(config, settings::kUserSettings)) {
      std::string user = resolvedConfigDir(config);
      InstructionLoadContext userContext{
          .excludePatterns = &excludes, .allowExternalIncludes = true, .includeRoot = user};
      state.add(platform::Join(user, kAgentsFile), kMemoryUser, userContext);
      state.addRules(platform::Join(user, kRulesDir), kMemoryUser, userContext);
    }

    for (const auto& dir : projectInstructionDirectories(projectDir)) {
      if (!visitedDirs.insert(dir).second) continue;
      if (sourceEnabled(config, settings::kProjectSettings) && !scope.skipProject(dir)) {
        state.addProjectFiles(dir, projectDir);
      }
      // Local files are not subject to the worktree skip, so one in an enclosing main checkout
      // still loads.
      if (sourceEnabled(config, settings::kLocalSettings)) {
        InstructionLoadContext local{
            .excludePatterns = &excludes, .includeRoot = projectDir, .containRoot = dir};
        state.add(platform::Join(dir, kAgentsLocalFile), kMemoryLocal, local);
      }
    }
  }

  // Stands outside the discovery check, so additional directories load even when automatic
  // discovery is off. One already visited in the project climb is not taken again.
  if (additionalInstructionDirectoriesEnabled()) {
    for (const auto& dir : resolveAdditionalDirectories(config)) {
      if (!visitedDirs.insert(dir).second) continue;
      state.addProjectFiles(dir, dir);
    }
  }

  Instructions out;
  // Without files the content stays empty rather than holding a header with nothing under it.
  if (state.files.empty()) return out;
  std::string text(kInstructionHeader);
  for (const File& file : state.files) {
    text += "\n\n";
    text += fmt::format("Contents of {}{}:\n\n{}", file.Path, scopeNote(file.MemoryType),
                        platform::TrimSpace(file.Content));
  }
  out.Content = std::move(text);
  out.Files = std::move(state.files);
  return out;
}

}  // namespace quarn::prompt
