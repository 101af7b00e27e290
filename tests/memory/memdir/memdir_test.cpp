/*
 * Exercises topic files from disk to selection: parsing frontmatter, scanning a directory into
 * headers, wording a memory's age and picking relevant files through a selector callback. The
 * tests build real trees in a temporary directory and set modification times by hand where order
 * matters, because the scan returns the newest file first. Selection sits on top of the scan:
 * files already read are taken out, the rest are offered to the selector, and the names it returns
 * are checked against that offer.
 */
#include "memory/memdir/memdir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "memory/memdir/internal.h"
#include "support/temp_dir.h"

namespace quarn::memdir {
namespace {

using quarn::testing::ScopedEnv;
using quarn::testing::TempDir;

constexpr int64_t kHourMs = int64_t{60} * 60 * 1000;
constexpr int64_t kDayMs = 24 * kHourMs;
// The 42 ms remainder makes a time cut to whole seconds show up in the comparisons below.
constexpr int64_t kBaseMs = 1741529107042;  // 2025-03-09T14:05:07.042Z

// utimes takes seconds and microseconds, so 1741529107042 is split into 1741529107 s and 42000 µs.
// The function returns void because ASSERT_EQ can only be used in one that does.
void setModified(const std::filesystem::path& path, int64_t ms) {
  struct timeval times[2];
  times[0].tv_sec = times[1].tv_sec = ms / 1000;
  times[0].tv_usec = times[1].tv_usec = (ms % 1000) * 1000;
  ASSERT_EQ(::utimes(path.c_str(), times), 0) << path;
}

std::string topic(std::string_view description, std::string_view type) {
  return "---\nname: x\ndescription: " + std::string(description) + "\ntype: " + std::string(type) + "\n---\nbody\n";
}

std::vector<std::string> names(const std::vector<Header>& headers) {
  std::vector<std::string> out;
  for (const Header& h : headers) out.push_back(h.Filename);
  return out;
}

TEST(MemdirModes, ManagedRuntimeAddsGroupAccess) {
  {
    ScopedEnv isolation("QUARN_RUNTIME_ISOLATION", std::nullopt);
    EXPECT_EQ(StoreDirectoryMode(), 0700u);
    EXPECT_EQ(StoreFileMode(), 0600u);
  }
  // The value is matched after trimming and without regard to case. Another word, such as strict
  // below, leaves the owner-only modes in place.
  for (const char* value : {"enforced", "  ENFORCED "}) {
    ScopedEnv isolation("QUARN_RUNTIME_ISOLATION", value);
    EXPECT_EQ(StoreDirectoryMode(), 0770u) << value;
    EXPECT_EQ(StoreFileMode(), 0660u) << value;
  }
  ScopedEnv other("QUARN_RUNTIME_ISOLATION", "strict");
  EXPECT_EQ(StoreDirectoryMode(), 0700u);
}

TEST(MemdirFrontmatter, Table) {
  struct Case {
    std::string text;
    std::string description;  // "-" for absent
    std::string type;
  };
  // The rows fix these rules: keys match in either case, surrounding quotes are dropped, CRLF line
  // ends are accepted, a later duplicate wins, and the first colon splits, so "a: b" stays whole
  // as a value. Lines without a colon or with an empty key are passed over. A block that never
  // closes yields no keys, even when its description line is well formed.
  const std::vector<Case> cases = {
      {"---\ndescription: plain\ntype: user\n---\n", "plain", "user"},
      {"---\r\nDescription: \"quoted\"\r\nTYPE: 'feedback'\r\n---\r\n", "quoted", "feedback"},
      {"---\ndescription: first\ndescription: second\n---", "second", "-"},
      {"---\nno colon here\n: empty key\ndescription: a: b\n---\n", "a: b", "-"},
      {"description: outside\n", "-", "-"},
      {"---\ndescription: unclosed\n", "-", "-"},
      {"---", "-", "-"},
      {"---\n---\n", "-", "-"},
  };
  for (const Case& c : cases) {
    auto keys = parseFrontmatter(c.text);
    auto description = keys.find("description");
    EXPECT_EQ(description == keys.end() ? "-" : description->second, c.description) << c.text;
    auto type = keys.find("type");
    EXPECT_EQ(type == keys.end() ? "-" : type->second, c.type) << c.text;
  }
}

TEST(MemdirScan, OrderNamesAndSkippedFiles) {
  TempDir dir;
  const std::filesystem::path root = dir.MakeDir("memory");
  // b.md and a.md share one time, so their places in the result show that ties go by name: a.md
  // comes first although b.md was written first.
  setModified(dir.WriteFile("memory/b.md", topic("bee", "project")), kBaseMs);
  setModified(dir.WriteFile("memory/a.md", topic("ay", "User")), kBaseMs);
  setModified(dir.WriteFile("memory/new.md", topic("newest", "reference")), kBaseMs + kDayMs);
  setModified(dir.WriteFile("memory/logs/2025/03/2025-03-09.md", "- 10:00 note\n"), kBaseMs - kDayMs);
  // MEMORY.md is skipped in the root and in sub alike. The suffix match is case-sensitive, which
  // keeps upper.MD out.
  dir.WriteFile("memory/MEMORY.md", topic("index", "user"));
  dir.WriteFile("memory/sub/MEMORY.md", topic("index", "user"));
  dir.WriteFile("memory/upper.MD", topic("upper", "user"));
  dir.WriteFile("memory/notes.txt", topic("text", "user"));
  dir.MakeDir("memory/empty.md");  // a directory named like a topic file
  // A link to a directory outside is not followed; a link to a file is read.
  dir.WriteFile("outside/hidden.md", topic("outside", "user"));
  std::filesystem::create_directory_symlink(dir.Join("outside"), root / "linked");
  std::filesystem::create_symlink(dir.Join("outside/hidden.md"), root / "alias.md");
  // The time is set on the target, and alias.md sorts last because of it: the scan uses the time
  // of the linked file, not that of the link, which was made just now.
  setModified(dir.Join("outside/hidden.md"), kBaseMs - 2 * kDayMs);

  std::vector<Header> headers = ScanMemoryFiles({}, root.string());
  EXPECT_EQ(names(headers), (std::vector<std::string>{"new.md", "a.md", "b.md", "logs/2025/03/2025-03-09.md", "alias.md"}));
  ASSERT_EQ(headers.size(), 5u);
  EXPECT_EQ(headers[0].Type, "reference");
  EXPECT_EQ(headers[1].Type, "");  // "User" is no type
  EXPECT_EQ(headers[1].Description, "ay");
  EXPECT_EQ(headers[2].FilePath, (root / "b.md").string());
  EXPECT_EQ(headers[2].MtimeMs, kBaseMs);
  EXPECT_EQ(FormatMemoryManifest({headers[2]}), "- [project] b.md (2025-03-09T14:05:07.042Z): bee");
  // The log has no frontmatter, so both the type tag and the description are left out of its line.
  EXPECT_EQ(FormatMemoryManifest({headers[3]}), "- logs/2025/03/2025-03-09.md (2025-03-08T14:05:07.042Z)");
  EXPECT_EQ(FormatMemoryManifest({}), "");
  // The first newline sits at the length of one entry, so entries are joined by a newline with
  // nothing before it.
  EXPECT_EQ(FormatMemoryManifest({headers[2], headers[2]}).find('\n'), FormatMemoryManifest({headers[2]}).size());

  EXPECT_TRUE(ScanMemoryFiles({}, dir.Join("missing").string()).empty());
  EXPECT_TRUE(ScanMemoryFiles({}, "  ").empty());
}

TEST(MemdirScan, FirstLinesLimitAndLongLines) {
  TempDir dir;
  dir.MakeDir("memory");
  std::string late = "---\n";
  for (int i = 0; i < 29; ++i) late += "k" + std::to_string(i) + ": v\n";
  late += "description: too late\n---\n";  // closes on line 32
  dir.WriteFile("memory/late.md", late);
  // A line of exactly kMaxFrontmatterLineBytes is already too long. As the first line it keeps the
  // file out of the scan; as the second, the file is still listed, but with an empty description.
  const std::string longLine(kMaxFrontmatterLineBytes, 'x');
  dir.WriteFile("memory/long-first.md", longLine + "\n---\n");
  dir.WriteFile("memory/long-second.md", "---\n" + longLine + "\ndescription: never read\n---\n");
  // "description: " has 13 bytes, so this line ends 7 bytes under the limit, and the type on the
  // line after it is still read.
  dir.WriteFile("memory/almost.md", "---\ndescription: " + std::string(kMaxFrontmatterLineBytes - 20, 'y') +
                                        "\ntype: user\n---\n");

  std::vector<Header> headers = ScanMemoryFiles({}, dir.Join("memory").string());
  std::vector<std::string> found = names(headers);
  // No times were set for these files, so the names are sorted to keep the comparison free of scan
  // order.
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<std::string>{"almost.md", "late.md", "long-second.md"}));
  for (const Header& h : headers) {
    if (h.Filename == "late.md" || h.Filename == "long-second.md") {
      EXPECT_EQ(h.Description, "") << h.Filename;
    }
    if (h.Filename == "almost.md") {
      EXPECT_EQ(h.Type, "user");
    }
  }
}

TEST(MemdirScan, KeepsTheNewestTwoHundred) {
  TempDir dir;
  dir.MakeDir("memory");
  for (int i = 0; i < 250; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "memory/t%03d.md", i);
    // Each file is one second newer than the one before, so the newest 200 of 250 are t249 down to
    // t050.
    setModified(dir.WriteFile(name, topic("n", "project")), kBaseMs + i * 1000);
  }
  std::vector<Header> headers = ScanMemoryFiles({}, dir.Join("memory").string());
  ASSERT_EQ(headers.size(), 200u);
  EXPECT_EQ(headers.front().Filename, "t249.md");
  EXPECT_EQ(headers.back().Filename, "t050.md");
}

TEST(MemdirScan, PipesAndCancellationGiveNothingAndNeverBlock) {
  TempDir dir;
  dir.MakeDir("memory");
  dir.WriteFile("memory/real.md", topic("real", "user"));
  // Opening a FIFO for reading normally blocks until a writer appears. None ever does here, so a
  // scan that opened it that way would hang the test.
  ASSERT_EQ(::mkfifo(dir.Join("memory/pipe.md").c_str(), 0600), 0);
  EXPECT_EQ(names(ScanMemoryFiles({}, dir.Join("memory").string())), (std::vector<std::string>{"real.md"}));
  EXPECT_FALSE(readFirstLines(dir.Join("memory/pipe.md").string(), 30).has_value());

  // The context is cancelled before the scan starts, and real.md, found a moment ago, is no longer
  // returned.
  auto cancelled = platform::WithCancel(platform::Context());
  cancelled.cancel();
  EXPECT_TRUE(ScanMemoryFiles(cancelled.ctx, dir.Join("memory").string()).empty());
}

TEST(MemdirAge, HeadersAndNotes) {
  const platform::Time now = platform::FromUnixMilli(kBaseMs);
  struct Case {
    int64_t modified;
    std::string header;
    std::string note;
  };
  const std::string stale2 =
      "This memory is 2 days old. Memories are point-in-time observations, not live state \u2014 claims about "
      "code behavior or file:line citations may be outdated. Verify against current code before asserting as fact.";
  // Age counts whole days: 23 hours is 0, 47 hours is 1 and 48 hours is 2, where the stale warning
  // first appears. A modification time one day in the future also reads as today, not as a
  // negative age.
  const std::vector<Case> cases = {
      {kBaseMs + kDayMs, "Memory (saved today): /m/x.md:", ""},
      {kBaseMs - 23 * kHourMs, "Memory (saved today): /m/x.md:", ""},
      {kBaseMs - 47 * kHourMs, "Memory (saved yesterday): /m/x.md:", ""},
      {kBaseMs - 48 * kHourMs, stale2 + "\n\nMemory: /m/x.md:", "<system-reminder>" + stale2 + "</system-reminder>\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MemoryHeader("/m/x.md", c.modified, now), c.header);
    EXPECT_EQ(MemoryFreshnessNote(c.modified, now), c.note);
  }
  EXPECT_EQ(MemoryAge(kBaseMs - 5 * kDayMs, now), "5 days ago");
  EXPECT_EQ(MemoryAge(kBaseMs - kDayMs, now), "yesterday");
}

TEST(MemdirRelevant, SelectionOverTheScan) {
  TempDir dir;
  dir.MakeDir("memory");
  for (const char* name : {"a.md", "b.md", "c.md", "d.md", "e.md", "f.md", "g.md"}) {
    dir.WriteFile(std::string("memory/") + name, topic(name, "project"));
  }
  const std::string topicDir = dir.Join("memory").string();
  const std::string read = dir.Join("memory/b.md").string();

  int calls = 0;
  SelectRequest asked;
  Selector selector = [&](const platform::Context&, const SelectRequest& request) -> platform::Result<std::vector<std::string>> {
    ++calls;
    asked = request;
    // The answer mixes in names that must not get through: b.md was not offered, zz.md does not
    // exist and a.md comes twice. g.md is valid but would be the sixth pick, and the result stops
    // at five.
    return std::vector<std::string>{"a.md", "b.md", "zz.md", "a.md", "c.md", "d.md", "e.md", "f.md", "g.md"};
  };
  auto chosen = FindRelevantMemories({}, "the query", topicDir, {"Bash"}, {read}, selector);
  ASSERT_TRUE(chosen.has_value());
  std::vector<std::string> paths;
  for (const RelevantMemory& m : *chosen) paths.push_back(std::filesystem::path(m.Path).filename().string());
  // b.md was read already: never offered, so never taken; a.md only once.
  EXPECT_EQ(paths, (std::vector<std::string>{"a.md", "c.md", "d.md", "e.md", "f.md"}));
  EXPECT_EQ(asked.Query, "the query");
  EXPECT_EQ(asked.RecentTools, (std::vector<std::string>{"Bash"}));
  // Seven files less the one already read.
  EXPECT_EQ(asked.Memories.size(), 6u);

  // Nothing left to offer: the selector is not asked.
  std::set<std::string, std::less<>> all;
  // The set of read files holds full paths as the scan reports them, not bare file names.
  for (const Header& h : ScanMemoryFiles({}, topicDir)) all.insert(h.FilePath);
  calls = 0;
  auto none = FindRelevantMemories({}, "q", topicDir, {}, all, selector);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(calls, 0);
  // A null selector gives an empty list, not an error, even though all seven files are still
  // unread.
  EXPECT_TRUE(FindRelevantMemories({}, "q", topicDir, {}, {}, nullptr)->empty());

  const platform::Error failure("selector broke");
  auto failed = FindRelevantMemories({}, "q", topicDir, {}, {},
                                     [&](const platform::Context&, const SelectRequest&)
                                         -> platform::Result<std::vector<std::string>> { return std::unexpected(failure); });
  // A selector error fails the whole call and can still be recognised through Is; it is not turned
  // into an empty selection.
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().Is(failure));
}

}  // namespace
}  // namespace quarn::memdir
