#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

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
constexpr std::string_view kMovedSID = "0f8fa3a2-1d3b-4c8e-9a4b-0000000000f2";


TEST(FileHistoryTest, LineCounts) {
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
    message_ = userMessage("edit the files");
  }
  std::shared_ptr<Recorder> newRecorder() {
    return NewRecorder({.CWD = cwd_, .SessionID = std::string(kHistorySID), .ConfigDir = config_});
  }
  std::string userMessage(std::string_view text) {
    auto m = protocol::DecodeMessage(
        jsonvalue::DecodeStrict(R"({"type":"user","message":{"role":"user","content":")" + std::string(text) + "\"}}")
            ->AsObject());
    EXPECT_TRUE(recorder_->RecordReceivedMessage("", *m));
    return recorder_->Snapshot().LastUUID;
  }
  std::string file(std::string_view name) const { return cwd_ + "/" + std::string(name); }
  void write(std::string_view name, std::string_view content) { std::ofstream(file(name), std::ios::trunc) << content; }
  std::string read(std::string_view name) const {
    std::ifstream in(file(name));
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  void checkpoint(std::string_view msg, std::string_view name) {
    const bool existed = std::filesystem::exists(file(name));
    ASSERT_TRUE(recorder_->RecordFileCheckpoint(kHistorySID, msg, existed, existed ? read(name) : "", file(name)));
  }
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
  std::shared_ptr<Recorder> recorder_;
};

TEST_F(CheckpointTest, OneBackupPerMessageAndARewindRestores) {
  write("a.txt", "a\nb\nc\n");
  for (int i = 0; i < 3; ++i) {
    checkpoint(message_, "a.txt");
    write("a.txt", "a\nc\n");
  }
  checkpoint(message_, "new.txt");
  write("new.txt", "one\ntwo\n");
  const std::string stem = fileHistoryBackupStem(file("a.txt"));
  EXPECT_EQ(backups(), std::vector<std::string>{stem + "@v1"});
  auto store = NewStore(config_);
  auto dry = store->TryRewindFiles(kHistorySID, cwd_, message_, true);
  ASSERT_TRUE(dry) << dry.error().message();
  ASSERT_TRUE(dry->Found);
  EXPECT_TRUE(dry->Result.CanRewind);
  EXPECT_EQ(dry->Result.FilesChanged, (std::vector<std::string>{file("a.txt"), file("new.txt")}));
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
  const std::string second = userMessage("again");
  checkpoint(second, "a.txt");
  write("a.txt", "3\n");
  const std::string stem = fileHistoryBackupStem(file("a.txt"));
  auto names = backups();
  EXPECT_TRUE(std::find(names.begin(), names.end(), stem + "@v2") != names.end());
  auto log = NewStore(config_)->LoadLog(kHistorySID, cwd_);
  ASSERT_TRUE(log && *log);
  const auto& last = (*log)->FileHistorySnapshots.back();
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
  in.close();
  std::ofstream(path, std::ios::trunc) << kept;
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
  ASSERT_TRUE(recorder_->UpdateSessionID(kMovedSID));
  EXPECT_FALSE(std::filesystem::exists(fileHistoryDir(config_, kHistorySID)));
  auto store = NewStore(config_);
  auto dry = store->TryRewindFiles(kMovedSID, cwd_, message_, true);
  ASSERT_TRUE(dry) << dry.error().message();
  EXPECT_TRUE(dry->Result.CanRewind);
  ASSERT_TRUE(store->TryRewindFiles(kMovedSID, cwd_, message_, false));
  EXPECT_EQ(read("a.txt"), "before\n");
}

TEST_F(CheckpointTest, AMissingBackupIsAPreviewError) {
  write("a.txt", "x\n");
  checkpoint(message_, "a.txt");
  std::filesystem::remove_all(fileHistoryDir(config_, kHistorySID));
  auto dry = NewStore(config_)->TryRewindFiles(kHistorySID, cwd_, message_, true);
  ASSERT_FALSE(dry);
  EXPECT_TRUE(dry.error().message().starts_with("session: read backup file failed: ")) << dry.error().message();
}

}  // namespace
}  // namespace quarn::session
