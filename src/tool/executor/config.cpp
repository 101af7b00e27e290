/*
 * Turns a raw executor configuration into a normalized copy and leaves the caller's record as it
 * was. normalizeConfig clones first, then passes shell, directories, timeout and skill choices
 * through the helpers, which replace unknown or blank values with a default or an empty string
 * instead of reporting an error. The default shell may also come from settings, given as JSON text
 * or as the path of a file. Cloning handles JSON objects, agent definitions and hook matchers one
 * by one, so that the copy has its own.
 */
#include "tool/executor/config.h"

#include <sys/stat.h>
#include <unistd.h>

#include "config/config.h"
#include "tool/builtin/bash/definition.h"
#include "tool/builtin/web/search/service.h"
#include "platform/env/env.h"
#include "platform/file/file.h"
#include "platform/path/path.h"
#include "platform/text/text.h"
#include "skill/names.h"
#include "tool/executor/internal.h"

namespace quarn::executor {

namespace {

// Names are compared trimmed and in lower case but kept as written: "Lint" and "fmt" with " LINT "
// disabled leave "fmt".
std::vector<std::string> removeDisabledNames(const std::vector<std::string>& names,
                                             const std::vector<std::string>& disabled) {
  std::vector<std::string> lowered;
  for (const auto& d : disabled) lowered.push_back(platform::ToLower(platform::TrimSpaceView(d)));
  std::vector<std::string> out;
  for (const auto& n : names) {
    std::string key = platform::ToLower(platform::TrimSpaceView(n));
    if (std::find(lowered.begin(), lowered.end(), key) == lowered.end()) out.push_back(n);
  }
  return out;
}

// The top-level key wins; the one under "runtime" counts only when the first is blank.
std::string settingsShell(const jsonvalue::Object& object) {
  std::string top = jsonvalue::TrimmedStringValue(object.Get("defaultShell"));
  if (!top.empty()) return top;
  return jsonvalue::TrimmedStringValue(object.Get("runtime").AsObject().Get("defaultShell"));
}

}  // namespace

std::string processWorkingDirectory() {
  std::string buf(4096, '\0');
  // Fails when the directory is gone or its path does not fit the buffer; callers then get an
  // empty string.
  if (::getcwd(buf.data(), buf.size()) == nullptr) return "";
  buf.resize(std::char_traits<char>::length(buf.c_str()));
  return buf;
}

std::chrono::milliseconds normalizeBashTimeout(std::chrono::milliseconds timeout) {
  return timeout.count() > 0 ? timeout : bash::DefaultTimeout();
}

std::string defaultShellFromSettings(std::string_view settings) {
  std::string_view text = platform::TrimSpaceView(settings);
  if (text.empty()) return "";
  // Text that is itself a JSON object is used directly; anything else is taken as a file path.
  if (auto v = jsonvalue::DecodeStrict(text); v && v->IsObject()) return settingsShell(v->AsObject());
  // Only a regular file is read: a FIFO or device would block construction.
  auto content = platform::ReadRegularFile(text, config::kMaxSettingsFileBytes);
  if (!content) return "";
  auto v = jsonvalue::DecodeStrict(*content);
  if (!v || !v->IsObject()) return "";
  return settingsShell(v->AsObject());
}

// A shell given explicitly shuts out the settings even when it is not recognised: "zsh" yields an
// empty string without a look at them.
std::string normalizeDefaultShell(std::string_view shell, std::string_view settings) {
  std::string value = platform::ToLower(platform::TrimSpaceView(shell));
  if (value.empty()) value = platform::ToLower(platform::TrimSpaceView(defaultShellFromSettings(settings)));
  if (value == "pwsh" || value == "pwsh.exe" || value == "powershell" || value == "powershell.exe") {
    return "powershell";
  }
  if (value == "sh" || value == "bash") return "bash";
  return "";
}

std::string normalizeWorkingDirectory(std::string_view path) {
  std::string dir = platform::TrimSpace(path);
  if (dir.empty()) dir = processWorkingDirectory();
  // Must precede Abs, which would otherwise treat "~/x" as a path below the current directory.
  dir = config::ExpandHome(dir);
  if (auto abs = platform::Abs(dir)) dir = *abs;
  return platform::Clean(dir);
}

SkillOptions normalizeSkillOptions(const SkillMode& mode, const std::vector<std::string>& names,
                                   const std::vector<std::string>& disabled) {
  SkillOptions out;
  out.DisabledNames = skill::NormalizeNames(disabled);
  std::vector<std::string> kept = removeDisabledNames(skill::NormalizeNames(names), out.DisabledNames);
  out.Mode = mode;
  // Names without a mode mean "only". With the name "a" also disabled, nothing is kept: an
  // explicit "only" becomes "none", while an empty mode stays empty.
  if (out.Mode.empty() && !kept.empty()) out.Mode = "only";
  if (out.Mode == "only") {
    if (kept.empty()) {
      out.Mode = "none";
    } else {
      out.Names = std::move(kept);
    }
  } else if (out.Mode != "all" && out.Mode != "none") {
    out.Mode.clear();
  }
  return out;
}

SkillOptions SkillOptions::Normalized() const { return normalizeSkillOptions(Mode, Names, DisabledNames); }

// An empty list and no value differ: "none" gives the empty list, while "all" and an unset mode
// give no value.
std::optional<std::vector<std::string>> SkillOptions::ControlValue() const {
  if (Mode == "none") return std::vector<std::string>{};
  if (Mode == "only") return Names;
  return std::nullopt;
}

std::optional<sandbox::Settings> cloneSandboxSettings(const std::optional<sandbox::Settings>& s) {
  if (!s) return std::nullopt;
  // The record holds values only, so a copy owns its lists and cells; the
  // object of foreign keys gets a deep copy of its own.
  sandbox::Settings out = *s;
  out.Extra = jsonvalue::CloneMapPreserveTypedSlices(s->Extra);
  return out;
}

Config Config::Clone() const {
  Config out = *this;
  out.Permission.Sandbox = cloneSandboxSettings(Permission.Sandbox);
  out.Catalog.JSONSchema = jsonvalue::CloneMap(Catalog.JSONSchema);
  for (auto& command : out.Catalog.MCPCommands) command.Raw = jsonvalue::CloneMap(command.Raw);
  out.Agent.Definitions.clear();
  for (const auto& [type, def] : Agent.Definitions) out.Agent.Definitions.emplace(type, def.Clone());
  out.Hooks.Session = hooks::CloneCommandMatchers(Hooks.Session).value_or(hooks::CommandMatcherMap{});
  return out;
}

Config normalizeConfig(const Config& config) {
  Config c = config.Clone();
  if (!c.Adapters.Web.Provider) {
    c.Adapters.Web.Provider = websearch::NewSearchServiceFromEnv(c.Workspace.Env.value_or(env::Map{}));
  }
  c.Workspace.BashTimeout = normalizeBashTimeout(c.Workspace.BashTimeout);
  c.Workspace.CurrentModel = platform::TrimSpace(c.Workspace.CurrentModel);
  c.Workspace.DefaultShell = normalizeDefaultShell(c.Workspace.DefaultShell, c.Workspace.Settings);
  std::string preview = platform::TrimSpace(c.Workspace.QuestionPreviewFormat);
  c.Workspace.QuestionPreviewFormat = (preview == "html" || preview == "markdown") ? preview : "";
  c.Workspace.WorkingDirectory = normalizeWorkingDirectory(c.Workspace.WorkingDirectory);
  // A blank start directory stays blank, whereas a blank working directory becomes that of the
  // process.
  if (!platform::IsBlank(c.Workspace.StartDirectory)) {
    c.Workspace.StartDirectory = normalizeWorkingDirectory(c.Workspace.StartDirectory);
  }
  const auto& mode = c.Catalog.TaskToolMode;
  if (mode != "both" && mode != "task" && mode != "todo") c.Catalog.TaskToolMode = "task";
  c.Skills.Options = c.Skills.Options.Normalized();
  return c;
}

}  // namespace quarn::executor
