// The git subcommands that only read, one row each.

#include <initializer_list>
#include <memory>
#include <string>

#include "tool/builtin/bash/safety/read_only_internal.h"

namespace quarn::bash {
namespace {

// Blank-separated flag texts of one kind.
struct GitFlagGroup {
  std::string_view switches;
  std::string_view strings;
  std::string_view numbers;
};

constexpr GitFlagGroup kGitStat = {.switches = "--stat --numstat --shortstat --name-only --name-status"};
constexpr GitFlagGroup kGitColor = {.switches = "--color --no-color"};
constexpr GitFlagGroup kGitLogFormat = {
    .switches = "--oneline --graph --decorate --no-decorate --relative-date", .strings = "--date"};
constexpr GitFlagGroup kGitRefSelection = {.switches = "--all --branches --tags --remotes"};
constexpr GitFlagGroup kGitDateLimit = {.strings = "--since --after --until --before"};
constexpr GitFlagGroup kGitCount = {.numbers = "--max-count -n"};
constexpr GitFlagGroup kGitPatch = {.switches = "--patch -p --no-patch --no-ext-diff -s"};
constexpr GitFlagGroup kGitAuthor = {.strings = "--author --committer --grep"};

ReadOnlyCommandSpec gitRow(std::initializer_list<GitFlagGroup> groups, GitFlagGroup own,
                           readOnlyDangerousCallback callback = nullptr, bool positionals = true) {
  auto map = std::make_shared<readOnlyFlagMap>();
  auto add = [&](const GitFlagGroup& g) {
    addReadOnlyFlags(*map, g.switches, readOnlyFlagType::readOnlyFlagSwitch);
    addReadOnlyFlags(*map, g.strings, readOnlyFlagType::readOnlyFlagString);
    addReadOnlyFlags(*map, g.numbers, readOnlyFlagType::readOnlyFlagNumber);
  };
  for (const auto& g : groups) add(g);
  add(own);
  return ReadOnlyCommandSpec{.flags = std::move(map),
                             .allowPositionals = positionals,
                             .respectsDoubleDash = true,
                             .dangerousCallback = callback};
}

struct GitRegistry {
  readOnlySpecTable subcommands;  // two command words
  ReadOnlyCommandSpec stashShow, stashList, remoteShow, configGet, worktreeList;
};

const GitRegistry& gitReadOnlyRegistry() {
  static const GitRegistry registry = [] {
    GitRegistry r;
    auto& t = r.subcommands;
    t.emplace("log",
              gitRow({kGitLogFormat, kGitRefSelection, kGitDateLimit, kGitCount, kGitStat, kGitColor, kGitPatch,
                      kGitAuthor},
                     {.switches = "--abbrev-commit --full-history --dense --sparse --simplify-merges --ancestry-path "
                                  "--source --first-parent --merges --no-merges --reverse --walk-reflogs "
                                  "--no-min-parents --no-max-parents --follow --no-walk --left-right --cherry-mark "
                                  "--cherry-pick --boundary --topo-order --date-order --author-date-order "
                                  "--pickaxe-regex --pickaxe-all",
                      .strings = "--pretty --format --diff-filter -S -G",
                      .numbers = "--skip --max-age --min-age"}));
    t.emplace("tag", gitRow({},
                            {.switches = "-l --list --column --no-column -i --ignore-case",
                             .strings = "--contains --no-contains --merged --no-merged --sort --format --points-at",
                             .numbers = "-n"},
                            gitTagIsDangerous));
    t.emplace("diff",
              gitRow({kGitStat, kGitColor},
                     {.switches = "--dirstat --summary --patch-with-stat --word-diff --color-words --no-renames "
                                  "--no-ext-diff --check --full-index --binary --break-rewrites --find-renames "
                                  "--find-copies --find-copies-harder --irreversible-delete --histogram --patience "
                                  "--minimal --ignore-space-at-eol --ignore-space-change --ignore-all-space "
                                  "--ignore-blank-lines --function-context --exit-code --quiet --cached --staged "
                                  "--pickaxe-regex --pickaxe-all --no-index -p -u -s -M -C -B -D -l -R",
                      .strings = "--word-diff-regex --ws-error-highlight --diff-algorithm --relative --diff-filter "
                                 "-S -G -O",
                      .numbers = "--abbrev --inter-hunk-context"}));
    t.emplace("grep",
              gitRow({}, {.switches = "-E --extended-regexp -G --basic-regexp -F --fixed-strings -P --perl-regexp -i "
                                      "--ignore-case -v --invert-match -w --word-regexp -n --line-number -c --count "
                                      "-l --files-with-matches -L --files-without-match -h -H --heading --break "
                                      "--full-name --color -o --only-matching --and --or --not --untracked "
                                      "--no-index --recurse-submodules --cached -q --quiet --no-color",
                          .strings = "-e",
                          .numbers = "-A --after-context -B --before-context -C --context --max-depth --threads"}));
    t.emplace("show", gitRow({kGitLogFormat, kGitStat, kGitColor, kGitPatch},
                             {.switches = "--abbrev-commit --word-diff --color-words --first-parent --raw -m --quiet",
                              .strings = "--word-diff-regex --pretty --format --diff-filter"}));
    t.emplace("blame", gitRow({kGitColor},
                              {.switches = "--porcelain -p --line-porcelain --incremental --root --show-stats "
                                           "--show-name --show-number -n --show-email -e -f -w -M -C --score-debug "
                                           "-s -l -t",
                               .strings = "-L --date --ignore-rev --ignore-revs-file",
                               .numbers = "--abbrev"}));
    t.emplace("reflog", gitRow({kGitLogFormat, kGitRefSelection, kGitDateLimit, kGitCount, kGitAuthor},
                               {.switches = "--all"}, gitReflogIsDangerous));
    t.emplace("remote", gitRow({}, {.switches = "-v --verbose"}, gitRemoteIsDangerous));
    t.emplace("status", gitRow({}, {.switches = "--short -s --branch -b --porcelain --long --verbose -v --ignored "
                                                "--column --no-column --ahead-behind --no-ahead-behind --renames "
                                                "--no-renames",
                                    .strings = "--untracked-files -u --ignore-submodules --find-renames -M"}));
    t.emplace("branch",
              gitRow({},
                     {.switches = "-l --list -a --all -r --remotes -v -vv --verbose --color --no-color --column "
                                  "--no-column --no-abbrev --merged --no-merged --show-current -i --ignore-case",
                      .strings = "--contains --no-contains --points-at --sort",
                      .numbers = "--abbrev"},
                     gitBranchIsDangerous));
    t.emplace("rev-list",
              gitRow({kGitRefSelection, kGitDateLimit, kGitCount, kGitAuthor},
                     {.switches = "--count --reverse --first-parent --ancestry-path --merges --no-merges "
                                  "--no-min-parents --no-max-parents --walk-reflogs --oneline --abbrev-commit "
                                  "--full-history --dense --sparse --source --graph",
                      .strings = "--pretty --format",
                      .numbers = "--min-parents --max-parents --skip --max-age --min-age --abbrev"}));
    t.emplace("shortlog", gitRow({kGitRefSelection, kGitDateLimit},
                                 {.switches = "-s --summary -n --numbered -e --email -c --committer --no-merges",
                                  .strings = "--group --format --author"}));
    t.emplace("cat-file", gitRow({}, {.switches = "-t -s -p -e --batch-check --allow-undetermined-type"}));
    t.emplace("describe", gitRow({}, {.switches = "--tags --long --always --contains --first-match --exact-match "
                                                  "--dirty --broken",
                                      .strings = "--match --exclude",
                                      .numbers = "--abbrev --candidates"}));
    t.emplace("ls-files", gitRow({}, {.switches = "--cached -c --deleted -d --modified -m --others -o --ignored -i "
                                                  "--stage -s --killed -k --unmerged -u --directory "
                                                  "--no-empty-directory --eol --full-name --debug -z -t -v -f "
                                                  "--exclude-standard --error-unmatch --recurse-submodules",
                                      .strings = "--exclude -x --exclude-from -X --exclude-per-directory",
                                      .numbers = "--abbrev"}));
    t.emplace("ls-remote", gitRow({},
                                  {.switches = "--branches -b --tags -t --heads -h --refs --quiet -q --exit-code "
                                               "--get-url --symref",
                                   .strings = "--sort"},
                                  gitLsRemoteIsDangerous));
    t.emplace("rev-parse", gitRow({}, {.switches = "--verify --abbrev-ref --symbolic --symbolic-full-name "
                                                   "--show-toplevel --show-cdup --show-prefix --git-dir "
                                                   "--git-common-dir --absolute-git-dir "
                                                   "--show-superproject-working-tree --is-inside-work-tree "
                                                   "--is-inside-git-dir --is-bare-repository "
                                                   "--is-shallow-repository --is-shallow-update --path-prefix",
                                       .strings = "--short"}));
    t.emplace("merge-base", gitRow({}, {.switches = "--is-ancestor --fork-point --octopus --independent --all"}));
    t.emplace("for-each-ref", gitRow({}, {.strings = "--format --sort --contains --no-contains --merged "
                                                     "--no-merged --points-at",
                                          .numbers = "--count"}));
    r.stashShow = gitRow({kGitStat, kGitColor, kGitPatch}, {.switches = "--word-diff --color-words",
                                                            .strings = "--word-diff-regex --diff-filter",
                                                            .numbers = "--abbrev"});
    r.stashList = gitRow({kGitLogFormat, kGitRefSelection, kGitCount}, {});
    r.remoteShow = gitRow({}, {.switches = "-n"}, gitRemoteShowIsDangerous);
    r.configGet = gitRow({}, {.switches = "--local --global --system --worktree --bool --int --bool-or-int --path "
                                          "--expiry-date -z --null --name-only --show-origin --show-scope",
                              .strings = "--default --type"});
    r.worktreeList = gitRow({}, {.switches = "--porcelain -v --verbose", .strings = "--expire"}, nullptr, false);
    return r;
  }();
  return registry;
}

ReadOnlyResolvedSpec gitFound(const ReadOnlyCommandSpec& spec, size_t words) {
  return ReadOnlyResolvedSpec{.spec = spec, .commandWordCount = words, .found = true};
}

}  // namespace

size_t gitReadOnlySubcommandCount() { return gitReadOnlyRegistry().subcommands.size() + 5; }

ReadOnlyResolvedSpec resolveGitSpecExact(std::span<const std::string> words) {
  if (words.size() < 2 || words[0] != "git") return {};
  const GitRegistry& r = gitReadOnlyRegistry();
  const std::string& sub = words[1];
  const std::string_view third = words.size() > 2 ? std::string_view(words[2]) : std::string_view();
  if (sub == "stash") {
    if (third == "show") return gitFound(r.stashShow, 3);
    if (third == "list") return gitFound(r.stashList, 3);
    return {};
  }
  if (sub == "remote" && third == "show") return gitFound(r.remoteShow, 3);
  if (sub == "config") return third == "--get" ? gitFound(r.configGet, 3) : ReadOnlyResolvedSpec{};
  if (sub == "worktree") return third == "list" ? gitFound(r.worktreeList, 3) : ReadOnlyResolvedSpec{};
  const auto it = r.subcommands.find(sub);
  if (it == r.subcommands.end()) return {};
  return gitFound(it->second, 2);
}

}  // namespace quarn::bash
