/*
 * Turns the command line and the environment into the options of a session, and makes the usage
 * text. parseRuntimeCLI takes defaults from the environment, then walks the arguments from left to
 * right, looks flags up in two constexpr tables and runs the function of the entry, if it has one,
 * on the options so far. A later flag can therefore override an earlier one. Words that are no
 * flag become the prompt. usageText is built from the same tables, and the helpers for lists, JSON
 * objects and paths serve the functions in them.
 */
#include "cmd/qrn/cli.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <utility>

#include <fmt/core.h>

#include "cmd/qrn/agents.h"
#include "cmd/qrn/internal.h"
#include "platform/env/env.h"
#include "platform/file/file.h"
#include "platform/path/path.h"
#include "platform/text/text.h"

namespace quarn::qrn {

using jsonvalue::Object;
using jsonvalue::Value;
using platform::Error;
using platform::Result;

namespace {

// A file a flag names is read whole at start; a device, a pipe or a huge
// file must not block the start or fill the memory.
constexpr size_t kMaxFlagFileBytes = 16 << 20;

// kSwitch stands alone and takes no word after it; kValue needs a value, either after "=" or as
// the next argument.
enum class FlagArity { kSwitch, kValue };

// What a flag does with its value (empty for a switch).
using FlagApply = Result<void> (*)(RuntimeCLI&, std::string_view value);

// Where a flag stands in the usage text.
enum class FlagGroup { kSession, kModel, kPermissions, kPrompt, kSettings, kInputOutput, kNoEffect };

// One flag and its line of the usage text, which is made from these tables
// so that it lists exactly the flags the parser knows. An entry with no help
// of its own and the same effect as the one before it is another name of it.
struct FlagDef {
  std::string_view name;
  FlagArity arity;
  FlagGroup group;
  std::string_view valueName;  // the value as the usage text names it; empty for a switch
  std::string_view help;
  FlagApply apply;  // nullptr: accepted without effect
};

// Integers: trimmed base 10; malformed counts as 0, out of range as the
// nearest bound. The client checks ranges later.
int64_t integerValue(std::string_view value) { return platform::ParseInt(platform::TrimSpaceView(value)).value; }

// Plain decimal notation with an optional exponent; anything else (hex,
// "inf", "nan") counts as 0, so no flag can smuggle a NaN budget in.
bool decimalNumber(std::string_view s) {
  // "1.5e3", ".5" and "5." pass. "0x10" stops at the x after one digit, so the last line gives
  // false; "1e" has no exponent digits and "." has no digits at all, so both are false too.
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  size_t digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exp = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++exp;
    if (exp == 0) return false;
  }
  return i == s.size();
}

// Beyond the range gives an infinity of its sign, as the reader reports it.
double numberValue(std::string_view value) {
  // The check and the reader get the same trimmed text: " 2.5 " gives 2.5, "2.5 USD" gives 0.
  const std::string_view t = platform::TrimSpaceView(value);
  if (!decimalNumber(t)) return 0;
  return platform::ParseFloat(t).value;
}

// An absent list rather than an empty one when nothing is left.
std::optional<std::vector<std::string>> listValue(std::string_view value) {
  std::vector<std::string> out = splitList(value);
  if (out.empty()) return std::nullopt;
  return out;
}

// Gives the thinking options to change in place. When there are none yet it creates adaptive ones,
// so --thinking-display works alone; a type set earlier, such as disabled, is kept.
client::ThinkingConfig& thinkingOf(client::RuntimeOptions& r) {
  if (!r.Thinking) r.Thinking = client::ThinkingConfig{.Type = "adaptive"};
  return *r.Thinking;
}

Result<void> setInputFormat(RuntimeCLI& cli, std::string_view value) {
  cli.InputFormat = std::string(value);
  return {};
}

Result<void> setContinue(RuntimeCLI& cli, std::string_view) {
  cli.Options.Session.ContinueLatest = true;
  return {};
}

// "true" is what a boolean-style resume leaves behind: no id.
Result<void> setResume(RuntimeCLI& cli, std::string_view value) {
  if (!value.empty() && value != "true") cli.Options.Session.ResumeID = std::string(value);
  return {};
}

Result<void> setAllowedTools(RuntimeCLI& cli, std::string_view value) {
  // A repeated flag replaces the earlier list, and an empty value clears it.
  cli.Options.Tools.Allow = listValue(value);
  return {};
}

Result<void> setDisallowedTools(RuntimeCLI& cli, std::string_view value) {
  cli.Options.Tools.Deny = listValue(value);
  return {};
}

// Session option flags. Values are stored untrimmed unless noted.
constexpr FlagDef kOptionFlags[] = {
    {"c", FlagArity::kSwitch, FlagGroup::kSession, "", "resume the newest session of this project", setContinue},
    {"continue", FlagArity::kSwitch, FlagGroup::kSession, "", "", setContinue},
    {"r", FlagArity::kValue, FlagGroup::kSession, "ID", "continue session ID", setResume},
    {"resume", FlagArity::kValue, FlagGroup::kSession, "ID", "", setResume},
    {"session-id", FlagArity::kValue, FlagGroup::kSession, "UUID", "the id of a new session",
     [](RuntimeCLI& c, std::string_view v) -> Result<void> {
       c.Options.Session.ID = std::string(v);
       return {};
     }},
    {"resume-session-at", FlagArity::kValue, FlagGroup::kSession, "UUID", "resume the conversation up to message UUID",
     [](RuntimeCLI& c, std::string_view v) -> Result<void> {
       c.Options.Session.ResumeAt = std::string(v);
       return {};
     }},
    {"fork-session", FlagArity::kSwitch, FlagGroup::kSession, "", "with --resume: a new session that starts as a copy",
     [](RuntimeCLI& c, std::string_view) -> Result<void> {
       c.Options.Session.Fork = true;
       return {};
     }},
    {"no-session-persistence", FlagArity::kSwitch, FlagGroup::kSession, "", "write no transcript",
     [](RuntimeCLI& c, std::string_view) -> Result<void> {
       c.Options.Session.Persist = false;
       return {};
     }},
    {"name", FlagArity::kValue, FlagGroup::kSession, "TITLE", "the session's title",
     [](RuntimeCLI& c, std::string_view v) -> Result<void> {
       c.Options.Session.Title = std::string(v);
       return {};
     }},
    {"model", FlagArity::kValue, FlagGroup::kModel, "NAME", "the model (else the provider's model variable)",
     [](RuntimeCLI& c, std::string_view v) -> Result<void> {
       c.Options.Model = std::string(v);
       return {};
     }},
    {"fallback-model", FlagArity::kValue, FlagGroup::kModel, "NAME", "the model after three overload answers in a row",
     [](RuntimeCLI& c, std::string_view v) -> Result<void> {
       c.Options.FallbackModel = std::string(v);
       return {};
     }},
    {"agent", FlagArity::kValue, FlagGroup::kPrompt, "NAME", "the main thread's agent type",
     [](RuntimeCLI& c, std::string_view v) -> Result<void> {
       c.Options.Agent = std::string(v);
       return {};
     }},
    {"agents", FlagArity::kValue, FlagGroup::kPrompt, "JSON", "agent types defined inline",
     [](RuntimeCLI& c, std::string_view v) -> Result<void> {
       auto agents = decodeAgentDefinitionsJSON(v);
       if (!agents) return platform::Fail(agents.error());
       c.Options = c.Options.WithAgents(*agents);
       return {};
     }},
    {"betas", FlagArity::kValue, FlagGroup::kModel, "LIST", "extra beta names sent with Messages requests",
     [](RuntimeCLI& c, std::string_view v) -> Result<void> {
       // A plain list, unlike the tool lists: an empty value gives an empty list, not an absent
       // one.
       c.Options.Betas = splitList(v);
       return {};
     }},
    {"tools", FlagArity::kValue, FlagGroup::kPermissions, "LIST", "the tools offered at all",
     [](RuntimeCLI& c, std::string_view v) -> Result<void> {
       c.Options.Tools.Available = listValue(v);
       return {};
     }},
    {"allowed-tools", FlagArity::kValue, FlagGroup::kPermissions, "LIST", "allow rules: Read, Bash(git status), ...",
     setAllowedTools},
    {"allowedTools", FlagArity::kValue, FlagGroup::kPermissions, "LIST", "", setAllowedTools},
    {"disallowed-tools", FlagArity::kValue, FlagGroup::kPermissions, "LIST", "deny rules", setDisallowedTools},
    {"disallowedTools", FlagArity::kValue, FlagGroup::kPermissions, "LIST", "", setDisallowedTools},
    {"effort", FlagArity::kValue, FlagGroup::kModel, "LEVEL", "the reasoning effort of the requests",
     [](RuntimeCLI& c, std::string_view v) -> Result<void> {
       c.Options.Runtime.Effort = std::string(v);
       return {};
     }},
    // A new configuration each time: a display given earlier is dropped.
    // "enabled" needs a budget the command line cannot give, so it means
    // adaptive thinking here.
    {"thinking", FlagArity::kValue, FlagGroup::kModel, "TYPE", "adaptive, disabled or another thinking type",
     [](RuntimeCLI& c, std::string_view v) -> Result<void> {
       std::string type = platform::TrimSpace(v);
       if (platform::EqualFold(type, "enabled")) type = "adaptive";
       c.Options.Runtime.Thinking = client::ThinkingConfig{.Type = std::move(type)};
       return {};
     }},
    {"thinking-display", FlagArity::kValue, FlagGroup::kModel, "MODE", "how thinking is shown",
     [](RuntimeCLI& c, std::string_view v) -> Result<void> {
       thinkingOf(c.Options.Runtime).Display = std::string(v);
       return {};
     }},
    {"max-thinking-tokens", FlagArity::kValue, FlagGroup::kModel, "N", "a fixed thinking budget",
     [](RuntimeCLI& c, std::string_view v) -> Result<void> {
       c.Options.Runtime.MaxThinkingTokens = integerValue(v);
       return {};
     }},
    // A limit that reads as no limit, or none at all, is a typo to report.
    {"max-turns", FlagArity::kValue, FlagGroup::kModel, "N", "the model calls one turn may make (at least 1)",
     [](RuntimeCLI& c, std::string_view v) -> Result<void> {
       const auto parsed = platform::ParseInt(platform::TrimSpaceView(v));
       // "0", "-3" and "ten" are refused. A number too large for 64 bits passes, because that is a
       // range error and not a syntax error, and is stored as the largest value.
       if (parsed.error == platform::NumError::kSyntax || parsed.value < 1) {
         return platform::Fail("invalid --max-turns " + platform::Quote(v) + ": a whole number of at least 1");
       }
       c.Options.Runtime.MaxTurns = parsed.value;
       return {};
     }},
    {"max-budget-usd", FlagArity::kValue, FlagGroup::kModel, "N", "a cost limit in US dollars",
     [](RuntimeCLI& c, std::string_view v) -> Result<void> {
       c.Options.Runtime.MaxBudgetUSD = numberValue(v);
       return {};
     }},
    {"task-budget", FlagArity::kValue, FlagGroup::kModel, "N", "a total token budget for the session's task",
     [](RuntimeCLI& c, std::string_view v) -> Result<void> {
       c.Options.Runtime.TaskBudget = client::TaskBudget{.Total = integerValue(v)};
       return {};
     }},
    // A mode nobody knows is refused rather than run as the default.
    {"permission-mode", FlagArity::kValue, FlagGroup::kPermissions, "MODE", "default, acceptEdits, plan, dontAsk, auto or bypassPermissions",
     [](RuntimeCLI& c, std::string_view v) -> Result<void> {
       // The parsed mode serves the check alone; the text is stored as it was given.
       if (auto mode = permission::ParseMode(v); !mode) {
         return platform::Fail(Error::Wrap("invalid --permission-mode: ", mode.error()));
       }
       c.Options.Runtime.PermissionMode = std::string(v);
       return {};
     }},
    {"permission-prompt-tool", FlagArity::kValue, FlagGroup::kPermissions, "stdio",
     "send permission questions to the host",
     [](RuntimeCLI& c, std::string_view v) -> Result<void> {
       c.Options.Runtime.PermissionPromptToolName = std::string(v);
       return {};
     }},
    {"dangerously-skip-permissions", FlagArity::kSwitch, FlagGroup::kPermissions, "", "start in bypassPermissions",
     [](RuntimeCLI& c, std::string_view) -> Result<void> {
       // Two things are set: the permission to bypass and the mode itself. A later
       // --permission-mode changes the mode and leaves the permission on.
       c.Options.Runtime.AllowDangerouslySkipPermissions = true;
       c.Options.Runtime.PermissionMode = std::string(permission::kModeBypassPermissions);
       return {};
     }},
    {"allow-dangerously-skip-permissions", FlagArity::kSwitch, FlagGroup::kPermissions, "",
     "allow a later switch to bypassPermissions",
     [](RuntimeCLI& c, std::string_view) -> Result<void> {
       c.Options.Runtime.AllowDangerouslySkipPermissions = true;
       return {};
     }},
    {"system-prompt", FlagArity::kValue, FlagGroup::kPrompt, "TEXT", "replace the system prompt",
     [](RuntimeCLI& c, std::string_view v) -> Result<void> {
       c.Options.System.Text = std::string(v);
       return {};
     }},
    // Read by the client when the session starts, not here.
    {"system-prompt-file", FlagArity::kValue, FlagGroup::kPrompt, "FILE",
     "replace the system prompt with a file's text",
     [](RuntimeCLI& c, std::string_view v) -> Result<void> {
       c.Options.System.File = expandPath(v);
       return {};
     }},
    {"append-system-prompt", FlagArity::kValue, FlagGroup::kPrompt, "TEXT", "append to the system prompt",
     [](RuntimeCLI& c, std::string_view v) -> Result<void> {
       c.Options.System.Append = std::string(v);
       return {};
     }},
    {"append-system-prompt-file", FlagArity::kValue, FlagGroup::kPrompt, "FILE", "append a file's text (read at start)",
     [](RuntimeCLI& c, std::string_view v) -> Result<void> {
       // Read while parsing, so a file that cannot be read fails the start at once. The bound is
       // 16 << 20 = 16777216 bytes, or 16 MiB.
       auto content = platform::ReadRegularFile(expandPath(v), kMaxFlagFileBytes);
       if (!content) return platform::Fail(Error::Wrap("read append system prompt file: ", content.error()));
       // Shares its field with --append-system-prompt: the later of the two wins, they are not
       // joined.
       c.Options.System.Append = std::move(*content);
       return {};
     }},
    {"settings", FlagArity::kValue, FlagGroup::kSettings, "FILE-OR-JSON", "an extra settings layer",
     [](RuntimeCLI& c, std::string_view v) -> Result<void> {
       // Kept as text; whether it is a file or JSON is not decided here.
       c.Options.Settings = std::string(v);
       return {};
     }},
    {"setting-sources", FlagArity::kValue, FlagGroup::kSettings, "LIST",
     "the settings files read: user, project, local",
     [](RuntimeCLI& c, std::string_view v) -> Result<void> {
       c.Options.SettingSources = listValue(v);
       return {};
     }},
    // One directory per flag, never split: paths may hold commas and blanks.
    {"add-dir", FlagArity::kValue, FlagGroup::kSettings, "DIR", "one more working directory (one per flag)",
     [](RuntimeCLI& c, std::string_view v) -> Result<void> {
       // Repeated flags add up here, while --tools or --betas given twice keep the last list.
       c.Options.AdditionalDirectories.emplace_back(v);
       return {};
     }},
    {"mcp-config", FlagArity::kValue, FlagGroup::kSettings, "FILE-OR-JSON", "MCP servers",
     [](RuntimeCLI& c, std::string_view v) -> Result<void> {
       c.Options.MCP.Config = std::string(v);
       return {};
     }},
    {"strict-mcp-config", FlagArity::kSwitch, FlagGroup::kSettings, "", "only the MCP servers of --mcp-config",
     [](RuntimeCLI& c, std::string_view) -> Result<void> {
       c.Options.MCP.StrictConfig = true;
       return {};
     }},
    {"json-schema", FlagArity::kValue, FlagGroup::kPrompt, "JSON", "the schema every final answer must meet",
     [](RuntimeCLI& c, std::string_view v) -> Result<void> {
       // The text must be a JSON object; an array or a string ends the parse. Whether the object
       // is a valid schema is not checked at this point.
       auto schema = decodeObject(v);
       if (!schema) return platform::Fail(Error::Wrap("decode json schema: ", schema.error()));
       c.Options.OutputFormat = client::OutputFormat{.Schema = jsonvalue::CloneMapOrEmpty(*schema)};
       return {};
     }},
    {"include-partial-messages", FlagArity::kSwitch, FlagGroup::kInputOutput, "",
     "stream_event lines with every streamed delta",
     [](RuntimeCLI& c, std::string_view) -> Result<void> {
       c.Options.IncludePartialMessages = true;
       return {};
     }},
    {"include-hook-events", FlagArity::kSwitch, FlagGroup::kInputOutput, "", "hook event lines on the output",
     [](RuntimeCLI& c, std::string_view) -> Result<void> {
       c.Options.Hooks.IncludeEvents = true;
       return {};
     }},
};

// Flags of the server itself and flags accepted without effect.
constexpr FlagDef kServerFlags[] = {
    {"input-format", FlagArity::kValue, FlagGroup::kInputOutput, "FORMAT",
     "stream-json: turns come only from standard input", setInputFormat},
    // Output is always JSON lines.
    {"output-format", FlagArity::kValue, FlagGroup::kNoEffect, "", "", nullptr},
    {"verbose", FlagArity::kSwitch, FlagGroup::kNoEffect, "", "", nullptr},
    {"replay-user-messages", FlagArity::kSwitch, FlagGroup::kNoEffect, "", "", nullptr},
    {"prefill", FlagArity::kValue, FlagGroup::kNoEffect, "", "", nullptr},
    {"sdk-url", FlagArity::kValue, FlagGroup::kNoEffect, "", "", nullptr},
    {"debug-file", FlagArity::kValue, FlagGroup::kNoEffect, "", "", nullptr},
    {"deep-link-repo", FlagArity::kValue, FlagGroup::kNoEffect, "", "", nullptr},
    {"deep-link-origin", FlagArity::kValue, FlagGroup::kNoEffect, "", "", nullptr},
    {"deep-link-last-fetch", FlagArity::kValue, FlagGroup::kNoEffect, "", "", nullptr},
    {"bare", FlagArity::kSwitch, FlagGroup::kNoEffect, "", "", nullptr},
    {"debug", FlagArity::kSwitch, FlagGroup::kNoEffect, "", "", nullptr},
    {"mcp-debug", FlagArity::kSwitch, FlagGroup::kNoEffect, "", "", nullptr},
    {"debug-to-stderr", FlagArity::kSwitch, FlagGroup::kNoEffect, "", "", nullptr},
    {"enable-auth-status", FlagArity::kSwitch, FlagGroup::kNoEffect, "", "", nullptr},
};

// The switches the walk itself tells apart, in the usage text's first group.
struct WalkFlagUsage {
  // Names stand here with their dashes, ready to print. The walk in parseRuntimeCLI compares the
  // arguments with its own literals and does not read this table, so a change here needs one there
  // too.
  std::string_view names;
  std::string_view valueName;
  std::string_view help;
};
constexpr WalkFlagUsage kWalkFlags[] = {
    {"-p, --print", "TEXT", "a prompt run as the first turn (so are words that are no flag)"},
    {"--", "", "every later argument is prompt text"},
    {"-v, -V, --version", "", "print the version and exit"},
    {"-h, --help", "", "print this text and exit"},
};

// The order here is the order of the usage text. A group without an entry does not appear among
// the titles; kNoEffect has none, since its flags get a list of their own at the end.
constexpr std::pair<FlagGroup, std::string_view> kGroupTitles[] = {
    {FlagGroup::kInputOutput, "Prompt, input and output"},
    {FlagGroup::kSession, "Session and transcript"},
    {FlagGroup::kModel, "Model and limits"},
    {FlagGroup::kPermissions, "Permissions and tools"},
    {FlagGroup::kPrompt, "System prompt, agents and answers"},
    {FlagGroup::kSettings, "Settings, directories and MCP servers"},
};

// A usage line: every name of one flag, its value and what it does.
struct UsageLine {
  std::string names;
  std::string_view valueName;
  std::string_view help;
};

std::string dashedName(std::string_view name) { return (name.size() == 1 ? "-" : "--") + std::string(name); }

// The lines of |group|, the other names of a flag joined to its own.
std::vector<UsageLine> groupLines(FlagGroup group) {
  // allowed-tools has a help text and starts a line; allowedTools comes next with no help and the
  // same function, so the line becomes "--allowed-tools, --allowedTools". An alias must therefore
  // stand right after its flag in the table, and in the same group.
  std::vector<UsageLine> out;
  FlagApply previous = nullptr;
  auto add = [&](const FlagDef& f) {
    // The null test keeps flags without effect apart: they share a null function and have no help,
    // and would otherwise look like names of one flag.
    const bool alias = f.help.empty() && f.apply != nullptr && f.apply == previous;
    // Updated before the group test, so that previous is the entry just before in the tables and
    // not the last one of this group.
    previous = f.apply;
    if (f.group != group) return;
    if (alias && !out.empty()) {
      out.back().names += ", " + dashedName(f.name);
    } else {
      out.push_back({dashedName(f.name), f.valueName, f.help});
    }
  };
  for (const FlagDef& f : kServerFlags) add(f);
  for (const FlagDef& f : kOptionFlags) add(f);
  return out;
}

// Flags are matched by name after every leading "-" is removed.
const FlagDef* findFlag(std::string_view name) {
  // The match is exact, case included. Since the dashes are gone, "-model" and "--model" find the
  // same entry. The tables have static storage, so the pointer stays valid.
  for (const FlagDef& f : kOptionFlags) {
    if (f.name == name) return &f;
  }
  for (const FlagDef& f : kServerFlags) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

// An empty argument counts as a word, so it can be the one that -p takes; a lone "-" does not.
bool takesAsPromptWord(std::string_view arg) { return arg.empty() || arg[0] != '-'; }

// The words are joined with one blank, then the ends are trimmed: "fix" and "the bug " give "fix
// the bug". No words give an empty prompt.
std::string joinPrompt(const std::vector<std::string>& words) {
  std::string out;
  for (size_t i = 0; i < words.size(); ++i) {
    if (i) out.push_back(' ');
    out.append(words[i]);
  }
  return platform::TrimSpace(out);
}

std::string currentDirectory() {
  auto cwd = platform::Abs(".");
  // Without an absolute path the relative "." is used, so the start does not fail for this.
  return cwd ? *cwd : std::string(".");
}

}  // namespace

std::vector<std::string> splitList(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  // The loop runs one step past the last character, so the end acts as a separator and closes the
  // last piece. With "user, local", i = 4 gives "user", i = 5 an empty piece that is dropped, and
  // i = 11 "local".
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && text[i] != ' ' && text[i] != '\t' && text[i] != ',' && text[i] != '\n') continue;
    std::string piece = platform::TrimSpace(text.substr(start, i - start));
    if (!piece.empty()) out.push_back(std::move(piece));
    start = i + 1;
  }
  return out;
}

namespace {

// The user's home directory: $HOME, else the user database; "" when unknown.
std::string homeDirectory() {
  // An empty HOME counts as unset.
  if (std::optional<std::string> home = platform::Getenv("HOME"); home && !home->empty()) return *home;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when it has no size to name; 16384 bytes are used then.
  std::string buf(size > 0 ? static_cast<size_t>(size) : 16384, '\0');
  struct passwd pw;
  struct passwd* found = nullptr;
  // A missing entry is no error for getpwuid_r: it returns 0 and leaves found null, hence the
  // second test. The strings of pw point into buf, so the directory is copied into the returned
  // string before buf goes.
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) != 0 || !found || !found->pw_dir) return {};
  return found->pw_dir;
}

}  // namespace

// A ~ counts at the start alone, so "a/~" stays as it is. With home /h, "~" gives "/h" and "~/x"
// gives "/h/x". Nothing here checks that the path exists.
std::string expandPath(std::string_view path) {
  std::string trimmed = platform::TrimSpace(path);
  if (trimmed.empty() || trimmed.front() != '~') return trimmed;
  const std::string home = homeDirectory();
  // With no known home the path keeps its ~ and does not turn into one under the root.
  if (home.empty()) return trimmed;
  if (trimmed == "~") return home;
  if (trimmed.starts_with("~/")) return platform::Join(home, std::string_view(trimmed).substr(2));
  // "~x/y" is not another user's home: it is a name under this one.
  return platform::Join(home, trimmed);
}

Result<Object> decodeObject(std::string_view text) {
  auto value = jsonvalue::DecodeFirst(text);
  if (!value) return platform::Fail(value.error());
  // No value at all counts as an empty object; a list, a string or a number is refused, with its
  // kind in the error.
  if (value->IsAbsent()) return Object::New();
  if (!value->IsObject()) return platform::Fail(fmt::format("jsonvalue: cannot read {} as an object", kindWord(*value)));
  return value->AsObject();
}

// Errors come from the outer JSON alone: once it is an object, decodeAgentDefinitions drops
// entries it cannot use and does not fail.
Result<agent::Definitions> decodeAgentDefinitionsJSON(std::string_view text) {
  auto object = decodeObject(text);
  if (!object) return platform::Fail(Error::Wrap("decode agents: ", object.error()));
  return decodeAgentDefinitions(Value(*object));
}

jsonvalue::StringMap environmentMap(std::span<const std::string> entries) {
  jsonvalue::StringMap out;
  for (const std::string& e : entries) {
    // Split at the first "=": "A=b=c" gives A the value "b=c". An entry with no "=" is skipped,
    // and a repeated name keeps the last value.
    const size_t eq = e.find('=');
    if (eq == std::string::npos) continue;
    out.insert_or_assign(e.substr(0, eq), e.substr(eq + 1));
  }
  return out;
}

jsonvalue::StringMap qrnRuntimeEnvironment(const jsonvalue::StringMap& env) {
  jsonvalue::StringMap out = env;
  // try_emplace fills gaps: a variable the environment has keeps its value, even an empty one.
  // QUARN_RUNTIME_KIND below is overwritten whatever it held.
  out.try_emplace("QUARN_PROMPT_CACHE_1H_ALLOWLIST", "repl_main_thread*,agent:*,sdk");
  out.try_emplace("ZUDOZA_ZUZO_EMIT_TOOL_USE_SUMMARIES", "1");
  out.try_emplace("QUARN_ENTRYPOINT", "qrn");
  out.insert_or_assign("QUARN_RUNTIME_KIND", "qrn");
  return out;
}

namespace {

// The first name with text left after trimming wins; a blank variable is passed over like one that
// is not set.
std::string firstTrimmed(const jsonvalue::StringMap& env, std::initializer_list<std::string_view> names) {
  for (std::string_view name : names) {
    auto it = env.find(name);
    if (it == env.end()) continue;
    std::string v = platform::TrimSpace(it->second);
    if (!v.empty()) return v;
  }
  return {};
}

bool openAIFamily(const jsonvalue::StringMap& env) {
  // QUARN_MODEL_PROVIDER counts if QUARN_API_PROVIDER is unset or blank; once the first names a
  // provider, the second is not looked at. The case of the value does not matter.
  const std::string provider = platform::ToLower(firstTrimmed(env, {"QUARN_API_PROVIDER", "QUARN_MODEL_PROVIDER"}));
  for (std::string_view name : {"openai", "responses", "openai-responses", "openai_responses", "chat-completions",
                                "chat_completions", "openai-compatible"}) {
    if (provider == name) return true;
  }
  return false;
}

}  // namespace

std::string defaultRuntimeModel(const jsonvalue::StringMap& env) {
  // The provider decides which variable comes first; QUARN_MODEL and then MODEL are asked if that
  // one is blank. The variable of the other family is not tried.
  return firstTrimmed(env, {openAIFamily(env) ? "OPENAI_MODEL" : "DIREDIZAR_MODEL", "QUARN_MODEL", "MODEL"});
}

std::string defaultRuntimeFallbackModel(const jsonvalue::StringMap& env) {
  // Works like the model's lookup but has no general last name; if nothing is found,
  // parseRuntimeCLI sets no fallback.
  return firstTrimmed(env,
                      {openAIFamily(env) ? "OPENAI_FALLBACK_MODEL" : "DIREDIZAR_FALLBACK_MODEL", "QUARN_FALLBACK_MODEL"});
}

std::string usageText() {
  std::vector<std::pair<std::string_view, std::vector<UsageLine>>> groups;
  std::vector<UsageLine> first;
  for (const WalkFlagUsage& w : kWalkFlags) first.push_back({std::string(w.names), w.valueName, w.help});
  for (const auto& [group, title] : kGroupTitles) {
    // The walk's own switches head the first group in the table, whichever that is, before the
    // flags of the group itself.
    std::vector<UsageLine> lines = group == kGroupTitles[0].first ? first : std::vector<UsageLine>{};
    std::vector<UsageLine> own = groupLines(group);
    lines.insert(lines.end(), own.begin(), own.end());
    groups.emplace_back(title, std::move(lines));
  }
  auto left = [](const UsageLine& l) {
    return l.valueName.empty() ? l.names : l.names + " " + std::string(l.valueName);
  };
  // A flag wider than the column puts its help on a line of its own.
  constexpr size_t kColumn = 30;
  std::string out = fmt::format(
      "qrn {}: a headless coding-agent runtime. A host starts qrn as a child\n"
      "process and drives it over standard input and output, one JSON object per line.\n\n"
      "Usage: qrn [FLAGS] [PROMPT...]\n",
      kVersion);
  for (const auto& [title, lines] : groups) {
    out += fmt::format("\n{}:\n", title);
    for (const UsageLine& l : lines) {
      const std::string flag = left(l);
      // "-r, --resume ID" has 15 characters and is padded to 30, so its help stands beside it.
      // "--allowed-tools, --allowedTools LIST" has 36, so its help goes to the next line, in the
      // same column.
      out += flag.size() <= kColumn ? fmt::format("  {:<{}}  {}\n", flag, kColumn, l.help)
                                    : fmt::format("  {}\n  {:<{}}  {}\n", flag, "", kColumn, l.help);
    }
  }
  std::string ignored = "\nAccepted without effect:";
  size_t lineStart = 1;
  for (const FlagDef& f : kServerFlags) {
    if (f.group != FlagGroup::kNoEffect) continue;
    const std::string name = dashedName(f.name);
    // The first line has 73 characters after --replay-user-messages; --prefill would make it 73 +
    // 9 + 1 = 83, over 80, so it starts a new line.
    if (ignored.size() - lineStart + name.size() + 1 > 80) {
      ignored += "\n ";
      // The new line already holds one blank, which counts towards its width; the next name brings
      // a second one.
      lineStart = ignored.size() - 1;
    }
    ignored += " " + name;
  }
  out += ignored + "\n";
  out +=
      "\nThe model server, its key and the model come from the environment:\n"
      "DIREDIZAR_BASE_URL, DIREDIZAR_API_KEY and DIREDIZAR_MODEL, or, with\n"
      "QUARN_API_PROVIDER=openai, OPENAI_BASE_URL, OPENAI_API_KEY and OPENAI_MODEL.\n"
      "Documentation: README.md and docs/ in the source tree; docs/configuration.md\n"
      "lists every flag, variable and settings key, docs/host-protocol.md the lines\n"
      "a host sends and reads.\n";
  return out;
}

// args must come without the program's name, which would be taken for prompt text. The first flag
// function that fails ends the parse, even when --help was given before it, and the caller gets
// the error in place of a RuntimeCLI.
Result<RuntimeCLI> parseRuntimeCLI(std::span<const std::string> args) {
  RuntimeCLI cli;
  const std::vector<std::string> entries = platform::Environ();
  cli.Options.CWD = currentDirectory();
  cli.Options.Env = qrnRuntimeEnvironment(environmentMap(entries));
  // The host can ask to rewind files ("rewind_files"): the checkpoints it
  // rewinds to are recorded from the start (nothing is kept without a transcript).
  cli.Options.Runtime.EnableFileCheckpointing = true;
  // Set before the walk, so that --model and --fallback-model win over the environment. An empty
  // result leaves the option as it was.
  if (std::string m = defaultRuntimeModel(cli.Options.Env); !m.empty()) cli.Options.Model = std::move(m);
  if (std::string f = defaultRuntimeFallbackModel(cli.Options.Env); !f.empty()) cli.Options.FallbackModel = std::move(f);

  std::vector<std::string> words;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.empty()) continue;
    if (arg == "--") {
      // After "--" the rest is prompt text as it stands, dashes and empty strings included, and
      // the walk is over.
      words.insert(words.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      break;
    }
    if (arg == "-v" || arg == "-V" || arg == "--version") {
      cli.ShowVersion = true;
      continue;
    }
    if (arg == "-h" || arg == "--help") {
      cli.ShowHelp = true;
      continue;
    }
    if (arg == "-p" || arg == "--print") {
      // The word after -p is taken here; if a flag follows, -p takes nothing and the flag is read
      // as usual. Later words without a dash are added to the same prompt.
      if (i + 1 < args.size() && takesAsPromptWord(args[i + 1])) words.push_back(args[++i]);
      continue;
    }
    if (arg[0] != '-') {
      words.push_back(arg);
      continue;
    }

    std::string_view body(arg);
    // Cuts the whole run of leading dashes. An argument of dashes alone, such as "-", leaves an
    // empty name that neither table holds and is handled as an unknown flag.
    body.remove_prefix(body.find_first_not_of('-') == std::string_view::npos ? body.size()
                                                                              : body.find_first_not_of('-'));
    // Told apart from an empty value: "--name=" gives an empty title and does not take the next
    // argument.
    std::optional<std::string_view> inlineValue;
    std::string_view name = body;
    // Split at the first "=": "--name=a=b" is the flag name with the value "a=b".
    if (const size_t eq = body.find('='); eq != std::string_view::npos) {
      name = body.substr(0, eq);
      inlineValue = body.substr(eq + 1);
    }

    const FlagDef* flag = findFlag(name);
    if (!flag) {
      // An unknown flag takes a following word with it, so "--other word"
      // does not turn "word" into prompt text.
      if (!inlineValue && i + 1 < args.size() && takesAsPromptWord(args[i + 1])) ++i;
      continue;
    }
    std::string_view value;
    // A switch is given an empty value, whether or not the argument has an "=" part.
    if (flag->arity == FlagArity::kValue) {
      if (inlineValue) {
        value = *inlineValue;
      } else if (i + 1 < args.size()) {
        // Taken as it is, even with a leading dash, so "--task-budget -1" stores -1.
        value = args[++i];
      } else {
        continue;  // a value flag standing last is dropped
      }
    }
    // Value flags without effect have still used up their value at this point, so it does not end
    // up in the prompt.
    if (flag->apply) {
      if (auto r = flag->apply(cli, value); !r) return platform::Fail(r.error());
    }
  }
  cli.Prompt = joinPrompt(words);
  return cli;
}

}  // namespace quarn::qrn
