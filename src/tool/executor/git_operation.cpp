/*
 * Recognises git and pull-request operations by matching the command text against regular
 * expressions. Commits, pushes, merges and rebases also need confirming text in the output, while
 * the gh, glab and curl checks accept the command alone and use the output at most for
 * pull-request details. detectGitOperation runs the checks in a fixed order and gathers the
 * results in one event, so a compound command can report several operations.
 */
#include "tool/executor/git_operation.h"

#include <array>

#include "platform/text/text.h"

namespace quarn::executor {

using platform::Regex;

namespace {

// Options are skipped only in these two forms: "git -C dir --git-dir=x commit" matches with
// "commit" as the subcommand.
constexpr std::string_view kGitOptionsPrefix = R"(\bgit(?:\s+-[cC]\s+\S+|\s+--\S+=\S+)*\s+)";
// After "merge" only a blank, the end or a shell operator may follow, so that
// merge-base and the like do not count. The group marks where the
// subcommand's arguments begin.
constexpr std::string_view kMergeSuffix = R"((\s|$|[;&|>]))";

struct GhRow {
  std::string_view Pattern;
  std::string_view Action;
  std::string_view Operation;
};

// Tried in this order; the first row that matches is the only one.
constexpr std::array<GhRow, 6> kGhRows = {{
    {R"(\bgh\s+pr\s+create\b)", "created", "pr_create"},
    {R"(\bgh\s+pr\s+edit\b)", "edited", "pr_edit"},
    {R"(\bgh\s+pr\s+merge\b)", "merged", "pr_merge"},
    {R"(\bgh\s+pr\s+comment\b)", "commented", "pr_comment"},
    {R"(\bgh\s+pr\s+close\b)", "closed", "pr_close"},
    {R"(\bgh\s+pr\s+ready\b)", "ready", "pr_ready"},
}};

constexpr std::string_view kPRCreate = "pr_create";

// Compiled on first use, once per process, shared by every thread.
struct Patterns {
  Regex Commit = gitCommandPattern("commit", "");
  Regex Push = gitCommandPattern("push", "");
  Regex CherryPick = gitCommandPattern("cherry-pick", "");
  Regex Merge = gitCommandPattern("merge", kMergeSuffix);
  Regex Rebase = gitCommandPattern("rebase", "");
  // Captures the hash from git's summary line: "[main 1a2b3c4] Fix" and "[main (root-commit)
  // 1a2b3c4] Start" both give "1a2b3c4".
  Regex CommitLine = Regex::MustCompile(R"(\[[\w./-]+(?: \(root-commit\))? ([0-9a-f]+)\])");
  // Captures the name right of the arrow, the remote side: "1a2b3c4..5d6e7f8 topic -> main" gives
  // "main". The (?m) flag lets the match begin at any line of the output.
  Regex PushLine = Regex::MustCompile(
      R"((?m)^\s*[+\-*!= ]?\s*(?:\[new branch\]|\S+\.\.\S+)\s+\S+\s*->\s*(\S+))");
  Regex PRURL = Regex::MustCompile("https://" + Regex::QuoteMeta(kGitHubWebHost) +
                                   R"(/([^/\s]+)/([^/\s]+)/pull/(\d+))");
  Regex PRMention = Regex::MustCompile(R"([Pp]ull request (?:\S+#)?#?(\d+))");
  // The collection name has to end the path, so an address ending in "/pulls" matches but one
  // ending in "/pulls/12/comments" does not, as that acts on an existing request.
  Regex CurlPRURL = Regex::MustCompile(
      R"((?i)https?://[^\s'"]*/(?:pulls|pull[-_]requests|merge[-_]requests)(?:[\s'"?#]|$))");
  Regex Amend = Regex::MustCompile(R"(--amend\b)");
  Regex Glab = Regex::MustCompile(R"(\bglab\s+mr\s+create\b)");
  Regex Curl = Regex::MustCompile(R"(\bcurl\b)");
  Regex CurlPost = Regex::MustCompile(R"((?i)-X\s*POST\b)");
  Regex CurlRequestPost = Regex::MustCompile(R"((?i)--request\s*=?\s*POST\b)");
  Regex CurlData = Regex::MustCompile(R"(\s-d\s)");
  std::array<Regex, kGhRows.size()> Gh = compileGh();

  static std::array<Regex, kGhRows.size()> compileGh() {
    return {Regex::MustCompile(kGhRows[0].Pattern), Regex::MustCompile(kGhRows[1].Pattern),
            Regex::MustCompile(kGhRows[2].Pattern), Regex::MustCompile(kGhRows[3].Pattern),
            Regex::MustCompile(kGhRows[4].Pattern), Regex::MustCompile(kGhRows[5].Pattern)};
  }
};

const Patterns& patterns() {
  static const Patterns p;
  return p;
}

// The first white-space separated field of |rest| that is not an option; a
// shell operator before it means the subcommand named nothing.
std::string firstRef(std::string_view rest) {
  // For " --no-ff topic" the option is passed over and "topic" returned; for " && ls" the field
  // "&&" ends the search with an empty result.
  size_t i = 0;
  while (i < rest.size()) {
    size_t size = 0;
    if (platform::IsSpace(platform::DecodeRune(rest, i, &size))) {
      i += size;
      continue;
    }
    size_t start = i;
    while (i < rest.size() && !platform::IsSpace(platform::DecodeRune(rest, i, &size))) i += size;
    std::string_view field = rest.substr(start, i - start);
    switch (field.front()) {
      case '&':
      case '|':
      case ';':
      case '>':
      case '<':
        return "";
      case '-':
        // Continues the while loop, as a switch has no continue of its own; i already stands past
        // the option.
        continue;
      default:
        return std::string(field);
    }
  }
  return "";
}

// The patterns accept digit runs of any length, so parsing can fail; the empty result lets
// parseGitHubPRFromOutput go on to its next source.
std::optional<int64_t> prNumber(std::string_view digits) {
  platform::IntParse n = platform::ParseInt(digits);
  if (!n.ok()) return std::nullopt;
  return n.value;
}

}  // namespace

// The subcommand is quoted as literal text, but the suffix is inserted as a pattern. The word
// boundary alone still lets "merge" match in "merge-base", because a hyphen is not a word
// character; a suffix can rule that out.
Regex gitCommandPattern(std::string_view subcommand, std::string_view suffix) {
  std::string pattern(kGitOptionsPrefix);
  pattern += Regex::QuoteMeta(subcommand);
  pattern += "\\b";
  pattern += suffix;
  return Regex::MustCompile(pattern);
}

std::string parseGitRefFromCommand(std::string_view command, std::string_view subcommand) {
  std::optional<Regex::Span> match = gitCommandPattern(subcommand, "").FindStringIndex(command);
  if (!match) return "";
  return firstRef(command.substr(match->second));
}

std::optional<protocol::GitPullRequestOperation> parseGitHubPRFromOutput(std::string_view output,
                                                                         std::string_view action) {
  const Patterns& p = patterns();
  std::vector<std::string> url = p.PRURL.FindStringSubmatch(output);
  if (!url.empty()) {
    // A path of /o/r/pull/12 gives Number 12, Repository "o/r" and the whole matched address as
    // URL.
    if (std::optional<int64_t> number = prNumber(url[3])) {
      return protocol::GitPullRequestOperation{
          .Action = std::string(action),
          .Number = *number,
          .Repository = url[1] + "/" + url[2],
          .URL = url[0],
      };
    }
  }
  std::vector<std::string> mention = p.PRMention.FindStringSubmatch(output);
  if (!mention.empty()) {
    if (std::optional<int64_t> number = prNumber(mention[1])) {
      return protocol::GitPullRequestOperation{.Action = std::string(action), .Number = *number};
    }
  }
  return std::nullopt;
}

bool isCurlPRCreateCommand(std::string_view command) {
  const Patterns& p = patterns();
  if (!p.Curl.Match(command)) return false;
  bool posts =
      p.CurlPost.Match(command) || p.CurlRequestPost.Match(command) || p.CurlData.Match(command);
  return posts && p.CurlPRURL.Match(command);
}

GitOperationDetection detectGitOperation(std::string_view command, std::string_view output) {
  GitOperationDetection d;
  protocol::GitOperationEvent& e = d.Event;
  e.Command = platform::TrimSpace(command);
  if (e.Command.empty()) return d;
  const Patterns& p = patterns();

  bool cherryPick = p.CherryPick.Match(command);
  // Cherry-pick wins when the command holds both subcommands. It fills Commit but adds no name to
  // Operations, unlike a plain or amended commit.
  if (cherryPick || p.Commit.Match(command)) {
    std::vector<std::string> line = p.CommitLine.FindStringSubmatch(output);
    if (!line.empty()) {
      // Six characters, not seven: what the host shows as the short hash.
      std::string sha = line[1].substr(0, 6);
      bool amend = !cherryPick && p.Amend.Match(command);
      e.Commit = protocol::GitCommitOperation{
          .Kind = cherryPick ? "cherry-picked" : amend ? "amended" : "committed",
          .SHA = std::move(sha),
      };
      if (!cherryPick) {
        e.Operations.emplace_back("commit");
        if (amend) e.Operations.emplace_back("commit_amend");
      }
    }
  }

  if (p.Push.Match(command)) {
    std::vector<std::string> line = p.PushLine.FindStringSubmatch(output);
    if (!line.empty()) {
      e.Push = protocol::GitPushOperation{.Branch = line[1]};
      e.Operations.emplace_back("push");
    }
  }

  // The output must show that a merge took place, so a merge that was already up to date is not
  // reported.
  if (output.find("Fast-forward") != std::string_view::npos ||
      output.find("Merge made by") != std::string_view::npos) {
    // The ref is read after the match of the merge pattern itself, so that an
    // earlier "git merge-base a b" does not lend its argument.
    std::vector<ptrdiff_t> match = p.Merge.FindStringSubmatchIndex(command);
    if (!match.empty()) {
      // match[2] is the start of the suffix group, not the end of the match, so the character
      // after "merge" is read again. In "git merge;ls" firstRef sees ";ls" and returns nothing;
      // starting after the match it would take "ls" for the ref.
      std::string ref = firstRef(command.substr(static_cast<size_t>(match[2])));
      if (!ref.empty()) {
        e.Branch = protocol::GitBranchOperation{.Action = "merged", .Ref = std::move(ref)};
        e.Operations.emplace_back("merge");
      }
    }
  }

  if (p.Rebase.Match(command) && output.find("Successfully rebased") != std::string_view::npos) {
    std::string ref = parseGitRefFromCommand(command, "rebase");
    if (!ref.empty()) {
      // Branch holds one operation, so a rebase replaces a merge found above, while Operations
      // keeps both names.
      e.Branch = protocol::GitBranchOperation{.Action = "rebased", .Ref = std::move(ref)};
      e.Operations.emplace_back("rebase");
    }
  }

  for (size_t i = 0; i < kGhRows.size(); ++i) {
    if (!p.Gh[i].Match(command)) continue;
    // The operation is recorded even when the output names no pull request; PR then stays empty.
    e.Operations.emplace_back(kGhRows[i].Operation);
    e.PR = parseGitHubPRFromOutput(output, kGhRows[i].Action);
    break;
  }

  if (p.Glab.Match(command)) e.Operations.emplace_back(kPRCreate);
  if (isCurlPRCreateCommand(command)) e.Operations.emplace_back(kPRCreate);

  // The fields are tested as well as Operations because a cherry-pick sets only Commit.
  d.Detected = e.Commit || e.Push || e.Branch || e.PR || !e.Operations.empty();
  return d;
}

}  // namespace quarn::executor
