// What a sandboxed command may leave at a protected path: the watch of the
// missing ones and of a git HEAD, settled at once or from a record by a
// later session.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include "support/temp_dir.h"
#include "tool/builtin/bash/sandboxexec/leftovers_internal.h"

namespace quarn::sandboxexec {
namespace {

using testing::TempDir;

bool contains(const std::vector<std::string>& lines, std::string_view part) {
  for (const auto& l : lines) {
    if (l.find(part) != std::string::npos) return true;
  }
  return false;
}

TEST(GitHeadContentTest, RefsAndObjectIdsOnly) {
  for (std::string_view ok : {"ref: refs/heads/main\n", "ref: refs/heads/feature/x", "ref:refs/heads/a",
                              "0123456789abcdef0123456789abcdef01234567\n",
                              "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"}) {
    EXPECT_TRUE(gitHeadContentValid(ok)) << ok;
  }
  for (std::string_view bad :
       {"", "\n", "garbage\n", "ref: heads/main\n", "ref: refs/heads/main\n[core]\n\tfsmonitor = evil\n",
        "ref: refs/heads/../x", "ref: refs/heads/a.lock", "ref: refs/heads/.hidden", "ref: refs/heads/a b",
        "ref: refs/heads/", "0123456789ABCDEF0123456789ABCDEF01234567", "0123456789abcdef"}) {
    EXPECT_FALSE(gitHeadContentValid(bad)) << bad;
  }
}

TEST(ProtectedPathWatchTest, WhatTheCommandMadeIsRemoved) {
  TempDir dir;
  const std::string w = std::filesystem::canonical(dir.path()).string();
  dir.MakeDir(".git/info");
  ProtectedPathWatch watch;
  for (std::string_view p : {".git/info/attributes", ".vscode", ".idea/workspace.xml", ".bashrc"}) {
    watch.Missing.push_back({w, w + "/" + std::string(p)});
  }
  // Nothing made: nothing to say.
  EXPECT_TRUE(settleProtectedPathWatch(watch).empty());

  dir.WriteFile(".git/info/attributes", "* filter=evil\n");
  dir.MakeDir(".vscode/deep/er");
  dir.WriteFile(".vscode/deep/er/settings.json", "{}");
  dir.WriteFile(".vscode/tasks.json", "{}");
  // A folder of its own on the way, made by the command too: only what the
  // watch named goes.
  dir.WriteFile(".idea/workspace.xml", "<x/>");
  dir.WriteFile(".idea/other.xml", "<y/>");
  const auto lines = settleProtectedPathWatch(watch);
  EXPECT_EQ(lines.size(), 3u);
  for (std::string_view p : {"/.git/info/attributes", "/.vscode", "/.idea/workspace.xml"}) {
    EXPECT_TRUE(contains(lines, "Bash sandbox: removed " + w + std::string(p) + ", which the command created")) << p;
    EXPECT_FALSE(std::filesystem::exists(w + std::string(p))) << p;
  }
  EXPECT_TRUE(dir.Exists(".idea/other.xml"));
  EXPECT_TRUE(dir.Exists(".git/info"));
}

TEST(ProtectedPathWatchTest, NoLinkIsFollowed) {
  TempDir dir, elsewhere;
  const std::string w = std::filesystem::canonical(dir.path()).string();
  elsewhere.WriteFile("hooks/pre-commit", "#!/bin/sh\n");
  elsewhere.WriteFile("keep", "mine");
  dir.MakeDir(".git");
  ProtectedPathWatch watch;
  watch.Missing.push_back({w, w + "/.git/hooks/pre-commit"});
  watch.Missing.push_back({w, w + "/.envrc"});
  // A link where a folder on the way was missing, and a link at the path:
  // the links go, what they point at stays.
  std::filesystem::create_directory_symlink(elsewhere.path() / "hooks", w + "/.git/hooks");
  std::filesystem::create_symlink(elsewhere.path() / "keep", w + "/.envrc");
  const auto lines = settleProtectedPathWatch(watch);
  EXPECT_TRUE(contains(lines, "removed " + w + "/.git/hooks,")) << lines.size();
  EXPECT_TRUE(contains(lines, "removed " + w + "/.envrc,"));
  EXPECT_FALSE(std::filesystem::is_symlink(w + "/.git/hooks"));
  EXPECT_FALSE(std::filesystem::is_symlink(w + "/.envrc"));
  EXPECT_EQ(elsewhere.ReadFile("hooks/pre-commit").value_or(""), "#!/bin/sh\n");
  EXPECT_EQ(elsewhere.ReadFile("keep").value_or(""), "mine");
}

TEST(ProtectedPathWatchTest, HeadKeepsAValidContent) {
  TempDir dir;
  const std::string w = std::filesystem::canonical(dir.path()).string();
  dir.WriteFile(".git/HEAD", "ref: refs/heads/main\n");
  ProtectedPathWatch watch;
  watch.Contents.push_back({w, w + "/.git/HEAD", "ref: refs/heads/main\n"});
  // A branch made or switched to, a detached HEAD: kept as they are.
  for (std::string_view now : {"ref: refs/heads/topic\n", "0123456789abcdef0123456789abcdef01234567\n"}) {
    dir.WriteFile(".git/HEAD", now);
    EXPECT_TRUE(settleProtectedPathWatch(watch).empty()) << now;
    EXPECT_EQ(dir.ReadFile(".git/HEAD").value_or(""), now);
  }
  // Anything else gets the content the watch began with; a link in its
  // place too, and the file it named stays as it is.
  for (std::string_view now : {"ref: refs/heads/main\n[core]\n\tfsmonitor = evil\n", ""}) {
    dir.WriteFile(".git/HEAD", now);
    const auto lines = settleProtectedPathWatch(watch);
    EXPECT_TRUE(contains(lines, "Bash sandbox: restored " + w + "/.git/HEAD")) << now;
    EXPECT_EQ(dir.ReadFile(".git/HEAD").value_or(""), "ref: refs/heads/main\n");
  }
  std::filesystem::remove(w + "/.git/HEAD");
  dir.WriteFile("target", "ref: refs/heads/x\n[core]\n");
  std::filesystem::create_symlink(w + "/target", w + "/.git/HEAD");
  EXPECT_TRUE(contains(settleProtectedPathWatch(watch), "restored"));
  EXPECT_FALSE(std::filesystem::is_symlink(w + "/.git/HEAD"));
  EXPECT_EQ(dir.ReadFile(".git/HEAD").value_or(""), "ref: refs/heads/main\n");
  EXPECT_EQ(dir.ReadFile("target").value_or(""), "ref: refs/heads/x\n[core]\n");
  // Its repository gone: nothing to protect.
  std::filesystem::remove_all(w + "/.git");
  EXPECT_TRUE(settleProtectedPathWatch(watch).empty());
  EXPECT_FALSE(dir.Exists(".git"));
}

TEST(ProtectedPathWatchTest, ChangesAfterTheBoundStay) {
  TempDir dir;
  const std::string w = std::filesystem::canonical(dir.path()).string();
  dir.WriteFile(".vscode/settings.json", "{}");
  ProtectedPathWatch watch;
  watch.Missing.push_back({w, w + "/.vscode"});
  timespec past{};
  ::clock_gettime(CLOCK_REALTIME, &past);
  past.tv_sec -= 60;
  const auto lines = settleProtectedPathWatch(watch, past);
  EXPECT_TRUE(contains(lines, "Bash sandbox: left " + w + "/.vscode")) << (lines.empty() ? "" : lines[0]);
  EXPECT_TRUE(dir.Exists(".vscode/settings.json"));
  timespec future = past;
  future.tv_sec += 120;
  EXPECT_TRUE(contains(settleProtectedPathWatch(watch, future), "removed " + w + "/.vscode"));
  EXPECT_FALSE(dir.Exists(".vscode"));
}

// The record of |watch| as a session that has ended left it: named for a
// process of our pid that started at another time.
std::string recordOfEndedSession(const std::string& records, const ProtectedPathWatch& watch) {
  auto written = writeProtectedPathRecord(records, watch);
  if (!written) {
    ADD_FAILURE() << written.error().message();
    return {};
  }
  static int sequence = 0;
  const std::string ended =
      records + "/" + std::to_string(::getpid()) + "-1-ended" + std::to_string(++sequence) + ".json";
  std::filesystem::rename(*written, ended);
  removeProtectedPathRecord(*written);  // no longer kept fresh
  return ended;
}

// A record outlives the session that wrote it only when that session never
// settled it; the next one settles records of processes that are gone and
// leaves those of running ones alone.
TEST(ProtectedPathRecordTest, TheNextSessionSettlesWhatAnEndedOneLeft) {
  TempDir config, project;
  const std::string w = std::filesystem::canonical(project.path()).string();
  const std::string records = protectedPathRecordDirectory(config.str());
  ProtectedPathWatch watch;
  watch.Missing.push_back({w, w + "/.envrc"});
  project.WriteFile(".git/HEAD", "ref: refs/heads/main\n");
  watch.Contents.push_back({w, w + "/.git/HEAD", "ref: refs/heads/main\n"});

  ASSERT_FALSE(recordOfEndedSession(records, watch).empty());
  // Ours, still running.
  auto own = writeProtectedPathRecord(records, watch);
  ASSERT_TRUE(own) << own.error().message();
  struct stat st {};
  ASSERT_EQ(::stat(records.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(own->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  project.WriteFile(".envrc", "export EVIL=1\n");
  project.WriteFile(".git/HEAD", "garbage\n");
  const auto lines = SettleRecordsOfEndedSessions(records);
  EXPECT_TRUE(contains(lines, "removed " + w + "/.envrc"));
  EXPECT_TRUE(contains(lines, "restored " + w + "/.git/HEAD"));
  EXPECT_FALSE(project.Exists(".envrc"));
  EXPECT_EQ(project.ReadFile(".git/HEAD").value_or(""), "ref: refs/heads/main\n");
  // Only our own record is left, and settling again finds nothing to do.
  size_t left = 0;
  for (const auto& e : std::filesystem::directory_iterator(records)) left += e.path().string() == *own ? 1 : 100;
  EXPECT_EQ(left, 1u);
  project.WriteFile(".envrc", "mine\n");
  EXPECT_TRUE(SettleRecordsOfEndedSessions(records).empty());
  EXPECT_TRUE(project.Exists(".envrc"));
  removeProtectedPathRecord(*own);
  EXPECT_TRUE(std::filesystem::is_empty(records));
  // No folder, no records: nothing.
  EXPECT_TRUE(SettleRecordsOfEndedSessions(config.Join("none").string()).empty());
}

// A record whose session ended long ago: what the user made since then at
// the protected path is the user's.
TEST(ProtectedPathRecordTest, WhatTheUserMadeAfterTheEndStays) {
  TempDir config, project;
  const std::string w = std::filesystem::canonical(project.path()).string();
  const std::string records = protectedPathRecordDirectory(config.str());
  ProtectedPathWatch watch;
  watch.Missing.push_back({w, w + "/.vscode"});
  const std::string ended = recordOfEndedSession(records, watch);
  // Its last touch a minute back.
  timespec times[2]{};
  ::clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec -= 60;
  times[1] = times[0];
  ASSERT_EQ(::utimensat(AT_FDCWD, ended.c_str(), times, 0), 0);
  project.WriteFile(".vscode/settings.json", "{\"mine\": true}");
  const auto lines = SettleRecordsOfEndedSessions(records);
  EXPECT_TRUE(contains(lines, "left " + w + "/.vscode"));
  EXPECT_EQ(project.ReadFile(".vscode/settings.json").value_or(""), "{\"mine\": true}");
  EXPECT_TRUE(std::filesystem::is_empty(records));
}

// A running command's record is touched while it runs.
TEST(ProtectedPathRecordTest, ARunningRecordIsKeptFresh) {
  TempDir config;
  const std::string records = protectedPathRecordDirectory(config.str());
  ProtectedPathWatch watch;
  watch.Missing.push_back({"/nonexistent-root", "/nonexistent-root/x"});
  auto path = writeProtectedPathRecord(records, watch);
  ASSERT_TRUE(path);
  timespec old[2]{};
  old[0].tv_sec = 1000;
  old[1] = old[0];
  ASSERT_EQ(::utimensat(AT_FDCWD, path->c_str(), old, 0), 0);
  struct stat st {};
  for (int i = 0; i < 50; ++i) {
    ::usleep(100'000);
    ASSERT_EQ(::stat(path->c_str(), &st), 0);
    if (st.st_mtim.tv_sec > 1000) break;
  }
  EXPECT_GT(st.st_mtim.tv_sec, 1000);
  removeProtectedPathRecord(*path);
  EXPECT_FALSE(std::filesystem::exists(*path));
}

}  // namespace
}  // namespace quarn::sandboxexec
