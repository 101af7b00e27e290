#pragma once

// The session's permissions: the rules that change (the rule store), what
// the session's options fix about permissions (handlers, the sandbox, the
// memory-store confinement), and the local decisions, deny checks and
// updates over them. The session's directories, environment and sandbox
// options are read from the executor at each call.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "quarn/permission/permission.h"
#include "tool/executor/config.h"
#include "tool/executor/permission/local_decision.h"
#include "tool/executor/permission/permission_families.h"
#include "tool/executor/permission/permission_rule_store.h"
#include "tool/executor/session_services.h"
#include "tool/tool.h"

namespace quarn::executor {

class Runtime;
class ShellSafety;
struct PermissionContext;

class Permissions {
 public:
  // What the decisions read besides their own state: the executor's public
  // view of the session (directories, environment, sandbox options, skill
  // configuration, plan mode), its services and the fixed workspace values.
  struct Deps {
    const Runtime* Session = nullptr;
    std::shared_ptr<executor::ShellSafety> ShellSafety;
    std::shared_ptr<MemoryStore> Memory;
    std::shared_ptr<SkillDiscovery> Skills;
    std::shared_ptr<ImageReferences> Images;  // absent: none registered
    std::string ConfigDir;
    std::string MemoryRoot;
    std::string Settings;
  };
  // Once, while the executor is built, before any call can see it.
  void connect(const PermissionConfig& config, Deps deps);

  // Permission rules (permission_updates.cpp).
  PermissionRulesSnapshot permissionRulesSnapshot() const;
  std::vector<std::string> additionalDirectories() const { return rules_.additionalDirectories(); }
  std::vector<std::string> allowedToolSpecs() const;
  std::vector<std::string> askToolSpecs() const;
  std::vector<std::string> disallowedToolSpecs() const;
  void SetPermissionRules(const std::vector<std::string>& allow, const std::vector<std::string>& deny,
                          const std::vector<std::string>& ask, const std::vector<std::string>& directories);
  void SetPermissionMode(std::string_view mode);
  // Brings the rules up to date with the settings files (the configured
  // refresher; nothing without one).
  void refreshPermissionRules() const;
  // Applies the list under one write lock; a list holding a rule update of
  // unknown behaviour is refused whole and changes nothing.
  platform::Result<void> ApplyPermissionUpdates(const std::vector<permission::Update>& updates);
  // Hands the decision's updates to the update handler (no lock held), or
  // applies them here when there is none.
  platform::Result<void> applyPermissionDecisionUpdates(const platform::Context& ctx,
                                                        const permission::Decision& decision);

  // The sandbox settings of the session options, shared; absent without.
  const std::shared_ptr<const sandbox::Settings>& SandboxSettings() const { return sandbox_; }

  // Local permission decisions by tool family (permission_local.cpp,
  // permission_shell.cpp); each leaves the call undecided when its rules do
  // not settle it.
  LocalDecision localFilePermissionDecision(std::string_view toolName, const tool::Request& request,
                                            const PermissionContext& context) const;
  LocalDecision localConfigPermissionDecision(const tool::Request& request, const PermissionContext& context) const;
  LocalDecision localSkillPermissionDecision(const tool::Request& request, const PermissionContext& context) const;
  LocalDecision localWebFetchPermissionDecision(const tool::Request& request, const PermissionContext& context) const;
  LocalDecision localViewImagePermissionDecision(const tool::Request& request, const PermissionContext& context) const;
  // Whether |path| leads outside the session's working directory, the one
  // it started in and the additional directories (links followed).
  bool outsideWorkingDirectories(std::string_view path) const;
  LocalDecision localAgentPermissionDecision(const tool::Request& request, const PermissionContext& context) const;
  LocalDecision localBashPermissionDecision(const tool::Request& request, const PermissionContext& context) const;
  // A denial when the command reads what a Read deny rule covers: a path
  // its words name (in any spelling, or a hard link of a denied file), or
  // a directory read whole that holds a denied one.
  LocalDecision bashReadDenial(const bash::ParsedCommand& command, const RuleList& deny) const;
  // A denial when the command writes where an Edit or Write deny rule
  // covers (a path its words name, a glob that may reach the denied tree, a
  // word the shell decides when it runs, a hard link of a denied file), or
  // a settings file of the session, whatever the mode.
  LocalDecision bashWriteDenial(const bash::ParsedCommand& command, const RuleList& deny) const;
  LocalDecision localPowerShellPermissionDecision(const tool::Request& request, const PermissionContext& context) const;
  // The family half of the ask-rule test: the family's deny test with the
  // executor's ask rules as the deny list and no allow rules; true when it
  // yields a denial. Tools of no family answer false.
  bool familyAskRuleMatches(std::string_view toolName, const tool::Request& request,
                            const PermissionContext& context) const;

  // The rule lists of one call: the executor's rules, then the context's.
  RuleLists ruleLists(const PermissionContext& context) const;
  bool filePermissionRuleMatches(std::string_view pattern, std::string_view path) const;
  // filePermissionRuleMatches, or the rule names the path in another spelling.
  bool fileDenyRuleMatches(std::string_view pattern, std::string_view path) const;
  FilePatternMatcher fileDenyMatcher() const;
  bool workspaceFileIsLocal(std::string_view toolName, const jsonvalue::Object& input) const;
  bool fileRequestTargetsAutoMemory(std::string_view toolName, const jsonvalue::Object& input) const;
  // The contents of the "Read" deny rules, trimmed, each once.
  std::vector<std::string> readDenyPatterns(const PermissionContext& context) const;
  // What Grep and Glob leave out beyond the patterns: the directories the
  // Read deny rules name, and every result a deny rule covers (by any
  // spelling, link or hard link).
  std::vector<std::string> readDeniedDirectories(const PermissionContext& context) const;
  std::function<bool(const std::string&)> readDeniedResult(const PermissionContext& context) const;
  ShellValidation validateBashLocalAutoAllow(const bash::ParsedCommand& command, std::string_view mode) const;
  ShellValidation validatePowerShellLocalAutoAllow(std::string_view command, std::string_view mode) const;
  // Whether the mode's handler selection would find a handler to ask.
  bool hasHandlerForMode(std::string_view mode) const;
  // The scheduler's read-only check: "Bash" by the shell's read-only rules,
  // "PowerShell" by its own; any other tool is not a read-only command.
  bool isReadOnlyShellCommand(std::string_view toolName, std::string_view command,
                              std::string_view workingDirectory) const;
  // Where a Bash command's programs are looked up and which places the
  // session may have written: the working directories, the additional ones,
  // the temporary folders and the configuration folder.
  bash::ProgramScope bashProgramScope() const;
  // The settings files of every layer the session reads (user, managed,
  // --settings, project, local) and the folder of its transcripts: no tool
  // call changes them, in any mode (protected_paths.cpp).
  SessionProtectedPaths sessionProtectedPaths() const;
  // The denial of a change to |path| (absolute) when it is one of them.
  LocalDecision protectedPathDenial(const SessionProtectedPaths& paths, std::string_view path) const;

  // Memory paths.
  MemoryStoreOptions memoryStoreOptions() const;
  // Whether the path lies in the memory store, both as written and once it
  // and the store are resolved through symbolic links.
  bool isAutoMemoryPath(std::string_view path) const;
  std::string memoryFreshnessNote(std::string_view path, int64_t modifiedMs) const;

  // Permission decision of one call (permission_mode.cpp): the handler for
  // the mode, the family dispatcher, the MCP allow rules and the ask-rule
  // test.
  permission::Handler handlerForMode(std::string_view mode) const;
  LocalDecision localPermissionDecision(const tool::Definition& definition, const tool::Request& request,
                                        const PermissionContext& context) const;
  LocalDecision localMCPPermissionDecision(const tool::Definition& definition, const tool::Request& request,
                                           const PermissionContext& context) const;
  bool matchesAskRule(const tool::Definition& definition, const tool::Request& request,
                      const PermissionContext& context) const;

 private:
  const Runtime& session() const { return *deps_.Session; }

  Deps deps_;
  PermissionRuleStore rules_;
  permission::Handler reviewHandler_;
  permission::Handler handler_;
  PermissionUpdateHandler updateHandler_;
  std::function<void()> refreshRules_;
  bool writesOnlyToMemoryStore_ = false;
  std::shared_ptr<const sandbox::Settings> sandbox_;
};

}  // namespace quarn::executor
