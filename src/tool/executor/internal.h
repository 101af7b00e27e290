#pragma once

// What the executor's sources and its tests share beyond runtime.h: the
// steps that normalise a configuration before the runtime is built, the
// binding of the built-in tools, the schema the tool adapters build and the
// tool-search catalog lists, the workspace's rule on moving the working
// directory, and the texts a slash skill run reports.

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/jsonvalue/value.h"
#include "tool/executor/config.h"
#include "tool/tool.h"

namespace quarn::executor {

class Runtime;

// How one built-in tool meets a session: its plain and its streaming
// handler made for the runtime, and the step that fits its definition to
// the session's configuration; each may be absent.
struct BuiltinBinding {
  std::string_view Name;
  tool::Handler (*Plain)(Runtime&) = nullptr;
  tool::StreamingHandler (*Streaming)(Runtime&) = nullptr;
  void (*Configure)(Runtime&, tool::Definition&) = nullptr;
};

// One row per built-in tool, in the order of the built-in table
// (builtin_bindings.cpp).
std::span<const BuiltinBinding> builtinBindings();

// Steps of the normalisation, exposed for the executor's construction.
Config normalizeConfig(const Config& config);
std::chrono::milliseconds normalizeBashTimeout(std::chrono::milliseconds timeout);
std::string normalizeDefaultShell(std::string_view shell, std::string_view settings);
std::string defaultShellFromSettings(std::string_view settings);
std::string normalizeWorkingDirectory(std::string_view path);
SkillOptions normalizeSkillOptions(const SkillMode& mode, const std::vector<std::string>& names,
                                   const std::vector<std::string>& disabled);
std::optional<sandbox::Settings> cloneSandboxSettings(const std::optional<sandbox::Settings>& s);

// The schema a tool-search entry shows: a raw JSON schema that parses as an
// object, else a copy of the map schema when it has keys, else the object
// form of the schema function; none without any.
std::optional<jsonvalue::Object> inputSchemaForToolSearch(const tool::Definition& definition);

// Whether shell commands may not move the working directory.
bool preventShellCWDChanges(const WorkspaceConfig& workspace);

// The mark the tool-call road puts on a shell call (Bash, Monitor,
// PowerShell) that the host approved (tool::CallContext::HostApproved): its
// yes, its or the user's allow rules, its hooks, the bypass mode, not the
// runtime's own judgement. Such a call gets a repository's names for other
// programs in its environment.
// Whether |request| carries the mark; takes it out, so the tool never sees it.
bool TakeHostApproval(tool::Request& request);

// The decision's message trimmed, or "Permission denied" when blank.
std::string permissionMessage(std::string_view message);

// The first non-blank of the structured output's "result" and "content",
// else the non-blank text blocks joined by a blank line.
std::string slashSkillResultText(const tool::Result& result);

}  // namespace quarn::executor
