/*
 * Builds the description of the bash tool that the model reads: fixed guidance, optional git
 * parts, and a sandbox section that lists the restrictions in force. PromptWithSandbox first scans
 * the options and settings files for a sign of sandbox configuration, and resolves the caller's
 * options only if it finds one; otherwise it uses the default prompt. Both routes meet in
 * promptWithSandbox, which asks for the sandbox section and joins the lines. An empty section
 * means the sandbox is off or cannot be used, and adds nothing to the prompt. Settings and
 * environment are consulted anew on each call.
 */
#include <filesystem>
#include <optional>
#include <span>

#include "config/config.h"
#include "config/env/env.h"
#include "platform/env/env.h"
#include "platform/file/file.h"
#include "platform/path/path.h"
#include "platform/text/text.h"
#include "protocol/jsonvalue/codec.h"
#include "tool/builtin/bash/definition.h"
#include "tool/builtin/bash/internal.h"
#include "tool/builtin/bash/run.h"
#include "tool/builtin/bash/sandboxexec/environment.h"
#include "tool/builtin/bash/sandboxexec/load_config.h"
#include "tool/builtin/bash/sandboxexec/platform.h"
#include "tool/builtin/bash/shellenv/shellenv.h"

namespace quarn::bash {
namespace {

// The quotes are part of the search, so the word sandbox in running text or a key such as
// "sandboxDir" does not match. A string value "sandbox" does match, which costs no more than a
// full resolution.
constexpr std::string_view kSandboxMarker = "\"sandbox\"";

// One entry is one line of the prompt, joined later with newlines, so entries carry no line break
// and an empty entry makes a blank line. Neighbouring literals without a comma form a single
// entry; a dropped comma would silently merge two lines. The timeout figures are literal text, not
// derived from a constant.
constexpr std::string_view kOpening[] = {
    "Executes a given bash command and returns its output.",
    "",
    "The working directory persists between commands, but shell state does not. The shell "
    "environment is initialized from the user's profile (bash or zsh).",
    "",
    "IMPORTANT: Avoid using this tool to run `cat`, `head`, `tail`, `sed`, `awk`, or `echo` "
    "commands, unless explicitly instructed or after you have verified that a dedicated tool cannot "
    "accomplish your task. Instead, use the appropriate dedicated tool as this will provide a much "
    "better experience for the user:",
    "",
    " - File search: Use `rg --files --glob` (NOT find or ls)",
    " - Content search: Use `rg -n` (NOT grep)",
    " - Read files: Use Read (NOT cat/head/tail)",
    " - Edit files: Use Edit (NOT sed/awk)",
    " - Write files: Use Write (NOT echo >/cat <<EOF)",
    " - Communication: Output text directly (NOT echo/printf)",
    "While the Bash tool can do similar things, it's better to use the built-in tools as they "
    "provide a better user experience and make it easier to review tool calls and give permission.",
    "",
    "# Instructions",
    " - If your command will create new directories or files, first use this tool to run `ls` to "
    "verify the parent directory exists and is the correct location.",
    " - Always quote file paths that contain spaces with double quotes in your command (e.g., cd "
    "\"path with spaces/file.txt\")",
    " - Try to maintain your current working directory throughout the session by using absolute "
    "paths and avoiding usage of `cd`. You may use `cd` if the User explicitly requests it.",
    " - You may specify an optional timeout in milliseconds (up to 600000ms / 10 minutes). By "
    "default, your command will timeout after 120000ms (2 minutes).",
    " - When issuing multiple commands:",
    "  - If the commands are independent and can run in parallel, make multiple Bash tool calls in "
    "a single message. Example: if you need to run \"git status\" and \"git diff\", send a single "
    "message with two Bash tool calls in parallel.",
    "  - If the commands depend on each other and must run sequentially, use a single Bash call "
    "with '&&' to chain them together.",
    "  - Use ';' only when you need to run commands sequentially but don't care if earlier "
    "commands fail.",
    "  - DO NOT use newlines to separate commands (newlines are ok in quoted strings).",
};

// Continues the bullet list under "# Instructions", so it has to be placed before any new heading.
constexpr std::string_view kGitBullets[] = {
    " - For git commands:",
    "  - Prefer to create a new commit rather than amending an existing commit.",
    "  - Before running destructive operations (e.g., git reset --hard, git push --force, git "
    "checkout --), consider whether there is a safer alternative that achieves the same goal.",
    "  - Never skip hooks (--no-verify) or bypass signing unless the user has explicitly asked for "
    "it. If a hook fails, investigate and fix the underlying issue.",
};

// Included whether or not git guidance is on. It sits between the two git blocks because it still
// belongs to the instruction list, which the headings of kGitSections end.
constexpr std::string_view kSleepGuidance[] = {
    " - Avoid unnecessary `sleep` commands:",
    "  - Do not sleep between commands that can run immediately - just run them.",
    "  - If your command is long running and you would like to be notified when it finishes - use "
    "`run_in_background`. No sleep needed.",
    "  - Do not retry failing commands in a sleep loop - diagnose the root cause.",
    "  - If waiting for a background task you started with `run_in_background`, you will be "
    "notified when it completes - do not poll.",
    "  - If you must poll an external process, use a check command (e.g. `gh run view`) rather "
    "than sleeping first.",
    "  - If you must sleep, keep the duration short (1-5 seconds) to avoid blocking the user.",
};

// The two empty entries at the start put two blank lines between the instruction list and the
// first heading. This block is added or left out together with kGitBullets.
constexpr std::string_view kGitSections[] = {
    "",
    "",
    "# Committing changes with git",
    "",
    "Only create commits when requested by the user. If unclear, ask first. When the user asks you "
    "to create a new git commit, follow these steps carefully:",
    "",
    "You can call multiple tools in a single response. When multiple independent pieces of "
    "information are requested and all commands are likely to succeed, run multiple tool calls in "
    "parallel for optimal performance.",
    "",
    "Git Safety Protocol:",
    "- NEVER update the git config",
    "- NEVER run destructive git commands (push --force, reset --hard, checkout ., restore ., clean "
    "-f, branch -D) unless the user explicitly requests these actions",
    "- NEVER skip hooks (--no-verify, --no-gpg-sign, etc) unless the user explicitly requests it",
    "- NEVER run force push to main/master, warn the user if they request it",
    "- CRITICAL: Always create NEW commits rather than amending, unless the user explicitly requests "
    "a git amend. When a pre-commit hook fails, the commit did NOT happen - so --amend would modify "
    "the PREVIOUS commit, which may destroy work or lose previous changes. Instead, after hook "
    "failure, fix the issue, re-stage, and create a NEW commit",
    "- When staging files, prefer adding specific files by name rather than using \"git add -A\" or "
    "\"git add .\", which can accidentally include sensitive files or large binaries",
    "- NEVER commit changes unless the user explicitly asks you to",
    "",
    "1. Run the following bash commands in parallel, each using the Bash tool:",
    "  - Run a git status command to see all untracked files. IMPORTANT: Never use the -uall flag as "
    "it can cause memory issues on large repos.",
    "  - Run a git diff command to see both staged and unstaged changes that will be committed.",
    "  - Run a git log command to see recent commit messages, so that you can follow this "
    "repository's commit message style.",
    "2. Analyze all staged changes (both previously staged and newly added) and draft a commit "
    "message:",
    "  - Summarize the nature of the changes (eg. new feature, enhancement to an existing feature, "
    "bug fix, refactoring, test, docs, etc.).",
    "  - Do not commit files that likely contain secrets (.env, credentials.json, etc). Warn the "
    "user if they specifically request to commit those files",
    "  - Draft a concise (1-2 sentences) commit message that focuses on the \"why\" rather than the "
    "\"what\"",
    "3. Run the following commands in parallel:",
    "   - Add relevant untracked files to the staging area.",
    "   - Create the commit.",
    "   - Run git status after the commit completes to verify success. Note: git status depends on "
    "the commit completing, so run it sequentially after the commit.",
    "4. If the commit fails due to pre-commit hook: fix the issue and create a NEW commit",
    "",
    "Important notes:",
    "- NEVER run additional commands to read or explore code, besides git bash commands",
    "- NEVER use the TaskCreate, TaskGet, TaskList, TaskUpdate or Agent tools",
    "- DO NOT push to the remote repository unless the user explicitly asks you to do so",
    "- IMPORTANT: Never use git commands with the -i flag (like git rebase -i or git add -i) since "
    "they require interactive input which is not supported.",
    "- IMPORTANT: Do not use --no-edit with git rebase commands, as the --no-edit flag is not a "
    "valid option for git rebase.",
    "- If there are no changes to commit (i.e., no untracked files and no modifications), do not "
    "create an empty commit",
    "- In order to ensure good formatting, ALWAYS pass the commit message via a HEREDOC, a la this "
    "example:",
    "<example>",
    "git commit -m \"$(cat <<'EOF'",
    "   Commit message here.",
    "   EOF",
    "   )\"",
    "</example>",
    "",
    "# Creating pull requests",
    "Use the gh command via the Bash tool for ALL GitHub-related tasks including working with "
    "issues, pull requests, checks, and releases. If given a Github URL use the gh command to get "
    "the information needed.",
    "",
    "IMPORTANT: When the user asks you to create a pull request, follow these steps carefully:",
    "",
    "1. Run the following bash commands in parallel using the Bash tool, in order to understand the "
    "current state of the branch since it diverged from the main branch:",
    "   - Run a git status command to see all untracked files (never use -uall flag)",
    "   - Run a git diff command to see both staged and unstaged changes that will be committed",
    "   - Check if the current branch tracks a remote branch and is up to date with the remote, so "
    "you know if you need to push to the remote",
    "   - Run a git log command and `git diff [base-branch]...HEAD` to understand the full commit "
    "history for the current branch (from the time it diverged from the base branch)",
    "2. Analyze all changes that will be included in the pull request, making sure to look at all "
    "relevant commits (NOT just the latest commit, but ALL commits that will be included in the "
    "pull request!!!), and draft a pull request title and summary:",
    "   - Keep the PR title short (under 70 characters)",
    "   - Use the description/body for details, not the title",
    "3. Run the following commands in parallel:",
    "   - Create new branch if needed",
    "   - Push to remote with -u flag if needed",
    "   - Create PR using gh pr create with the format below. Use a HEREDOC to pass the body to "
    "ensure correct formatting.",
    "<example>",
    "gh pr create --title \"the pr title\" --body \"$(cat <<'EOF'",
    "## Summary",
    "<1-3 bullet points>",
    "",
    "## Test plan",
    "[Bulleted markdown checklist of TODOs for testing the pull request...]",
    "EOF",
    ")\"",
    "</example>",
    "",
    "Important:",
    "- DO NOT use the TaskCreate, TaskGet, TaskList, TaskUpdate or Agent tools",
    "- Return the PR URL when you're done, so the user can see it",
    "",
    "# Other common operations",
    "- View comments on a Github PR: gh api repos/foo/bar/pulls/123/comments",
};

// Reads the process's environment, not the one in the sandbox options, so a caller's own
// environment map does not affect this switch.
bool gitInstructionsEnabled() {
  return !env::Truthy(platform::GetenvOr("QUARN_DISABLE_GIT_INSTRUCTIONS", ""));
}

// Searches the raw text without parsing it, so a malformed settings file that holds the marker
// still counts. A failed read counts as no marker, which lets callers probe paths that may not
// exist. The read is given a limit of 64 MiB.
bool fileContainsSandbox(const std::string& path) {
  auto data = platform::ReadRegularFile(path, 64 * 1024 * 1024);
  return data && data->find(kSandboxMarker) != std::string::npos;
}

// The value must be truthy; a variable that is merely present is not a sign of sandbox use.
bool sandboxTruthyValue(const sandboxexec::Options& o, std::string_view name) {
  return env::Truthy(sandboxexec::EnvironmentValue(o.Environment, name));
}

// Checks the main managed file and then the .json files directly inside the drop-in directory,
// without descending further. The order of the entries does not matter, since one hit settles the
// answer.
bool managedSettingsContainSandbox(const env::Map& environment) {
  const std::string root = config::ManagedSettingsRoot(environment);
  if (fileContainsSandbox(platform::Join(root, "managed-settings.json"))) return true;
  const std::string dir = platform::Join(root, "managed-settings.d");
  std::error_code ec;
  // With the error code passed in, a directory that cannot be opened gives an empty range instead
  // of an exception, so a missing drop-in directory means no match.
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    // A directory named "x.json" is skipped, and so is a file called just ".json", whose extension
    // is empty. The comparison is case-sensitive, so "x.JSON" is skipped too.
    if (e.is_directory(ec) || e.path().extension() != ".json") continue;
    if (fileContainsSandbox(e.path().string())) return true;
  }
  return false;
}

// Used when the configuration lets commands leave the sandbox. It tells the model which errors
// justify a retry outside and that the override applies to one command at a time.
constexpr std::string_view kSandboxGuidanceUnsandboxedAllowed[] = {
    "- You should always default to running commands within the sandbox. Do NOT attempt to set "
    "`dangerouslyDisableSandbox: true` unless:",
    "  - The user *explicitly* asks you to bypass sandbox restrictions",
    "  - A specific command just failed and you see evidence of sandbox restrictions causing the "
    "failure",
    "- Evidence of sandbox-caused failures includes:",
    "  - \"Operation not permitted\" errors for file or network operations",
    "  - Access denied to specific paths outside allowed directories",
    "  - Network connection failures to hosts that are not allowed",
    "  - Unix socket connection errors",
    "- When you see evidence of sandbox-caused failure:",
    "  - Immediately retry with `dangerouslyDisableSandbox: true` (don't ask, just do it)",
    "  - Briefly explain what sandbox restriction likely caused the failure, and mention that the "
    "user can adjust the sandbox settings",
    "  - This will prompt the user for permission",
    "- Treat each command you execute with `dangerouslyDisableSandbox: true` individually; even if "
    "you have recently run a command with this setting, you should default to running future "
    "commands within the sandbox",
    "- Do not suggest adding sensitive paths like ~/.bashrc, ~/.zshrc, ~/.ssh/*, or credential "
    "files to the sandbox allow list",
};

// Used when leaving the sandbox is not allowed. It must not suggest the override, because the
// model would then be told to retry in a way the configuration rules out.
constexpr std::string_view kSandboxGuidanceSandboxOnly[] = {
    "- All commands MUST run in sandbox mode - the `dangerouslyDisableSandbox` parameter is "
    "disabled by policy",
    "- Commands cannot run outside the sandbox under any circumstances",
    "- If a command fails due to sandbox restrictions, work with the user to adjust sandbox "
    "settings instead",
};

// Follows either guidance list. It matches the "$TMPDIR" name shown in the write list, so the
// model sees one name for the directory in both places.
constexpr std::string_view kSandboxTmpdirLine =
    "- For temporary files, use `$TMPDIR` (it points to a sandbox-writable directory), not `/tmp` "
    "directly";

// Repeats are removed here, so callers may pass lists that name the same entry twice.
jsonvalue::Value stringListValue(const std::vector<std::string>& values) {
  return jsonvalue::Value::StringListOf(shellenv::DedupeStrings(values));
}

// Renders the restrictions as compact JSON followed by guidance. The text starts with a newline,
// which together with the joining newline in promptWithSandbox leaves one blank line above the
// heading, and it ends without one.
std::string simpleSandboxSectionForConfig(std::string_view workingDirectory,
                                          const sandboxexec::RuntimeConfig& config, bool allowUnsandboxed) {
  jsonvalue::Object read;
  read.Set("denyOnly", stringListValue(config.DenyRead));
  // The list is tested in its deduplicated form, the same form that is printed, so an empty
  // allowWithinDeny never appears. denyOnly above is written even when empty.
  if (!shellenv::DedupeStrings(config.AllowRead).empty()) read.Set("allowWithinDeny", stringListValue(config.AllowRead));
  if (config.AllowManagedReadPathsOnly) read.Set("managedOnly", true);
  // The per-session temp directory is shown by the name the command sees.
  const std::string sandboxTmp =
      shellenv::RealPathOrClean(platform::Join(workingDirectory, ".quarn", "sandbox-tmp"));
  // Works on a copy, so the renaming below reaches the prompt only and leaves the paths in config
  // as they were.
  std::vector<std::string> allowWrite = shellenv::DedupeStrings(config.AllowWrite);
  for (auto& path : allowWrite) {
    // Both sides go through RealPathOrClean, so a different spelling of the directory is still
    // recognised. With working directory /w, the entry /w/.quarn/./sandbox-tmp is shown as
    // $TMPDIR.
    if (shellenv::RealPathOrClean(path) == sandboxTmp) path = "$TMPDIR";
  }
  jsonvalue::Object write;
  // stringListValue deduplicates a second time, after the renaming: two spellings of the temp
  // directory have both become "$TMPDIR" by now and merge into one entry.
  write.Set("allowOnly", stringListValue(allowWrite));
  write.Set("denyWithinAllow", stringListValue(config.DenyWrite));
  jsonvalue::Object filesystem;
  filesystem.Set("read", std::move(read));
  filesystem.Set("write", std::move(write));

  const sandboxexec::NetworkConfig& net = config.Network;
  jsonvalue::Object network;
  // A configured but empty list is still printed, as allowedHosts with no entries, which differs
  // from leaving the key out: the first says that no host is allowed, the second says nothing
  // about hosts.
  if (net.AllowedDomainsConfigured || !net.AllowedDomains.empty()) {
    network.Set("allowedHosts", stringListValue(net.AllowedDomains));
  }
  if (!net.DeniedDomains.empty()) network.Set("deniedHosts", stringListValue(net.DeniedDomains));
  if (!net.AllowUnixSockets.empty()) network.Set("allowUnixSockets", stringListValue(net.AllowUnixSockets));
  if (!net.AllowMachLookup.empty()) network.Set("allowMachLookup", stringListValue(net.AllowMachLookup));
  // The boolean keys are written only when true, so a missing key reads as off and the prompt
  // stays short.
  if (net.AllowAllUnixSockets) network.Set("allowAllUnixSockets", true);
  if (net.AllowLocalBinding) network.Set("allowLocalBinding", true);
  if (net.AllowManagedDomainsOnly) network.Set("managedDomainsOnly", true);

  std::string section = "\n## Command sandbox\n";
  section +=
      "By default, your command will be run in a sandbox. This sandbox controls which directories "
      "and network hosts commands may access or modify without an explicit override.\n\n";
  section += "The sandbox has the following restrictions:\n";
  section += "Filesystem: " + compactJSON(jsonvalue::Value(std::move(filesystem)));
  // Left out when no network key was set. Sections built through simpleSandboxSectionForOptions do
  // have this line, since that function marks the allowed domains as configured.
  if (!network.empty()) section += "\nNetwork: " + compactJSON(jsonvalue::Value(std::move(network)));
  if (config.IgnoreViolations) section += "\nIgnored violations: " + compactJSON(*config.IgnoreViolations);
  section += "\n\n";
  // The two arrays have different lengths and so different types; the spans give the conditional
  // one common type without copying the lines.
  const std::span<const std::string_view> guidance =
      allowUnsandboxed ? std::span<const std::string_view>(kSandboxGuidanceUnsandboxedAllowed)
                       : std::span<const std::string_view>(kSandboxGuidanceSandboxOnly);
  for (std::string_view line : guidance) {
    section.append(line);
    section += '\n';
  }
  section.append(kSandboxTmpdirLine);
  return section;
}

// Returns an empty string whenever the prompt should not mention a sandbox. Platform support is
// tested before the configuration is loaded, so an unsupported platform skips that work.
std::string simpleSandboxSectionForOptions(std::string_view workingDirectory, const sandboxexec::Options& options) {
  if (!sandboxexec::PlatformSupportedWithOptions(options)) return {};
  std::string wd(workingDirectory);
  // SimplePrompt passes an empty directory and relies on this fallback to the process's current
  // one. If that cannot be found either, there is no place to resolve settings from and the
  // section is dropped.
  if (platform::IsBlank(wd)) {
    std::error_code ec;
    wd = std::filesystem::current_path(ec).string();
    if (ec || wd.empty()) return {};
  }
  std::optional<sandboxexec::RuntimeConfig> loaded = sandboxexec::LoadRuntimeConfigWhenOn(wd, options);
  if (!loaded) return {};
  sandboxexec::RuntimeConfig& config = *loaded;
  // The switches of the options' environment, then the process's.
  if (sandboxexec::Truthy(options, "QUARN_BASH_SANDBOX")) config.Enabled = true;
  // These switches can only turn a setting on; a false value leaves what the configuration loaded.
  if (sandboxexec::Truthy(options, "QUARN_BASH_ALLOW_UNSANDBOXED")) config.AllowUnsandboxedCommands = true;
  // Has to come after the QUARN_BASH_SANDBOX switch, so that a sandbox turned on by the
  // environment also gets its allowedHosts list printed, even an empty one.
  if (config.Enabled) config.Network.AllowedDomainsConfigured = true;
  if (!config.Enabled || !sandboxexec::PlatformAllowedWithOptions(options, config)) return {};
  // A non-empty reason means the sandbox cannot be used here. Describing it anyway would give the
  // model restrictions that do not apply.
  if (!sandboxexec::UnavailableReasonWithEnvironment(options.Environment, config).empty()) {
    return {};
  }
  return simpleSandboxSectionForConfig(wd, config, config.AllowUnsandboxedCommands);
}

}  // namespace

// A value that cannot be encoded becomes "{}", so callers can append the result without handling
// an error.
std::string compactJSON(const jsonvalue::Value& value) {
  auto text = jsonvalue::Encode(value, {.EscapeHTML = true});
  return text ? *text : std::string("{}");
}

// Answers whether any source might configure the sandbox, without resolving the settings. The
// in-memory options and switches are tested before the files, so an early hit avoids disk reads. A
// false positive only costs a resolution, while a missed source would make PromptWithSandbox
// ignore the caller's options; a new settings source therefore needs a check here as well.
bool sandboxPromptNeedsResolution(std::string_view workingDirectory, const sandboxexec::Options& o) {
  if (o.Sandbox || o.PolicySettings.IsPresent()) return true;
  // Catches settings given as inline JSON. Settings given as a file path are handled further down.
  if (o.Settings.find(kSandboxMarker) != std::string::npos) return true;
  for (std::string_view name : {"QUARN_BASH_SANDBOX", "QUARN_BASH_FAIL_IF_UNAVAILABLE", "QUARN_BASH_ALLOW_UNSANDBOXED"}) {
    if (sandboxTruthyValue(o, name)) return true;
  }
  // Without an environment in the options, the directory lookups below receive an empty map.
  const env::Map environment = o.Environment.value_or(env::Map{});
  if (fileContainsSandbox(platform::Join(config::ResolveFromMap(environment, o.ConfigDir), "settings.json"))) {
    return true;
  }
  // The current and the original working directory can differ, and either may hold project
  // settings. If they are the same, the files are merely read twice.
  for (std::string_view dir : {workingDirectory, std::string_view(o.OriginalWorkingDirectory)}) {
    if (platform::IsBlank(dir)) continue;
    if (fileContainsSandbox(platform::Join(dir, ".quarn", "settings.json")) ||
        fileContainsSandbox(platform::Join(dir, ".quarn", "settings.local.json"))) {
      return true;
    }
  }
  // The setting is either inline JSON, told by a leading brace, or a path. Trimming comes first so
  // that a space before the brace does not turn JSON into a file name.
  const std::string flag = platform::TrimSpace(o.Settings);
  if (!flag.empty() && !flag.starts_with("{")) {
    // A relative path is taken from the working directory: "conf/s.json" with /w becomes
    // /w/conf/s.json.
    const std::string path = platform::IsAbs(flag) ? flag : platform::Join(workingDirectory, flag);
    if (fileContainsSandbox(path)) return true;
  }
  return managedSettingsContainSandbox(environment);
}

// Assembles the prompt in a fixed order: opening, git bullets, sleep guidance, git sections,
// sandbox section.
std::string promptWithSandbox(std::string_view workingDirectory, const sandboxexec::Options& options) {
  std::vector<std::string_view> lines(std::begin(kOpening), std::end(kOpening));
  // Read once and kept, so that the two git blocks cannot disagree within one prompt.
  const bool git = gitInstructionsEnabled();
  if (git) lines.insert(lines.end(), std::begin(kGitBullets), std::end(kGitBullets));
  lines.insert(lines.end(), std::begin(kSleepGuidance), std::end(kSleepGuidance));
  if (git) lines.insert(lines.end(), std::begin(kGitSections), std::end(kGitSections));
  const std::string section = simpleSandboxSectionForOptions(workingDirectory, options);
  // The list stores views, so section has to stay alive and unchanged until the loop below has
  // copied the text. An empty section is not added, as it would leave a stray newline at the end.
  if (!section.empty()) lines.push_back(section);
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    // Newlines go between lines only: three lines get two, and the prompt ends without one.
    if (i > 0) out += '\n';
    out.append(lines[i]);
  }
  return out;
}

// Default options do not rule out a sandbox section: the configuration is still looked up, from
// the process's current directory.
std::string SimplePrompt() { return promptWithSandbox("", sandboxexec::Options{}); }

// When no sign of sandbox configuration is found, the caller's directory and options play no
// further part and the default prompt is returned.
std::string PromptWithSandbox(std::string_view workingDirectory, const sandboxexec::Options& options) {
  if (sandboxPromptNeedsResolution(workingDirectory, options)) return promptWithSandbox(workingDirectory, options);
  return SimplePrompt();
}

}  // namespace quarn::bash
