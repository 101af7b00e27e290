/*
 * Checks the prompt's git section against the real git: each case builds a repository, asks the
 * section for its recent commits, and compares the text with what `git log --oneline -5` prints
 * there. A second check is the route taken. The "git" first on PATH is a script that notes each
 * call in a file, while the fixture's own helpers run the real binary by its path, so the notes
 * hold just the calls of the code under test. A case therefore empties the notes, runs the
 * section, then reads them to learn whether the answer came from the repository's files or from
 * git. The repository check is tested the same way against `rev-parse`.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <unordered_set>

#include "agent/runtime/prompt_sections.h"
#include "platform/crypto/crypto.h"
#include "platform/env/env.h"
#include "platform/process/process.h"
#include "platform/text/text.h"
#include "support/git_packs.h"
#include "support/temp_dir.h"

namespace quarn::runtime {
namespace {

namespace fs = std::filesystem;

// Stands in the commit text that commitSharingDigits hashes and in its commit-tree call; the two
// must agree or the predicted name is wrong.
constexpr std::string_view kEmptyTree = "4b825dc642cb6eb9a060e54bf8d69288fbee4904";

// Splits at '\n'. A final newline adds no empty line, but empty lines inside are kept: "a\n\nb\n"
// gives "a", "", "b", and empty text gives no lines. Without a newline, substr takes the rest as
// the last line.
std::vector<std::string> linesOf(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    lines.emplace_back(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
  }
  return lines;
}

// The runtime finds "git" on PATH as a script that notes its arguments
// and runs the real one; the cases build their repositories with the real
// one directly, in a home of their own.
struct PromptGitFilesTest : ::testing::Test {
  testing::TempDir dir;
  std::string realGit;
  // Kept in the fixture so that the settings last for the whole test. Being declared after dir,
  // they are destroyed before the directory some of them point into.
  std::vector<std::unique_ptr<testing::ScopedEnv>> env;

  void SetUp() override {
    platform::Command which;
    // Has to run before PATH is changed below, or it would find the noting script and that script
    // would run itself for ever.
    which.args = {"sh", "-c", "command -v git"};
    auto out = platform::Run(platform::Context::Background(), which);
    ASSERT_TRUE(out && out->status.Success());
    realGit = platform::TrimSpace(out->std_out);
    // "$*" joins the arguments with spaces, so one call becomes one line such as "-C /repo log
    // --oneline -5", which anyCall can search; "$@" hands them on unjoined. With exec, git's exit
    // status and output reach the caller unchanged.
    testing::WriteScript(dir, "bin/git",
                         "printf '%s\\n' \"$*\" >> '" + dir.Join("calls").string() + "'\nexec '" + realGit +
                             "' \"$@\"\n");
    fs::create_directories(dir.Join("home"));
    // Values from the machine that runs the tests would point git at another repository or add
    // settings, and the section then turns to git where a case expects it to read the files.
    for (const char* name : {"GIT_CONFIG_GLOBAL", "GIT_CONFIG_SYSTEM", "XDG_CONFIG_HOME", "GIT_DIR",
                             "GIT_CEILING_DIRECTORIES"}) {
      env.push_back(std::make_unique<testing::ScopedEnv>(name, std::nullopt));
    }
    env.push_back(std::make_unique<testing::ScopedEnv>("HOME", dir.Join("home").string()));
    env.push_back(std::make_unique<testing::ScopedEnv>("GIT_CONFIG_NOSYSTEM", "1"));
    // Put in front of the old PATH, not in its place: the script still needs `sh`, and the
    // long-line test needs `yes` and `head`.
    env.push_back(std::make_unique<testing::ScopedEnv>(
        "PATH", dir.Join("bin").string() + ":" + platform::GetenvOr("PATH", "/usr/bin:/bin")));
    // The cases stream megabytes through a script under the sanitizers on a
    // loaded machine: the section's own limit is not what they test.
    setPromptCommandTimeoutForTesting(kCaseLimit);
  }

  // The limit is set through a free function and does not go away with the fixture, so it is reset
  // here to keep it from reaching later tests in the same process.
  void TearDown() override { setPromptCommandTimeoutForTesting(platform::Duration()); }

  // Used by SetUp, and by the hostile-object cases to put the limit back after they raise it.
  static constexpr platform::Duration kCaseLimit{std::chrono::seconds(60)};

  // The real git's standard output; a failure fails the case.
  std::string git(const std::string& repo, std::vector<std::string> args, std::string_view date = "1000",
                  std::optional<std::string> input = std::nullopt) {
    platform::Command cmd;
    // The real binary, so that building a repository leaves nothing in the notes. |args| must not
    // be empty: the failure message below reads its first element.
    cmd.args = {realGit, "-C", repo};
    cmd.args.insert(cmd.args.end(), args.begin(), args.end());
    std::vector<std::string> environment = platform::Environ();
    // With identity and dates fixed, the same steps give the same commit names on every run.
    // commitSharingDigits also depends on these exact values, as it writes out the author and
    // committer lines itself.
    for (const char* who : {"AUTHOR", "COMMITTER"}) {
      environment.push_back(std::string("GIT_") + who + "_NAME=A U Thor");
      environment.push_back(std::string("GIT_") + who + "_EMAIL=a@example.com");
      // The "@" makes git take the number as seconds since the epoch; a small bare number such as
      // 100 could be read as some other kind of date.
      environment.push_back(std::string("GIT_") + who + "_DATE=@" + std::string(date) + " +0000");
    }
    cmd.env = std::move(environment);
    platform::RunOptions options;
    options.input = std::move(input);
    auto out = platform::Run(platform::Context::Background(), cmd, options);
    // An EXPECT, since ASSERT cannot be used in a function that returns a value; the case goes on
    // with whatever output there is, or "" if git did not start.
    EXPECT_TRUE(out && out->status.Success()) << args[0] << ": " << (out ? out->std_err : out.error().message());
    return out ? out->std_out : "";
  }

  // |name| may have several parts, as in "case/r". The branch name is fixed because cases check
  // out "trunk" and write refs/heads/trunk by hand, whatever default git would choose.
  std::string newRepository(std::string_view name) {
    const std::string repo = dir.Join(name).string();
    fs::create_directories(repo);
    git(repo, {"init", "-q", "-b", "trunk"});
    return repo;
  }

  // A commit of |message| exactly as given, at |seconds|.
  void commit(const std::string& repo, const std::string& message, int seconds = 1000) {
    // No case needs files, hence the empty commits. The verbatim cleanup keeps leading blank lines
    // and trailing blanks, which git would otherwise strip before the section ever saw them.
    git(repo, {"commit", "-q", "--allow-empty", "--allow-empty-message", "--cleanup=verbatim", "-m", message},
        std::to_string(seconds));
  }

  std::string head(const std::string& repo, std::string_view rev = "HEAD") {
    return platform::TrimSpace(git(repo, {"rev-parse", std::string(rev)}));
  }

  // What the section's last fact reads when git prints it.
  std::string gitLog(const std::string& where) {
    // Runs the real git, so asking for the expected text adds no call to the notes. On a branch
    // without commits `git log` fails, and that too becomes "(none)".
    platform::Command cmd;
    cmd.args = {realGit, "-C", where, "log", "--oneline", "-5"};
    auto out = platform::Run(platform::Context::Background(), cmd);
    std::string text = out && out->status.Success() ? platform::TrimSpace(out->std_out) : "";
    return text.empty() ? "(none)" : text;
  }

  // Reading also clears, so each call returns just what was noted since the one before. If no git
  // ran there is no file: the result is then empty and the remove does nothing.
  std::vector<std::string> takeCalls() {
    std::vector<std::string> lines = linesOf(dir.ReadFile("calls").value_or(""));
    fs::remove(dir.Join("calls"));
    return lines;
  }

  static bool anyCall(const std::vector<std::string>& calls, std::string_view part) {
    return std::any_of(calls.begin(), calls.end(), [&](const std::string& c) { return c.find(part) != c.npos; });
  }

  // Loose blobs (in one git process) or packed ones (through fast-import);
  // their names.
  std::vector<std::string> writeBlobs(const std::string& repo, int count, bool packed) {
    std::vector<std::string> ids;
    std::string stream;
    for (int i = 0; i < count; ++i) {
      const std::string content = "filler " + std::to_string(i) + "\n";
      // Git names an object by the SHA-1 of its type, size, a zero byte and the content: "filler
      // 0\n" has 9 bytes, so the text hashed starts with "blob 9". The zero byte is added as a
      // one-character string because "\0" in a literal would end it.
      ids.push_back(platform::HexEncode(
          platform::SHA1("blob " + std::to_string(content.size()) + std::string(1, '\0') + content)));
      if (packed) {
        // fast-import reads exactly as many bytes as the data line announces. It unpacks small
        // imports into loose objects again (by default up to about a hundred), so |packed| needs a
        // large |count| to mean what it says.
        stream += "blob\ndata " + std::to_string(content.size()) + "\n" + content + "\n";
      } else {
        const std::string path = "blobs/" + std::to_string(i);
        // `--stdin-paths` takes file names, one a line, so each content must first be a file. They
        // lie beside the repositories, and their paths are absolute because git runs inside
        // |repo|.
        dir.WriteFile(path, content);
        stream += dir.Join(path).string() + "\n";
      }
    }
    if (packed) {
      git(repo, {"fast-import", "--quiet"}, "1000", stream);
    } else {
      git(repo, {"hash-object", "-w", "--stdin-paths"}, "1000", stream);
    }
    return ids;
  }

  // A commit on HEAD whose name shares its first |digits| hex digits with
  // one of |ids|, found by trying messages.
  void commitSharingDigits(const std::string& repo, const std::vector<std::string>& ids, size_t digits) {
    // Nothing bounds the search, so |ids| must not be empty and |digits| must stay small. The
    // expected number of tries is 16^digits divided by the number of prefixes: 8 digits against
    // 17000 blobs take about 250,000, and 7 digits against 4096 take 65,536. Hashing here instead
    // of running git for each try is what makes that affordable.
    std::unordered_set<std::string> prefixes;
    for (const std::string& id : ids) prefixes.insert(id.substr(0, digits));
    const std::string parent = head(repo);
    for (int i = 0;; ++i) {
      const std::string message = "crafted " + std::to_string(i) + "\n";
      // Must match byte for byte what commit-tree writes below: the same identity, the date 1000
      // that git() uses by default, and the newline that `-m` adds to the message.
      const std::string body = "tree " + std::string(kEmptyTree) + "\nparent " + parent +
                               "\nauthor A U Thor <a@example.com> 1000 +0000\ncommitter A U Thor "
                               "<a@example.com> 1000 +0000\n\n" +
                               message;
      const std::string id = platform::HexEncode(
          platform::SHA1("commit " + std::to_string(body.size()) + std::string(1, '\0') + body));
      if (!prefixes.contains(id.substr(0, digits))) continue;
      const std::string made = platform::TrimSpace(
          git(repo, {"commit-tree", std::string(kEmptyTree), "-p", parent, "-m", "crafted " + std::to_string(i)}));
      // Proves that the predicted text was right; otherwise the digits matched above would belong
      // to a commit that does not exist.
      ASSERT_EQ(made, id);
      // commit-tree only stores the object. This moves the branch behind HEAD to it, which makes
      // it the first line of the log.
      git(repo, {"update-ref", "HEAD", id});
      return;
    }
  }
};

std::string recentCommitsOf(const std::string& section) {
  const size_t at = section.find("\nRecent commits:\n");
  // 17 is the length of the heading with both its newlines. Everything after it is taken, so the
  // commits have to be the last part of the section; without the heading the result is empty.
  return at == std::string::npos ? "" : section.substr(at + 17);
}

size_t firstNameLength(const std::string& commits, size_t line) {
  std::vector<std::string> lines = linesOf(commits);
  // The name ends at the first space of the line. A missing line gives 0, which fails the length
  // checks instead of reading past the end.
  return line < lines.size() ? lines[line].find(' ') : 0;
}

// The table of repositories runs in four tests, so that a sharded run spreads
// it: each case builds a repository and may run git log.
struct PromptGitRecentCommitsTest : PromptGitFilesTest {
  // Runs the rows from |from| up to but not including |to|.
  void checkCases(size_t from, size_t to);
};

void PromptGitRecentCommitsTest::checkCases(size_t from, size_t to) {
  const std::string longBody(3000, 'x');
  // Two commits and a file of the repository that names the newest.
  auto namingHead = [this](std::string file) {
    // |file| is captured by value, since the returned function outlives the call that made it. A
    // lone commit name in either file tells git that the commit has no parents, so its log ends
    // after "two" although "one" is still stored.
    return [this, file](const std::string& r) {
      commit(r, "one", 100);
      commit(r, "two", 200);
      dir.WriteFile("case/r/.git/" + file, head(r) + "\n");
    };
  };
  // A commit in a repository with one setting.
  auto configured = [this](std::string key, std::string value) {
    return [this, key, value](const std::string& r) {
      commit(r, "one");
      git(r, {"config", key, value});
    };
  };
  struct Case {
    const char* what;
    std::function<void(const std::string& repo)> build;
    bool fromFiles = true;  // false: `git log` runs
    // Relative to the "case" directory, not to the repository, so that a worktree beside it can be
    // named; empty means the repository itself.
    std::string where = "";
    std::vector<std::pair<std::string, std::string>> env = {};
    // For what equality with git cannot show: that the case really produced the name lengths it
    // was built for.
    std::function<void(const std::string& commits)> check = {};
  };
  // The tests select rows by index, so their order matters: those before index 20 must be answered
  // from the files, those from 20 on by git.
  const Case cases[] = {
      {"no commit yet", [](const std::string&) {}},
      {"one commit", [&](const std::string& r) { commit(r, "first"); }},
      {"more than five commits, times out of order",
       [&](const std::string& r) {
         // In a straight history a commit is reached only through its child, so times do not
         // reorder it. The five shown are 6, 5, 4, 3, 2, although commit 4 (time 400) is older
         // than commit 3 (time 500).
         int n = 0;
         for (int t : {100, 300, 200, 500, 400, 600, 700}) commit(r, "commit " + std::to_string(n++), t);
       }},
      {"merges: the newest first, ties in the order met",
       [&](const std::string& r) {
         // Expected order: the merge (600), "side two" (500), "main two" (400), then the two at
         // 300. "side one" comes before "main one" because its child was visited first, and "base"
         // is the sixth and falls off.
         commit(r, "base", 100);
         git(r, {"checkout", "-q", "-b", "side"});
         commit(r, "side one", 300);
         commit(r, "side two", 500);
         git(r, {"checkout", "-q", "trunk"});
         commit(r, "main one", 300);
         commit(r, "main two", 400);
         git(r, {"merge", "-q", "--no-ff", "-m", "merge side", "side"}, "600");
       }},
      {"an octopus merge of equal times",
       [&](const std::string& r) {
         commit(r, "base", 100);
         for (const char* b : {"a", "b", "c"}) {
           // Each branch starts from trunk again, so the three commits are siblings of equal time
           // and only the order in which they are met can rank them.
           git(r, {"checkout", "-q", "-b", b, "trunk"});
           commit(r, std::string("on ") + b, 200);
         }
         git(r, {"checkout", "-q", "trunk"});
         git(r, {"merge", "-q", "-m", "octopus", "a", "b", "c"}, "300");
       }},
      {"multi-line and multi-paragraph messages",
       [&](const std::string& r) {
         // The subject is the whole first paragraph with its lines joined by spaces: here "first
         // line second line", and "one two three" for the next.
         commit(r, "first line\nsecond line\n\nbody paragraph\nmore\n");
         commit(r, "one\ntwo\nthree\n\n\nfour");
       }},
      {"blank lines before, trailing blanks, tabs inside",
       [&](const std::string& r) { commit(r, "\n \t\n  indented\tword \t\nnext line \t\n\nbody  "); }},
      {"CRLF line ends", [&](const std::string& r) { commit(r, "one\r\ntwo\r\n\r\nbody\r\n"); }},
      {"non-ASCII and control characters",
       [&](const std::string& r) { commit(r, "\xC3\x9cn\xC3\xAF c\xC3\xB6" "d\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \x1b[31mred\f\v\n"); }},
      {"bytes that are not UTF-8", [&](const std::string& r) { commit(r, "caf\xE9 \xFF\xFE"); }},
      {"an empty message and one of blanks between others",
       [&](const std::string& r) {
         // The blank subjects stand between others on purpose: at the end of the output, trimming
         // would remove the space after the name and hide a difference.
         commit(r, "before");
         commit(r, "");
         commit(r, "  \n\t\n");
         commit(r, "after");
       }},
      {"packed by gc, deltified",
       [&](const std::string& r) {
         // The long shared body makes the commits worth storing as deltas of one another. The
         // commit graph is switched off because its presence alone would send the section to git.
         for (int i = 0; i < 8; ++i) commit(r, "change " + std::to_string(i) + "\n\n" + longBody, 100 + i);
         git(r, {"-c", "gc.writeCommitGraph=false", "gc", "-q", "--prune=now"});
         // No loose object may be left, or the commits could be read without touching the pack.
         const std::string verify = git(r, {"-c", "core.abbrev=40", "count-objects", "-v"});
         EXPECT_NE(verify.find("count: 0\n"), std::string::npos) << verify;
         std::string idx;
         for (const auto& e : fs::directory_iterator(r + "/.git/objects/pack")) {
           if (e.path().extension() == ".idx") idx = e.path().string();
         }
         // verify-pack prints this text only if the pack holds deltas, so the case cannot quietly
         // turn into one of plain packed objects.
         EXPECT_NE(git(r, {"verify-pack", "-v", idx}).find("chain length = "), std::string::npos);
       }},
      {"packed with deltas that name their base",
       [&](const std::string& r) {
         for (int i = 0; i < 8; ++i) commit(r, "change " + std::to_string(i) + "\n\n" + longBody, 100 + i);
         // Without base offsets, a delta gives its base by object name instead of by distance in
         // the pack, which is a different lookup for a reader. `-f` computes the deltas anew.
         git(r, {"-c", "repack.useDeltaBaseOffset=false", "repack", "-adfq", "--window=50", "--depth=50"});
         git(r, {"prune"});
       }},
      {"loose commits over a pack",
       [&](const std::string& r) {
         // Five of the six commits are shown, three loose and two packed, so the walk has to cross
         // from one store to the other.
         for (int i = 0; i < 3; ++i) commit(r, "packed " + std::to_string(i), 100 + i);
         git(r, {"-c", "gc.writeCommitGraph=false", "gc", "-q", "--prune=now"});
         for (int i = 0; i < 3; ++i) commit(r, "loose " + std::to_string(i), 200 + i);
       }},
      {"the branch only in packed-refs",
       [&](const std::string& r) {
         commit(r, "one");
         // Packing also removes the loose file under refs/heads, so the branch can be found only
         // in packed-refs.
         git(r, {"pack-refs", "--all"});
       }},
      {"a detached HEAD",
       [&](const std::string& r) {
         commit(r, "one", 100);
         commit(r, "two", 200);
         // HEAD now holds a commit name instead of a branch, and it is the older one: "two" must
         // not appear.
         git(r, {"checkout", "-q", "--detach", "HEAD~1"});
       }},
      {"a subdirectory",
       [&](const std::string& r) {
         commit(r, "one");
         fs::create_directories(r + "/sub/deeper");
       },
       true, "r/sub/deeper"},
      {"a linked worktree (a gitfile)",
       [&](const std::string& r) {
         commit(r, "one", 100);
         // The path is relative to |r|, so the worktree is case/wt. Its HEAD lives in a directory
         // of its own, while objects and branches are shared with the main repository.
         git(r, {"worktree", "add", "-q", "-b", "side", "../wt"});
         commit(dir.Join("case/wt").string(), "on the side", 200);
       },
       true, "wt"},
      {"many packed objects: eight digits, nine where a packed blob shares eight",
       [&](const std::string& r) {
         commit(r, "one");
         // Git picks the default length from the number of packed objects: 17000 is above 2^14, so
         // it needs 15 bits, and half of that rounded up is 8 digits. Fewer than 16384 objects
         // would leave it at 7.
         const std::vector<std::string> blobs = writeBlobs(r, 17000, true);
         commit(r, "two", 2000);
         commitSharingDigits(r, blobs, 8);
       },
       true, "", {},
       [](const std::string& commits) {
         // At least nine, not exactly: the commit was only matched on eight digits, and the ninth
         // may happen to agree too. The line after it is "two", which shows the ordinary length.
         EXPECT_GE(firstNameLength(commits, 0), 9u) << commits;
         EXPECT_EQ(firstNameLength(commits, 1), 8u) << commits;
       }},
      {"a loose blob sharing the commit's first seven digits",
       [&](const std::string& r) {
         commit(r, "one");
         // Loose objects do not count towards the default length, so it stays at 7 and only the
         // shared digits make the first name longer.
         commitSharingDigits(r, writeBlobs(r, 4096, false), 7);
       },
       true, "", {},
       [](const std::string& commits) {
         EXPECT_GE(firstNameLength(commits, 0), 8u) << commits;
         EXPECT_EQ(firstNameLength(commits, 1), 7u) << commits;
       }},

      // Doubt: git runs.
      {"a replaced commit",
       [&](const std::string& r) {
         commit(r, "one", 100);
         commit(r, "two", 200);
         // The name of "one" now leads to the content of "two", so a reader that took the stored
         // object at its word would print the wrong subject.
         git(r, {"replace", head(r, "HEAD~1"), head(r)});
       },
       false},
      {"replace references switched off", configured("core.useReplaceRefs", "false"), false},
      {"grafts", namingHead("info/grafts"), false},
      {"a shallow history", namingHead("shallow"), false},
      {"a commit in another encoding",
       [&](const std::string& r) {
         // The setting is given for this one command, so the configuration keeps no trace of it;
         // the sign is the encoding header inside the commit.
         git(r, {"-c", "i18n.commitEncoding=ISO-8859-1", "commit", "-q", "--allow-empty", "-m", "caf\xE9"});
       },
       false},
      {"an output encoding", configured("i18n.logOutputEncoding", "ISO-8859-1"), false},
      {"decorations", configured("log.decorate", "short"), false},
      {"a default format", configured("format.pretty", "full"), false},
      {"a format alias", configured("pretty.mine", "%H"), false},
      {"an abbreviation length", configured("core.abbrev", "12"), false},
      {"colours always", configured("color.ui", "always"), false},
      {"alternates",
       [&](const std::string& r) {
         commit(r, "one");
         // The repository names its own object directory, which adds no objects; the presence of
         // the file is the whole difference.
         dir.WriteFile("case/r/.git/objects/info/alternates", r + "/.git/objects\n");
       },
       false},
      {"a multi-pack index",
       [&](const std::string& r) {
         commit(r, "one");
         // The index needs a pack to cover, and the commit graph is kept out so that the
         // multi-pack index alone is the cause of doubt.
         git(r, {"-c", "gc.writeCommitGraph=false", "gc", "-q"});
         git(r, {"multi-pack-index", "write"});
       },
       false},
      {"a commit graph",
       [&](const std::string& r) {
         commit(r, "one");
         git(r, {"commit-graph", "write", "--reachable"});
       },
       false},
      {"a corrupt commit",
       [&](const std::string& r) {
         commit(r, "one");
         const std::string id = head(r);
         const fs::path object = r + "/.git/objects/" + id.substr(0, 2) + "/" + id.substr(2);
         // Git stores loose objects read-only, so resizing needs the write permission first.
         // Losing its last four bytes leaves the compressed stream incomplete.
         fs::permissions(object, fs::perms::owner_write, fs::perm_options::add);
         fs::resize_file(object, fs::file_size(object) - 4);
       },
       false},
      {"a promisor pack",
       [&](const std::string& r) {
         commit(r, "one");
         git(r, {"-c", "gc.writeCommitGraph=false", "gc", "-q"});
         for (const auto& e : fs::directory_iterator(r + "/.git/objects/pack")) {
           // An empty file with the pack's name and this extension is enough to mark the pack.
           if (e.path().extension() == ".pack") std::ofstream(fs::path(e.path()).replace_extension(".promisor"));
         }
       },
       false},
      {"a promisor remote", configured("remote.origin.promisor", "true"), false},
      {"a symbolic reference behind HEAD",
       [&](const std::string& r) {
         commit(r, "one");
         git(r, {"symbolic-ref", "refs/heads/alias", "refs/heads/trunk"});
         // HEAD now leads to alias and alias to trunk, one step more than the usual HEAD.
         git(r, {"symbolic-ref", "HEAD", "refs/heads/alias"});
       },
       false},
      {"HEAD naming a tag object",
       [&](const std::string& r) {
         commit(r, "one");
         git(r, {"tag", "-a", "v1", "-m", "tagged"});
         // An annotated tag is an object of its own, so this name is not the commit's; HEAD has to
         // be followed through the tag to reach one.
         dir.WriteFile("case/r/.git/HEAD", head(r, "refs/tags/v1") + "\n");
       },
       false},
      {"a configuration the reader cannot judge",
       [&](const std::string& r) {
         commit(r, "one");
         // The included file may hold any setting at all; here it does not even exist, so git's
         // output is unaffected and only the route differs.
         git(r, {"config", "include.path", "../other"});
       },
       false},
      {"a git variable in the environment", [&](const std::string& r) { commit(r, "one"); }, false, "",
       {{"GIT_NO_REPLACE_OBJECTS", "1"}}},
  };
  // A new row shifts the indexes, so the ranges in the four tests have to be adjusted together
  // with this number or rows would land in the wrong test or in none.
  ASSERT_EQ(std::size(cases), 41u) << "the tests below split the table";
  for (size_t i = from; i < to; ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    fs::remove_all(dir.Join("case"));
    const std::string repo = newRepository("case/r");
    c.build(repo);
    // Set after the build, so the variables affect the section and the git log it is compared with
    // but not the making of the repository. They end with the iteration.
    std::vector<std::unique_ptr<testing::ScopedEnv>> caseEnv;
    for (const auto& [name, value] : c.env) caseEnv.push_back(std::make_unique<testing::ScopedEnv>(name, value));
    const std::string where = dir.Join("case/" + (c.where.empty() ? std::string("r") : c.where)).string();
    // Drops earlier notes, so that those read after the prompt belong to it alone.
    takeCalls();
    const std::string commits = recentCommitsOf(gitStatusPrompt(where));
    const std::vector<std::string> calls = takeCalls();
    EXPECT_EQ(commits, gitLog(where));
    // Checked in both directions: a file case fails if git log was run, and a doubtful case fails
    // if it was not, even when the text is right.
    EXPECT_EQ(anyCall(calls, "log --oneline -5"), !c.fromFiles);
    if (c.check) c.check(commits);
  }
}

TEST_F(PromptGitRecentCommitsTest, HistoriesAndMessagesAreWhatGitLogPrints) { checkCases(0, 12); }

TEST_F(PromptGitRecentCommitsTest, PacksReferencesAndWorktreesAreWhatGitLogPrints) { checkCases(12, 18); }

TEST_F(PromptGitRecentCommitsTest, NamesSharingTheirFirstDigitsAreWhatGitLogPrints) { checkCases(18, 20); }

TEST_F(PromptGitRecentCommitsTest, WhatOnlyGitCanAnswerIsWhatGitLogPrints) { checkCases(20, 41); }

// git's log as the section shows it: each line cut to its first 200
// characters and "…".
std::string logAsShown(const std::string& log) {
  if (log == "(none)") return log;
  std::string out;
  for (const std::string& line : linesOf(log)) {
    const std::string_view kept = platform::FirstRunes(line, kPromptGitLogLineLimit);
    // The mark is added only if something was cut, so a line of exactly the limit stays as it is.
    out += std::string(kept) + (kept.size() < line.size() ? "\u2026" : "") + "\n";
  }
  return platform::TrimSpace(out);
}

TEST_F(PromptGitFilesTest, LongLinesAreCutWhicheverSideReadsThem) {
  const std::string repo = newRepository("case/r");
  // Five subjects of 300 KB: more than git's output was ever kept of.
  for (int i = 0; i < 5; ++i) {
    // The message goes through standard input because Linux does not accept a single argument of
    // this size. Each commit has its own letter, so swapped lines would show.
    git(repo, {"commit", "-q", "--allow-empty", "--cleanup=verbatim", "-F", "-"}, std::to_string(100 + i),
        std::string(300000, static_cast<char>('a' + i)) + "\n\nbody\n");
  }
  // Worked out once for both rounds. The file round must come first, since the commit graph
  // written for the second stays in the repository.
  const std::string expected = logAsShown(gitLog(repo));
  ASSERT_EQ(linesOf(expected).size(), 5u);
  for (bool fromFiles : {true, false}) {
    SCOPED_TRACE(fromFiles ? "from the files" : "from git");
    // A commit graph leaves the commits to git; its log is the same.
    if (!fromFiles) git(repo, {"commit-graph", "write", "--reachable"});
    takeCalls();
    const std::string commits = recentCommitsOf(gitStatusPrompt(repo));
    EXPECT_EQ(anyCall(takeCalls(), "log --oneline -5"), !fromFiles);
    EXPECT_EQ(commits, expected);
  }

  // A git that prints far more than five lines (30 MB): the lines that
  // fit in the section's limit, then the note.
  const std::string line(300, 'y');
  // Takes the place of the noting script, so no calls can be counted from here on. Only the log
  // command is faked; status still reaches the real git.
  testing::WriteScript(dir, "bin/git",
                       "case \"$*\" in *' log --oneline -5') yes '" + line + "' | head -n 100000; exit 0;; esac\nexec '" +
                           realGit + "' \"$@\"\n");
  const std::string commits = recentCommitsOf(gitStatusPrompt(repo));
  ASSERT_TRUE(commits.ends_with(kPromptGitLogTruncationNote)) << commits.substr(0, 300);
  // Without the note, what remains has to be whole lines; a line cut short by the limit would fail
  // the comparison below.
  const std::string shown = commits.substr(0, commits.size() - kPromptGitLogTruncationNote.size());
  const std::string cut = line.substr(0, kPromptGitLogLineLimit) + "\u2026";
  // The mark takes three bytes in UTF-8, so with 200 letters and a newline each line costs 204.
  // The division drops the remainder: a limit of 1000, say, would leave four lines.
  EXPECT_EQ(linesOf(shown), std::vector<std::string>(kPromptGitLogLimit / (cut.size() + 1), cut));
}

// Objects the reader declines: the section has what git prints, cut, or
// "(none)" without asking git where git would run to its limit on them.
TEST_F(PromptGitFilesTest, HostileObjectsGiveGitsAnswerOrNone) {
  namespace gp = testing::gitpacks;
  const std::string hello = gp::commitText("hello\n");
  const gp::Name helloName = gp::nameOf("commit", hello);
  const gp::Name other = gp::nameOf("blob", "other");
  // A megabyte of one byte compresses to very little, so the packs stay small while each entry
  // declares a large size.
  const std::string zeros(1 << 20, '\0');
  const std::string big = gp::commitText(std::string(1 << 20, 'x') + "\n");
  struct Case {
    const char* what;
    gp::PackWriter pack;
    gp::Name head;
    bool gitSpins;  // git would follow the objects until its limit
  };
  // In the first two rows following the bases never arrives at a real object. The other two can be
  // resolved and merely exceed what the reader is willing to do, so there git is asked and its
  // answer is expected.
  const Case cases[] = {
      {"a delta naming itself as its base",
       gp::packOf({{helloName, gp::entryHeader(7, zeros.size()) + gp::bytesOf(helloName) + gp::deflated(zeros)}}),
       helloName, true},
      {"two deltas naming each other",
       gp::packOf({{helloName, gp::entryHeader(7, zeros.size()) + gp::bytesOf(other) + gp::deflated(zeros)},
                {other, gp::entryHeader(7, zeros.size()) + gp::bytesOf(helloName) + gp::deflated(zeros)}}),
       helloName, true},
      {"a chain of offset deltas past the depth bound", gp::deltaChain(hello, 4100), helloName, false},
      {"copies of a base that outgrow the budget", gp::deltaChain(big, 5), gp::nameOf("commit", big), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir.Join("case"));
    const std::string repo = newRepository("case/r");
    // The files are written straight into the repository, because git's own commands would not
    // produce such packs.
    auto [pack, index] = c.pack.files();
    dir.WriteFile("case/r/.git/objects/pack/pack-1.pack", pack);
    dir.WriteFile("case/r/.git/objects/pack/pack-1.idx", index);
    // The new repository has no commit yet; this makes the crafted object the tip of the branch
    // that HEAD names.
    dir.WriteFile("case/r/.git/refs/heads/trunk", gp::hexOf(c.head) + "\n");
    // No limit ends a git that spins: the section ends without one, its
    // status too (which reads HEAD's commit) ended at once.
    if (c.gitSpins) setPromptCommandTimeoutForTesting(platform::Duration(std::chrono::hours(1)));
    takeCalls();
    const std::string commits = recentCommitsOf(gitStatusPrompt(repo));
    // Put back at once, so that the next row, which may need git's answer, does not run with an
    // hour's limit.
    setPromptCommandTimeoutForTesting(kCaseLimit);
    // The log command must have run in exactly those rows where git can finish.
    EXPECT_NE(anyCall(takeCalls(), "log --oneline -5"), c.gitSpins);
    // gitLog is evaluated only where git does not spin; it calls the real git directly, and in the
    // other rows it might not come back.
    EXPECT_EQ(commits, c.gitSpins ? "(none)" : logAsShown(gitLog(repo)));
  }
}

TEST_F(PromptGitFilesTest, RepositoryAboveIsFoundWithoutGit) {
  struct Case {
    const char* what;
    std::function<void(const std::string& repo)> build;
    std::string where;
    bool asksGit;  // `rev-parse --is-inside-work-tree` runs
    std::vector<std::pair<std::string, std::string>> env = {};  // "@" stands for the case's directory
  };
  const std::string root = dir.Join("case").string();
  // Rows with |asksGit| false are plain layouts that the files settle. In the others something in
  // the environment, configuration or layout could change the verdict, so git must be asked even
  // if it then agrees.
  const Case cases[] = {
      {"a subdirectory", [](const std::string& r) { fs::create_directories(r + "/sub/deeper"); }, "r/sub/deeper",
       false},
      {"a linked worktree's subdirectory",
       [&](const std::string& r) {
         git(r, {"worktree", "add", "-q", "-b", "side", "../wt"});
         fs::create_directories(root + "/wt/sub");
       },
       "wt/sub", false},
      {"the branch only in packed-refs",
       [&](const std::string& r) {
         git(r, {"pack-refs", "--all"});
         fs::create_directories(r + "/sub");
       },
       "r/sub", false},
      {"no repository", [&](const std::string&) { fs::create_directories(root + "/plain"); }, "plain", true},
      {"GIT_CEILING_DIRECTORIES", [](const std::string& r) { fs::create_directories(r + "/sub"); }, "r/sub", true,
       {{"GIT_CEILING_DIRECTORIES", "@/r"}}},
      {"GIT_DIR", [](const std::string& r) { fs::create_directories(r + "/sub"); }, "r/sub", true,
       {{"GIT_DIR", "@/r/.git"}}},
      {"GIT_WORK_TREE", [](const std::string& r) { fs::create_directories(r + "/sub"); }, "r/sub", true,
       {{"GIT_WORK_TREE", "@/r"}}},
      {"a bare repository by its setting",
       [&](const std::string& r) {
         // .git is in its usual place, yet with this setting git no longer treats the directory
         // around it as a work tree.
         git(r, {"config", "core.bare", "true"});
         fs::create_directories(r + "/sub");
       },
       "r/sub", true},
      {"a work tree elsewhere",
       [&](const std::string& r) {
         // The work tree is now another directory, so r/sub lies outside it although .git is right
         // above.
         git(r, {"config", "core.worktree", root + "/elsewhere"});
         fs::create_directories(r + "/sub");
         fs::create_directories(root + "/elsewhere");
       },
       "r/sub", true},
      {"inside a bare repository within the work tree",
       [&](const std::string& r) { git(r, {"init", "-q", "--bare", "inner.git"}); }, "r/inner.git/objects", true},
      {"inside the repository's own directory", [](const std::string&) {}, "r/.git/refs", true},
      {"a .git file that is not a gitfile",
       [&](const std::string&) { dir.WriteFile("case/odd/.git", "garbage\n"), fs::create_directories(root + "/odd/sub"); },
       "odd/sub", true},
      {"a gitfile naming nothing",
       [&](const std::string&) { dir.WriteFile("case/odd/.git", "gitdir: /nowhere\n"), fs::create_directories(root + "/odd/sub"); },
       "odd/sub", true},
      {"a HEAD git does not take",
       [&](const std::string& r) {
         // Git accepts a directory as a repository only if its HEAD looks valid, so this one is
         // passed over and the search goes on upwards.
         dir.WriteFile("case/r/.git/HEAD", "garbage\n");
         fs::create_directories(r + "/sub");
       },
       "r/sub", true},
      {"a work tree of another owner",
       [&](const std::string& r) {
         fs::create_directories(r + "/sub");
         // Only root may give a directory away. For other users the row becomes an ordinary
         // subdirectory, which is why its |asksGit| depends on the user as well.
         if (::geteuid() == 0) ASSERT_EQ(::chown(r.c_str(), 12345, 12345), 0);
         else ASSERT_EQ(::chmod(r.c_str(), 0755), 0);
       },
       "r/sub", ::geteuid() == 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(root);
    const std::string repo = newRepository("case/r");
    commit(repo, "one");
    c.build(repo);
    std::vector<std::unique_ptr<testing::ScopedEnv>> caseEnv;
    for (const auto& [name, value] : c.env) {
      // The directory is filled in here because the table holds plain strings: "@/r" becomes the
      // full path of case/r.
      caseEnv.push_back(
          std::make_unique<testing::ScopedEnv>(name, value.starts_with("@") ? root + value.substr(1) : value));
    }
    const std::string where = root + "/" + c.where;
    platform::Command rev;
    rev.args = {realGit, "-C", where, "rev-parse", "--is-inside-work-tree"};
    auto out = platform::Run(platform::Context::Background(), rev);
    // Success alone is not enough: inside the .git directory the command succeeds and prints
    // "false".
    const bool gitSays = out && out->status.Success() && platform::TrimSpace(out->std_out) == "true";
    takeCalls();
    EXPECT_EQ(isGitRepository(where), gitSays);
    // The route is checked apart from the answer, so a right guess made without asking git still
    // fails where git should have decided.
    EXPECT_EQ(anyCall(takeCalls(), "rev-parse --is-inside-work-tree"), c.asksGit);
  }

  // The whole section in a subdirectory: one git, for the status.
  fs::remove_all(root);
  const std::string repo = newRepository("case/r");
  commit(repo, "one");
  fs::create_directories(repo + "/sub");
  // From here the notes cover both the repository check and the whole section. The gitLog in the
  // comparison runs the real git and does not count.
  takeCalls();
  ASSERT_TRUE(isGitRepository(repo + "/sub"));
  EXPECT_EQ(recentCommitsOf(gitStatusPrompt(repo + "/sub")), gitLog(repo + "/sub"));
  const std::vector<std::string> calls = takeCalls();
  // Exactly one call means that neither rev-parse nor log was started; the next check shows that
  // the one left is the status.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_NE(calls[0].find(" status --short --branch "), std::string::npos) << calls[0];
}

}  // namespace
}  // namespace quarn::runtime
