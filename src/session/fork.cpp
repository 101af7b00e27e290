// Forking a session into a new transcript and renaming a session.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <set>

#include <fmt/format.h>

#include "config/config.h"
#include "environment/filesystem/filesystem.h"
#include "platform/file/descriptor.h"
#include "platform/file/file.h"
#include "platform/path/path.h"
#include "platform/text/text.h"
#include "platform/time/time.h"
#include "session/entry.h"
#include "session/internal.h"
#include "session/paths.h"
#include "session/store.h"

namespace quarn::session {

namespace {

using internal_errors::wrap;
using internal_errors::wrapErrno;
using jsonvalue::Object;
using platform::TrimSpace;

// Copies a session's transcript under another session id, and renames a session by appending a
// title line to its transcript. A fork loads the source, keeps the main conversation up to an
// optional message, gives the entries new ids with their links intact, and builds the whole file
// in memory before publishing it in one step. A target that already exists is accepted only as a
// fork of the same source, so repeating a request with the same target id returns the first fork.
// Session artifacts and the plan file are copied after the transcript is in place.
constexpr std::string_view kDefaultForkTitle = "Branched conversation";
constexpr std::string_view kForkTitleSuffix = " (Branch)";

std::string forkText(const jsonvalue::Value& v) { return v.IsString() ? std::string(v.AsString()) : std::string(); }

template <class Map>
std::string forkLookup(const Map& m, const std::string& key) {
  // A key that is not in the table gives the same empty string as a blank value, so callers test
  // only for empty.
  auto it = m.find(key);
  return it == m.end() ? std::string() : TrimSpace(it->second);
}

std::string plansDir(const std::string& configDir) { return platform::Join(config::Resolve(configDir), "plans"); }

// A plan slug names a file in the plans directory: nothing that could leave it.
bool safePlanSlug(std::string_view slug) {
  return !slug.empty() && slug != "." && slug != ".." && slug.find_first_of("/\\") == std::string_view::npos;
}

std::string nowNanos() { return std::to_string(platform::Now().UnixNano()); }

struct ExistingFork {
  std::string SessionID;
  std::string PlanSlug;
  bool Exists = false;
};

// Tells three cases apart. No file gives Exists false, so the target is free; a file with at least
// one entry whose "forkedFrom" names the source gives that fork with its plan slug; any other file
// is an error, so a foreign transcript is neither returned nor overwritten.
platform::Result<ExistingFork> existingForkResult(const std::string& path, const std::string& sourceID,
                                                  const std::string& targetID) {
  auto data = platform::ReadFile(path);
  if (!data) {
    if (platform::IsNotExist(data.error())) return ExistingFork{};
    return wrap("session: read existing fork target failed: ", data.error());
  }
  LoadedTranscript loaded = loadTranscript(*data, targetID);
  for (const Object& e : loaded.Entries) {
    const jsonvalue::Value& from = e.Get("forkedFrom");
    if (from.IsObject() && jsonvalue::TrimmedStringValue(from.Get("sessionId")) == sourceID) {
      return ExistingFork{targetID, loaded.PlanSlug, true};
    }
  }
  return platform::Fail(
      fmt::format("session: target session {} already exists and is not a fork of {}", targetID, sourceID));
}

// Titles are compared after trimming. With base "Fix", the first choice is "Fix (Branch)", then
// "Fix (Branch 2)", "Fix (Branch 3)" and so on until one is not taken. A suffix already in the
// base stays, so forking "Fix (Branch)" gives "Fix (Branch) (Branch)".
std::string uniqueForkTitle(std::string_view base, const std::vector<CatalogEntry>& entries) {
  std::string title = TrimSpace(base);
  if (title.empty()) title = kDefaultForkTitle;
  std::set<std::string> taken;
  for (const CatalogEntry& e : entries) {
    if (std::string t = TrimSpace(e.CustomTitle); !t.empty()) taken.insert(std::move(t));
  }
  std::string candidate = title + std::string(kForkTitleSuffix);
  for (int n = 2; taken.contains(candidate); ++n) candidate = fmt::format("{} (Branch {})", title, n);
  return candidate;
}

// Builds the slug from the first eight characters of the target id without dashes:
// "3f2a9c1e-77b0-..." gives "fork-3f2a9c1e". If that plan file exists, the endings "-1" to "-9"
// are tried, and after those ten names the current time in nanoseconds is the ending.
std::string uniqueForkPlanSlug(const std::string& configDir, std::string_view targetID) {
  std::string id = TrimSpace(targetID);
  std::erase(id, '-');
  if (id.size() > 8) id.resize(8);
  if (id.empty()) id = nowNanos();
  const std::string stem = "fork-" + id;
  const std::string dir = plansDir(configDir);
  for (int n = 0; n <= 9; ++n) {
    std::string name = n == 0 ? stem : fmt::format("{}-{}", stem, n);
    struct stat st;
    // Only ENOENT proves a name free. Another stat failure, such as a denied directory, counts as
    // taken, so the loop moves on and may end at the time-based name.
    if (::stat(platform::Join(dir, name + ".md").c_str(), &st) != 0 && errno == ENOENT) return name;
  }
  return fmt::format("{}-{}", stem, nowNanos());
}

// Best effort: a missing plan, an unsafe slug or a failed write returns silently and the fork
// still succeeds. An empty slug fails the safePlanSlug check, so callers may pass one when there
// is no plan.
void copyPlanFileForFork(const std::string& configDir, std::string_view sourceSlug, std::string_view targetSlug) {
  const std::string from = TrimSpace(sourceSlug), to = TrimSpace(targetSlug);
  if (!safePlanSlug(from) || !safePlanSlug(to)) return;
  const std::string dir = plansDir(configDir);
  auto content = platform::ReadFile(platform::Join(dir, from + ".md"));
  if (!content) return;
  if (!platform::MkdirAll(dir, filesystem::PrivateDirectoryMode())) return;
  platform::IgnoreResult(platform::WriteFileAtomic(platform::Join(dir, to + ".md"), *content,
                                                   filesystem::PrivateFileMode()));
}

// Publishes |content| at |path| only when nothing is there yet: a complete,
// flushed temporary file is hard-linked into place.
platform::Result<bool> writeForkTranscriptExclusive(const std::string& path, std::string_view content) {
  // The temporary file sits in the target's own directory because a hard link cannot cross file
  // systems. mkstemp replaces the six X characters in place, so temp holds the real name only
  // after the call.
  std::string temp = platform::Join(platform::Dir(path), "." + platform::Base(path) + ".fork-XXXXXX");
  platform::UniqueFd fd(::mkstemp(temp.data()));
  if (!fd) return wrapErrno("session: create fork transcript temp file failed: ", "open", temp, errno);
  // Removes the temporary name on every return below. After a successful link the data stays
  // reachable through the target path, since unlink drops just one of the two names.
  struct Cleanup {
    std::string path;
    ~Cleanup() { ::unlink(path.c_str()); }
  } cleanup{temp};
  if (::fchmod(fd.get(), filesystem::PrivateFileMode()) != 0) {
    return wrapErrno("session: protect fork transcript temp file failed: ", "chmod", temp, errno);
  }
  if (auto w = platform::WriteAll(fd.get(), content); !w) {
    return wrap("session: write fork transcript temp file failed: ", w.error());
  }
  // The data must reach the disk before the link makes it visible; otherwise a crash could leave
  // the final name on an incomplete transcript, which a retry would then find as an existing
  // target.
  if (::fsync(fd.get()) != 0) return wrapErrno("session: sync fork transcript temp file failed: ", "fsync", temp, errno);
  if (int err = fd.close(); err != 0) {
    return wrapErrno("session: close fork transcript temp file failed: ", "close", temp, err);
  }
  int rc;
  do {
    // link fails with EEXIST where rename would replace the file, so when two forks race for one
    // target id the first one wins and the other gets false.
    rc = ::link(temp.c_str(), path.c_str());
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) return true;
  const int err = errno;
  if (err == EEXIST) return false;
  return wrap("session: publish fork transcript failed: ",
              platform::Error(fmt::format("link {} {}: {}", temp, path, std::strerror(err))));
}

}  // namespace

// Checks and reads come first, then the entries are rewritten into one buffer, and only then is
// the transcript published. An encoding failure therefore leaves no partial transcript, at most a
// new project directory.
platform::Result<ForkResult> forkSession(const std::string& configDir, const Catalog& catalog,
                                         const ForkRequest& request) {
  const std::string_view sourceArg = request.SourceID;
  const std::string_view cwdArg = request.CWD;
  if (!isValidSessionUUID(sourceArg)) {
    return platform::Fail("session: invalid session id " + platform::Quote(sourceArg));
  }
  const std::string source = TrimSpace(sourceArg);
  const std::string upTo = TrimSpace(request.UpToUUID);
  const std::string cwd = TrimSpace(cwdArg);
  SessionFileLocation found = catalog.FindSessionFile(source, cwdArg);
  if (!found.Found) return platform::Fail(fmt::format("session: session {} not found", source));
  // A tail change left by a crash has to be finished or dropped before the bytes are read, or the
  // fork could copy a half-changed tail. A failure here does not stop the fork.
  platform::IgnoreResult(settleTranscriptTail(found.Path));  // as a load does
  auto data = platform::ReadFile(found.Path);
  if (!data) return wrap("session: read source session failed: ", data.error());
  const std::string noMessages = fmt::format("session: session {} has no messages to fork", source);
  if (data->empty()) return platform::Fail(noMessages);
  LoadedTranscript loaded = loadTranscript(*data, source);
  std::vector<Object> kept;
  for (const Object& e : loaded.Entries) {
    if (!internal_errors::flag(e, "isSidechain")) kept.push_back(e);
  }
  if (kept.empty()) return platform::Fail(noMessages);
  // The cut includes the named message: with entries u1, u2, u3 and upTo u2, i stops at 1 and two
  // entries remain. Sidechain entries are already gone, so naming one of them ends in the
  // not-found error.
  if (!upTo.empty()) {
    size_t i = 0;
    while (i < kept.size() && forkText(kept[i].Get("uuid")) != upTo) ++i;
    if (i == kept.size()) return platform::Fail(fmt::format("session: message {} not found in session {}", upTo, source));
    kept.resize(i + 1);
  }
  // The table from old to new ids must be complete before any entry is copied, so that a link
  // resolves wherever its parent stands. Entries that share an old uuid share one slot, where the
  // last wins, but fresh still gives each copy its own id by position.
  std::map<std::string, std::string> newUUID;
  std::vector<std::string> fresh;
  for (const Object& e : kept) {
    auto id = filesystem::NewRandomUUID();
    if (!id) return wrap("session: generate fork uuid failed: ", id.error());
    newUUID[forkText(e.Get("uuid"))] = *id;
    fresh.push_back(*id);
  }
  std::string target = TrimSpace(request.TargetID);
  if (!target.empty() && !isValidSessionUUID(target)) {
    return platform::Fail("session: invalid target session id " + platform::Quote(request.TargetID));
  }
  if (target.empty()) {
    auto id = filesystem::NewRandomUUID();
    if (!id) return wrap("session: generate fork session id failed: ", id.error());
    target = *id;
  }
  // Without a working directory the fork stays in the project directory where the source was
  // found.
  const std::string targetDir = cwd.empty() ? found.ProjectDir : ProjectDir(configDir, cwd);
  if (auto made = platform::MkdirAll(targetDir, filesystem::PrivateDirectoryMode()); !made) {
    return wrap("session: create fork project directory failed: ", made.error());
  }
  std::string sourceSlug;
  // The first slug among the kept entries wins over the one the loader reports for the whole
  // transcript. One that is not a plain file name is cleared below, and the fork then carries no
  // slug.
  for (const Object& e : kept) {
    if (std::string slug = jsonvalue::TrimmedStringValue(e.Get("slug")); !slug.empty()) {
      sourceSlug = slug;
      break;
    }
  }
  if (sourceSlug.empty()) sourceSlug = TrimSpace(loaded.PlanSlug);
  if (!safePlanSlug(sourceSlug)) sourceSlug.clear();

  const std::string targetPath = platform::Join(targetDir, target + std::string(kTranscriptSuffix));
  // Used when the target is already a fork of this source. It runs the artifact clone and plan
  // copy again, because an earlier call may have stopped after publishing the transcript, and it
  // returns the slug stored in that fork, not a new one.
  auto finishExisting = [&](const ExistingFork& existing) -> platform::Result<ForkResult> {
    if (auto cloned = cloneSessionArtifactsBetweenProjectDirs(found.ProjectDir, targetDir, source, target); !cloned) {
      return platform::Fail(cloned.error());
    }
    if (!existing.PlanSlug.empty()) copyPlanFileForFork(configDir, sourceSlug, existing.PlanSlug);
    return ForkResult{existing.SessionID, existing.PlanSlug};
  };
  auto existing = existingForkResult(targetPath, source, target);
  if (!existing) return platform::Fail(existing.error());
  if (existing->Exists) return finishExisting(*existing);

  const std::string newSlug = sourceSlug.empty() ? std::string() : uniqueForkPlanSlug(configDir, target);
  std::string content;
  auto addLine = [&](const Object& entry, std::string_view prefix) -> platform::Result<void> {
    auto line = encodeTranscriptLine(entry);
    if (!line) return wrap(prefix, line.error());
    content += *line;
    content += '\n';
    return {};
  };
  const std::string cleanCWD = cwd.empty() ? std::string() : platform::Clean(cwd);
  const std::string now = platform::FormatRFC3339Nano(platform::Now().UTC());
  for (size_t i = 0; i < kept.size(); ++i) {
    const Object& src = kept[i];
    Object copy = jsonvalue::CloneMap(src);
    const std::string old = forkText(src.Get("uuid"));
    copy.Set("uuid", fresh[i]);
    copy.Set("sessionId", target);
    copy.Set("isSidechain", false);
    // Replaces a "forkedFrom" inherited from an earlier fork, so the field names the direct
    // source: if A is forked into B and B into C, the entries of C name B.
    copy.Set("forkedFrom", Object{{"messageUuid", old}, {"sessionId", source}});
    if (!cleanCWD.empty()) copy.Set("cwd", cleanCWD);
    // Only the last copied entry gets the current time; the earlier ones keep their own
    // timestamps.
    if (i + 1 == kept.size()) copy.Set("timestamp", now);
    auto parent = newUUID.find(EntryParentUUID(src));
    // The empty check matters because an entry without a uuid fills the "" slot of newUUID, and a
    // root entry would otherwise be linked to it. A parent that was not kept is dropped, which
    // makes the copy a root.
    if (!EntryParentUUID(src).empty() && parent != newUUID.end()) {
      SetEntryParentUUID(copy, parent->second);
    } else {
      copy.Erase("parentUuid");
    }
    // A logical parent is translated only when its entry was kept too; otherwise the clone's value
    // is left as it was.
    if (std::string logical = EntryLogicalParentUUID(src); !logical.empty()) {
      if (auto it = newUUID.find(logical); it != newUUID.end()) SetEntryLogicalParentUUID(copy, it->second);
    }
    copy.Erase("agentName");
    copy.Erase("sourceToolAssistantUUID");
    if (newSlug.empty()) {
      copy.Erase("slug");
    } else {
      copy.Set("slug", newSlug);
    }
    if (auto added = addLine(normalizeTranscriptEntryForDisk(copy), "session: marshal forked entry failed: "); !added) {
      return platform::Fail(added.error());
    }
  }
  // The replacement records are taken whole, even when the conversation was cut at upTo.
  if (!loaded.ContentReplacements.empty()) {
    Object entry{{"type", "content-replacement"}, {"sessionId", target}, {"replacements", loaded.ContentReplacements}};
    if (auto added = addLine(entry, "session: marshal content replacement failed: "); !added) {
      return platform::Fail(added.error());
    }
  }
  // Each row holds the line's type, then the field name and its value, which differ in spelling
  // for some rows ("agent-name" and "agentName"). Rows with an empty value write no line.
  const std::pair<std::string_view, std::pair<std::string_view, std::string>> metadata[] = {
      {"tag", {"tag", forkLookup(loaded.Tags, source)}},
      {"agent-name", {"agentName", forkLookup(loaded.AgentNames, source)}},
      {"agent-setting", {"agentSetting", forkLookup(loaded.AgentSettings, source)}},
      {"mode", {"mode", forkLookup(loaded.Modes, source)}},
  };
  for (const auto& [type, field] : metadata) {
    if (field.second.empty()) continue;
    Object entry{{"type", type}, {"sessionId", target}, {field.first, field.second}};
    if (auto added = addLine(entry, fmt::format("session: marshal fork {} failed: ", type)); !added) {
      return platform::Fail(added.error());
    }
  }
  auto prNumber = loaded.PRNumbers.find(source);
  const std::string prURL = loaded.PRURLs.contains(source) ? loaded.PRURLs.at(source) : std::string();
  const std::string prRepo = loaded.PRRepositories.contains(source) ? loaded.PRRepositories.at(source) : std::string();
  // One known part is enough for a link line. The URL and repository are written even when empty,
  // but the number is added only if the source had one.
  if (prNumber != loaded.PRNumbers.end() || !platform::IsBlank(prURL) || !platform::IsBlank(prRepo)) {
    Object entry{{"type", "pr-link"}, {"sessionId", target}, {"prUrl", prURL}, {"prRepository", prRepo}};
    if (prNumber != loaded.PRNumbers.end()) entry.Set("prNumber", prNumber->second);
    if (auto added = addLine(entry, "session: marshal fork pr link failed: "); !added) return platform::Fail(added.error());
  }
  // The title base is the requested title, then the source's custom title, then the first prompt
  // of the kept entries, then the default. The uniqueness suffix is added in each case.
  std::string base = TrimSpace(request.Title);
  if (base.empty()) base = forkLookup(loaded.CustomTitles, source);
  if (base.empty()) base = extractFirstPromptFromConversation(kept);
  if (base.empty()) base = kDefaultForkTitle;
  const std::string listing = cwd.empty() ? jsonvalue::TrimmedStringValue(kept.front().Get("cwd")) : cwd;
  const std::string title = uniqueForkTitle(base, catalog.List(listing, 0, 0, true));
  Object titleEntry{{"type", "custom-title"}, {"sessionId", target}, {"customTitle", title}};
  if (auto added = addLine(titleEntry, "session: marshal fork title failed: "); !added) {
    return platform::Fail(added.error());
  }

  auto published = writeForkTranscriptExclusive(targetPath, content);
  if (!published) return platform::Fail(published.error());
  if (*published) {
    // If cloning fails the transcript stays published; a later call with the same target id
    // reaches finishExisting and tries the clone again.
    if (auto cloned = cloneSessionArtifactsBetweenProjectDirs(found.ProjectDir, targetDir, source, target); !cloned) {
      return platform::Fail(cloned.error());
    }
    copyPlanFileForFork(configDir, sourceSlug, newSlug);
    return ForkResult{target, newSlug};
  }
  // Another fork took the target after the first check, so the buffer built here is discarded. The
  // winner is checked for the same source, and Exists is false only if its file has vanished again
  // meanwhile.
  auto winner = existingForkResult(targetPath, source, target);
  if (!winner) return platform::Fail(winner.error());
  if (!winner->Exists) return platform::Fail(fmt::format("session: fork target {} was not materialized", target));
  return finishExisting(*winner);
}

// Leaves the stored lines alone and adds a "custom-title" line at the end. The line is encoded
// before the file is looked up or opened, so a bad title or an encoding failure changes nothing.
platform::Result<void> renameSession(const Catalog& catalog, std::string_view sessionID, std::string_view titleArg,
                                     std::string_view directory) {
  if (!isValidSessionUUID(sessionID)) return platform::Fail("session: invalid session id " + platform::Quote(sessionID));
  const std::string title = TrimSpace(titleArg);
  if (title.empty()) return platform::Fail(std::string("session: title must be non-empty"));
  auto line = encodeTranscriptLine(Object{{"customTitle", title}, {"sessionId", sessionID}, {"type", "custom-title"}});
  if (!line) return wrap("session: marshal rename payload failed: ", line.error());
  *line += '\n';
  SessionFileLocation found = catalog.FindSessionFile(sessionID, directory);
  if (!found.Found) {
    if (!platform::IsBlank(directory)) {
      return platform::Fail(fmt::format("session: session {} not found in project directory {}", sessionID, directory));
    }
    return platform::Fail(fmt::format("session: session {} not found", sessionID));
  }
  // Appended in one write to a file opened without creating it.
  platform::UniqueFd fd(::open(found.Path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return platform::Fail(fmt::format("session: session {} disappeared before append", sessionID));
    return wrapErrno("session: append transcript failed: ", "open", found.Path, errno);
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return wrapErrno("session: append transcript failed: ", "stat", found.Path, errno);
  // An empty file is treated like a missing one, so a rename does not leave a transcript that
  // holds nothing but a title.
  if (st.st_size == 0) return platform::Fail(fmt::format("session: session {} disappeared before append", sessionID));
  const ssize_t n = ::write(fd.get(), line->data(), line->size());
  if (n < 0) return wrapErrno("session: append transcript failed: ", "write", found.Path, errno);
  if (static_cast<size_t>(n) != line->size()) {
    return wrap("session: append transcript failed: ", platform::Error("short write to " + found.Path));
  }
  return {};
}

}  // namespace quarn::session
