#include "platform/path/path.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "support/temp_dir.h"

namespace quarn::platform {
namespace {

namespace fs = std::filesystem;

TEST(PathCleanTest, CleansLexically) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"", "."},
      {".", "."},
      {"..", ".."},
      {"/", "/"},
      {"//", "/"},
      {"abc", "abc"},
      {"abc/", "abc"},
      {"a//b/../c/", "a/c"},
      {"a/./b/.", "a/b"},
      {"a/..", "."},
      {"a/../..", ".."},
      {"../../a/..", "../.."},
      {"/../a", "/a"},
      {"/..", "/"},
      {"/a/b/../../..", "/"},
      {"a/b/../../../c", "../c"},
      {"//abc//def//ghi//", "/abc/def/ghi"},
      {"abc/./../def", "def"},
      {"./abc/..", "."},
      {".../.../", ".../..."},  // not special
      {"..a/b", "..a/b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Clean(c.in), c.want) << c.in;
    EXPECT_EQ(Clean(Clean(c.in)), c.want) << "idempotent: " << c.in;
  }
}

// Where the standard library's lexical normalisation gives another answer,
// so callers must not swap one for the other.
TEST(PathCleanTest, DiffersFromLexicallyNormal) {
  struct Case {
    const char* in;
    const char* clean;
    const char* lexicallyNormal;
  };
  const Case cases[] = {
      {"a/b/", "a/b", "a/b/"},     // trailing slash kept there
      {"", ".", ""},               // empty stays empty there
      {"a/./b/.", "a/b", "a/b/"},  // a final "." leaves a slash
      {"a/b/..", "a", "a/"},       // a final ".." leaves a slash
      {"/a/b/..", "/a", "/a/"},
      {"/..", "/", "/"},  // the same: ".." at the root is dropped
      {"../a/..", "..", ".."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Clean(c.in), c.clean) << c.in;
    EXPECT_EQ(fs::path(c.in).lexically_normal().string(), c.lexicallyNormal) << c.in;
  }
}

TEST(PathJoinTest, JoinsNonEmptyElementsAndCleans) {
  EXPECT_EQ(Join({}), "");
  EXPECT_EQ(Join({"", ""}), "");
  EXPECT_EQ(Join({"a"}), "a");
  EXPECT_EQ(Join({"", "a"}), "a");
  EXPECT_EQ(Join({"a", ""}), "a");
  EXPECT_EQ(Join({"a", "b"}), "a/b");
  EXPECT_EQ(Join({"a", "", "b"}), "a/b");
  EXPECT_EQ(Join({"a/", "b"}), "a/b");
  EXPECT_EQ(Join({"a/", "/b"}), "a/b");
  EXPECT_EQ(Join({"", "/a"}), "/a");
  EXPECT_EQ(Join({"/", "a"}), "/a");
  EXPECT_EQ(Join({"/", ""}), "/");
  EXPECT_EQ(Join({"a", "../../b"}), "../b");
  EXPECT_EQ(Join({"/w", "notes/p.md"}), "/w/notes/p.md");
  const std::string dir = "/srv";
  EXPECT_EQ(Join(dir, "x", std::string_view("y/..")), "/srv/x");
  EXPECT_EQ(Join(std::vector<std::string>{"", "a", "b/"}), "a/b");
}

TEST(PathRelTest, ComputesRelativePaths) {
  struct Case {
    const char* base;
    const char* target;
    const char* want;
  };
  const Case cases[] = {
      {"a/b", "a/b", "."},
      {"a/b/.", "a/b", "."},
      {"./a/b", "a/b", "."},
      {"ab/cd", "ab/cde", "../cde"},
      {"ab/cd", "ab/c", "../c"},
      {"a/b", "a/b/c/d", "c/d"},
      {"a/b", "a/b/../c", "../c"},
      {"a/b/../c", "a/b", "../b"},
      {"a/b/c", "a/c/d", "../../c/d"},
      {"a/b", "c/d", "../../c/d"},
      {"a/b/c/d/", "a/b", "../.."},
      {"../../a/b", "../../a/b/c/d", "c/d"},
      {"/a/b", "/a/b/c/d", "c/d"},
      {"/a/b/c", "/a/c/d", "../../c/d"},
      {"/a/b", "/c/d", "../../c/d"},
      {"/", "/a", "a"},
      {"/a", "/", ".."},
      {"/../../a/b", "/../../a/b/c/d", "c/d"},
      {".", "a/b", "a/b"},
      {".", "..", ".."},
  };
  for (const auto& c : cases) {
    auto got = Rel(c.base, c.target);
    ASSERT_TRUE(got.has_value()) << c.base << " " << c.target << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.base << " -> " << c.target;
  }
}

TEST(PathRelTest, FailsWhenNotLexicallyPossible) {
  struct Case {
    const char* base;
    const char* target;
  };
  const Case cases[] = {{"..", "."}, {"..", "a"}, {"../..", ".."}, {"a", "/a"}, {"/a", "a"}};
  for (const auto& c : cases) {
    auto got = Rel(c.base, c.target);
    ASSERT_FALSE(got.has_value()) << c.base << " " << c.target;
    // The original arguments are named, not their cleaned forms.
    EXPECT_EQ(got.error().message(),
              std::string("Rel: can't make ") + c.target + " relative to " + c.base);
  }
  EXPECT_EQ(Rel("/a/", "b//").error().message(), "Rel: can't make b// relative to /a/");
}

TEST(PathPartsTest, BaseDirExtSplit) {
  struct Case {
    const char* in;
    const char* base;
    const char* dir;
    const char* ext;
    const char* splitDir;
    const char* splitFile;
  };
  const Case cases[] = {
      {"", ".", ".", "", "", ""},
      {".", ".", ".", ".", "", "."},
      {"/", "/", "/", "", "/", ""},
      {"////", "/", "/", "", "////", ""},
      {"a", "a", ".", "", "", "a"},
      {"/a", "a", "/", "", "/", "a"},
      {"a/b", "b", "a", "", "a/", "b"},
      {"a/b/", "b", "a/b", "", "a/b/", ""},
      {"a/b//", "b", "a/b", "", "a/b//", ""},
      {"/a/b.tar.gz", "b.tar.gz", "/a", ".gz", "/a/", "b.tar.gz"},
      {"a.d/b", "b", "a.d", "", "a.d/", "b"},
      {"x/.bashrc", ".bashrc", "x", ".bashrc", "x/", ".bashrc"},
      {"a//b/../c", "c", "a", "", "a//b/../", "c"},  // Dir cleans what is left
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base(c.in), c.base) << c.in;
    EXPECT_EQ(Dir(c.in), c.dir) << c.in;
    EXPECT_EQ(Ext(c.in), c.ext) << c.in;
    auto [d, f] = Split(c.in);
    EXPECT_EQ(d, c.splitDir) << c.in;
    EXPECT_EQ(f, c.splitFile) << c.in;
    EXPECT_EQ(d + f, c.in);
  }
  EXPECT_EQ(Dir("////x"), "/");

  EXPECT_TRUE(IsAbs("/"));
  EXPECT_TRUE(IsAbs("/a/../b"));
  EXPECT_FALSE(IsAbs(""));
  EXPECT_FALSE(IsAbs("a/b"));
  EXPECT_FALSE(IsAbs("~/x"));

  EXPECT_EQ(SplitList(""), std::vector<std::string>{});
  EXPECT_EQ(SplitList("/bin"), std::vector<std::string>{"/bin"});
  EXPECT_EQ(SplitList("/bin::/usr/bin:"), (std::vector<std::string>{"/bin", "", "/usr/bin", ""}));
}

TEST(PathMatchTest, MatchesShellPatterns) {
  struct Case {
    const char* pattern;
    const char* name;
    bool want;
  };
  const Case cases[] = {
      {"abc", "abc", true},
      {"*", "abc", true},
      {"*", "", true},
      {"*c", "abc", true},
      {"a*", "a", true},
      {"a*", "abc", true},
      {"a*", "ab/c", false},  // '*' stops at a slash
      {"a*/b", "abc/b", true},
      {"a*/b", "a/c/b", false},
      {"a*b*c*d*e*/f", "axbxcxdxe/f", true},
      {"a*b*c*d*e*/f", "axbxcxdxexxx/f", true},
      {"a*b*c*d*e*/f", "axbxcxdxe/xxx/f", false},
      {"a*b*c*d*e*/f", "axbxcxdxexxx/fff", false},
      {"a*b?c*x", "abxbbxdbxebxczzx", true},
      {"a*b?c*x", "abxbbxdbxebxczzy", false},
      {"ab[c]", "abc", true},
      {"ab[b-d]", "abc", true},
      {"ab[e-g]", "abc", false},
      {"ab[^c]", "abc", false},
      {"ab[^b-d]", "abc", false},
      {"ab[^e-g]", "abc", true},
      {"a\\*b", "a*b", true},
      {"a\\*b", "ab", false},
      {"a?b", "a\u263ab", true},  // '?' is one rune, not one byte
      {"a[^a]b", "a\u263ab", true},
      {"a???b", "a\u263ab", false},
      {"[a-\u03b6]*", "\u03b1", true},
      {"*[a-\u03b6]", "A", false},
      {"a?b", "a/b", false},
      {"a*b", "a/b", false},
      {"[\\]a]", "]", true},
      {"[\\-]", "-", true},
      {"[x\\-]", "-", true},
      {"[x\\-]", "z", false},
      {"[\\-x]", "x", true},
      {"*x", "xxx", true},
      {"*.txt", "dir/a.txt", false},
      {"*/*.txt", "dir/a.txt", true},
      {"abc", "abcd", false},
  };
  for (const auto& c : cases) {
    auto got = Match(c.pattern, c.name);
    ASSERT_TRUE(got.has_value()) << c.pattern << " " << c.name;
    EXPECT_EQ(*got, c.want) << c.pattern << " ~ " << c.name;
  }
}

TEST(PathMatchTest, RejectsMalformedPatterns) {
  struct Case {
    const char* pattern;
    const char* name;
  };
  const Case cases[] =
      {
          {"[]a]", "]"},   {"[-]", "-"},     {"[x-]", "x"}, {"[x-]", "z"}, {"[-x]", "a"},
          {"\\", "a"},     {"[a-b-c]", "a"}, {"[", "a"},    {"[^", "a"},   {"[^bc", "a"},
          {"a[", "a"},     {"a[", "ab"},     {"a[", "x"},   {"a/b[", "x"}, {"*x[", "ax"},
          {"[\xff]", "a"},  // an invalid byte in a class
      };
  for (const auto& c : cases) {
    auto got = Match(c.pattern, c.name);
    ASSERT_FALSE(got.has_value()) << c.pattern << " " << c.name;
    EXPECT_EQ(got.error().message(), "syntax error in pattern");
    EXPECT_TRUE(got.error().Is(ErrBadPattern()));
  }
}

TEST(PathPrefixTest, HasPrefixDirComparesElements) {
  struct Case {
    const char* path;
    const char* dir;
    bool want;
  };
  const Case cases[] = {
      {"/a/b", "/a/b", true},
      {"/a/b/", "/a/b", true},
      {"/a/b/c", "/a/b", true},
      {"/a/b/c", "/a/b/", true},
      {"/a/bc", "/a/b", false},  // not a string prefix test
      {"/a", "/a/b", false},
      {"/a/b/../c", "/a/b", false},  // cleaned first
      {"/a/./b//c", "/a/b", true},
      {"/anything", "/", true},
      {"/", "/", true},
      {"a/b", "/a", false},  // relative is never under absolute
      {"/a/b", "a", false},
      {"a/b", ".", true},
      {"..", ".", false},
      {"../x", ".", false},
      {"/a", ".", false},
      {"../x", "..", true},
      {"../../x", "..", false},  // climbs out of ".."
      {"a", "a", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HasPrefixDir(c.path, c.dir), c.want) << c.path << " under " << c.dir;
  }
}

// Changes the working directory for one test and puts it back.
class ScopedChdir {
 public:
  explicit ScopedChdir(const fs::path& dir) : previous_(fs::current_path()) {
    fs::current_path(dir);
  }
  ~ScopedChdir() { fs::current_path(previous_); }

 private:
  fs::path previous_;
};

class PathFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::canonical(tmp_.path()).string();
    tmp_.MakeDir("dir/sub");
    tmp_.WriteFile("dir/file", "x");
    fs::create_directory_symlink("dir", tmp_.Join("link-to-dir"));
    fs::create_directory_symlink(root_ + "/dir", tmp_.Join("abs-link"));
    fs::create_symlink("link-to-dir", tmp_.Join("chain"));
    fs::create_symlink("dir/sub", tmp_.Join("deep-link"));
    fs::create_symlink("..", tmp_.Join("dir/up"));
    fs::create_symlink("missing", tmp_.Join("dangling"));
    fs::create_symlink("loop2", tmp_.Join("loop1"));
    fs::create_symlink("loop1", tmp_.Join("loop2"));
  }

  std::string at(std::string_view rel) const { return root_ + "/" + std::string(rel); }

  testing::TempDir tmp_;
  std::string root_;
};

TEST_F(PathFilesTest, EvalSymlinksResolvesEveryLink) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {at("dir/file"), at("dir/file")},
      {at("link-to-dir/file"), at("dir/file")},
      {at("abs-link/file"), at("dir/file")},
      {at("chain"), at("dir")},
      {at("chain/./file"), at("dir/file")},
      {at("dir/up/dir/file"), at("dir/file")},
      {at("deep-link/.."), at("dir")},  // ".." applies after resolving, unlike Clean
      {at("link-to-dir//sub/"), at("dir/sub")},
      {at("dir/sub/../../dir/file"), at("dir/file")},
      {"/", "/"},
  };
  for (const auto& c : cases) {
    auto got = EvalSymlinks(c.in);
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.in;
  }
  EXPECT_NE(Clean(at("deep-link/..")), at("dir"));
}

TEST_F(PathFilesTest, EvalSymlinksReportsFailures) {
  struct Case {
    std::string in;
    std::string want;
    int errnum;
  };
  const Case cases[] = {
      {at("dangling"), "lstat " + at("missing") + ": no such file or directory", ENOENT},
      {at("nope/file"), "lstat " + at("nope") + ": no such file or directory", ENOENT},
      {at("link-to-dir/nope"), "lstat " + at("dir/nope") + ": no such file or directory", ENOENT},
      {at("dir/file/x"), "not a directory", 0},
      {at("dir/file/"), "not a directory", 0},
      {at("loop1"), "EvalSymlinks: too many links", 0},
  };
  for (const auto& c : cases) {
    auto got = EvalSymlinks(c.in);
    ASSERT_FALSE(got.has_value()) << c.in << " gave " << *got;
    EXPECT_EQ(got.error().message(), c.want);
    const auto* detail = got.error().As<SymlinkWalkError>();
    if (c.errnum == 0) {
      EXPECT_EQ(detail, nullptr);
    } else {
      ASSERT_NE(detail, nullptr) << c.in;
      EXPECT_EQ(detail->op, "lstat");
      EXPECT_EQ(detail->errnum, c.errnum);
    }
  }
}

TEST_F(PathFilesTest, RelativeInputGivesRelativeResult) {
  ScopedChdir cd(root_);
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"", "."},
      {".", "."},
      {"link-to-dir/file", "dir/file"},
      {"./chain/sub", "dir/sub"},
      {"dir/up", "."},
      {"dir/up/..", ".."},
      {"deep-link/../file", "dir/file"},
  };
  for (const auto& c : cases) {
    auto got = EvalSymlinks(c.in);
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.in;
  }
}

TEST_F(PathFilesTest, AbsPrefersPwdWhenItNamesTheWorkingDirectory) {
  ScopedChdir cd(at("link-to-dir"));
  {
    testing::ScopedEnv pwd("PWD", at("link-to-dir"));
    EXPECT_EQ(Abs("f").value(), at("link-to-dir/f"));
    EXPECT_EQ(Abs("./sub/../g/").value(), at("link-to-dir/g"));
    EXPECT_EQ(Abs("..").value(), root_);
  }
  {
    testing::ScopedEnv pwd("PWD", "/");  // another directory: ignored
    EXPECT_EQ(Abs("f").value(), at("dir/f"));
  }
  {
    testing::ScopedEnv pwd("PWD", "link-to-dir");  // relative: ignored
    EXPECT_EQ(Abs("f").value(), at("dir/f"));
  }
  EXPECT_EQ(Abs("/x/../y//").value(), "/y");
}

}  // namespace
}  // namespace quarn::platform
