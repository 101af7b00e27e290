// The executor's family decisions: rule lists from the rule snapshot and the
// call's context, file patterns against the session's paths, workspace-local
// files and the memory exemption.

#include <sys/stat.h>

#include <set>

#include "config/config.h"
#include "environment/filesystem/filesystem.h"
#include "permission/rules.h"
#include "tool/executor/permission/denied_identities.h"
#include "platform/env/env.h"
#include "platform/path/path.h"
#include "platform/text/text.h"
#include "tool/builtin/bash/safety/command_parse.h"
#include "tool/builtin/bash/safety/program_scope.h"
#include "tool/builtin/workspace/glob_matcher.h"
#include "tool/executor/link_paths.h"
#include "tool/executor/permission/permissions.h"
#include "tool/executor/runtime.h"
#include "tool/input.h"
#include "tool/read_state.h"

namespace quarn::executor {

namespace {

// Settles file, config, skill, web fetch, image and agent calls locally where it can, by feeding
// merged rule lists to the pure family functions. Most decisions start from ruleLists, which joins
// the rule snapshot with the call's context, and end as an allowance, a denial or undecided. File
// calls take the longest way: deny rules, protected session paths, hard links, the memory
// exemption, allow rules and last the workspace check. That order is what lets a denial win over
// the allowances after it. Relative file rules are read from the session's rule directory, while
// the workspace check uses its permission directory.
constexpr std::string_view kMemoryDirEnv = "QUARN_MEMORY_DIR";
constexpr std::string_view kRemoteMemoryEnv = "QUARN_ENABLE_REMOTE_MEMORY";
constexpr std::string_view kRemoteMemoryDirEnv = "QUARN_REMOTE_MEMORY_DIR";
constexpr std::string_view kOutsideMemoryStore =
    "A memory task may only write the memory store's files; this path leads outside the store.";

// An absent set adds nothing, so the family functions see no difference between a missing list and
// an empty one.
void appendSet(RuleList& out, const std::optional<permission::NameSet>& set) {
  if (set) out.insert(out.end(), set->begin(), set->end());
}

// Trimmed because the file decision compares the result exactly with the mode constants.
std::string trimmedMode(const PermissionContext& context) { return platform::TrimSpace(context.Mode); }

// The directory as the file system sees it, when it is an absolute one.
std::string linkResolvedDir(const std::string& dir) {
  std::string expanded = config::ExpandHome(dir);
  // A relative or empty setting goes back as it was given, since no base directory is known here
  // to resolve it against.
  if (!platform::IsAbs(expanded)) return dir;
  return resolveThroughLinks(expanded);
}

}  // namespace

// One snapshot serves both the deny and the allow list, so a rule change in between cannot mix an
// old list with a new one.
RuleLists Permissions::ruleLists(const PermissionContext& context) const {
  PermissionRulesSnapshot snap = permissionRulesSnapshot();
  RuleLists lists;
  appendSet(lists.Deny, snap.DisallowedTools);
  lists.Deny.insert(lists.Deny.end(), context.DisallowedTools.begin(), context.DisallowedTools.end());
  appendSet(lists.Allow, snap.AllowedTools);
  lists.Allow.insert(lists.Allow.end(), context.AllowedTools.begin(), context.AllowedTools.end());
  lists.Command = context.CommandTools;
  return lists;
}

// ---- file patterns

bool Permissions::filePermissionRuleMatches(std::string_view rawPattern, std::string_view path) const {
  // The path is tried in two forms, as the session resolves it and as its links lead, and a match
  // of either is enough. Allow rules use this test directly; deny and ask rules reach it through
  // fileDenyRuleMatches, which adds to it.
  std::string pattern = normalizeFilePattern(rawPattern);
  // A pattern that is blank after normalising covers nothing, not everything.
  if (pattern.empty()) return false;
  std::string resolved = platform::Clean(session().resolvePath(path));
  // Rules are read from where they were written, whatever directory the
  // call runs in or was spelled in.
  const std::string root = session().ruleDirectory();
  std::string display = platform::Clean(tool::DisplayPath(root, resolved));
  // A link inside the workspace must not carry a path past a rule that
  // covers where it leads.
  std::string real = resolveThroughLinks(resolved);
  // The real path is shown against the link-resolved root. If /w is a link to /data/w, the real
  // file is /data/w/a.txt, which does not lie under /w as spelled, so a relative rule could miss
  // it if the plain root were used.
  std::string realDisplay = platform::Clean(tool::DisplayPath(resolveThroughLinks(root), real));

  // When the pattern yields no matcher, the glob attempts are skipped and only the directory test
  // at the end can still match.
  auto matchers = workspace::CompileGlobIgnoreMatchers({pattern});
  if (!matchers.empty()) {
    bool absolute = pattern.starts_with('/');
    // An empty candidate or "." stands for no file below the root, so no glob is tried on it. An
    // absolute pattern is matched against the full path alone; a relative one goes through the
    // ignore-style matching with the candidate spelling.
    auto tries = [&](const std::string& abs, const std::string& candidate, const std::string& shown) {
      if (candidate.empty() || candidate == ".") return false;
      if (absolute) return matchers.front().Matcher.Match(abs);
      return workspace::GlobMatchIgnored(abs, candidate, shown, matchers);
    };
    // The caller's own spelling is used only while the rule directory is also the current
    // directory. From another directory, "a.txt" in the call and "a.txt" in the rule would name
    // different files, so the resolved path stands in for it.
    std::string given = root == session().CurrentWorkingDirectory() ? platform::TrimSpace(path) : resolved;
    if (tries(resolved, resolved, display) || tries(resolved, display, display) ||
        tries(resolved, given, display) || tries(real, real, realDisplay) ||
        tries(real, realDisplay, realDisplay)) {
      return true;
    }
  }
  if (pattern.starts_with('/')) {
    std::string dir = platform::Clean(pattern);
    return filesystem::WithinDirectory(resolved, dir) || filesystem::WithinDirectory(real, dir);
  }
  return false;
}

// The plain match runs first and the canonical comparison can only add matches to it. With the
// rule directory /w, the rule "./secret/" becomes the directory "secret", which covers
// /w/secret/key because that path is spelled "secret/key".
bool Permissions::fileDenyRuleMatches(std::string_view pattern, std::string_view path) const {
  if (filePermissionRuleMatches(pattern, path)) return true;
  // Whatever the spelling of the rule or of the path, a rule that names the
  // path (or, as a directory rule, a directory above it) covers it: both are
  // compared in one canonical spelling, the path also as its links lead.
  const std::string cwd = platform::Clean(session().ruleDirectory());
  auto canonical = canonicalFilePattern(pattern, cwd);
  if (!canonical) return false;
  const std::string resolved = platform::Clean(session().resolvePath(path));
  return canonicalFilePatternMatches(
      *canonical, {canonicalFileSpelling(resolved, cwd), canonicalFileSpelling(resolveThroughLinks(resolved), cwd)});
}

// The returned function holds a pointer to this object and must not outlive it.
FilePatternMatcher Permissions::fileDenyMatcher() const {
  return [this](std::string_view pattern, std::string_view path) { return fileDenyRuleMatches(pattern, path); };
}

// Tells whether a call stays inside the permission directory, so that it may run with no rule
// behind it. Writes are judged by the shell safety code under the sandbox options; reads and
// searches are checked here against the file system. False does not deny: the file decision then
// stays undecided.
bool Permissions::workspaceFileIsLocal(std::string_view toolName, const jsonvalue::Object& input) const {
  std::string cwd = platform::Clean(session().permissionDirectory());
  if (toolName == "Edit" || toolName == "Write") {
    auto path = filePermissionPath(toolName, input);
    if (!path) return false;
    return deps_.ShellSafety->WorkspaceFileWriteAllowed(session().resolvePath(*path), cwd,
                                                        session().shells().bashSandboxOptions());
  }
  bool search = toolName == "Glob" || toolName == "Grep";
  if (!search && toolName != "Read") return false;
  // An ask rule for Read or for the search tool itself withdraws the shortcut from the whole
  // search, whatever path the rule names. A search can reach many files, and the one path looked
  // at here does not tell which.
  if (search) {
    for (const auto& rule : askToolSpecs()) {
      auto name = permission::ParseToolSpec(rule).first;
      if (name == toolName || name == "Read") return false;
    }
    // The pattern can lead a search out of the path that is checked below, so one that starts with
    // "/" or holds ".." is not taken as local. The test is on the text alone, so a name such as
    // "a..b" is turned away too.
    if (toolName == "Glob") {
      const auto* pattern = input.Find("pattern");
      if (pattern && pattern->IsString()) {
        std::string_view p = pattern->AsString();
        if (p.starts_with('/') || p.find("..") != std::string_view::npos) return false;
      }
    }
  }
  auto path = filePermissionPath(toolName, input);
  if (!path || platform::IsBlank(*path)) return false;
  std::string resolved = session().resolvePath(*path);
  struct stat st {};
  // stat follows links and fails for a missing file, so a path that does not exist is not local. A
  // Read needs a regular file, which keeps out devices and pipes; only searches may name a
  // directory.
  if (::stat(resolved.c_str(), &st) != 0) return false;
  bool kindOK = S_ISREG(st.st_mode) || (search && S_ISDIR(st.st_mode));
  if (!kindOK || !filesystem::WithinDirectory(resolved, cwd)) return false;
  auto realCwd = platform::EvalSymlinks(cwd);
  auto realPath = platform::EvalSymlinks(resolved);
  auto rel = platform::Rel(cwd, resolved);
  if (!realCwd || !realPath || !rel) return false;
  // The real path must equal the real directory plus the same relative path. With /w linked to
  // /data/w, the file /w/a/b must resolve to /data/w/a/b. If "a" is itself a link to another
  // place, the two differ and the call is not local, even when that place is inside the workspace.
  return *realPath == platform::Join(*realCwd, *rel);
}

// ---- memory paths

MemoryStoreOptions Permissions::memoryStoreOptions() const {
  // A session without an environment snapshot is treated as having no variables set.
  env::Map environment = session().environmentSnapshot().value_or(env::Map{});
  std::string cwd = session().permissionDirectory();
  MemoryStoreOptions o;
  o.ExplicitDir = env::FirstNonEmpty(environment, {kMemoryDirEnv});
  o.RemoteMemory = env::LookupTruthy(environment, kRemoteMemoryEnv);
  // The remote directory is read only while the remote switch is on, so that variable has no
  // effect by itself.
  if (o.RemoteMemory) o.RemoteDir = env::FirstNonEmpty(environment, {kRemoteMemoryDirEnv});
  // A memory root given with the dependencies wins; otherwise it is worked out from the settings.
  o.StoreRoot = !deps_.MemoryRoot.empty() ? deps_.MemoryRoot
                                          : deps_.Memory->RootFromSettings(deps_.ConfigDir, cwd, deps_.Settings);
  o.WorkingDirectory = cwd;
  return o;
}

// The path must pass twice: as spelled against the configured directories, then link-resolved
// against the link-resolved directories. Resolving the path alone would fail a store at /m that
// links to /data/m, since its file /data/m/x no longer lies under /m.
bool Permissions::isAutoMemoryPath(std::string_view path) const {
  MemoryStoreOptions options = memoryStoreOptions();
  std::string resolved = session().resolvePath(path);
  if (!deps_.Memory->ContainsPath(resolved, options)) return false;
  // A link in the store (or a store reached through a link) must not carry
  // the exemption to a file outside it.
  MemoryStoreOptions real = options;
  real.ExplicitDir = linkResolvedDir(options.ExplicitDir);
  real.RemoteDir = linkResolvedDir(options.RemoteDir);
  real.StoreRoot = linkResolvedDir(options.StoreRoot);
  real.WorkingDirectory = linkResolvedDir(options.WorkingDirectory);
  return deps_.Memory->ContainsPath(resolveThroughLinks(resolved), real);
}

std::string Permissions::memoryFreshnessNote(std::string_view path, int64_t modifiedMs) const {
  return deps_.Memory->FreshnessNote(session().resolvePath(path), modifiedMs, memoryStoreOptions());
}

bool Permissions::fileRequestTargetsAutoMemory(std::string_view toolName, const jsonvalue::Object& input) const {
  auto path = filePermissionPath(toolName, input);
  return path && isAutoMemoryPath(*path);
}

// Collects the contents of the Read deny rules in rule order, each text once. A rule without
// content names no path and is skipped, and rules for Grep or Glob do not count here, unlike in
// readDeniedDirectories.
std::vector<std::string> Permissions::readDenyPatterns(const PermissionContext& context) const {
  std::vector<std::string> out;
  std::set<std::string, std::less<>> seen;
  const std::string cwd = platform::Clean(session().ruleDirectory());
  for (const auto& rule : ruleLists(context).Deny) {
    auto [name, content] = permission::ParseToolSpec(rule);
    if (name != "Read") continue;
    std::string trimmed = platform::TrimSpace(content);
    if (trimmed.empty()) continue;
    // The search tools hide what the rule names in its canonical spelling
    // too ("./secret/" as "secret/"), when that is spelled otherwise.
    std::optional<std::string> canonical;
    // Only an anchored pattern inside the rule directory gets a second spelling. A bare name has
    // no directory part to respell, and a canonical form that starts with "/" lies outside the
    // rule directory.
    if (auto c = canonicalFilePattern(trimmed, cwd); c && c->Anchored && !c->Glob.starts_with('/')) {
      std::string_view body = trimmed;
      if (body.ends_with("/**")) body.remove_suffix(3);
      if (body.size() > 1 && body.ends_with('/')) body.remove_suffix(1);
      if (body != c->Glob) canonical = c->Directory ? (c->Glob == "." ? std::string("**") : c->Glob + "/") : c->Glob;
    }
    // The text may be moved away only now, because the comparison above reads it through a view.
    // The set keeps its own copy for finding duplicates.
    if (seen.insert(trimmed).second) out.push_back(std::move(trimmed));
    if (canonical && seen.insert(*canonical).second) out.push_back(std::move(*canonical));
  }
  return out;
}

namespace {

// Deny rules of these three tools count alike in the two methods below, so a path denied to one of
// them is treated as denied for reading.
bool isReadRuleTool(std::string_view name) { return name == "Read" || name == "Grep" || name == "Glob"; }

}  // namespace

// Whole rules are passed on, not just their contents, because deniedRulePaths parses them itself.
// The result may hold single files as well as directories.
std::vector<std::string> Permissions::readDeniedDirectories(const PermissionContext& context) const {
  RuleList readRules;
  for (const auto& rule : ruleLists(context).Deny) {
    if (isReadRuleTool(permission::ParseToolSpec(rule).first)) readRules.push_back(rule);
  }
  return deniedRulePaths(readRules, platform::Clean(session().ruleDirectory()));
}

// Builds a test for many paths with the rules parsed once, up front. The result is null when no
// rule could deny anything, so check it before calling, and it must not outlive this object, whose
// matcher it uses.
std::function<bool(const std::string&)> Permissions::readDeniedResult(const PermissionContext& context) const {
  const RuleList deny = ruleLists(context).Deny;
  std::vector<std::string> contents;
  for (const auto& rule : deny) {
    auto [name, content] = permission::ParseToolSpec(rule);
    if (isReadRuleTool(name) && !platform::TrimSpaceView(content).empty()) contents.push_back(content);
  }
  const std::string cwd = platform::Clean(session().ruleDirectory());
  // The whole deny list goes in here, while the contents above come from the reading tools alone.
  // The function can therefore be needed even when there are no contents.
  std::vector<std::string> identities = deniedRulePaths(deny, cwd);
  DeniedNames names = deniedRuleNames(deny, cwd);
  if (contents.empty() && identities.empty() && names.Names.empty()) return nullptr;
  return [this, contents = std::move(contents), identities = std::move(identities),
          names = std::move(names)](const std::string& path) {
    for (const auto& c : contents) {
      if (fileDenyRuleMatches(c, path)) return true;
    }
    // Anything but distinct counts as denied, so a file with further links is also held back when
    // the denied trees are too large to compare.
    return linkedToDeniedFile(path, identities, names) != LinkedIdentity::distinct;
  };
}

// ---- family decisions

LocalDecision Permissions::localFilePermissionDecision(std::string_view toolName, const tool::Request& request,
                                                       const PermissionContext& context) const {
  // The first handled answer ends the decision, so the order of the steps is part of the rule. The
  // deny list is passed without the allow list at first, so that no allow rule can settle the call
  // before the checks in between have run.
  RuleLists lists = ruleLists(context);
  FilePatternMatcher matcher = [this](std::string_view pattern, std::string_view path) {
    return filePermissionRuleMatches(pattern, path);
  };
  const auto& input = request.Input;
  // Deny rules match every spelling of their path; allow rules only as
  // written, and only after no deny rule covered the path.
  if (auto d = fileDecision(toolName, input, lists.Deny, {}, {}, fileDenyMatcher()); d.Handled) return d;
  // A tool that names no file path leaves here undecided, which lets the dispatcher try this
  // decision first for every tool.
  auto path = filePermissionPath(toolName, input);
  if (!path) return Undecided();
  // Writes to the session's own settings and transcripts are refused ahead of the memory exemption
  // and the allow rules, so neither can open them. Reads go on to the later steps.
  if (toolName == "Edit" || toolName == "Write") {
    if (auto d = protectedPathDenial(sessionProtectedPaths(), session().resolvePath(*path)); d.Handled) return d;
  }
  // A hard link is the denied file under another name. When the denied
  // trees are too large to list, no multiply-linked file passes: a local
  // decision cannot ask in every mode, so it refuses.
  const std::string cwd = platform::Clean(session().ruleDirectory());
  switch (linkedToDeniedFile(session().resolvePath(*path), deniedRulePaths(lists.Deny, cwd),
                             deniedRuleNames(lists.Deny, cwd))) {
    case LinkedIdentity::denied: return DenyLocally(std::string(kFilePatternDenied));
    case LinkedIdentity::unknown: return DenyLocally(std::string(kLinkedFileUnknown));
    case LinkedIdentity::distinct: break;
  }
  // This allowance needs no rule and holds in every mode. It must stay below the denials, or a
  // denied file inside the store would be let through.
  if (fileRequestTargetsAutoMemory(toolName, input)) return AllowLocally(input);
  // A path spelled inside the store may lead out of it through a link; its
  // allow rules are read as written, so the confinement is judged here.
  if (writesOnlyToMemoryStore_ && (toolName == "Edit" || toolName == "Write")) {
    // Paths inside the store have already returned above, so a write that gets here leads
    // elsewhere. It is refused before any allow rule is read.
    return DenyLocally(std::string(kOutsideMemoryStore));
  }
  // The deny list is left out because it has been tested already. The plain matcher is used, so an
  // allow rule does not gain the wider canonical matching of deny rules.
  if (auto d = fileDecision(toolName, input, {}, lists.Allow, lists.Command, matcher); d.Handled) return d;
  std::string mode = trimmedMode(context);
  // Only the default and auto modes grant the workspace shortcut; in any other mode the call stays
  // undecided.
  if ((mode == permission::kModeDefault || mode == permission::kModeAuto) &&
      workspaceFileIsLocal(toolName, input)) {
    return AllowLocally(input);
  }
  return Undecided();
}

LocalDecision Permissions::localConfigPermissionDecision(const tool::Request& request,
                                                         const PermissionContext& context) const {
  RuleLists lists = ruleLists(context);
  return configDecision(request.Input, lists.Deny, lists.Allow, lists.Command);
}

LocalDecision Permissions::localSkillPermissionDecision(const tool::Request& request,
                                                        const PermissionContext& context) const {
  auto name = skillName(request.Input);
  if (!name) return Undecided();
  RuleLists lists = ruleLists(context);
  // Lookup folds case, so rules are matched against the name of the skill
  // the call resolves to: "Deploy" must not slip past Skill(deploy).
  auto skill = deps_.Skills->ResolveInvocation(*name, session().skills().skillDiscoverConfig());
  // A name that resolves to no skill is judged as the call wrote it.
  const std::string& canonical = skill ? skill->Skill.Name : *name;
  if (auto d = skillDecisionForName(canonical, request.Input, lists.Deny, lists.Allow, lists.Command); d.Handled) {
    return d;
  }
  // When no rule settles the call, the skill itself decides: one that requires permission stays
  // undecided, any other is allowed.
  if (skill && skill->Skill.RequiresPermission()) return Undecided();
  return AllowLocally(request.Input);
}

LocalDecision Permissions::localWebFetchPermissionDecision(const tool::Request& request,
                                                           const PermissionContext& context) const {
  RuleLists lists = ruleLists(context);
  return webFetchDecision(request.Input, lists.Deny, lists.Allow, lists.Command);
}

LocalDecision Permissions::localViewImagePermissionDecision(const tool::Request& request,
                                                            const PermissionContext& context) const {
  RuleLists lists = ruleLists(context);
  // Tested first, so that a registered image cannot get past a deny rule.
  if (permission::SpecListContainsName(lists.Deny, "ViewImage")) {
    return DenyLocally(std::string(kViewImageDenied));
  }
  const auto* source = request.Input.Find("source");
  // Allow rules are not read here: only a source already registered is allowed, and without an
  // image registry every call that is not denied stays undecided.
  if (deps_.Images && source && source->IsString() && deps_.Images->Registered(source->AsString())) {
    return AllowLocally(request.Input);
  }
  return Undecided();
}

// Lying within one of the roots is enough to be inside. Blank roots are skipped so that an unset
// directory cannot match, and with no usable root every path counts as outside.
bool Permissions::outsideWorkingDirectories(std::string_view path) const {
  std::vector<std::string> roots = permissionRulesSnapshot().AdditionalDirectories;
  roots.push_back(session().permissionDirectory());
  roots.push_back(session().DefaultDirectory());
  const std::string target = config::ExpandHome(platform::TrimSpace(path));
  for (const std::string& root : roots) {
    if (platform::IsBlank(root)) continue;
    if (filesystem::LeadsWithinDirectory(target, config::ExpandHome(platform::TrimSpace(root)))) return false;
  }
  return true;
}

LocalDecision Permissions::localAgentPermissionDecision(const tool::Request& request,
                                                        const PermissionContext& context) const {
  RuleLists lists = ruleLists(context);
  // The fork messages and the parent's prompt are passed because they help determine the agent
  // type that the rules are matched against.
  LocalDecision d = agentDecision(request.Input, !request.ForkContextMessages.empty(), request.ForkParentSystemPrompt,
                                  lists.Deny, lists.Allow, lists.Command);
  // A child judges its calls against its own directory: a "cwd" outside the
  // session's working directories is asked like a path outside them.
  if (d.Handled && d.Decision.Behavior == permission::kBehaviorAllow) {
    auto cwd = tool::StringInput(request.Input, "cwd");
    if (cwd && platform::IsAbs(platform::TrimSpace(*cwd)) && outsideWorkingDirectories(*cwd)) return Undecided();
  }
  return d;
}

// Runs each family's deny logic with the ask rules in the deny position and reads a denial as "an
// ask rule covers this call"; nothing is refused here. The allow and command lists stay empty so
// that no allowance can hide a match.
bool Permissions::familyAskRuleMatches(std::string_view toolName, const tool::Request& request,
                                       const PermissionContext& context) const {
  RuleList ask = askToolSpecs();
  if (ask.empty()) return false;
  const auto& input = request.Input;
  auto denies = [](const LocalDecision& d) {
    return d.Handled && d.Decision.Behavior == permission::kBehaviorDeny;
  };
  // Ask rules get the deny matcher, so they too cover other spellings of a path and the place its
  // links lead to. Any tool with a file path is answered here.
  if (filePermissionPath(toolName, input)) return denies(fileDecision(toolName, input, ask, {}, {}, fileDenyMatcher()));
  if (toolName == "Skill") {
    auto name = skillName(input);
    if (!name) return false;
    auto skill = deps_.Skills->ResolveInvocation(*name, session().skills().skillDiscoverConfig());
    // Matched under the resolved name, as in the local skill decision, so that a different case in
    // the call does not avoid the ask rule.
    return denies(skillDecisionForName(skill ? skill->Skill.Name : *name, input, ask, {}, {}));
  }
  if (toolName == "WebFetch") return denies(webFetchDecision(input, ask, {}, {}));
  if (toolName == "Agent") {
    return denies(agentDecision(input, !request.ForkContextMessages.empty(), request.ForkParentSystemPrompt,
                                ask, {}, {}));
  }
  // A Config call without a "value" never matches, whatever the ask rules say.
  if (toolName == "Config") return input.Has("value") && denies(configDecision(input, ask, {}, {}));
  std::string mode = trimmedMode(context);
  if (toolName == "Bash" || toolName == "Monitor") {
    auto command = tool::StringInput(input, "command");
    if (!command) return false;
    // The parse is handed to bashDecision so that it does not parse the command again. No
    // validator goes along, since only the rule match matters here.
    const bash::ParsedCommand parsed = session().shells().arrivedParses().parse(*command, bashProgramScope());
    return denies(bashDecision(*deps_.ShellSafety, input, mode, session().CurrentWorkingDirectory(),
                               session().shells().bashSandboxOptions(), nullptr, ask, {}, {}, &parsed));
  }
  if (toolName == "PowerShell") {
    return denies(powerShellDecision(*deps_.ShellSafety, input, mode, ask, {}, {}, nullptr));
  }
  return false;
}

}  // namespace quarn::executor
