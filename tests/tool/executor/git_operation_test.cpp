/*
 * Checks how a shell command and its output are read together as a git or pull request operation.
 * For commit, push, merge and rebase the command shows what was tried and the output whether it
 * happened, so a fitting command with the wrong output detects nothing. Pull request commands are
 * recognised from the command alone, and the output adds number and address where it has them.
 * Tables cover the detector and its parsing helpers with fixed text; the fixture at the end feeds
 * in what real git prints.
 */
#include "tool/executor/git_operation.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/context/context.h"
#include "platform/process/process.h"
#include "platform/text/text.h"
#include "support/temp_dir.h"

namespace quarn::executor {
namespace {

// One line per detected field, so that a failing case shows all of them.
std::string describe(const GitOperationDetection& d) {
  const protocol::GitOperationEvent& e = d.Event;
  std::string out = d.Detected ? "detected" : "none";
  out += " ops=";
  // Printed even when the list is empty, so "detected ops=" is a possible result: a cherry-pick
  // gives a commit but names no operation.
  for (size_t i = 0; i < e.Operations.size(); ++i) out += (i ? "," : "") + e.Operations[i];
  // The optional parts appear only when set, so leaving one out of an expected text asserts that
  // it is absent.
  if (e.Commit) out += " commit=" + e.Commit->Kind + ":" + e.Commit->SHA;
  if (e.Push) out += " push=" + e.Push->Branch;
  if (e.Branch) out += " branch=" + e.Branch->Action + ":" + e.Branch->Ref;
  // Written as action, number, repository and address; "merged:42::" is thus a number with neither
  // repository nor address.
  if (e.PR) {
    out += " pr=" + e.PR->Action + ":" + std::to_string(e.PR->Number) + ":" + e.PR->Repository +
           ":" + e.PR->URL;
  }
  return out;
}

// Commit hashes come from the bracketed line and are cut to six characters: 9fceb02 gives 9fceb0,
// while abc stays whole. Options before the subcommand, such as -C repo or -c user.name=a, are
// skipped, but commit-tree is not taken for commit. The bracketed line alone is not enough, as the
// echo row shows.
TEST(GitOperationTest, DetectionTable) {
  // A push is read from the line that reports the ref, whether a new branch, a range or a forced
  // update. "Everything up-to-date" has no such line and detects nothing.
  struct Case {
    // Merge and rebase need a ref in the command as well as a success message, so a bare "git
    // merge" or "git rebase --continue" detects nothing. There is one branch slot: "git merge
    // topic; git rebase main" lists both operations but keeps only rebased:main.
    std::string command, output, want;
  } cases[] = {
      {"git commit -m x", "[main (root-commit) 9fceb02] x\n 1 file changed",
       "detected ops=commit commit=committed:9fceb0"},
      {"git commit --amend -m x", "[main 9fceb02] x", "detected ops=commit,commit_amend commit=amended:9fceb0"},
      {"git -C repo -c user.name=a commit -m x", "[feature/a-b.c 1a2b3c4d] x",
       "detected ops=commit commit=committed:1a2b3c"},
      {"git --git-dir=.git commit -m x", "[main abc] x", "detected ops=commit commit=committed:abc"},
      {"git commit -m x", "nothing to commit, working tree clean", "none ops="},
      {"git commit-tree abc", "no commit line", "none ops="},
      {"echo [main 9fceb02]", "[main 9fceb02] x", "none ops="},
      {"git cherry-pick abc", "[main 5d6e7f8] picked", "detected ops= commit=cherry-picked:5d6e7f"},
      {"git cherry-pick abc --amend", "[main 5d6e7f8] picked", "detected ops= commit=cherry-picked:5d6e7f"},
      {"git push -u origin feature",
       "To github.com:o/r.git\n * [new branch]      feature -> feature\nbranch 'feature' set up",
       "detected ops=push push=feature"},
      {"git push", "To /tmp/r.git\n   1a2b3c4..5d6e7f8  main -> main", "detected ops=push push=main"},
      {"git push --force", " + 1a2b3c4...5d6e7f8 main -> main (forced update)",
       "detected ops=push push=main"},
      {"git push", "Everything up-to-date", "none ops="},
      {"git merge --no-ff topic && git push", "Merge made by the 'ort' strategy.",
       "detected ops=merge branch=merged:topic"},
      {"git merge topic", "Updating 1a2b..3c4d\nFast-forward\n a | 1 +", "detected ops=merge branch=merged:topic"},
      {"git merge-base a b", "Fast-forward", "none ops="},
      {"git merge-base main HEAD && git merge topic", "Fast-forward", "detected ops=merge branch=merged:topic"},
      {"git merge", "Fast-forward", "none ops="},
      {"git merge --ff-only | tee log", "Fast-forward", "none ops="},
      {"git merge topic", "Already up to date.", "none ops="},
      {"git rebase -i main", "Successfully rebased and updated refs/heads/f.",
       "detected ops=rebase branch=rebased:main"},
      {"git rebase --continue", "Successfully rebased and updated refs/heads/f.", "none ops="},
      {"git merge topic; git rebase main", "Fast-forward\nSuccessfully rebased",
       "detected ops=merge,rebase branch=rebased:main"},
      {"gh pr create --fill", "Creating pull request\nhttps://github.com/octo/hello-world/pull/17\n",
       "detected ops=pr_create pr=created:17:octo/hello-world:https://github.com/octo/hello-world/pull/17"},
      {"gh pr create --fill", "https://GITHUB.com/octo/r/pull/17", "detected ops=pr_create"},
      {"gh pr create --fill", "https://example.com/octo/r/pull/17", "detected ops=pr_create"},
      {"gh pr merge 42 --squash", "✓ Squashed and merged pull request #42 (Fix)",
       "detected ops=pr_merge pr=merged:42::"},
      {"gh pr merge 42 --squash", "✓ Merged Pull request #42", "detected ops=pr_merge pr=merged:42::"},
      {"gh pr comment 7 -b hi", "Pull request octo/r#7 commented", "detected ops=pr_comment pr=commented:7::"},
      {"gh pr edit 3 && gh pr close 3", "", "detected ops=pr_edit"},
      {"gh pr ready", "", "detected ops=pr_ready"},
      {"gh pr view 3", "https://github.com/o/r/pull/3", "none ops="},
      {"glab mr create --fill", "", "detected ops=pr_create"},
      {"curl -X POST https://api.github.com/repos/o/r/pulls -d '{}'", "{}", "detected ops=pr_create"},
      {"curl https://api.github.com/repos/o/r/pulls", "[]", "none ops="},
      {"   \n\t", "[main 9fceb02] x", "none ops="},
  };
  // In the gh rows, an address on another host, or with the host in capitals, leaves the operation
  // detected but without pull request details. A mention such as octo/r#7 yields the number 7 and
  // no repository. Viewing a pull request is no operation, even with an address in the output.
  for (const Case& c : cases) {
    GitOperationDetection d = detectGitOperation(c.command, c.output);
    EXPECT_EQ(describe(d), c.want) << c.command << " / " << c.output;
    // The command is filled in for undetected rows too; for the blank row it is empty.
    EXPECT_EQ(d.Event.Command, platform::TrimSpace(c.command));
  }
}

TEST(GitOperationTest, CommandIsTrimmed) {
  GitOperationDetection d = detectGitOperation("  git commit -m x \n", "[main 9fceb02] x");
  EXPECT_EQ(d.Event.Command, "git commit -m x");
  EXPECT_TRUE(d.Detected);
  // The detector is given only the command and its output, so it leaves these three fields empty.
  EXPECT_TRUE(d.Event.Shell.empty() && d.Event.ToolName.empty() && d.Event.WorkingDirectory.empty());
}

TEST(GitOperationTest, RefFromCommand) {
  // The ref is the first word after the subcommand that is not an option, and "--" is passed over
  // like one. A shell operator ends the search: "git merge && git push" gives an empty ref rather
  // than "git", and a redirection hides the word behind it. A subcommand that does not occur also
  // gives an empty ref.
  struct Case {
    std::string command, subcommand, want;
  } cases[] = {
      {"git merge --no-ff topic", "merge", "topic"},
      {"git -c a=b merge   -q\tfeature/x", "merge", "feature/x"},
      {"git merge && git push", "merge", ""},
      {"git merge >log topic", "merge", ""},
      {"git merge -- topic", "merge", "topic"},
      {"git rebase --continue", "rebase", ""},
      {"git rebase", "rebase", ""},
      {"git status", "rebase", ""},
      {"git cherry-pick abc123", "cherry-pick", "abc123"},
      // A ref-parsing caller that wants merge-base excluded uses the merge pattern.
      {"git merge-base a b", "merge", "a"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parseGitRefFromCommand(c.command, c.subcommand), c.want) << c.command;
  }
}

TEST(GitOperationTest, CommandPatternEscapesAndAppendsSuffix) {
  EXPECT_TRUE(gitCommandPattern("cherry-pick", "").Match("git cherry-pick x"));
  // The subcommand is taken literally: an unescaped dot would let "a.c" match "abc".
  EXPECT_FALSE(gitCommandPattern("a.c", "").Match("git abc"));
  EXPECT_TRUE(gitCommandPattern("a.c", "").Match("git a.c"));
  // "git" has to be a word of its own, not the tail of another one.
  EXPECT_FALSE(gitCommandPattern("commit", "").Match("legit commit"));
  // -c takes the next word as its value, so "commit" is a setting here and not the subcommand.
  EXPECT_FALSE(gitCommandPattern("commit", "").Match("git -c commit"));
  // The suffix, unlike the subcommand, is used as a pattern: -m must follow commit directly, with
  // only whitespace between.
  EXPECT_TRUE(gitCommandPattern("commit", R"(\s+-m)").Match("git commit -m x"));
  EXPECT_FALSE(gitCommandPattern("commit", R"(\s+-m)").Match("git commit --amend"));
}

TEST(GitOperationTest, PullRequestFromOutput) {
  // With two addresses in the output the first one is taken, here number 5 in a/b. The action is
  // not read from the text but passed through from the caller.
  auto url = parseGitHubPRFromOutput(
      "see https://github.com/a/b/pull/5 and https://github.com/c/d/pull/6", "created");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->Action, "created");
  EXPECT_EQ(url->Number, 5);
  EXPECT_EQ(url->Repository, "a/b");
  EXPECT_EQ(url->URL, "https://github.com/a/b/pull/5");

  // The address wins over an earlier mention.
  auto both = parseGitHubPRFromOutput("Pull request #9\nhttps://github.com/a/b/pull/10", "merged");
  ASSERT_TRUE(both);
  EXPECT_EQ(both->Number, 10);

  // The address must use https and have both an owner and a repository; a mention without a number
  // is no match either.
  EXPECT_FALSE(parseGitHubPRFromOutput("http://github.com/a/b/pull/5", "created"));
  EXPECT_FALSE(parseGitHubPRFromOutput("https://github.com/a/pull/5", "created"));
  EXPECT_FALSE(parseGitHubPRFromOutput("pull request", "created"));
  // A number beyond 64 bits is not taken as one.
  EXPECT_FALSE(parseGitHubPRFromOutput("Pull request #99999999999999999999", "merged"));
}

TEST(GitOperationTest, CurlPullRequestCreation) {
  // The method may be written -X POST, -XPOST, --request POST or --request=post, in either case,
  // but the program name must be lower-case curl. The path has to end at the collection, with at
  // most a query or fragment behind it, so /pulls/3/merge and /issues are refused. Case in the
  // address does not matter.
  struct Case {
    std::string command;
    bool want;
  } cases[] = {
      {"curl -X POST https://api.github.com/repos/o/r/pulls", true},
      {"curl -XPOST 'https://api.github.com/repos/o/r/pulls'", true},
      {"curl --request=post \"https://gitlab.example/api/v4/projects/1/merge_requests\"", true},
      {"curl --request POST https://h/api/merge-requests?x=1", true},
      {"curl -d @body.json http://bitbucket.example/rest/api/pull-requests", true},
      {"curl -X POST https://H/REPOS/O/R/PULLS#x", true},
      {"CURL -X POST https://h/repos/o/r/pulls", false},
      {"curl -X POST https://api.github.com/repos/o/r/pulls/3/merge", false},
      {"curl https://api.github.com/repos/o/r/pulls", false},
      {"curl --data x https://api.github.com/repos/o/r/pulls", false},
      {"wget --post-data x https://api.github.com/repos/o/r/pulls -X POST", false},
      {"curl -X POST https://api.github.com/repos/o/r/issues", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isCurlPRCreateCommand(c.command), c.want) << c.command;
}

// Real git output, so that the patterns keep up with what git prints.
class RealGitTest : public ::testing::Test {
 protected:
  // A script that cannot start or exits with an error fails the test without ending it, so the
  // caller goes on with whatever text comes back.
  std::string run(const std::string& script) {
    platform::Command cmd;
    cmd.args = {"sh", "-c", script};
    cmd.dir = (dir_.path() / "work").string();
    // HOME in the temporary directory and no system config keep the machine's git settings out.
    // The identity lets commits work without a configured user, and LC_ALL=C keeps the messages in
    // the English wording that the patterns look for.
    cmd.env = std::vector<std::string>{
        "PATH=/usr/local/bin:/usr/bin:/bin", "HOME=" + dir_.str(), "GIT_CONFIG_NOSYSTEM=1",
        "GIT_AUTHOR_NAME=a", "GIT_AUTHOR_EMAIL=a@example.com", "GIT_COMMITTER_NAME=a",
        "GIT_COMMITTER_EMAIL=a@example.com", "LC_ALL=C"};
    cmd.timeout = std::chrono::seconds(60);
    auto out = platform::Run(platform::Context::Background(), std::move(cmd));
    if (!out) {
      ADD_FAILURE() << out.error().message();
      return "";
    }
    EXPECT_TRUE(out->status.Success()) << script << "\n" << out->std_err;
    // Both streams are needed: git prints the commit line on stdout but reports pushed refs on
    // stderr. Trailing newlines are removed, so the output of rev-parse is the bare hash.
    std::string joined = out->std_out + "\n" + out->std_err;
    while (!joined.empty() && joined.back() == '\n') joined.pop_back();
    return joined;
  }
  std::string detect(const std::string& command) {
    // The command really runs, so each call changes the repository that the following steps build
    // on.
    return describe(detectGitOperation(command, run(command)));
  }
  void SetUp() override {
    // The directory must exist before the first run, which starts in it. The bare remote lies
    // beside it, so pushes stay on the local disk, and the branch is named explicitly because
    // git's default can be configured.
    dir_.MakeDir("work");
    run("git init -q -b main . && git init -q --bare ../remote.git && git remote add origin ../remote.git");
  }
  testing::TempDir dir_;
};

TEST_F(RealGitTest, CommitPushMergeRebase) {
  std::string commit = detect("echo a > a && git add a && git commit -m first");
  // Read before the amend, which replaces the commit and gives HEAD another hash; for the same
  // reason the amend check asks for HEAD again.
  std::string head = run("git rev-parse HEAD");
  EXPECT_EQ(commit, "detected ops=commit commit=committed:" + head.substr(0, 6));

  std::string amend = detect("git commit --amend -m again");
  EXPECT_EQ(amend, "detected ops=commit,commit_amend commit=amended:" +
                       run("git rev-parse HEAD").substr(0, 6));
  EXPECT_EQ(detect("git push -u origin main"), "detected ops=push push=main");

  // main stands still while topic gains a commit, so the merge is a fast-forward.
  run("git checkout -q -b topic && echo b > b && git add b && git commit -q -m b && git checkout -q main");
  EXPECT_EQ(detect("git merge topic"), "detected ops=merge branch=merged:topic");
  // The first push reported a new branch and this one reports a range of hashes; both forms must
  // yield main. It can omit the remote because -u recorded the upstream.
  EXPECT_EQ(detect("git push"), "detected ops=push push=main");

  // Each branch gains a commit of its own, so the rebase has something to replay. Otherwise git
  // would say that the branch is up to date, and no rebase would be detected.
  run("git checkout -q -b side && echo c > c && git add c && git commit -q -m c && "
      "git checkout -q main && echo d > d && git add d && git commit -q -m d && git checkout -q side");
  EXPECT_EQ(detect("git rebase main"), "detected ops=rebase branch=rebased:main");
}

}  // namespace
}  // namespace quarn::executor
