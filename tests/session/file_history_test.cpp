/*
 * Tests file checkpoints and rewinding. A Recorder saves a file's content under a user message
 * before the file changes, as numbered backups in a history directory per session, and writes
 * snapshot lines to the transcript that tie messages to those backups. A Store later reads both to
 * put the files back as they were at a given message. The order is therefore message, checkpoint,
 * then edit. Most rewinds run dry first, and the real run has to report the same files and line
 * counts.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "protocol/jsonvalue/codec.h"
#include "quarn/protocol/message.h"
#include "session/internal.h"
#include "session/recorder.h"
#include "session/store.h"
#include "support/temp_dir.h"

namespace quarn::session {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

constexpr std::string_view kHistorySID = "0f8fa3a2-1d3b-4c8e-9a4b-0000000000f1";
// The id that the session is renamed to when the test moves its history.
constexpr std::string_view kMovedSID = "0f8fa3a2-1d3b-4c8e-9a4b-0000000000f2";


TEST(FileHistoryTest, LineCounts) {
  // The counts describe the way from the current content back to the backup, which is what a
  // rewind does. If the file has lost line b since the backup, that is one insertion. Two swapped
  // lines count as one insertion and one deletion, not as a change of both lines.
  struct Case {
    std::string current, backup;
    int64_t insertions, deletions;
  } cases[] = {
      {"a\nb\nc\n", "a\nc\n", 0, 1},
      {"a\nc\n", "a\nb\nc\n", 1, 0},
      {"", "", 0, 0},
      {"x\r\ny\r\n", "", 0, 2},
      {"a\nb\n", "b\na\n", 1, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(computeLineDiffStats(c.current, c.backup), std::make_pair(c.insertions, c.deletions)) << c.current;
  }
  // A last line without a newline still counts, and a final newline does not start another line,
  // so both texts have two lines.
  EXPECT_EQ(countContentLines("a\r\nb"), 2);
  EXPECT_EQ(countContentLines("a\nb\n"), 2);
}

// A recorder of one session with a user message to file checkpoints under.
class CheckpointTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cwd_ = std::filesystem::canonical(dir_.MakeDir("work")).string();
    config_ = dir_.Join("config").string();
    recorder_ = newRecorder();
    // userMessage records through recorder_, so the recorder has to exist before this call.
    message_ = userMessage("edit the files");
  }
  // Calling this again gives a second recorder on the same session and directories, as after a
  // restart.
  std::shared_ptr<Recorder> newRecorder() {
    return NewRecorder({.CWD = cwd_, .SessionID = std::string(kHistorySID), .ConfigDir = config_});
  }
  // The message is sent without a uuid, so its id is read back from the recorder, which must be
  // done before anything else is recorded. The text goes into the JSON unescaped and must not
  // contain quotes or backslashes.
  std::string userMessage(std::string_view text) {
    auto m = protocol::DecodeMessage(
        jsonvalue::DecodeStrict(R"({"type":"user","message":{"role":"user","content":")" + std::string(text) + "\"}}")
            ->AsObject());
    EXPECT_TRUE(recorder_->RecordReceivedMessage("", *m));
    return recorder_->Snapshot().LastUUID;
  }
  std::string file(std::string_view name) const { return cwd_ + "/" + std::string(name); }
  // The temporary stream is closed at the end of the statement, so the content is on disk before
  // the next step reads it.
  void write(std::string_view name, std::string_view content) { std::ofstream(file(name), std::ios::trunc) << content; }
  std::string read(std::string_view name) const {
    std::ifstream in(file(name));
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Has to run before the edit it guards, because it takes the content from disk at the time of
  // the call. A file that does not exist yet is recorded as absent, and a rewind then deletes it.
  void checkpoint(std::string_view msg, std::string_view name) {
    const bool existed = std::filesystem::exists(file(name));
    ASSERT_TRUE(recorder_->RecordFileCheckpoint(kHistorySID, msg, existed, existed ? read(name) : "", file(name)));
  }
  // The directory iterator throws if the history directory does not exist, so call this only once
  // a backup has been made. The names are sorted because directory order is unspecified.
  std::vector<std::string> backups() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(fileHistoryDir(config_, kHistorySID))) {
      out.push_back(e.path().filename().string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  TempDir dir_;
  ScopedEnv configEnv_{"QUARN_CONFIG_DIR", std::nullopt};
  std::string cwd_, config_, message_;
  // Declared last, so the recorder is released before the temporary directory it writes to.
  std::shared_ptr<Recorder> recorder_;
};

TEST_F(CheckpointTest, OneBackupPerMessageAndARewindRestores) {
  write("a.txt", "a\nb\nc\n");
  // Only the first pass sees the original three lines. The other two checkpoints come after the
  // edit, and had either replaced the backup, the rewind would restore "a\nc\n".
  for (int i = 0; i < 3; ++i) {
    checkpoint(message_, "a.txt");
    write("a.txt", "a\nc\n");
  }
  checkpoint(message_, "new.txt");
  write("new.txt", "one\ntwo\n");
  const std::string stem = fileHistoryBackupStem(file("a.txt"));
  // There is no backup for new.txt, since it had no content to save before it was created.
  EXPECT_EQ(backups(), std::vector<std::string>{stem + "@v1"});
  auto store = NewStore(config_);
  auto dry = store->TryRewindFiles(kHistorySID, cwd_, message_, true);
  ASSERT_TRUE(dry) << dry.error().message();
  ASSERT_TRUE(dry->Found);
  EXPECT_TRUE(dry->Result.CanRewind);
  EXPECT_EQ(dry->Result.FilesChanged, (std::vector<std::string>{file("a.txt"), file("new.txt")}));
  // The insertion is line b returning to a.txt. The two deletions are the lines of new.txt, which
  // goes away entirely.
  EXPECT_EQ(dry->Result.Insertions, 1);
  EXPECT_EQ(dry->Result.Deletions, 2);
  EXPECT_EQ(read("a.txt"), "a\nc\n") << "a dry run changes nothing";
  auto real = store->TryRewindFiles(kHistorySID, cwd_, message_, false);
  ASSERT_TRUE(real) << real.error().message();
  EXPECT_EQ(real->Result.FilesChanged, dry->Result.FilesChanged);
  EXPECT_EQ(real->Result.Insertions, dry->Result.Insertions);
  EXPECT_EQ(real->Result.Deletions, dry->Result.Deletions);
  EXPECT_EQ(read("a.txt"), "a\nb\nc\n");
  EXPECT_FALSE(std::filesystem::exists(file("new.txt")));

  // An unknown message is not a failed call: the result arrives with CanRewind false and a text
  // for the user. An unknown session is told apart by Found being false.
  auto none = store->TryRewindFiles(kHistorySID, cwd_, "no-such-message", true);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->Result.Error, "没有找到对应消息的文件快照。");
  EXPECT_FALSE(none->Result.CanRewind);
  auto missing = store->TryRewindFiles("0f8fa3a2-1d3b-4c8e-9a4b-0000000000ff", cwd_, message_, true);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->Found);
}

TEST_F(CheckpointTest, ALaterMessageGetsANewVersionAndKeepsTheOtherFiles) {
  write("a.txt", "1\n");
  write("b.txt", "b\n");
  checkpoint(message_, "a.txt");
  checkpoint(message_, "b.txt");
  write("a.txt", "2\n");
  // From here on checkpoints go under a new message, so the current "2\n" gets its own backup as
  // version 2 and version 1 stays intact.
  const std::string second = userMessage("again");
  checkpoint(second, "a.txt");
  write("a.txt", "3\n");
  const std::string stem = fileHistoryBackupStem(file("a.txt"));
  auto names = backups();
  EXPECT_TRUE(std::find(names.begin(), names.end(), stem + "@v2") != names.end());
  auto log = NewStore(config_)->LoadLog(kHistorySID, cwd_);
  // The load can fail, or succeed with a null log, so both layers are tested before the log is
  // used.
  ASSERT_TRUE(log && *log);
  const auto& last = (*log)->FileHistorySnapshots.back();
  // The second message touched only a.txt, yet its snapshot also carries b.txt from the one
  // before.
  EXPECT_EQ(last.Get("trackedFileBackups").AsObject().size(), 2u);
  ASSERT_TRUE(NewStore(config_)->TryRewindFiles(kHistorySID, cwd_, message_, false));
  EXPECT_EQ(read("a.txt"), "1\n");
}

TEST_F(CheckpointTest, AFreshTrackerNeverOverwritesAnOlderBackup) {
  write("a.txt", "old\n");
  checkpoint(message_, "a.txt");
  // The log loses its snapshot lines (as a load cut at a boundary would):
  // the next recorder still numbers above the backup on disk.
  const std::string path = recorder_->TranscriptPath();
  std::ifstream in(path);
  std::string kept;
  for (std::string line; std::getline(in, line);) {
    if (line.find("file-history-snapshot") == std::string::npos) kept += line + "\n";
  }
  // The reader is closed before the same file is truncated and written again.
  in.close();
  std::ofstream(path, std::ios::trunc) << kept;
  // Created after the rewrite, so the log no longer tells it about version 1. The backup file in
  // the history directory is the only trace left, and the new number has to come from there.
  recorder_ = newRecorder();
  write("a.txt", "newer\n");
  const std::string second = userMessage("more");
  checkpoint(second, "a.txt");
  const std::string stem = fileHistoryBackupStem(file("a.txt"));
  EXPECT_EQ(backups(), (std::vector<std::string>{stem + "@v1", stem + "@v2"}));
  std::ifstream v1(fileHistoryDir(config_, kHistorySID) + "/" + stem + "@v1");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(v1), {}), "old\n");
}

TEST_F(CheckpointTest, TheHistoryMovesWithTheSession) {
  write("a.txt", "before\n");
  checkpoint(message_, "a.txt");
  write("a.txt", "after\n");
  // Renaming the session takes the history directory along. The message id does not change, so the
  // rewind below finds its snapshot under the new session id with the old message id.
  ASSERT_TRUE(recorder_->UpdateSessionID(kMovedSID));
  EXPECT_FALSE(std::filesystem::exists(fileHistoryDir(config_, kHistorySID)));
  auto store = NewStore(config_);
  auto dry = store->TryRewindFiles(kMovedSID, cwd_, message_, true);
  ASSERT_TRUE(dry) << dry.error().message();
  EXPECT_TRUE(dry->Result.CanRewind);
  ASSERT_TRUE(store->TryRewindFiles(kMovedSID, cwd_, message_, false));
  EXPECT_EQ(read("a.txt"), "before\n");
}

// How a snapshot line may be stored: as the recorder writes it, or in the
// forms the readers also take (older keys and a version as text, a backup
// without message id or version). Each rewrites one backup object.
struct SnapshotForm {
  const char* name;
  // The key under which a snapshot lists its files, which differs between the stored forms.
  const char* trackedKey;
  // Takes one backup object as the recorder wrote it and returns a new one in this form.
  jsonvalue::Object (*backup)(const jsonvalue::Object& written);
};

jsonvalue::Object asWritten(const jsonvalue::Object& b) { return jsonvalue::CloneMap(b); }
// The version turns from a number into text, such as 1 into "1". The file name moves to
// backup_path, but when there is none a null goes under backup_file_name, so a file that did not
// exist keeps an explicit mark.
jsonvalue::Object olderKeys(const jsonvalue::Object& b) {
  jsonvalue::Object out{{"backupTime", b.Get("backupTime")},
                        {"messageId", b.Get("messageId")},
                        {"version", std::to_string(jsonvalue::IntValue(b.Get("version")))}};
  if (b.Get("backupFileName").IsString()) {
    out.Set("backup_path", b.Get("backupFileName"));
  } else {
    out.Set("backup_file_name", jsonvalue::Value());
  }
  return out;
}
jsonvalue::Object withoutIDOrVersion(const jsonvalue::Object& b) {
  return jsonvalue::Object{{"backupFileName", b.Get("backupFileName")}, {"backupTime", b.Get("backupTime")}};
}

// Rewrites every snapshot line of |transcript| in |form|.
void rewriteSnapshots(const std::string& transcript, const SnapshotForm& form) {
  std::ifstream in(transcript);
  std::string out;
  for (std::string line; std::getline(in, line);) {
    auto entry = jsonvalue::DecodeStrict(line);
    // Lines that do not parse or have another type are copied unchanged, which keeps the messages
    // around the snapshots in place.
    if (!entry || !entry->IsObject() || jsonvalue::StringValue(entry->AsObject().Get("type")) != "file-history-snapshot") {
      out += line + "\n";
      continue;
    }
    const jsonvalue::Object& snapshot = entry->AsObject().Get("snapshot").AsObject();
    jsonvalue::Object tracked = jsonvalue::Object::New();
    for (const auto& member : snapshot.Get("trackedFileBackups").AsObject()) {
      tracked.Set(member.key, form.backup(member.value.AsObject()));
    }
    // The entry is rebuilt from named members only, so anything else the recorder put in a
    // snapshot does not reach the reader in any of the forms.
    jsonvalue::Object rewritten{{"type", "file-history-snapshot"},
                                {"messageId", entry->AsObject().Get("messageId")},
                                {"snapshot", jsonvalue::Object{{"messageId", snapshot.Get("messageId")},
                                                               {"timestamp", snapshot.Get("timestamp")},
                                                               {form.trackedKey, tracked}}}};
    out += jsonvalue::Stringify(rewritten) + "\n";
  }
  in.close();
  std::ofstream(transcript, std::ios::trunc) << out;
}

// Three messages: the first changes a.txt and creates early.txt, the second
// creates notes.txt, the third changes a.txt again. A rewind to a message
// restores each file as it stood when that message was sent, and leaves a
// file that no change since reached as it is, whatever form the snapshots
// were stored in.
TEST_F(CheckpointTest, ARewindRestoresTheFilesAsTheyStoodAtTheMessage) {
  // All three messages are recorded before the first checkpoint, so each checkpoint must be filed
  // under the id it is given and not under the latest message.
  const std::string first = message_, second = userMessage("notes"), third = userMessage("again");
  write("a.txt", "a0\n");
  checkpoint(first, "a.txt");
  write("a.txt", "a1\n");
  checkpoint(first, "early.txt");
  write("early.txt", "e1\n");
  checkpoint(second, "notes.txt");
  write("notes.txt", "n2\n");
  // The content saved here is "a1\n". It was also the state at the second message, which has no
  // checkpoint of its own for a.txt, so a rewind to that message must arrive at "a1\n" and not at
  // the older "a0\n".
  checkpoint(third, "a.txt");
  write("a.txt", "a3\n");
  const std::string transcript = recorder_->TranscriptPath();
  std::string stored;
  {
    std::ifstream in(transcript);
    stored.assign(std::istreambuf_iterator<char>(in), {});
  }

  const SnapshotForm forms[] = {
      {"as written", "trackedFileBackups", asWritten},
      {"older keys", "tracked_file_backups", olderKeys},
      {"no message id or version", "trackedFileBackups", withoutIDOrVersion},
  };
  // The counts start from a.txt as "a3\n" plus one line each in early.txt and notes.txt. Going
  // back to the first message swaps the line in a.txt and deletes the other two files, giving 1
  // insertion and 3 deletions. With a.txt deleted beforehand, restoring it is a pure insertion, so
  // the second message gives 1 and 1 instead of 1 and 2.
  struct Target {
    const char* label;
    std::string messageID;
    std::vector<std::string> changed;
    int64_t insertions, deletions;
    std::optional<std::string> a, early, notes;  // after the rewind; nullopt: removed
    bool aDeleted = false;                        // a.txt is deleted before the rewind
  } targets[] = {
      {"the third message", third, {"a.txt"}, 1, 1, "a1\n", "e1\n", "n2\n"},
      {"the second message", second, {"a.txt", "notes.txt"}, 1, 2, "a1\n", "e1\n", std::nullopt},
      {"the second message, a.txt deleted since", second, {"a.txt", "notes.txt"}, 1, 1, "a1\n", "e1\n",
       std::nullopt, true},
      {"the first message", first, {"a.txt", "early.txt", "notes.txt"}, 1, 3, "a0\n", std::nullopt, std::nullopt},
  };
  // Returns nullopt for a file that is gone, which keeps it distinct from one that exists but is
  // empty.
  auto state = [&](std::string_view name) -> std::optional<std::string> {
    return std::filesystem::exists(file(name)) ? std::optional<std::string>(read(name)) : std::nullopt;
  };
  for (const SnapshotForm& form : forms) {
    // Each form starts from the recorder's own text, because rewriting an already rewritten
    // transcript would not find the keys it expects.
    std::ofstream(transcript, std::ios::trunc) << stored;
    rewriteSnapshots(transcript, form);
    for (const Target& t : targets) {
      SCOPED_TRACE(std::string(form.name) + ", rewinding to " + t.label);
      // The real rewind of the previous target changed the files, so the state after all three
      // messages is set up again for each one.
      write("a.txt", "a3\n");
      write("early.txt", "e1\n");
      write("notes.txt", "n2\n");
      if (t.aDeleted) std::filesystem::remove(file("a.txt"));
      std::vector<std::string> changed;
      for (const std::string& name : t.changed) changed.push_back(file(name));
      // A new store per target, so nothing held by an earlier one can hide the rewritten
      // transcript.
      auto store = NewStore(config_);
      auto dry = store->TryRewindFiles(kHistorySID, cwd_, t.messageID, true);
      ASSERT_TRUE(dry) << dry.error().message();
      EXPECT_TRUE(dry->Result.CanRewind);
      EXPECT_EQ(dry->Result.FilesChanged, changed);
      EXPECT_EQ(dry->Result.Insertions, t.insertions);
      EXPECT_EQ(dry->Result.Deletions, t.deletions);
      EXPECT_EQ(state("a.txt"), t.aDeleted ? std::nullopt : std::optional<std::string>("a3\n"))
          << "a dry run writes nothing";
      EXPECT_EQ(state("notes.txt"), "n2\n") << "a dry run writes nothing";
      auto real = store->TryRewindFiles(kHistorySID, cwd_, t.messageID, false);
      ASSERT_TRUE(real) << real.error().message();
      EXPECT_EQ(real->Result.FilesChanged, dry->Result.FilesChanged);
      EXPECT_EQ(real->Result.Insertions, dry->Result.Insertions);
      EXPECT_EQ(real->Result.Deletions, dry->Result.Deletions);
      EXPECT_EQ(state("a.txt"), t.a);
      EXPECT_EQ(state("early.txt"), t.early);
      EXPECT_EQ(state("notes.txt"), t.notes);
    }
  }
}

TEST_F(CheckpointTest, AMissingBackupIsAPreviewError) {
  write("a.txt", "x\n");
  checkpoint(message_, "a.txt");
  std::filesystem::remove_all(fileHistoryDir(config_, kHistorySID));
  // The snapshot line still names the backup, but its file is gone. A dry run has to read the
  // backup to count lines, so it already fails here. Unlike an unknown message, this is an error
  // of the call itself and not a result with CanRewind false.
  auto dry = NewStore(config_)->TryRewindFiles(kHistorySID, cwd_, message_, true);
  ASSERT_FALSE(dry);
  EXPECT_TRUE(dry.error().message().starts_with("session: read backup file failed: ")) << dry.error().message();
}

}  // namespace
}  // namespace quarn::session
