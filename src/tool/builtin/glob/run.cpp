/*
 * Answers one Glob call by letting ripgrep list the files and then ordering, trimming and
 * formatting them. The input is parsed first, then a search directory is chosen from the given
 * path, the fixed front of an absolute pattern, or the working directory. That directory is
 * checked before ripgrep starts. Its output lines become absolute paths for the deny check and the
 * time lookup, and display paths for the reader. Failures at each stage turn into error results in
 * RunGlob.
 */
#include "tool/builtin/glob/run.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>

#include "environment/ripgrep/ripgrep.h"
#include "platform/path/path.h"
#include "platform/text/text.h"
#include "tool/builtin/workspace/glob_matcher.h"
#include "tool/builtin/workspace/suggest_path.h"

namespace quarn::glob {

namespace {

// Both switches default to true below, so ignored and hidden files are listed unless the
// environment turns that off.
constexpr std::string_view kNoIgnoreEnv = "QUARN_GLOB_NO_IGNORE";
constexpr std::string_view kHiddenEnv = "QUARN_GLOB_HIDDEN";
constexpr std::string_view kTruncatedNote =
    "\n(Results are truncated. Consider using a more specific path or pattern.)";

struct Input {
  std::string pattern;
  std::optional<std::string> path;
};

// Unknown keys are refused before any value is read, so a misspelt "path" gives an error instead
// of a search in the wrong place. An empty pattern string is accepted here.
platform::Result<Input> parseGlobInput(const jsonvalue::Object& in) {
  for (const auto& member : in) {
    if (member.key != "pattern" && member.key != "path") {
      return platform::Fail(fmt::format("unrecognized input field {}", platform::Quote(member.key)));
    }
  }
  Input input;
  const jsonvalue::Value* pattern = in.Find("pattern");
  if (pattern == nullptr || pattern->IsAbsent()) return platform::Fail("missing required pattern");
  if (!pattern->IsString()) return platform::Fail("pattern must be a string");
  input.pattern = std::string(pattern->AsString());
  if (const jsonvalue::Value* path = in.Find("path")) {
    // A path that is present must be a string; null is refused, not taken as left out.
    if (!path->IsString()) return platform::Fail("path must be a string");
    input.path = std::string(path->AsString());
  }
  return input;
}

// One listed file; the zero time (0 ns) when it could not be examined.
struct Match {
  int64_t modTimeNs = 0;
  // Already in display form: it breaks ties in the sort and goes to the output unchanged.
  std::string path;
};

// stat follows links, so a link gets its target's time and a dangling one gets 0. The seconds are
// widened before the multiplication: 2 s and 5 ns give 2000000005.
int64_t modTimeNs(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return 0;
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

platform::Result<tool::Result> runGlobWithRipgrep(const platform::Context& ctx, const std::string& directory,
                                                  const std::string& pattern, const PathFunction& displayPath,
                                                  int limit, const Option* option,
                                                  std::chrono::steady_clock::time_point start) {
  // Static, so the reference below stays valid and neither branch copies a list.
  static const std::vector<std::string> kNoPatterns;
  const auto& ignorePatterns = option ? option->ExcludePatterns : kNoPatterns;
  // When several --glob flags match a file, ripgrep lets the last one win. The caller's pattern
  // therefore comes first and the exclusions after it; the other way round, the pattern could
  // bring excluded files back.
  std::vector<std::string> args{"--files", "--glob", pattern, "--sort=modified"};
  if (workspace::EnvBoolDefault(true, {kNoIgnoreEnv})) args.emplace_back("--no-ignore");
  if (workspace::EnvBoolDefault(true, {kHiddenEnv})) args.emplace_back("--hidden");
  for (auto& g : workspace::RipgrepIgnorePatterns(ignorePatterns)) {
    args.emplace_back("--glob");
    args.push_back(std::move(g));
  }
  if (option) {
    for (auto& g : workspace::RipgrepExcludedDirectoryGlobs(option->ExcludedDirectories, directory)) {
      args.emplace_back("--glob");
      args.push_back(std::move(g));
    }
  }
  auto found = ripgrep::Run(ctx, args, directory, directory);
  if (!found) return std::unexpected(found.error());

  std::vector<Match> matches;
  matches.reserve(found->Lines.size());
  for (const auto& line : found->Lines) {
    // The deny check and stat both need the absolute path, since a relative line would be looked
    // up from the process's own directory.
    std::string abs = platform::IsAbs(line) ? line : platform::Join(directory, line);
    // Nothing a deny rule covers is listed, whatever an exclusion missed.
    if (option && option->Hidden && option->Hidden(abs)) continue;
    matches.push_back({modTimeNs(abs), displayPath(abs)});
  }
  // Files that could not be examined carry time 0 and so come before those with ordinary dates.
  // Equal times fall back to the path, which keeps the order the same from run to run.
  std::stable_sort(matches.begin(), matches.end(), [](const Match& a, const Match& b) {
    if (a.modTimeNs != b.modTimeNs) return a.modTimeNs < b.modTimeNs;
    return a.path < b.path;
  });
  // A negative limit is raised to 0 first, as the cast would turn it into a huge count. With limit
  // 2 and times 30, 10 and 20, the files of 10 and 20 stay and the newest is cut.
  size_t keep = std::min(matches.size(), static_cast<size_t>(std::max(limit, 0)));
  // A search cut by its time limit is as incomplete as one cut by the limit.
  bool truncated = matches.size() > keep || found->TimedOut;

  std::vector<std::string> filenames;
  filenames.reserve(keep);
  std::string text;
  for (size_t i = 0; i < keep; ++i) {
    if (i > 0) text.push_back('\n');
    text += matches[i].path;
    // Moved only after its text was appended above; the move leaves the match's path unspecified.
    filenames.push_back(std::move(matches[i].path));
  }
  if (filenames.empty()) text = "No files found";
  // The note can follow "No files found" too, when the time limit struck before anything was
  // listed.
  if (truncated) text += kTruncatedNote;

  auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  auto out = jsonvalue::Object::New();
  out.Set("durationMs", static_cast<int64_t>(elapsed.count()));
  // Counted before the next line moves the list away. This is the number of files kept, not of
  // those found.
  out.Set("numFiles", static_cast<int64_t>(filenames.size()));
  out.Set("filenames", jsonvalue::Value::StringListOf(std::move(filenames)));
  out.Set("truncated", truncated);
  tool::Result r;
  r.Content.push_back(protocol::ResultContentBlock{.Text = std::move(text), .Type = "text"});
  r.StructuredOutput = std::move(out);
  return r;
}

}  // namespace

std::pair<std::string, std::string> ExtractGlobBaseDirectory(std::string_view pattern) {
  size_t wild = pattern.find_first_of("*?[{");
  if (wild == std::string_view::npos) return {platform::Dir(pattern), platform::Base(pattern)};
  size_t slash = pattern.rfind('/', wild);
  if (slash == std::string_view::npos) return {"", std::string(pattern)};
  std::string base = slash == 0 ? "/" : platform::Clean(pattern.substr(0, slash));
  return {base, std::string(pattern.substr(slash + 1))};
}

platform::Result<tool::Result> RunGlob(const platform::Context& ctx, const std::string& workingDirectory,
                                       const PathFunction& resolvePath, const PathFunction& displayPath,
                                       int limit, const tool::Request& request,
                                       const std::vector<Option>& options) {
  // Taken before parsing, so the reported duration covers the checks as well as the search.
  auto start = std::chrono::steady_clock::now();
  auto input = parseGlobInput(request.Input);
  if (!input) return tool::ErrorResult(input.error().message());

  std::string pattern = input->pattern;
  // "directory" is what gets searched, "named" is the spelling shown in error messages.
  std::string directory = workingDirectory, named = workingDirectory;
  // A path that is not blank wins even when the pattern is absolute; the pattern is then passed on
  // whole.
  if (input->path && !platform::IsBlank(*input->path)) {
    directory = resolvePath(*input->path);
    named = *input->path;
  } else if (pattern.starts_with("/")) {
    auto [base, rest] = ExtractGlobBaseDirectory(pattern);
    if (!base.empty()) {
      directory = named = base;
      pattern = std::move(rest);
    }
  }

  auto isDirectory = workspace::ExamineSearchPath("Directory", directory, named, workingDirectory);
  if (!isDirectory) return tool::ErrorResult(std::move(isDirectory.error()));
  if (!*isDirectory) return tool::ErrorResult("Path is not a directory: " + named);

  auto result = runGlobWithRipgrep(ctx, directory, pattern, displayPath, limit,
                                   options.empty() ? nullptr : &options.front(), start);
  if (!result) return tool::ErrorResult("glob failed: " + result.error().message());
  return result;
}

}  // namespace quarn::glob
