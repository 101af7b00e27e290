/*
 * Exercises the filesystem helpers against real files: the modes they give to what they create,
 * merging one file into another, cloning a tree, finding files by name, path containment, UUIDs
 * and directory listing. The tests on files build a fixture in a fresh TempDir, call one helper
 * and then look at the disk, so that they check the result and not just the return value. The mode
 * tests also change the environment and the umask, which belong to the whole process, and hold
 * each change in a guard object.
 */
#include "environment/filesystem/filesystem.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "platform/file/file.h"
#include "support/temp_dir.h"

namespace quarn::filesystem {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

// One umask call both installs the new mask and returns the old one. Without the restore, later
// tests in the same process would create their files under the wrong mask.
class UmaskGuard {
 public:
  explicit UmaskGuard(mode_t mask) : old_(::umask(mask)) {}
  ~UmaskGuard() { ::umask(old_); }

 private:
  mode_t old_;
};

// Uses lstat, so a symbolic link reports its own mode. The mask drops the file type and leaves a
// value that compares with plain ones such as 0640.
mode_t ModeOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Follows links, unlike ModeOf, and keeps the nanoseconds, so a copy that rounds the time to whole
// seconds fails the comparison.
platform::Time MTimeOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return platform::FromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
}

// Files left in a directory other than the expected ones (temporaries).
std::set<std::string> Names(const std::string& dir) {
  std::set<std::string> out;
  auto entries = ReadDir(dir);
  EXPECT_TRUE(entries.has_value());
  if (entries) {
    for (const DirEntry& e : *entries) out.insert(e.name);
  }
  return out;
}

TEST(FilesystemModes, CollaborativeModeFromProcessEnvironment) {
  struct Case {
    std::optional<std::string> value;
    bool collaborative;
  };
  // nullopt is the unset variable. Blanks around the word and its case do not matter, but the word
  // must be whole: "enforce" does not count, and neither does another word such as "on".
  const Case cases[] = {
      {std::nullopt, false}, {"", false},          {"enforced", true},
      {" Enforced\t", true}, {"ENFORCED", true},   {"enforce", false},
      {"on", false},
  };
  for (const Case& c : cases) {
    // The same process sees several values in turn, so the answer has to be read from the
    // environment on each call and not kept from the first one.
    ScopedEnv env("QUARN_RUNTIME_ISOLATION", c.value);
    EXPECT_EQ(CollaborativeMode(), c.collaborative) << c.value.value_or("<unset>");
    // Collaborative mode gives the group the owner's digit: 0700 becomes 0770 and 0644 becomes
    // 0664. The digit for others is the same in both modes.
    EXPECT_EQ(PrivateDirectoryMode(), c.collaborative ? 0770u : 0700u);
    EXPECT_EQ(PrivateFileMode(), c.collaborative ? 0660u : 0600u);
    EXPECT_EQ(SharedDirectoryMode(), c.collaborative ? 0775u : 0755u);
    EXPECT_EQ(SharedFileMode(), c.collaborative ? 0664u : 0644u);
  }
}

TEST(FilesystemModes, CreatedModesIgnoreUmask) {
  for (bool managed : {false, true}) {
    ScopedEnv env("QUARN_RUNTIME_ISOLATION", managed ? std::optional<std::string>(" Enforced ")
                                                     : std::nullopt);
    // A umask that would strip group bits, or one that would add others'.
    UmaskGuard mask(managed ? 0077 : 0000);
    TempDir dir;
    dir.WriteFile("src/a.txt", "a");
    dir.WriteFile("src/b.txt", "b");
    ASSERT_TRUE(CloneDirectory(dir.str() + "/src", dir.str() + "/clone/deep").has_value());
    ASSERT_TRUE(MergeFile(dir.str() + "/src/b.txt", dir.str() + "/m/new/b.txt").has_value());
    // With umask 0077 a plain mkdir for 0770 would end as 0700, so the group bits must be set in
    // spite of the mask. With umask 0 nothing is stripped, and 0700 must come from the requested
    // mode itself.
    const mode_t d = managed ? 0770 : 0700, f = managed ? 0660 : 0600;
    EXPECT_EQ(ModeOf(dir.str() + "/clone"), d);
    EXPECT_EQ(ModeOf(dir.str() + "/clone/deep"), d);
    EXPECT_EQ(ModeOf(dir.str() + "/clone/deep/a.txt"), f);
    EXPECT_EQ(ModeOf(dir.str() + "/m"), d);
    EXPECT_EQ(ModeOf(dir.str() + "/m/new"), d);
  }
}

TEST(FilesystemMerge, RenameWhenTargetIsAbsent) {
  TempDir dir;
  dir.WriteFile("s.json", "content");
  const platform::Time t = platform::FromUnix(1700000000, 123456789);
  ASSERT_TRUE(PreserveFileModTime(dir.str() + "/s.json", t).has_value());
  ASSERT_TRUE(MergeFile(dir.str() + "/s.json", dir.str() + "/out/t.json").has_value());
  EXPECT_EQ(dir.ReadFile("out/t.json"), "content");
  EXPECT_EQ(MTimeOf(dir.str() + "/out/t.json"), t);
  EXPECT_FALSE(dir.Exists("s.json"));
}

TEST(FilesystemMerge, ExistingTarget) {
  struct Case {
    std::string source, sourceText, targetText, want;
  };
  // A .jsonl source is appended and any other source replaces the target. In the last row the
  // longer old text would leave a tail if it were not fully discarded.
  const Case cases[] = {
      {"s.jsonl", "{\"b\":2}\n", "{\"a\":1}\n", "{\"a\":1}\n{\"b\":2}\n"},
      {"s.jsonl", "tail", "no-newline", "no-newlinetail"},  // no separator added
      {"s.jsonl", "", "kept\n", "kept\n"},
      {"s.JSONL", "new", "old", "new"},  // only the lower-case suffix appends
      {"s.json", "new", "old and longer", "new"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    dir.WriteFile(c.source, c.sourceText);
    dir.WriteFile("t", c.targetText);
    // 0640 differs from the private and shared file modes 0600, 0660, 0644 and 0664, so a target
    // recreated with one of those would be noticed.
    ASSERT_EQ(::chmod((dir.str() + "/t").c_str(), 0640), 0);
    const platform::Time t = platform::FromUnix(1600000000, 5);
    ASSERT_TRUE(PreserveFileModTime(dir.str() + "/" + c.source, t).has_value());
    auto r = MergeFile(dir.str() + "/" + c.source, dir.str() + "/t");
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(dir.ReadFile("t"), c.want) << c.source;
    EXPECT_FALSE(dir.Exists(c.source));
    // Replaced in one step: nothing is left beside the target, and it keeps
    // its mode.
    EXPECT_EQ(Names(dir.str()), std::set<std::string>{"t"});
    EXPECT_EQ(ModeOf(dir.str() + "/t"), 0640u);
    if (!c.source.ends_with(".jsonl")) {
      EXPECT_EQ(MTimeOf(dir.str() + "/t"), t);
    }
  }
}

TEST(FilesystemMerge, SourceThatIsTheTargetLosesNothing) {
  struct Case {
    std::string source;  // relative to the directory; the target is "t.jsonl" or "t.json"
    std::string target;
    std::string link;    // made as a symbolic link to the target when not empty
  };
  // The later rows reach the target by another spelling or through a link, so comparing path
  // strings would not be enough. Appending the file to itself would double the line, and removing
  // the source afterwards would delete the only copy.
  const Case cases[] = {
      {"t.jsonl", "t.jsonl", ""},
      {"t.json", "t.json", ""},
      {"./sub/../t.jsonl", "t.jsonl", ""},
      {"l.jsonl", "t.jsonl", "l.jsonl"},
      {"l.json", "t.json", "l.json"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    dir.MakeDir("sub");
    dir.WriteFile(c.target, "{\"a\":1}\n");
    if (!c.link.empty()) {
      ASSERT_EQ(::symlink(c.target.c_str(), (dir.str() + "/" + c.link).c_str()), 0);
    }
    auto r = MergeFile(dir.str() + "/" + c.source, dir.str() + "/" + c.target);
    ASSERT_TRUE(r.has_value()) << c.source << ": " << r.error().message();
    EXPECT_EQ(dir.ReadFile(c.target), "{\"a\":1}\n") << c.source;
  }
}

TEST(FilesystemMerge, Failures) {
  TempDir dir;
  dir.WriteFile("t", "old");
  auto r = MergeFile(dir.str() + "/missing", dir.str() + "/t");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "fsutil: stat source artifact failed: stat " + dir.str() + "/missing: no such file or directory");
  EXPECT_TRUE(platform::IsNotExist(r.error()));
  EXPECT_EQ(dir.ReadFile("t"), "old");

  dir.WriteFile("blocker", "file");
  dir.WriteFile("s", "x");
  // A regular file stands where the parent directory would be needed, so that directory cannot be
  // made, and the source must still be there afterwards.
  r = MergeFile(dir.str() + "/s", dir.str() + "/blocker/t");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message().starts_with("fsutil: create merged file directory failed: "))
      << r.error().message();
  EXPECT_EQ(dir.ReadFile("s"), "x");

  // A target that cannot be replaced keeps its content; the source stays.
  dir.WriteFile("dirtarget/keep", "kept");
  r = MergeFile(dir.str() + "/s", dir.str() + "/dirtarget");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message().starts_with("fsutil: write merged artifact failed: "))
      << r.error().message();
  EXPECT_EQ(dir.ReadFile("dirtarget/keep"), "kept");
  EXPECT_EQ(dir.ReadFile("s"), "x");
}

TEST(FilesystemClone, CopiesTreeWithTimes) {
  TempDir dir;
  dir.WriteFile("src/a.txt", "A");
  dir.WriteFile("src/sub/b.txt", "B");
  dir.MakeDir("src/empty");
  ASSERT_EQ(::symlink("a.txt", (dir.str() + "/src/link").c_str()), 0);
  const platform::Time t = platform::FromUnix(1500000000, 42);
  ASSERT_TRUE(PreserveFileModTime(dir.str() + "/src/sub/b.txt", t).has_value());
  // The destination exists already and holds a longer a.txt, so the clone has to go into an
  // existing directory and leave no old tail in the file.
  dir.WriteFile("dst/a.txt", "stale and longer");

  ASSERT_TRUE(CloneDirectory(dir.str() + "/src", dir.str() + "/dst").has_value());
  EXPECT_EQ(dir.ReadFile("dst/a.txt"), "A");
  EXPECT_EQ(dir.ReadFile("dst/sub/b.txt"), "B");
  EXPECT_EQ(dir.ReadFile("dst/link"), "A");  // copied through the link
  struct stat st;
  // lstat is needed here: stat would follow a copied link and report a regular file in either
  // case.
  ASSERT_EQ(::lstat((dir.str() + "/dst/link").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));  // a plain file now
  EXPECT_TRUE(IsDirectory(dir.str() + "/dst/empty"));
  EXPECT_EQ(MTimeOf(dir.str() + "/dst/sub/b.txt"), t);
  EXPECT_EQ(Names(dir.str() + "/dst"), (std::set<std::string>{"a.txt", "empty", "link", "sub"}));

  auto r = CloneDirectory(dir.str() + "/nope", dir.str() + "/dst2");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message().starts_with("fsutil: read source clone directory failed: open "));
}

TEST(FilesystemFind, DepthFirstNameOrderNoDirectories) {
  TempDir dir;
  dir.WriteFile("b/SKILL.md", "");
  dir.WriteFile("a/x/SKILL.md", "");
  dir.WriteFile("a/SKILL.md", "");
  dir.MakeDir("c/SKILL.md");  // a directory of that name is not returned
  dir.WriteFile("other/skill.md", "");
  // A walk that followed links would return z/SKILL.md as well, since z leads to b.
  ASSERT_EQ(::symlink((dir.str() + "/b").c_str(), (dir.str() + "/z").c_str()), 0);
  auto found = FindFilesByName(dir.str(), "SKILL.md");
  ASSERT_TRUE(found.has_value());
  // The order is that of the names: a/SKILL.md comes before a/x/SKILL.md because 'S' sorts before
  // 'x'.
  EXPECT_EQ(*found, (std::vector<std::string>{dir.str() + "/a/SKILL.md", dir.str() + "/a/x/SKILL.md",
                                              dir.str() + "/b/SKILL.md"}));

  auto missing = FindFilesByName(dir.str() + "/missing", "SKILL.md");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(platform::IsNotExist(missing.error()));

  auto root = FindFilesByName(dir.str() + "/a/SKILL.md", "SKILL.md");
  ASSERT_TRUE(root.has_value());
  EXPECT_EQ(*root, std::vector<std::string>{dir.str() + "/a/SKILL.md"});
}

// Where a path leads, for the boundary checks a repository's links must not
// get past: the existing part is resolved, a missing rest joined on.
TEST(FilesystemPaths, LeadsWithinDirectory) {
  TempDir root;
  TempDir outside;
  root.WriteFile("proj/sub/f", "");
  outside.WriteFile("o/f", "");
  const std::string proj = root.Join("proj").string();
  ASSERT_EQ(::symlink(outside.Join("o").c_str(), root.Join("proj/out").c_str()), 0);
  ASSERT_EQ(::symlink(root.Join("proj/sub").c_str(), root.Join("proj/in").c_str()), 0);
  ASSERT_EQ(::symlink(outside.Join("missing").c_str(), root.Join("proj/dangling").c_str()), 0);
  ASSERT_EQ(::symlink(proj.c_str(), outside.Join("toproj").c_str()), 0);
  struct Case {
    std::string path, dir;
    bool want;
  };
  // A dangling link is followed although its target does not exist; taken as a missing name and
  // joined onto proj, it would count as inside. Links are resolved in the directory as well as in
  // the path, which is why toproj works on either side.
  const Case cases[] = {
      {proj + "/sub/f", proj, true},
      {proj + "/new/deeper", proj, true},
      {proj + "/in/f", proj, true},
      {proj + "/out", proj, false},
      {proj + "/out/f", proj, false},
      {proj + "/out/new/file", proj, false},
      {proj + "/dangling", proj, false},
      {proj + "/dangling/x", proj, false},
      {proj + "/../proj/sub", proj, true},
      {outside.Join("toproj/sub").string(), proj, true},
      {proj + "/sub", outside.Join("toproj").string(), true},
      {"sub/f", proj, false},
  };
  for (const Case& c : cases) EXPECT_EQ(LeadsWithinDirectory(c.path, c.dir), c.want) << c.path << " in " << c.dir;
}

TEST(FilesystemPaths, WithinDirectoryAndValidAbsoluteDir) {
  struct Within {
    std::string path, dir;
    bool want;
  };
  // Whole components are compared after dots are resolved: /ab only shares a prefix with /a,
  // /a/../b becomes /b, and ..b is an ordinary name. A directory contains itself.
  const Within within[] = {
      {"/a/b", "/a", true},   {"/a", "/a", true},      {"/a/", "/a", true},
      {"/ab", "/a", false},   {"/a/../b", "/a", false}, {"a/b", "/a", false},
      {"/a/..b", "/a", true}, {"/", "/a", false},      {"a/b", "a", true},
      {"/a/b/../c", "/a", true},
  };
  for (const Within& c : within) EXPECT_EQ(WithinDirectory(c.path, c.dir), c.want) << c.path << " in " << c.dir;

  struct Valid {
    std::string in, out;
  };
  // An empty result means refused. The string with a NUL needs its length of 4, because a bare
  // literal would end at the NUL and pass as /a.
  const Valid valid[] = {
      {"  /tmp/x/  ", "/tmp/x"}, {"/a//b/./../c", "/a/c"}, {"rel/x", ""},
      {"   ", ""},               {std::string("/a\0b", 4), ""}, {"/", "/"},
  };
  for (const Valid& c : valid) EXPECT_EQ(ValidAbsoluteDir(c.in), c.out) << c.in;

  TempDir dir;
  dir.WriteFile("f", "");
  ASSERT_EQ(::symlink(dir.str().c_str(), (dir.str() + "/l").c_str()), 0);
  EXPECT_TRUE(IsDirectory(dir.str()));
  EXPECT_TRUE(IsDirectory(dir.str() + "/l"));
  EXPECT_FALSE(IsDirectory(dir.str() + "/f"));
  EXPECT_FALSE(IsDirectory(dir.str() + "/missing"));
}

TEST(FilesystemUUID, VersionAndVariant) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    auto id = NewRandomUUID();
    ASSERT_TRUE(id.has_value());
    // The length is asserted first because the checks below index into the string. Position 14
    // holds the version and position 19 the variant, whose top bits 10 allow just 8, 9, a and b.
    ASSERT_EQ(id->size(), 36u);
    EXPECT_EQ((*id)[14], '4');
    EXPECT_NE(std::string("89ab").find((*id)[19]), std::string::npos) << *id;
    for (size_t pos : {8u, 13u, 18u, 23u}) EXPECT_EQ((*id)[pos], '-');
    EXPECT_EQ(id->find_first_not_of("0123456789abcdef-"), std::string::npos);
    seen.insert(*id);
  }
  EXPECT_EQ(seen.size(), 64u);
}

TEST(FilesystemReadDir, OwnEntryTypesSorted) {
  TempDir dir;
  dir.WriteFile("b", "");
  dir.MakeDir("a");
  ASSERT_EQ(::symlink("a", (dir.str() + "/c").c_str()), 0);
  auto entries = ReadDir(dir.str());
  ASSERT_TRUE(entries.has_value());
  ASSERT_EQ(entries->size(), 3u);
  EXPECT_EQ((*entries)[0].name, "a");
  EXPECT_TRUE((*entries)[0].IsDir());
  EXPECT_EQ((*entries)[1].type, DirEntry::Type::kFile);
  // The link leads to directory a, yet its own type is reported.
  EXPECT_EQ((*entries)[2].type, DirEntry::Type::kSymlink);
  auto missing = ReadDir(dir.str() + "/none");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "open " + dir.str() + "/none: no such file or directory");
}

}  // namespace
}  // namespace quarn::filesystem
