#pragma once

// The operations behind Load and Match, shared by the module's files and its
// tests: parsing an instruction file, globs and paths, and the per-file
// processing with its seen set.

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "prompt/instructions.h"

namespace quarn::prompt {

// |text| cut at every |sep| (an empty text gives one empty piece).
std::vector<std::string> splitInstructionText(std::string_view text, char sep);

// ---- parsing an instruction file

struct NormalizedContent {
  std::string Body;
  std::vector<std::string> Globs;
  bool Conditional = false;
};

NormalizedContent normalizeInstructionContent(std::string_view raw);
std::vector<std::string> instructionFrontmatterPaths(std::string_view frontMatter);
std::vector<std::string> splitInstructionPathValue(std::string_view value);
std::string cleanInstructionPathScalar(std::string_view text);
std::string stripInstructionInlineComment(std::string_view text);
std::vector<std::string> expandInstructionBraces(std::string_view text);
std::string stripInstructionHTMLComments(std::string_view text);
// The include paths of |body|, resolved against the directory of |filePath|.
std::vector<std::string> instructionIncludePaths(std::string_view body, std::string_view filePath);
std::string stripInstructionCodeSpans(std::string_view line);
// The path of one raw "@" reference; empty when it is not an include.
std::string resolveInstructionIncludePath(std::string_view reference, std::string_view baseDir);
bool looksLikeRelativeInstructionPath(std::string_view text);
bool instructionIncludeTextFile(std::string_view path);

// ---- paths and globs

std::string cleanPath(std::string_view p);
std::string normalizeInstructionPath(std::string_view p);
std::string resolveInstructionPath(std::string_view p);
struct ResolvedInstructionPath {
  std::string Path;
  bool Exists = false;  // the whole path, links followed
};
// While one lives on a thread, resolveInstructionPath looks each path up
// once: a load asks for the same directories for every file it considers.
class PathResolutionScope {
 public:
  PathResolutionScope();
  ~PathResolutionScope();
  PathResolutionScope(const PathResolutionScope&) = delete;
  PathResolutionScope& operator=(const PathResolutionScope&) = delete;

 private:
  std::map<std::string, ResolvedInstructionPath, std::less<>> resolved_;
  bool owner_ = false;
};
bool pathInside(std::string_view path, std::string_view root);
std::string slashPath(std::string_view p);
std::string basePathName(std::string_view p);
std::string normalizeInstructionPattern(std::string_view p);
std::string instructionGlobToRegexp(std::string_view glob);
bool instructionGlobPatternMatches(std::string_view pattern, std::string_view target, bool matchAnywhere);
bool instructionRuleMatches(std::string_view target, std::string_view base,
                            const std::vector<std::string>& globs);
bool instructionExcluded(std::string_view path, std::string_view memoryType,
                         const std::vector<std::string>& patterns);
std::vector<std::string> instructionExcludePatterns(const LoadOptions& config);
std::vector<std::string> resolveAdditionalDirectories(const LoadOptions& config);
std::string instructionWorkingDirectory(const LoadOptions& config);
std::string effectiveManagedRoot(const LoadOptions& config);
std::string resolvedConfigDir(const LoadOptions& config);
bool sourceEnabled(const LoadOptions& config, std::string_view source);

// ---- processing files

inline constexpr std::string_view kMemoryManaged = "Managed";
inline constexpr std::string_view kMemoryUser = "User";
inline constexpr std::string_view kMemoryProject = "Project";
inline constexpr std::string_view kMemoryLocal = "Local";
inline constexpr std::string_view kAgentsFile = "AGENTS.md";
inline constexpr std::string_view kAgentsLocalFile = "AGENTS.local.md";
inline constexpr std::string_view kProjectDir = ".quarn";
inline constexpr std::string_view kRulesDir = "rules";
inline constexpr size_t kMaxInstructionBytes = 1 << 20;

using SeenSet = std::set<std::string, std::less<>>;

struct InstructionLoadContext {
  int depth = 0;
  const std::vector<std::string>* excludePatterns = nullptr;
  bool allowExternalIncludes = false;
  std::string loadReason;
  std::string parentPath;
  std::string includeRoot;
  // When not blank, the file counts only when its link-resolved path lies
  // inside this directory: a repository's file may not be a link that
  // carries some other file of the machine to the provider.
  std::string containRoot;
};

std::vector<File> processInstructionFile(std::string_view path, std::string_view memoryType,
                                         SeenSet& seen, const LoadOptions& config,
                                         const InstructionLoadContext& context);
std::vector<std::string> markdownInstructionFiles(std::string_view directory);
std::vector<std::string> projectInstructionDirectories(std::string_view directory);

struct ProjectInstructionScope {
  std::string mainRoot;
  bool active = false;
  std::string worktreeRoot;
  bool skipProject(std::string_view directory) const;
};

ProjectInstructionScope resolveProjectInstructionScope(std::string_view projectDir);

bool instructionsDisabledByEnv();
bool automaticInstructionDiscoveryDisabledByEnv();
bool additionalInstructionDirectoriesEnabled();

}  // namespace quarn::prompt
