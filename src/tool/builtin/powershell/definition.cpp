/*
 * Describes the PowerShell tool to the model and answers two small questions about the shell
 * itself: where its executable is and whether a name denotes it. The prompt is put together from
 * fixed blocks of lines, with the edition notes, the limits and the background hint chosen at the
 * time of the call. The schema is built separately but asks the same background switch as the
 * prompt, so both offer run_in_background or neither does. Definition stores the prompt as
 * finished text and the schema as a function, so the schema can follow later changes of the
 * settings while the text cannot.
 */
#include "tool/builtin/powershell/definition.h"

#include "fmt/format.h"
#include "platform/text/text.h"
#include "tool/builtin/bash/definition.h"
#include "tool/builtin/bash/output.h"
#include "tool/builtin/powershell/execution.h"
#include "tool/builtin/powershell/run_internal.h"
#include "tool/schema.h"

namespace quarn::powershell {
namespace {

// Used when BASH_DEFAULT_TIMEOUT_MS gives no positive number; shown in the prompt as 2 minutes.
constexpr int64_t kDefaultTimeoutMs = 120000;

// Each array element is one line of the prompt, and an empty element is a blank line. Literals
// without a comma between them are joined by the language, so a forgotten comma merges two lines
// without an error.
constexpr std::string_view kOpening[] = {
    "Executes a given PowerShell command and returns its output.",
    "",
    "The working directory persists between commands, but shell state (variables, functions, "
    "aliases) does not.",
    "",
    "IMPORTANT: This tool is for terminal operations via PowerShell: git, package managers, builds, "
    "tests and the like. DO NOT use it for file operations (reading, writing, editing, searching, "
    "finding files) - use the specialized tools for this instead.",
    "",
};

// Shown only when a shell was found and reports the modern syntax.
constexpr std::string_view kModernEdition[] = {
    "PowerShell edition: PowerShell 7+ (pwsh).",
    " - The pipeline chain operators `&&` and `||`, the ternary operator `? :`, the null-coalescing "
    "operator `??` and the null-conditional operator `?.` are available.",
    " - Chain dependent commands with `A && B`.",
};

// Covers both a shell that was not found and one without the modern syntax. The advice is the
// cautious choice, since `A; if ($?) { B }` works in the newer edition as well.
constexpr std::string_view kUnknownEdition[] = {
    "PowerShell edition: unknown; assume Windows PowerShell 5.1.",
    " - Do NOT use `&&`, `||`, the ternary operator, `??` or `?.`: they are not available there.",
    " - Chain dependent commands with `A; if ($?) { B }`.",
};

// Ends inside the list under "Usage notes:". Prompt appends the timeout and output limits directly
// after it, so a new section must go before that heading.
constexpr std::string_view kBody[] = {
    "",
    "Before executing the command, please follow these steps:",
    "",
    "1. Directory Verification:",
    "   - If the command will create new directories or files, first use `Get-ChildItem` to verify "
    "the parent directory exists and is the correct location.",
    "",
    "2. Command Execution:",
    "   - Always quote file paths that contain spaces with double quotes.",
    "   - Capture the output of the command.",
    "",
    "PowerShell Syntax Notes:",
    " - Variables start with $: `$name = \"value\"`.",
    " - The escape character is the backtick (`), not the backslash.",
    " - Cmdlets are named Verb-Noun: Get-ChildItem, Set-Location, New-Item, Remove-Item.",
    " - Common aliases: ls (Get-ChildItem), cd (Set-Location), cat (Get-Content), rm (Remove-Item).",
    " - The pipeline passes objects, not text: use `Select-Object`, `Where-Object` and "
    "`ForEach-Object` to shape them.",
    " - Strings in double quotes interpolate variables; single-quoted strings do not.",
    " - The registry is reached through drives such as HKLM: and HKCU:.",
    " - Environment variables are read and set with `$env:NAME`.",
    " - Run an executable whose path has spaces with the call operator: `& \"C:\\Program Files\\App\\app.exe\"`.",
    "",
    "Interactive and blocking commands (this tool runs with -NonInteractive):",
    " - NEVER use `Read-Host`, `Get-Credential`, `Out-GridView`, `$Host.UI.PromptForChoice` or `pause`.",
    " - Destructive cmdlets may prompt for confirmation: add `-Confirm:$false` when you intend the action.",
    " - Never use git commands with the -i flag (like `git rebase -i` or `git add -i`): they need "
    "interactive input.",
    "",
    "Passing multi-line strings (commit messages, file content) to native executables:",
    " - Use a single-quoted here-string so PowerShell does not expand $ or backticks; the closing `'@` "
    "MUST be at column 0 (no leading whitespace) on its own line:",
    "   git commit -m @'",
    "   Commit message here.",
    "   '@",
    " - Use `--%` (the stop-parsing token) to pass the rest of a line to a native command unchanged.",
    "",
    "Usage notes:",
    " - PowerShell profiles are not loaded, and the command gets no input.",
    " - The command argument is required.",
};

// Continues the same list after the computed lines, and the background hint may follow it. It
// therefore has no heading and ends without a blank line.
constexpr std::string_view kTail[] = {
    " - It is very helpful if you write a clear, concise description of what this command does.",
    " - Avoid using PowerShell to run commands that have dedicated tools, unless explicitly instructed:",
    "   - File search: Use Glob (NOT Get-ChildItem -Recurse)",
    "   - Content search: Use Grep (NOT Select-String)",
    "   - Read files: Use Read (NOT Get-Content)",
    "   - Edit files: Use Edit (NOT Set-Content with -replace)",
    "   - Write files: Use Write (NOT Set-Content or Out-File)",
    "   - Communication: Output text directly (NOT Write-Output or Write-Host)",
    " - When issuing multiple commands:",
    "   - If the commands are independent and can run in parallel, make multiple PowerShell tool calls "
    "in a single message.",
    "   - If the commands depend on each other and must run sequentially, chain them in a single call "
    "(see the edition notes above).",
    "   - Use `;` only when you need to run commands sequentially but don't care if earlier commands fail.",
    "   - DO NOT use newlines to separate commands (newlines are ok in quoted strings and here-strings).",
    " - Do NOT prefix commands with `cd` or `Set-Location`: the working directory is already set to "
    "the correct project directory.",
    " - Avoid unnecessary `Start-Sleep` commands:",
    "   - Do not sleep between commands that can run immediately - just run them.",
    "   - Do not retry failing commands in a sleep loop - diagnose the root cause.",
    "   - If you must poll an external process, use a check command rather than sleeping first.",
    " - For git commands:",
    "   - Prefer to create a new commit rather than amending an existing commit.",
    "   - Before running destructive operations (e.g., git reset --hard, git push --force), consider "
    "whether there is a safer alternative.",
    "   - Never skip hooks (--no-verify) or bypass signing unless the user has explicitly asked for it.",
};

// Zero or a negative number from positiveEnvInt means that there is no usable setting.
int64_t defaultTimeoutMilliseconds() {
  const int64_t d = bash::positiveEnvInt("BASH_DEFAULT_TIMEOUT_MS");
  return d > 0 ? d : kDefaultTimeoutMs;
}

// Taking the array by reference lets the compiler work out N, so the blocks need no separate
// length.
template <size_t N>
void appendLines(std::string& out, const std::string_view (&lines)[N]) {
  for (auto line : lines) {
    // The newline goes before a line and not after it, so the prompt does not end with one. The
    // first line of the whole text must not be empty: the output would still be empty then, and
    // the next line would get no newline.
    if (!out.empty()) out += '\n';
    out += line;
  }
}

void appendLine(std::string& out, std::string_view line) {
  if (!out.empty()) out += '\n';
  out += line;
}

}  // namespace

std::string Prompt() {
  std::string out;
  appendLines(out, kOpening);
  // A failed search for the shell does not fail the prompt; it only selects the block for an
  // unknown edition.
  auto resolved = ResolvePowerShell();
  if (resolved && resolved->ModernSyntaxAvailable()) {
    appendLines(out, kModernEdition);
  } else {
    appendLines(out, kUnknownEdition);
  }
  appendLines(out, kBody);
  const int64_t maximum = bash::maxTimeoutMilliseconds();
  const int64_t fallback = defaultTimeoutMilliseconds();
  // The minutes come from whole-number division: 120000 ms is shown as 2, and 90000 ms as 1
  // because the remainder is dropped.
  appendLine(out, fmt::format("- Optional timeout is in milliseconds, up to {}ms / {} minutes. Default is {}ms / {} "
                              "minutes.",
                              maximum, maximum / 60000, fallback, fallback / 60000));
  // The byte limit is asked from the Bash tool's own function, so the number shown here follows
  // that setting.
  appendLine(out, fmt::format(" - If the output exceeds {} bytes (BASH_MAX_OUTPUT_LENGTH, at most 150000), it is "
                              "stored under .quarn/tool-results and a preview is returned.",
                              bash::bashMaxOutputLength()));
  appendLines(out, kTail);
  // The hint is left out when background tasks are disabled; otherwise the model would be told to
  // use a parameter that InputSchema does not offer.
  if (!powerShellBackgroundTasksDisabled()) {
    appendLine(out, " - Use `run_in_background` for long-running commands; you will be notified when the command "
                    "completes, and you can read its output with TaskOutput.");
  }
  return out;
}

tool::JSONSchema InputSchema() {
  // Covers the three parts each property here needs; there is no default and no enumeration.
  auto prop = [](std::string name, std::string type, std::string description) {
    tool::NamedProp p;
    p.Name = std::move(name);
    p.Prop.Type = std::move(type);
    p.Prop.Description = std::move(description);
    return p;
  };
  // The limit arrives as a duration and is converted to whole milliseconds, the unit in which the
  // model gives its timeout.
  const int64_t maximum =
      std::chrono::duration_cast<std::chrono::milliseconds>(powerShellMaxTimeoutDuration(std::chrono::nanoseconds(0)))
          .count();
  tool::Props props{
      prop("command", "string", "The PowerShell command to execute."),
      prop("timeout", "number", fmt::format("Optional timeout in milliseconds (max {}).", maximum)),
      prop("description", "string", "Clear, concise description of what this command does."),
      prop("dangerouslyDisableSandbox", "boolean",
           "Set this to true to override sandbox mode when policy permits it."),
  };
  // Added last and only when the feature is on, so the model does not see the parameter otherwise.
  if (!powerShellBackgroundTasksDisabled()) {
    props.push_back(prop("run_in_background", "boolean", "Set to true to run this command in the background."));
  }
  // Only the command is required; the other properties may be left out.
  return tool::ObjectSchema(props, {"command"});
}

tool::Definition Definition() {
  tool::Definition d;
  d.Name = "PowerShell";
  d.Source = std::string(tool::kSourceBuiltin);
  d.Description = Prompt();
  // The function itself is stored, not its result, unlike the description above.
  d.ModelInputSchema = InputSchema;
  d.RequiresPermission = true;
  d.CancelSiblingsOnError = true;
  // The working directory persists between commands, so calls running side by side could change it
  // under one another.
  d.ConcurrencySafe = false;
  d.InterruptBehavior = std::string(tool::kInterruptCancel);
  d.Annotations = jsonvalue::Object::New();
  d.Annotations.Set(tool::kAnnotationSearchHint, "execute Windows PowerShell commands");
  d.Annotations.Set("diredizar/maxResultSizeChars", 30000);
  return d;
}

// Passes on the error of the search unchanged and reduces a success to the path, dropping what
// else was learned about the shell.
platform::Result<std::string> FindPowerShellExecutableWithEnvironment(const env::Map& environment) {
  auto found = ResolvePowerShellWithEnvironment(environment);
  if (!found) return std::unexpected(found.error());
  return found->ExecutablePath;
}

// Blanks around the name and its case do not matter, so " PWSH.exe " is accepted. A path that ends
// in such a name is not: the whole text has to be the name.
bool IsShellName(std::string_view name) {
  std::string lowered = platform::ToLower(platform::TrimSpaceView(name));
  return lowered == "pwsh" || lowered == "pwsh.exe" || lowered == "powershell" || lowered == "powershell.exe";
}

}  // namespace quarn::powershell
