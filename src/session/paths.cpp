/*
 * Builds the paths where a project's transcripts, artifacts and subagent files live, and decides
 * which ids may become file names. A working directory is canonicalized, flattened into one
 * directory name and joined under "projects"; the transcript and artifact paths extend that
 * result. findProjectDir and findSubagentTranscriptPathForProjectDir instead probe the disk for
 * what already exists. The path builders do not check ids themselves: ValidateSessionID and
 * checkAgentID are separate calls.
 */
#include "session/paths.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "config/config.h"
#include "environment/filesystem/filesystem.h"
#include "platform/file/file.h"
#include "platform/path/path.h"
#include "platform/regex/regex.h"
#include "platform/text/text.h"
#include "session/internal.h"

namespace quarn::session {
namespace {

using platform::TrimSpace;

constexpr std::string_view kCanonicalPathKey = "session canonical path:";

bool isASCIIAlnum(char32_t c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Every character other than an ASCII letter or digit replaced by "-"; each
// byte of an invalid sequence counts as one character.
std::string replaceNonAlnum(std::string_view path) {
  std::string out;
  // The output cannot outgrow the input: each round consumes at least one byte and appends exactly
  // one.
  out.reserve(path.size());
  for (size_t i = 0; i < path.size();) {
    size_t size = 0;
    char32_t r = platform::DecodeRune(path, i, &size);
    // A two-byte letter costs one dash, so "/a/é.b" becomes "-a---b".
    out.push_back(isASCIIAlnum(r) && size == 1 ? static_cast<char>(r) : '-');
    // At least one byte is skipped even if the decoder reports size 0, so the loop always ends.
    i += std::max<size_t>(size, 1);
  }
  return out;
}

}  // namespace

// Transcript names pass |trimmed| as false and keep the id's own spacing; the artifacts directory
// passes true.
std::string sessionIDOrDefault(std::string_view sessionID, bool trimmed) {
  if (platform::IsBlank(sessionID)) return std::string(kDefaultTranscriptID);
  return trimmed ? TrimSpace(sessionID) : std::string(sessionID);
}

std::string CanonicalizePath(std::string_view path) {
  if (platform::IsBlank(path)) return {};
  auto canonical = [&] {
    std::string out(path);
    if (auto abs = platform::Abs(path)) out = std::move(*abs);
    if (auto resolved = platform::EvalSymlinks(out)) out = std::move(*resolved);
    // Normalizing comes last so that it also covers names produced by link resolution; composed
    // and decomposed spellings of one name then share a project directory.
    return platform::NFC(out);
  };
  // A turn asks for its working directory's project many times; a relative
  // path follows the process's directory and is resolved each time.
  if (!platform::IsAbs(path)) return canonical();
  // The key holds the path as given, so two spellings of one directory are held separately even
  // when they resolve to the same place.
  return config::HeldWhileReading(std::string(kCanonicalPathKey) + std::string(path), canonical);
}

std::string SanitizePath(std::string_view path) {
  std::string out = replaceNonAlnum(path);
  if (out.size() <= kMaxSanitizedLength) return out;
  // A byte cut is enough here because the replaced text is pure ASCII. The hash is taken from the
  // unreplaced path, which tells apart long paths that agree in their first 200 characters.
  out.resize(kMaxSanitizedLength);
  return out + "-" + projectPathHashSuffix(path);
}

std::string projectsDir(std::string_view configDir) { return platform::Join(config::Resolve(configDir), "projects"); }

std::string ProjectDir(std::string_view configDir, std::string_view cwd) {
  return platform::Join(projectsDir(configDir), SanitizePath(CanonicalizePath(cwd)));
}

// Remembers only the latest |cwd|; asking for another one recomputes and replaces it. ConfigDir is
// not part of the test, so the remembered value relies on it staying the same.
std::string PathResolver::ProjectDir(std::string_view cwd) const {
  std::lock_guard lock(mu_);
  if (projectDir_.empty() || cwd_ != cwd) {
    projectDir_ = session::ProjectDir(ConfigDir, cwd);
    cwd_ = std::string(cwd);
  }
  return projectDir_;
}

std::string PathResolver::TranscriptPath(std::string_view cwd, std::string_view sessionID) const {
  return platform::Join(ProjectDir(cwd), sessionIDOrDefault(sessionID, false) + std::string(kTranscriptSuffix));
}

std::string transcriptPath(std::string_view configDir, std::string_view cwd, std::string_view sessionID) {
  return platform::Join(ProjectDir(configDir, cwd), sessionIDOrDefault(sessionID, false) + std::string(kTranscriptSuffix));
}

std::string SessionArtifactsDir(std::string_view configDir, std::string_view cwd, std::string_view sessionID) {
  return platform::Join(ProjectDir(configDir, cwd), sessionIDOrDefault(sessionID, true));
}

// Only the agent id is trimmed: " 7 " gives a file name starting with "agent-7", while the session
// id is joined as it stands.
std::string subagentTranscriptPathForProjectDir(std::string_view projectDir, std::string_view sessionID,
                                                std::string_view agentID) {
  return platform::Join(projectDir, sessionID, kSubagentsDir,
                        "agent-" + TrimSpace(agentID) + std::string(kTranscriptSuffix));
}

// Looks below the session's subagent directory for the agent's transcript by file name and picks
// one if several match. Finding none is a normal result with the found flag left unset, not an
// error.
platform::Result<SubagentSearch> findSubagentTranscriptPathForProjectDir(std::string_view projectDir,
                                                                        std::string_view sessionID,
                                                                        std::string_view agentID) {
  const std::string root = platform::Join(projectDir, sessionID, kSubagentsDir);
  const std::string name = "agent-" + TrimSpace(agentID) + std::string(kTranscriptSuffix);
  auto matches = filesystem::FindFilesByName(root, name);
  if (!matches) {
    if (platform::IsNotExist(matches.error())) return SubagentSearch{};
    return platform::Fail(platform::Error::Wrap("session: scan subagent transcripts failed: ", matches.error()));
  }
  struct Candidate {
    std::string path;
    int64_t mtimeNS = 0;
    size_t depth = 0;
  };
  std::vector<Candidate> candidates;
  for (const std::string& match : *matches) {
    struct stat st;
    if (::stat(match.c_str(), &st) != 0) {
      // A file that vanished between the scan and this call is skipped; any other failure ends the
      // search.
      if (errno == ENOENT) continue;
      return platform::Fail(platform::Error::Wrap("session: stat subagent transcript candidate failed: ",
                                                  platform::MakePathError("stat", match, errno)));
    }
    auto rel = platform::Rel(root, match);
    if (!rel) {
      return platform::Fail(platform::Error::Wrap("session: build subagent transcript candidate failed: ", rel.error()));
    }
    std::string cleaned = platform::Clean(*rel);
    // Times are compared in nanoseconds: 5 s and 20 ns become 5000000020. Depth counts the slashes
    // below the root, so "a/b/agent-7.jsonl" has depth 2 and a file directly in the root has 0.
    candidates.push_back({match, int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
                          static_cast<size_t>(std::count(cleaned.begin(), cleaned.end(), '/'))});
  }
  // The newest file wins, then the deeper one, then the smaller path, so the choice does not
  // depend on the order of the scan.
  std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    if (a.mtimeNS != b.mtimeNS) return a.mtimeNS > b.mtimeNS;
    if (a.depth != b.depth) return a.depth > b.depth;
    return a.path < b.path;
  });
  if (candidates.empty()) return SubagentSearch{};
  return SubagentSearch{candidates.front().path, true};
}

namespace {

// Unreadable directories and transcripts count as no match, so a failure here never stops the
// caller's search.
bool projectDirRecordsCWD(const std::string& dir, const std::string& cwd) {
  auto entries = filesystem::ReadDir(dir);
  if (!entries) return false;
  for (const auto& e : *entries) {
    if (e.IsDir() || !e.name.ends_with(kTranscriptSuffix)) continue;
    auto lite = readSessionLite(platform::Join(dir, e.name));
    if (lite && extractJSONStringField(lite->Head, "cwd") == cwd) return true;
  }
  return false;
}

}  // namespace

std::string findProjectDir(std::string_view configDir, std::string_view cwd) {
  const std::string canonical = CanonicalizePath(cwd);
  if (canonical.empty()) return {};
  const std::string projects = projectsDir(configDir);
  const std::string exact = platform::Join(projects, SanitizePath(canonical));
  if (filesystem::IsDirectory(exact)) return exact;
  const std::string sanitized = replaceNonAlnum(canonical);
  // A short name carries no hash suffix, so once the exact directory is missing there is no other
  // candidate to look for.
  if (sanitized.size() <= kMaxSanitizedLength) return {};
  const std::string prefix = sanitized.substr(0, kMaxSanitizedLength) + "-";
  auto entries = filesystem::ReadDir(projects);
  if (!entries) return {};
  // Long paths share their first 200 characters with other projects: such a
  // directory counts only when one of its transcripts records this cwd.
  for (const auto& entry : *entries) {
    const std::string dir = platform::Join(projects, entry.name);
    // The cheap name test runs first; transcripts are opened only for directories that share the
    // prefix.
    if (entry.name.starts_with(prefix) && filesystem::IsDirectory(dir) && projectDirRecordsCWD(dir, canonical)) {
      return dir;
    }
  }
  return {};
}

bool isValidSessionUUID(std::string_view text) {
  static const platform::Regex kPattern =
      platform::Regex::MustCompile("^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$");
  return kPattern.Match(platform::ToLower(TrimSpace(text)));
}

namespace {

// A name that stays one plain file-name element: no separator, no NUL, not
// "." or "..", bounded in length.
bool isSafeName(std::string_view id) {
  static const platform::Regex kPattern = platform::Regex::MustCompile("^[A-Za-z0-9._-]{1,128}$");
  // Refusing a leading dot rules out "." and "..", which the pattern alone would accept.
  return kPattern.Match(id) && !id.starts_with('.');
}

}  // namespace

platform::Result<void> ValidateSessionID(std::string_view sessionID) {
  // The checks run on the trimmed id, while the error quotes the text as it was given.
  std::string id = TrimSpace(sessionID);
  // A subagent's session id is its agent id, so the agent-id names pass too.
  if (id.empty() || isValidSessionUUID(id) || isSafeName(id)) return {};
  return platform::Fail("session: invalid session id " + platform::Quote(sessionID));
}

// Unlike a session id, a blank agent id fails, because the pattern needs at least one character.
platform::Result<void> checkAgentID(std::string_view agentID) {
  if (isSafeName(TrimSpace(agentID))) return {};
  return platform::Fail("session: invalid agent id " + platform::Quote(agentID));
}

}  // namespace quarn::session
