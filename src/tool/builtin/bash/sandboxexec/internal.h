#pragma once

// What the files of this module share beyond its public headers.

#include "tool/builtin/bash/sandboxexec/decision.h"
#include "tool/builtin/bash/sandboxexec/network_rules.h"
#include "tool/builtin/bash/sandboxexec/seccomp_helper.h"
#include "tool/builtin/bash/sandboxexec/violations.h"

namespace quarn::sandboxexec {

// The non-empty parts of a slash-separated path, in order.
std::vector<std::string> sandboxPathParts(std::string_view path);

// "*.suffix" names the strict subdomains of suffix; anything else one host.
// An optional "domain:" in front of the pattern is ignored.
bool sandboxDomainMatches(std::string_view host, std::string_view pattern);
// One of the network programs, by the part after the last "/", any case.
bool sandboxNetworkCommand(std::string_view word);
// The hosts a command text names: URLs, remote paths and the arguments of
// network programs, deduplicated in first-seen order.
std::vector<std::string> extractSandboxNetworkHosts(std::string_view command);
// The first extracted host the policy refuses; nothing examined when the
// policy names no domain at all.
std::optional<NetworkPreflightError> sandboxNetworkPreflight(std::string_view command,
                                                             const RuntimeConfig& config);

// Recomputed on every call from the settings, the options and the
// environment.
// |parsed|, when given and of the input's command, spares splitting it again.
SandboxDecision sandboxDecisionFor(const jsonvalue::Object& input, std::string_view workingDirectory,
                                   const Options& options, ConfigLoad load = ConfigLoad::Fresh,
                                   const bash::ParsedCommand* parsed = nullptr);
bool sandboxExcludedRuleMatches(std::string_view candidate, std::string_view rule);
std::vector<std::string> sandboxExclusionCandidates(std::string_view segment);
// Leading assignments dropped, except those of LD_*, DYLD_* and PATH, which
// stop the stripping.
std::string stripSandboxExcludedEnvVars(std::string_view text);
bool gitAutoAllowWorkingDirectoryMatches(std::string_view workingDirectory, const Options& options);
std::vector<std::string> sandboxEnvironmentWithBase(std::span<const std::string> base, const Options& options);
// The options' tool name and tool-use id when they name either ("Bash" for
// a blank name); ("Bash", "") otherwise.
std::pair<std::string, std::string> sandboxViolationIdentity(const Options& options);

// A sandboxed run's project root (links resolved) and its private temporary
// directory inside it, made when missing; refused when that directory would
// lie outside the project.
struct SandboxRunDirectories {
  std::string Root;
  std::string Tmp;
};
platform::Result<SandboxRunDirectories> makeSandboxRunDirectories(std::string_view workingDirectory);

// Internal steps, exposed for their tests.
std::string firstLineContaining(std::string_view text, std::string_view phrase);
std::string sandboxNetworkSubject(std::string_view line);
// A quoted name, else the absolute path nearest before |phrase| (the first
// one when the phrase is not on the line), else "filesystem".
std::string sandboxFilesystemSubject(std::string_view line, std::string_view phrase = {});
bool sandboxViolationIgnored(const std::optional<jsonvalue::Value>& ignore, const ViolationEvent& event);
std::string encodeSandboxedCommand(std::string_view command);
std::string sandboxViolationEventKey(const ViolationEvent& event);
jsonvalue::Object sandboxViolationEventPayload(const ViolationEvent& event);
// The store's newest events (all when |limit| is 0), oldest first.
std::vector<ViolationEvent> storedSandboxViolations(size_t limit = 0);

}  // namespace quarn::sandboxexec
