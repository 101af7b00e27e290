/*
 * Checks the note shown for a command that may destroy data, from git and rm to SQL, kubectl and
 * terraform. A table maps each command to its exact note, and a second test covers the helpers
 * that split the text and spot a dry-run flag.
 */
#include "tool/builtin/bash/safety/destructive_warning.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tool/builtin/bash/safety/destructive_warning_internal.h"

namespace quarn::bash {
namespace {

TEST(BashDestructiveWarningTest, Table) {
  // An empty string is the result for a command that earns no note, blank input included.
  const std::string none;
  const std::string forceRemove = "Note: may recursively force-remove files";
  const std::string tree = "Note: may discard all working tree changes";
  const std::string remote = "Note: may overwrite remote history";
  const std::string clean = "Note: may permanently delete untracked files";
  // A command gets one note even when several could apply, so the order of the rules matters: "git
  // commit --amend --no-verify" reports the skipped hooks, not the rewritten commit. Flags count
  // only within their own command, so "git push; echo -f" earns nothing. In the same way "git
  // clean -n; git clean -f" still warns, because the dry run covers just the first half. The word
  // rm must start a command, which is why "echo rm -rf" stays silent.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", none},
      {"   ", none},
      {"  git reset --hard HEAD~1  ", "Note: may discard uncommitted changes"},
      {"git reset --soft HEAD~1", none},
      {"git push --force origin main", remote},
      {"git push origin main -f", remote},
      {"git push --force-with-lease", remote},
      {"git push origin main", none},
      {"git push --follow-tags", none},
      {"git push; echo -f", none},
      {"git checkout .", tree},
      {"git checkout -- .", tree},
      {"git restore .", tree},
      {"git checkout ./src", none},
      {"git checkout main", none},
      {"git stash drop", "Note: may permanently remove stashed changes"},
      {"git stash clear", "Note: may permanently remove stashed changes"},
      {"git stash pop", none},
      {"git branch -D old", "Note: may force-delete a branch"},
      {"git branch --delete --force old", "Note: may force-delete a branch"},
      {"git branch -d old", none},
      {"git commit --amend --no-verify", "Note: may skip safety hooks"},
      {"git commit --amend", "Note: may rewrite the last commit"},
      {"rm -rf build", forceRemove},
      {"rm -fr build", forceRemove},
      {"rm -Rf build", forceRemove},
      {"ls && rm -rf build", forceRemove},
      {"rm -r build", "Note: may recursively remove files"},
      {"rm -f x", "Note: may force-remove files"},
      {"rm x", none},
      {"sudo rm -rf build", none},
      {"echo rm -rf", none},
      {"psql -c 'drop table users'", "Note: may drop or truncate database objects"},
      {"DELETE FROM users;", "Note: may delete all rows from a database table"},
      {"DELETE FROM users", "Note: may delete all rows from a database table"},
      {"psql -c \"delete from users\"", "Note: may delete all rows from a database table"},
      {"DELETE FROM users WHERE id = 1", none},
      {"kubectl delete pod web", "Note: may delete Kubernetes resources"},
      {"kubectl get pods", none},
      {"terraform destroy", "Note: may destroy Terraform infrastructure"},
      {"git clean -fd", clean},
      {"git clean -xdf", clean},
      {"git clean --force", clean},
      {"git clean -fdn", none},
      {"git clean -n -f", none},
      {"git clean --dry-run -f", none},
      {"git clean -d", none},
      {"git clean -n; git clean -f", clean},
      {"git  clean -f", none},
      {"git clean -f && git reset --hard", clean},
  };
  for (const auto& [command, want] : cases) EXPECT_EQ(DestructiveCommandWarning(command), want) << command;
}

TEST(BashDestructiveWarningTest, SegmentsIgnoreQuoting) {
  // This split cuts at the ";" inside the quotes too, unlike splitCommandSegments. Spaces around
  // the pieces are kept, and the adjacent newline and "|" leave no empty piece between them.
  EXPECT_EQ(commandSegments("a 'b;c' && d\n|e"), (std::vector<std::string>{"a 'b", "c' ", " d", "e"}));
  EXPECT_TRUE(gitCleanHasDryRunShortFlag("git clean -fn"));
  // The n must be in a single-dash group such as "-fn"; the one in the long option "--no-op" does
  // not count.
  EXPECT_FALSE(gitCleanHasDryRunShortFlag("git clean --no-op -f"));
}

}  // namespace
}  // namespace quarn::bash
