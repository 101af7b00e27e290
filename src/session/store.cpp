/*
 * Turns a session's transcript file on disk into a Log, and recovers plan text from transcript
 * entries. A load finds the file through the catalog, parses it, links its entries into one
 * conversation chain, and then fills the Log from that chain and from the per-session maps the
 * parser collected. Rewinding starts with the same load and passes the resulting Log on, while
 * forking and renaming go to helpers that share the store's catalog. An unknown session is an
 * empty result when loading but an error in the explicit existence check, so callers must handle
 * both forms. Plan recovery works on entries already in memory and touches no file.
 */
#include "session/store.h"

#include <sys/stat.h>

#include "platform/path/path.h"
#include "platform/text/text.h"
#include "session/catalog.h"
#include "session/chain.h"
#include "session/internal.h"
#include "session/paths.h"

namespace quarn::session {
namespace {

using jsonvalue::Object;
using platform::TrimSpace;

// A missing field and one of another type both read as empty, so callers need one emptiness test.
// The text is not trimmed.
std::string storeText(const jsonvalue::Value& v) { return v.IsString() ? std::string(v.AsString()) : std::string(); }
using internal_errors::flag;

// Gives a default-constructed value for an absent key and, unlike operator[], works on a const map
// without inserting.
template <class Map>
auto lookup(const Map& m, const std::string& key) -> typename Map::mapped_type {
  auto it = m.find(key);
  return it == m.end() ? typename Map::mapped_type() : it->second;
}

// Decides whether an entry adds to MessageCount: it must be a user or assistant entry whose
// message yields at least one non-blank text. A message with no such text stays in the chain but
// is not counted.
bool visible(const Object& e) {
  const std::string type = storeText(e.Get("type"));
  const jsonvalue::Value& message = e.Get("message");
  if (!message.IsObject() || message.AsObject().empty()) return false;
  // The two flags rule out user entries only; an assistant entry carrying one still goes on to the
  // text check.
  if (type == "user" && (flag(e, "isMeta") || flag(e, "isCompactSummary"))) return false;
  if (type != "user" && type != "assistant") return false;
  for (const std::string& t : extractTextContentBlocks(message.Get("content"))) {
    if (!platform::IsBlank(t)) return true;
  }
  return false;
}

// Collects the file snapshots that belong to the chain, in chain order rather than map order.
// Snapshots keyed by a uuid outside the chain are left out, so an abandoned branch adds nothing to
// the history.
std::vector<Object> snapshotChain(const std::map<std::string, Object>& byMessage, const std::vector<Object>& chain) {
  std::vector<Object> out;
  if (byMessage.empty() || chain.empty()) return out;
  std::map<std::string, size_t> placeOf;
  for (const Object& e : chain) {
    const std::string uuid = storeText(e.Get("uuid"));
    auto it = byMessage.find(uuid);
    if (uuid.empty() || it == byMessage.end() || it->second.IsNull()) continue;
    const jsonvalue::Value& snapshot = it->second.Get("snapshot");
    if (!snapshot.IsObject() || snapshot.AsObject().empty()) continue;
    Object copy = jsonvalue::CloneMap(snapshot.AsObject());
    std::string id = storeText(copy.Get("messageId"));
    // The id inside the snapshot wins; otherwise the enclosing record's id is written into the
    // copy, so each returned snapshot carries a messageId. With neither, the snapshot is dropped.
    if (id.empty()) {
      id = storeText(it->second.Get("messageId"));
      copy.Set("messageId", id);
    }
    if (id.empty()) continue;
    // When isSnapshotUpdate is present it decides alone, even if false; the snake_case spelling is
    // read only in its absence.
    const jsonvalue::Value* update = it->second.Find("isSnapshotUpdate");
    const bool isUpdate = jsonvalue::BoolValueStrict(update != nullptr && update->IsPresent()
                                                         ? *update
                                                         : it->second.Get("is_snapshot_update"));
    // An update replaces the earlier snapshot of the same id in place. For m1, m2, then an update
    // of m1, the result is the new m1 followed by m2. An update with nothing to replace is
    // appended like a first snapshot.
    if (auto place = placeOf.find(id); isUpdate && place != placeOf.end()) {
      out[place->second] = std::move(copy);
      continue;
    }
    // A repeated id that is not an update is appended too, and the index moves to it, so later
    // updates change the newest copy.
    placeOf[id] = out.size();
    out.push_back(std::move(copy));
  }
  return out;
}

// Failure means the file could not be loaded; an empty optional means it loaded but held no
// entries or gave no chain.
platform::Result<std::optional<Log>> loadLogFromFile(const std::string& path, std::string_view sessionID) {
  auto read = loadTranscriptFile(path, sessionID);
  if (!read) return platform::Fail(read.error());
  LoadedTranscript loaded = std::move(*read);
  if (loaded.Entries.empty()) return std::optional<Log>();
  std::vector<Object> chain = BuildConversationChain(loaded.Entries);
  if (chain.empty()) return std::optional<Log>();
  // Both references point into chain, so it must not be resized or reordered while they are in
  // use.
  const Object& leaf = chain.back();
  const Object& root = chain.front();
  Log log;
  log.SessionID = jsonvalue::TrimmedStringValue(leaf.Get("sessionId"));
  // The id must be settled here, because the metadata lookups below use it as their key.
  if (log.SessionID.empty()) log.SessionID = std::string(sessionID);
  log.AgentName = lookup(loaded.AgentNames, log.SessionID);
  log.AgentSetting = lookup(loaded.AgentSettings, log.SessionID);
  log.CustomTitle = lookup(loaded.CustomTitles, log.SessionID);
  log.Mode = lookup(loaded.Modes, log.SessionID);
  log.Tag = lookup(loaded.Tags, log.SessionID);
  log.PRRepository = lookup(loaded.PRRepositories, log.SessionID);
  log.PRURL = lookup(loaded.PRURLs, log.SessionID);
  if (auto n = loaded.PRNumbers.find(log.SessionID); n != loaded.PRNumbers.end()) log.PRNumber = n->second;
  log.LeafUUID = storeText(leaf.Get("uuid"));
  // Summaries are keyed by the leaf entry's uuid, not by session id, so LeafUUID has to be set
  // first.
  log.Summary = lookup(loaded.Summaries, log.LeafUUID);
  log.ProjectPath = storeText(root.Get("cwd"));
  if (platform::IsBlank(log.ProjectPath)) log.ProjectPath = storeText(leaf.Get("cwd"));
  // The earliest non-blank slug in the chain wins; the slug gathered from the whole file is a
  // fallback.
  for (const Object& e : chain) {
    if (std::string slug = jsonvalue::TrimmedStringValue(e.Get("slug")); !slug.empty()) {
      log.PlanSlug = slug;
      break;
    }
  }
  if (log.PlanSlug.empty()) log.PlanSlug = loaded.PlanSlug;
  // A slug names a plan file: one that could leave the plans directory is dropped.
  if (log.PlanSlug == "." || log.PlanSlug == ".." || log.PlanSlug.find_first_of("/\\") != std::string::npos) {
    log.PlanSlug.clear();
  }
  log.ContentReplacements = jsonvalue::CloneAnySlice(loaded.ContentReplacements);
  log.ContextCollapseCommits = jsonvalue::CloneMapSlice(loaded.ContextCollapseCommits);
  log.ContextCollapseSnapshot = jsonvalue::CloneMap(loaded.ContextCollapseSnapshot);
  log.FileHistorySnapshots = snapshotChain(loaded.FileHistorySnapshots, chain);
  for (const Object& e : chain) {
    if (visible(e)) ++log.MessageCount;
  }
  log.FirstPrompt = extractFirstPromptFromConversation(chain);
  log.SkippedLines = loaded.SkippedLines;
  log.GitBranch = jsonvalue::TrimmedStringValue(leaf.Get("gitBranch"));
  log.FullPath = path;
  // The chain holds copies of its own (BuildConversationChain clones what it
  // returns): it becomes the log without another copy.
  log.Messages = std::move(chain);
  return std::optional<Log>(std::move(log));
}

class FileStore final : public Store {
 public:
  explicit FileStore(std::string configDir) : configDir_(std::move(configDir)), catalog_(configDir_) {}

  // An invalid id and a session with no file both give an empty optional, not an error.
  platform::Result<std::optional<Log>> LoadLog(std::string_view sessionID, std::string_view cwd) override {
    if (!isValidSessionUUID(sessionID)) return std::optional<Log>();
    const std::string id = TrimSpace(sessionID);
    SessionFileLocation found = catalog_.FindSessionFile(id, cwd);
    if (!found.Found) return std::optional<Log>();
    return loadLogFromFile(found.Path, id);
  }

  platform::Result<ForkResult> Fork(std::string_view sourceID, std::string_view cwd, std::string_view upToUUID,
                                    std::string_view title, std::string_view targetID) override {
    return forkSession(configDir_, catalog_,
                       {.SourceID = sourceID, .CWD = cwd, .UpToUUID = upToUUID, .Title = title, .TargetID = targetID});
  }

  // A session without a log gives a default RewindOutcome, while a load error is passed on.
  platform::Result<RewindOutcome> TryRewindFiles(std::string_view sessionID, std::string_view cwd,
                                                 std::string_view messageID, bool dryRun) override {
    auto log = LoadLog(sessionID, cwd);
    if (!log) return platform::Fail(log.error());
    if (!*log) return RewindOutcome{};
    return rewindFilesFromLog(configDir_, **log, messageID, dryRun);
  }

  platform::Result<void> Rename(std::string_view sessionID, std::string_view title,
                                std::string_view directory) override {
    return renameSession(catalog_, sessionID, title, directory);
  }

 private:
  // Must stay declared before catalog_: members are initialized in declaration order, and the
  // constructor builds the catalog from this one after moving the parameter away.
  std::string configDir_;
  Catalog catalog_;
};

// Reads a plan from an ExitPlanMode tool call, a plan file attachment or a user entry's plan
// field. Tool call text is returned exactly as stored, while the other two are trimmed. A tool
// call with an empty plan does not end the search through the remaining blocks.
std::optional<std::string> planFromEntry(const Object& e) {
  const std::string type = storeText(e.Get("type"));
  if (type == "assistant") {
    for (const jsonvalue::Value& block : jsonvalue::SliceValue(e.Get("message").Get("content")).Items()) {
      if (!block.IsObject() || storeText(block.Get("type")) != "tool_use" || storeText(block.Get("name")) != "ExitPlanMode") {
        continue;
      }
      std::string plan = storeText(block.Get("input").Get("plan"));
      if (!plan.empty()) return plan;
    }
  } else if (type == "attachment") {
    const jsonvalue::Value& a = e.Get("attachment");
    if (a.IsObject() && storeText(a.Get("type")) == "plan_file_reference") {
      std::string plan = jsonvalue::FirstNonBlankString(a.Get("planContent"), a.Get("plan_content"));
      if (!plan.empty()) return TrimSpace(plan);
    }
  } else if (type == "user") {
    std::string plan = jsonvalue::FirstNonBlankString(e.Get("planContent"), e.Get("plan_content"));
    if (!plan.empty()) return TrimSpace(plan);
  }
  return std::nullopt;
}

}  // namespace

// The base versions of this and the next two operations fail, so a store that does not override
// them reports an error instead of seeming to succeed.
platform::Result<ForkResult> Store::Fork(std::string_view, std::string_view, std::string_view, std::string_view,
                                         std::string_view) {
  return platform::Fail(std::string("session: this store cannot fork sessions"));
}

platform::Result<RewindOutcome> Store::TryRewindFiles(std::string_view, std::string_view, std::string_view, bool) {
  return platform::Fail(std::string("session: this store keeps no file history"));
}

platform::Result<void> Store::Rename(std::string_view, std::string_view, std::string_view) {
  return platform::Fail(std::string("session: this store cannot rename sessions"));
}

platform::Result<void> RequireSessionTranscript(std::string_view configDir, std::string_view sessionID,
                                                std::string_view cwd) {
  const std::string id = TrimSpace(sessionID);
  if (Catalog(std::string(configDir)).FindSessionFile(id, cwd).Found) return {};
  return platform::Fail("session: session " + id + " not found");
}

std::shared_ptr<Store> NewStore(std::string_view configDir) { return std::make_shared<FileStore>(std::string(configDir)); }

// Makes two backward passes, so the newest match wins within each, but any file snapshot holding a
// plan beats the other sources. With a snapshot at index 3 and an ExitPlanMode call at index 9,
// the text from index 3 is returned.
std::optional<std::string> RecoverPlanContentFromMessages(const std::vector<Object>& entries) {
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    if (storeText(it->Get("type")) != "system" || storeText(it->Get("subtype")) != "file_snapshot") continue;
    for (const jsonvalue::Value& file : jsonvalue::SliceValue(it->Get("snapshotFiles")).Items()) {
      if (file.IsObject() && storeText(file.Get("key")) == "plan" && !storeText(file.Get("content")).empty()) {
        return storeText(file.Get("content"));
      }
    }
  }
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    if (auto plan = planFromEntry(*it)) return plan;
  }
  return std::nullopt;
}

// A blank path or a failed load gives an empty list, so callers cannot tell an unreadable
// transcript from one without replacements.
jsonvalue::List LoadTranscriptContentReplacements(std::string_view path, std::string_view sessionID) {
  if (platform::IsBlank(path)) return jsonvalue::List::New();
  auto loaded = loadTranscriptFile(std::string(path), sessionID);
  if (!loaded) return jsonvalue::List::New();
  return jsonvalue::CloneAnySlice(loaded->ContentReplacements);
}

// Searches the log's chain alone; a plan in a transcript entry that the chain left out is not
// found.
std::optional<std::string> RecoverPlanContentFromLog(const std::optional<Log>& log) {
  if (!log) return std::nullopt;
  return RecoverPlanContentFromMessages(log->Messages);
}

}  // namespace quarn::session
