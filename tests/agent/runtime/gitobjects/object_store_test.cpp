/*
 * Runs ReadRecentCommits on objects directories written by hand and checks which Outcome it
 * reports and, for readable ones, the exact text. A case writes loose objects or a pack through
 * ObjectFiles, then passes the name of its HEAD to readFrom. The expected outcomes separate
 * commits that were read from those left for git to settle (InDoubt), those git could not read
 * either (GitFails) and a passed deadline (OutOfTime). Tight ReadLimits make the budgets reachable
 * with small inputs, and the last test checks that the default limits still admit large but
 * ordinary history.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "agent/runtime/gitobjects/git_objects.h"
#include "agent/runtime/gitobjects/internal.h"
#include "support/git_packs.h"
#include "support/temp_dir.h"

namespace quarn::gitobjects {
namespace {

namespace gp = testing::gitpacks;
using Outcome = RecentCommits::Outcome;

// An objects directory written by hand.
struct ObjectFiles {
  // Each ObjectFiles has its own directory, so the objects of one case do not reach the next.
  testing::TempDir dir{"qrn-git-objects-"};

  std::string objects() const { return dir.Join("objects").string(); }

  // Writes the bytes as given, without deflating them or comparing them with the name, so a case
  // can store a header that does not fit its content.
  void loose(const gp::Name& name, std::string_view fileBytes) const {
    dir.WriteFile("objects/" + gp::loosePath(name), fileBytes);
  }
  // A loose commit of |text|; its name.
  gp::Name commit(const std::string& text) const {
    // The name and the stored bytes come from the same text, so this object is well formed, unlike
    // what loose() permits.
    const gp::Name name = gp::nameOf("commit", text);
    loose(name, gp::deflated(gp::framed("commit", text)));
    return name;
  }
  // The file names are fixed, so an instance holds one pack; a second call would write to the same
  // two files.
  void pack(const gp::PackWriter& writer) const {
    auto [pack, index] = writer.files();
    dir.WriteFile("objects/pack/pack-1.pack", pack);
    dir.WriteFile("objects/pack/pack-1.idx", index);
  }
  void pack(std::vector<gp::Entry> entries) const { pack(gp::packOf(std::move(entries))); }
};

RecentCommits readFrom(const ObjectFiles& files, const gp::Name& head, const ReadLimits& limits = {}) {
  return ReadRecentCommits(files.objects(), head, 5, limits);
}

std::string shortName(const gp::Name& name) { return gp::hexOf(name).substr(0, 7); }

TEST(GitObjectsTest, PacksWithinTheBoundsAreRead) {
  const std::string first = gp::commitText("first\n", {}, 100);
  const gp::Name firstName = gp::nameOf("commit", first);
  // The body after the blank line must not show up in the expected text, which has only the first
  // line of the message.
  const std::string second = gp::commitText("second\n\nbody\n", {firstName}, 200);
  const gp::Name secondName = gp::nameOf("commit", second);
  // Newest first: the walk starts at second and reaches first through its parent link.
  const std::string expected = shortName(secondName) + " second\n" + shortName(firstName) + " first\n";
  struct Case {
    const char* what;
    std::function<gp::PackWriter()> pack;
  };
  const Case cases[] = {
      {"whole objects",
       [&] {
         gp::PackWriter pack;
         pack.addWhole(1, "commit", first);
         pack.addWhole(1, "commit", second);
         return pack;
       }},
      {"a delta by offset",
       [&] {
         gp::PackWriter pack;
         // The inner call runs before the delta is added, so the base already sits earlier in the
         // pack. An offset delta can only point backwards.
         pack.addOffsetDelta(secondName, pack.addWhole(1, "commit", first), gp::deltaFrom(first, second));
         return pack;
       }},
      {"a delta by name, its base after it",
       [&] {
         gp::PackWriter pack;
         // The delta goes in before its base, so the base has to be found by name rather than by
         // position.
         pack.addNameDelta(secondName, firstName, gp::deltaFrom(first, second));
         pack.addWhole(1, "commit", first);
         return pack;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ObjectFiles files;
    files.pack(c.pack());
    const RecentCommits read = readFrom(files, secondName);
    EXPECT_EQ(read.Kind, Outcome::Read);
    EXPECT_EQ(read.Text, expected);
  }
}

// Each hostile form is declined (and git asked) before it costs more than
// the budget, whatever the size its headers announce.
TEST(GitObjectsTest, HostileObjectsAreDeclinedWithinTheirBounds) {
  const std::string commit = gp::commitText("hello\n");
  const gp::Name name = gp::nameOf("commit", commit);
  const gp::Name other = gp::nameOf("blob", "other");
  // A mebibyte of zeros deflates to very little, so a small pack can demand a lot of work on each
  // turn of a cycle.
  const std::string zeros(1 << 20, '\0');
  // The case's repository; its HEAD.
  using Build = std::function<gp::Name(const ObjectFiles&)>;
  auto packed = [&](std::vector<gp::Entry> entries) -> Build {
    // Entries and name are captured by value because the returned function outlives this call. In
    // chained, commit can be captured by reference, since it belongs to the test body.
    return [entries, name](const ObjectFiles& f) {
      f.pack(entries);
      return name;
    };
  };
  auto chained = [&](int depth) -> Build {
    return [&commit, name, depth](const ObjectFiles& f) {
      f.pack(gp::deltaChain(commit, depth));
      return name;
    };
  };
  struct Case {
    const char* what;
    Build build;
    // A case that names no limits gets the defaults, and one that names no outcome expects
    // InDoubt.
    ReadLimits limits = {};
    Outcome outcome = Outcome::InDoubt;
  };
  // A cycle, or a chain that builds more than git can in its time: git
  // cannot read the only copy either. A loose copy it may fall back on.
  const Case cases[] = {
      {"a delta naming itself as its base",
       packed({{name, gp::entryHeader(7, zeros.size()) + gp::bytesOf(name) + gp::deflated(zeros)}}), {},
       Outcome::GitFails},
      {"a delta naming itself, announcing 64 MiB",
       packed({{name, gp::entryHeader(7, 64 << 20) + gp::bytesOf(name) + gp::deflated(zeros)}}), {},
       Outcome::GitFails},
      {"a delta naming itself, and a loose copy",
       [&](const ObjectFiles& f) {
         f.pack({{name, gp::entryHeader(7, zeros.size()) + gp::bytesOf(name) + gp::deflated(zeros)}});
         f.commit(commit);
         return name;
       }},
      {"two deltas naming each other",
       packed({{name, gp::entryHeader(7, zeros.size()) + gp::bytesOf(other) + gp::deflated(zeros)},
               {other, gp::entryHeader(7, zeros.size()) + gp::bytesOf(name) + gp::deflated(zeros)}}),
       {}, Outcome::GitFails},
      {"a parent whose delta names itself",
       [&](const ObjectFiles& f) {
         f.pack({{name, gp::entryHeader(7, zeros.size()) + gp::bytesOf(name) + gp::deflated(zeros)}});
         // HEAD itself is a sound loose commit; the cycle is met only when the walk moves on to
         // its parent.
         return f.commit(gp::commitText("child\n", {name}, 2000));
       },
       {}, Outcome::GitFails},
      {"an offset delta based on itself",
       packed({{name, gp::entryHeader(6, zeros.size()) + gp::offsetBack(0) + gp::deflated(zeros)}})},
      {"a chain of offset deltas one past the depth bound", chained(ReadLimits{}.DeltaDepth + 1)},
      {"copies of a base that outgrow the budget",
       [](const ObjectFiles& f) {
         // The base and four deltas come to about 5 * 20,000 = 100,000 bytes once built, against a
         // budget of 64 << 10 = 65,536, although the pack itself is small.
         const std::string big = gp::commitText(std::string(20000, 'x') + "\n");
         f.pack(gp::deltaChain(big, 4));
         return gp::nameOf("commit", big);
       },
       ReadLimits{.Bytes = 64 << 10}},
      {"copies of a base that git cannot build in its time",
       [](const ObjectFiles& f) {
         // The same pack as in the case before, but Unbuildable is 60,000, below the budget of
         // 65,536, and the expected outcome turns from InDoubt to GitFails.
         const std::string big = gp::commitText(std::string(20000, 'x') + "\n");
         f.pack(gp::deltaChain(big, 4));
         return gp::nameOf("commit", big);
       },
       ReadLimits{.Bytes = 64 << 10, .Unbuildable = 3 * 20000}, Outcome::GitFails},
      {"a packed commit announcing 2^40 bytes",
       packed({{name, gp::entryHeader(1, uint64_t{1} << 40) + gp::deflated(commit)}})},
      {"a loose commit announcing 2^40 bytes",
       [&](const ObjectFiles& f) {
         // 1099511627776 is 2^40. The name and the commit text are genuine; only the announced
         // size is false.
         f.loose(name, gp::deflated("commit 1099511627776" + std::string(1, '\0') + commit));
         return name;
       }},
      {"a loose commit larger than the budget",
       [](const ObjectFiles& f) { return f.commit(gp::commitText(std::string(100000, 'x') + "\n")); },
       ReadLimits{.Bytes = 64 << 10}},
      {"more parents than objects may be read",
       [](const ObjectFiles& f) {
         std::vector<gp::Name> parents;
         // Three parents and the merge make four objects, one more than the limit of three.
         for (int i = 0; i < 3; ++i) parents.push_back(f.commit(gp::commitText("parent " + std::to_string(i) + "\n")));
         return f.commit(gp::commitText("merge\n", parents));
       },
       ReadLimits{.Objects = 3}},
      // Opened without waiting for a writer, then refused.
      {"a named pipe for a loose object",
       [&](const ObjectFiles& f) {
         // mkfifo does not create parent directories, so the one named by the first two hex digits
         // has to exist first.
         f.dir.MakeDir("objects/" + gp::loosePath(name).substr(0, 2));
         // Nothing ever writes to this pipe, so a reader that waited would hang the test rather
         // than fail it.
         EXPECT_EQ(::mkfifo(f.dir.Join("objects/" + gp::loosePath(name)).c_str(), 0600), 0);
         return name;
       }},
      {"a named pipe for a pack's index",
       [&](const ObjectFiles& f) {
         gp::PackWriter pack;
         pack.addWhole(1, "commit", commit);
         f.pack(pack);
         // The pack file stays intact; only its index is swapped for a pipe.
         std::filesystem::remove(f.dir.Join("objects/pack/pack-1.idx"));
         EXPECT_EQ(::mkfifo(f.dir.Join("objects/pack/pack-1.idx").c_str(), 0600), 0);
         return name;
       }},
      {"a deadline already passed", [](const ObjectFiles& f) { return f.commit(gp::commitText("hello\n")); },
       ReadLimits{.Deadline = std::chrono::steady_clock::now()}, Outcome::OutOfTime},
  };
  // The last case took its deadline while the table was being built, so it has passed by now even
  // though the commit is readable.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ObjectFiles files;
    const gp::Name head = c.build(files);
    EXPECT_EQ(readFrom(files, head, c.limits).Kind, c.outcome);
  }
}

// The bounds leave room: a chain as deep as git's writer makes, and a
// budget that a few long commits fit in.
TEST(GitObjectsTest, ChainsAndCommitsUpToTheBoundsAreRead) {
  const std::string commit = gp::commitText("deep\n");
  {
    ObjectFiles files;
    // Exactly the default depth is read, while one more is InDoubt in the table above; together
    // they pin the bound as inclusive.
    files.pack(gp::deltaChain(commit, ReadLimits{}.DeltaDepth));
    const RecentCommits read = readFrom(files, gp::nameOf("commit", commit));
    EXPECT_EQ(read.Kind, Outcome::Read);
    EXPECT_EQ(read.Text, shortName(gp::nameOf("commit", commit)) + " deep\n");
  }
  {
    ObjectFiles files;
    std::vector<gp::Name> parent;
    for (int i = 0; i < 5; ++i) {
      // Each commit has the previous one as its parent, with a different letter and a later time,
      // so parent[0] ends up as the newest of five.
      parent = {files.commit(gp::commitText(std::string(300000, static_cast<char>('a' + i)) + "\n", parent, 100 + i))};
    }
    const RecentCommits read = readFrom(files, parent[0]);
    EXPECT_EQ(read.Kind, Outcome::Read);
    // A line is 7 hex digits, a space, 300,000 letters and a newline: 300,009 bytes, or 1,500,045
    // for all five.
    EXPECT_EQ(read.Text.size(), 5 * (7 + 1 + 300000 + 1));
  }
}

}  // namespace
}  // namespace quarn::gitobjects
