// Agent task files: their names, content, atomic writes and the restore.

#include "tool/executor/agent_persistence.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>

#include "environment/filesystem/filesystem.h"
#include "platform/crypto/crypto.h"
#include "platform/file/file.h"
#include "platform/path/path.h"
#include "platform/scope/scope_exit.h"
#include "platform/text/text.h"
#include "protocol/jsonvalue/value.h"
#include "session/paths.h"

namespace quarn::executor {

namespace {

// Keeps one session's "local_agent" records as JSON files and reads them back. A record to keep
// goes through encodePersistentAgentTask, which copies a fixed set of keys, and then to
// writeAgentTaskMetadata, which replaces the file by a rename. A restore reads the files in name
// order and passes each task through normalizeRestoredAgentTask. Saving, removing and restoring
// all build on agentTaskMetadataDir, which asks for the session id at each call, so a changed id
// moves later calls to another directory. Errors end at the diagnostics sink.
constexpr std::string_view kFilePrefix = "agent-";
constexpr std::string_view kFileSuffix = ".meta.json";
constexpr std::string_view kTempPrefix = ".agent-meta-";
// Ids of up to 96 characters stay whole, while a shortened one has 80 + 1 + 16 = 97, so a
// shortened name can't equal one that was kept whole.
constexpr size_t kSafeIDLimit = 96;
constexpr size_t kSafeIDKeep = 80;

// The keys of a record that outlive its run, in byte order.
constexpr std::array<std::string_view, 36> kPersistedKeys = {
    "agent_id",        "agent_type",     "child_session_id",
    "coordinator_mode", "critical_system_reminder_experimental",
    "cwd",             "description",    "enable_summarization",
    "end_time",        "error",          "id",
    "is_backgrounded", "is_fork",        "isolation",
    "max_turns",       "mode",           "model",
    "model_size",      "name",           "notified",
    "output_file",     "parent_task_id", "pending_messages",
    "progressSummary", "query_source",   "run_in_background",
    "start_time",      "status",         "summary",
    "task_started_emitted", "tool_use_id", "total_duration_ms",
    "total_tokens",    "total_tool_use_count", "transcript_path",
    "type"};

std::string metaText(const jsonvalue::Value& v) {
  return platform::TrimSpace(jsonvalue::StringValueLenient(v));
}

// A null record fails here, which is why the keeping calls accept a missing record.
bool isAgentRecord(const jsonvalue::Object& record) {
  return !record.IsNull() && metaText(record.Get("type")) == "local_agent";
}

// Decodes one UTF-8 sequence at |i|; an invalid byte counts as one
// character of one byte.
size_t codePointLength(std::string_view s, size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  // The high bits of the first byte give the length: 0xC3 >> 5 is 0x6, so two bytes, and 0xE2 >> 4
  // is 0xE, so three.
  size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
  // A sequence cut off by the end counts as one byte, so the loop below stays inside the text.
  if (i + n > s.size()) return 1;
  for (size_t k = 1; k < n; ++k) {
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 1;
  }
  return n;
}

bool safeASCII(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// Twelve random bytes give twelve characters. A clash with an existing name is settled by O_EXCL
// and the retry in writeAgentTaskMetadata, not here.
std::string randomSuffix() {
  static constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::array<uint8_t, 12> bytes{};
  platform::UniqueBytes(bytes);
  std::string out;
  for (uint8_t b : bytes) out.push_back(kAlphabet[b % kAlphabet.size()]);
  return out;
}

platform::Error metaError(std::string_view op, std::string_view path, int err) {
  return platform::MakePathError(op, path, err);
}

}  // namespace

std::string safeAgentTaskID(std::string_view taskID) {
  const std::string trimmed = platform::TrimSpace(taskID);
  std::string out;
  out.reserve(trimmed.size());
  for (size_t i = 0; i < trimmed.size();) {
    const size_t n = codePointLength(trimmed, i);
    // A character of several bytes gives a single dash: "task é/1" becomes "task---1", one dash
    // each for the space, the "é" and the slash.
    out.push_back(n == 1 && safeASCII(trimmed[i]) ? trimmed[i] : '-');
    i += n;
  }
  const size_t first = out.find_first_not_of('-');
  // An id such as "///" turns into dashes only, which would leave an empty name.
  if (first == std::string::npos) return "agent";
  out = out.substr(first, out.find_last_not_of('-') - first + 1);
  if (out.size() <= kSafeIDLimit) return out;
  // The hash covers the trimmed id and not the cleaned text, so long ids that differ only in
  // replaced characters or after the 80th still get different names.
  const auto digest = platform::SHA256(trimmed);
  static constexpr std::string_view kHex = "0123456789abcdef";
  std::string hash;
  for (size_t i = 0; i < 8; ++i) {
    hash.push_back(kHex[digest[i] >> 4]);
    hash.push_back(kHex[digest[i] & 0xF]);
  }
  return out.substr(0, kSafeIDKeep) + "-" + hash;
}

std::optional<platform::Result<std::string>> encodePersistentAgentTask(std::string_view taskID,
                                                                       const jsonvalue::Object& record,
                                                                       platform::Time now) {
  if (!isAgentRecord(record)) return std::nullopt;
  jsonvalue::Object task = jsonvalue::Object::New(kPersistedKeys.size());
  // Only listed keys reach the file. The prompt, the messages and the active run id are not among
  // them, and a new record key has to be added to the list to survive a restart.
  for (std::string_view key : kPersistedKeys) {
    if (const jsonvalue::Value* v = record.Find(key); v != nullptr && !v->IsAbsent()) {
      task.Set(key, jsonvalue::CloneValue(*v));
    }
  }
  const std::string id = platform::TrimSpace(taskID);
  // A stored id wins over |taskID|: a record with agent_id "a1" and a blank id, saved as "t9", is
  // written with agent_id "a1" and id "t9".
  auto firstOf = [&](std::string_view key) {
    std::string stored = metaText(task.Get(key));
    return stored.empty() ? id : stored;
  };
  task.Set("agent_id", firstOf("agent_id"));
  task.Set("id", firstOf("id"));
  task.Set("type", "local_agent");
  jsonvalue::Object file{{"task", std::move(task)},
                         {"updatedAt", platform::FormatRFC3339Nano(now.ToLocal())},
                         {"version", kAgentMetadataVersion}};
  return jsonvalue::Encode(jsonvalue::Value(std::move(file)),
                           jsonvalue::WriteOptions{.EscapeHTML = true, .Indent = "  "});
}

std::optional<jsonvalue::Object> normalizeRestoredAgentTask(const jsonvalue::Object& task) {
  if (!isAgentRecord(task)) return std::nullopt;
  jsonvalue::Object out = jsonvalue::CloneMap(task);
  // Files written by encodePersistentAgentTask hold none of these keys, but the live record that
  // runHeadlessAgentRunner passes in when the pool is closed can.
  for (std::string_view key : {"active_run_id", "initial_messages", "messages"}) out.Erase(key);
  const std::string status = metaText(out.Get("status"));
  // No run stands behind such a record any more, so left as it was it would look active with
  // nothing to end it. Marking it notified keeps its end from being announced later.
  if (status == "running" || status == "pending") {
    out.Set("status", "stopped");
    out.Set("is_backgrounded", false);
    out.Set("notified", true);
  }
  return out;
}

platform::Result<void> writeAgentTaskMetadata(const std::string& path, std::string_view bytes, mode_t dirMode,
                                              mode_t fileMode) {
  const std::string dir = platform::Dir(path);
  if (auto made = platform::MkdirAll(dir, dirMode); !made) {
    return platform::Fail(platform::Error::Wrap("create agent metadata directory: ", made.error()));
  }
  std::string temp;
  int fd = -1;
  // Only a name that is already taken is worth another try; any other error ends the loop at once.
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    temp = platform::Join(dir, std::string(kTempPrefix) + randomSuffix());
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    return platform::Fail(
        platform::Error::Wrap("create agent metadata temporary file: ", metaError("open", temp, errno)));
  }
  // Until the rename succeeds, each return below removes the temporary file; afterwards that name
  // no longer exists.
  bool renamed = false;
  platform::ScopeExit cleanup([&temp, &renamed] {
    if (!renamed) ::unlink(temp.c_str());
  });

  std::optional<platform::Error> failure;
  // The mode given to open is narrowed by the umask, while fchmod sets |fileMode| exactly. It
  // comes before the first byte is written.
  if (::fchmod(fd, fileMode) != 0) failure = metaError("chmod", temp, errno);
  // A write may take only part of the bytes: if 4 of 10 are taken, the next pass writes the other
  // 6. An interrupted call is repeated.
  for (std::string_view rest = bytes; !failure && !rest.empty();) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      failure = metaError("write", temp, errno);
      break;
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  // The flush has to come before the rename, or a crash could leave the final name on content that
  // never reached the disk.
  if (!failure && ::fsync(fd) != 0) failure = metaError("sync", temp, errno);
  // The descriptor is closed even after an earlier failure, and that earlier failure stays the one
  // reported.
  if (::close(fd) != 0 && !failure) failure = metaError("close", temp, errno);
  if (failure) return platform::Fail(platform::Error::Wrap("write agent metadata: ", *failure));
  // Both names are in one directory, so the rename replaces the old file in one step and a reader
  // sees either the old content or the new.
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    return platform::Fail(platform::Error::Wrap("replace agent metadata: ", metaError("rename", temp, errno)));
  }
  renamed = true;
  return {};
}

// ---- the files of one session

AgentTaskFiles::AgentTaskFiles(const WorkspaceConfig& workspace, DiagnosticSink diagnostics)
    : configDir_(platform::TrimSpace(workspace.ConfigDir)),
      workingDirectory_(workspace.WorkingDirectory),
      sessionID_(workspace.SessionIDGetter),
      diagnostics_(std::move(diagnostics)) {}

std::string AgentTaskFiles::agentTaskMetadataDir() const {
  if (!sessionID_ || configDir_.empty()) return "";
  const std::string id = platform::TrimSpace(sessionID_());
  if (id.empty()) return "";
  return platform::Join(session::SessionArtifactsDir(configDir_, workingDirectory_, id), kAgentMetadataDirName);
}

std::string AgentTaskFiles::agentTaskMetadataPath(std::string_view taskID) const {
  if (platform::IsBlank(taskID)) return "";
  const std::string dir = agentTaskMetadataDir();
  if (dir.empty()) return "";
  return platform::Join(dir, std::string(kFilePrefix) + safeAgentTaskID(taskID) + std::string(kFileSuffix));
}

void AgentTaskFiles::emitAgentPersistenceDiagnostic(std::string_view event, const platform::Error& error) const {
  if (!diagnostics_) return;
  try {
    diagnostics_(std::string(kAgentPersistenceComponent), std::string(event),
                 jsonvalue::Object{{"error", error.message()}});
  } catch (...) {
    // A failing diagnostics handler changes nothing.
  }
}

void AgentTaskFiles::persistAgentTask(std::string_view taskID, const jsonvalue::Object& record) const {
  if (!isAgentRecord(record)) return;
  const std::string path = agentTaskMetadataPath(taskID);
  if (path.empty()) return;
  auto encoded = encodePersistentAgentTask(taskID, record, platform::Now());
  // The outer optional is known to be set, because isAgentRecord was already checked above and is
  // the only case that yields none.
  if (!*encoded) {
    emitAgentPersistenceDiagnostic("persist_error", encoded->error());
    return;
  }
  if (auto written = writeAgentTaskMetadata(path, **encoded, filesystem::PrivateDirectoryMode(),
                                            filesystem::PrivateFileMode());
      !written) {
    emitAgentPersistenceDiagnostic("persist_error", written.error());
  }
}

void AgentTaskFiles::removePersistentAgentTask(std::string_view taskID, const jsonvalue::Object& record) const {
  if (!isAgentRecord(record)) return;
  const std::string path = agentTaskMetadataPath(taskID);
  if (path.empty()) return;
  // A missing file is no error: the record may never have been saved.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    emitAgentPersistenceDiagnostic("remove_error", metaError("remove", path, errno));
  }
}

std::vector<std::pair<std::string, jsonvalue::Object>> AgentTaskFiles::restorePersistentAgentTasks() const {
  std::vector<std::pair<std::string, jsonvalue::Object>> out;
  const std::string dir = agentTaskMetadataDir();
  if (dir.empty()) return out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    // The directory appears with the first saved task, so its absence just means there is nothing
    // to restore.
    if (errno != ENOENT) emitAgentPersistenceDiagnostic("restore_error", metaError("open", dir, errno));
    return out;
  }
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(d)) {
    std::string name = entry->d_name;
    // Temporary files start with a dot and so fail the prefix test, even if one was left behind by
    // a crash.
    if (!name.starts_with(kFilePrefix) || !name.ends_with(kFileSuffix)) continue;
    names.push_back(std::move(name));
  }
  ::closedir(d);
  // readdir promises no order; sorting makes the restore order repeatable.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    const std::string path = platform::Join(dir, name);
    struct stat st {};
    // If lstat itself fails, the entry goes on to ReadFile, which reports the error.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    auto text = platform::ReadFile(path);
    if (!text) {
      emitAgentPersistenceDiagnostic("restore_error", text.error());
      continue;
    }
    auto decoded = jsonvalue::DecodeStrict(*text);
    // One unreadable or malformed file costs only its own task; the loop goes on with the next
    // name.
    if (!decoded || !decoded->IsObject()) {
      emitAgentPersistenceDiagnostic(
          "restore_error", decoded ? platform::Error("agent metadata is not an object: " + path) : decoded.error());
      continue;
    }
    const jsonvalue::Object file = decoded->AsObject();
    // A file of another version is passed over without a diagnostic and stays on disk.
    if (jsonvalue::IntValueLenient(file.Get("version")) != kAgentMetadataVersion) continue;
    auto task = normalizeRestoredAgentTask(jsonvalue::MapValue(file.Get("task")));
    if (!task) continue;
    // The id comes from the content, since the cleaned or shortened file name can't be turned back
    // into it.
    std::string id = metaText(task->Get("agent_id"));
    if (id.empty()) id = metaText(task->Get("id"));
    if (id.empty()) continue;
    out.emplace_back(std::move(id), std::move(*task));
  }
  return out;
}

}  // namespace quarn::executor
