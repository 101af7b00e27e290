#pragma once

// The pieces of the read-only judgement: the tables, the git and docker
// registries, the per-command callbacks, the flag walk and the text checks.
// Shared by the files of this module and their tests.

#include <cstddef>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tool/builtin/bash/safety/read_only_spec.h"

namespace quarn::bash {

class ParsedCommand;

using readOnlySpecTable = std::map<std::string, ReadOnlyCommandSpec, std::less<>>;

// A row found for the leading words of a segment.
struct ReadOnlyResolvedSpec {
  ReadOnlyCommandSpec spec;
  size_t commandWordCount = 0;
  bool found = false;
};

// Adds each blank-separated flag of |list| with |kind|, replacing an earlier kind.
void addReadOnlyFlags(readOnlyFlagMap& map, std::string_view list, readOnlyFlagType kind);

// Built once at first use, never changed afterwards.
const readOnlySpecTable& readOnlySimpleSpecs();
const readOnlySpecTable& commonReadOnlySpecs();
const readOnlyFlagMap& grepReadOnlyFlags();
const readOnlyFlagMap& rgReadOnlyFlags();
const readOnlyFlagMap& fdReadOnlyFlags();

// Rows of the git registry (24).
size_t gitReadOnlySubcommandCount();
ReadOnlyResolvedSpec resolveGitSpecExact(std::span<const std::string> words);
ReadOnlyResolvedSpec resolveDockerSpec(std::span<const std::string> words);
ReadOnlyResolvedSpec resolveReadOnlySpec(std::span<const std::string> words);

// Callbacks: true means the invocation is not read-only.
bool echoIsDangerous(std::string_view segment, std::span<const std::string> args);
bool dateIsDangerous(std::string_view segment, std::span<const std::string> args);
bool jqIsDangerous(std::string_view segment, std::span<const std::string> args);
bool findIsDangerous(std::string_view segment, std::span<const std::string> args);
bool tputIsDangerous(std::string_view segment, std::span<const std::string> args);
bool sedIsDangerous(std::string_view segment, std::span<const std::string> args);
bool psIsDangerous(std::string_view segment, std::span<const std::string> args);
bool lsofIsDangerous(std::string_view segment, std::span<const std::string> args);
bool pyrightIsDangerous(std::string_view segment, std::span<const std::string> args);
bool ipIsDangerous(std::string_view segment, std::span<const std::string> args);
bool ifconfigIsDangerous(std::string_view segment, std::span<const std::string> args);
bool historyIsDangerous(std::string_view segment, std::span<const std::string> args);
// More than one operand: the second one is written.
bool uniqIsDangerous(std::string_view segment, std::span<const std::string> args);
bool gitTagIsDangerous(std::string_view segment, std::span<const std::string> args);
bool gitBranchIsDangerous(std::string_view segment, std::span<const std::string> args);
bool branchOrTagIsDangerous(std::span<const std::string> args, bool branch);
bool gitReflogIsDangerous(std::string_view segment, std::span<const std::string> args);
bool gitRemoteIsDangerous(std::string_view segment, std::span<const std::string> args);
bool gitRemoteShowIsDangerous(std::string_view segment, std::span<const std::string> args);
bool gitLsRemoteIsDangerous(std::string_view segment, std::span<const std::string> args);
bool dockerIsDangerous(std::string_view segment, std::span<const std::string> args);

bool validateXargsInvocation(std::span<const std::string> words, const readOnlyFlagMap& flags, size_t first);
bool validateOneXargsFlag(std::span<const std::string> words, size_t& index, const readOnlyFlagMap& flags);

bool validateReadOnlyInvocation(std::string_view segment, std::span<const std::string> words);
// The words a command with a read-only row may read as files: those after
// its command words that are not flags, nor values of number or format
// flags; nullopt without a row.
std::optional<std::vector<std::string>> readOnlyRowOperands(std::span<const std::string> words);
bool validateReadOnlyFlags(std::span<const std::string> words, size_t first, const readOnlyFlagMap& flags,
                           bool allowPositionals, bool respectsDoubleDash, std::string_view commandName);
bool validateAttachedNumericFlag(std::string_view word, const readOnlyFlagMap& flags);

// Text checks of the whole command line.
bool hasBackslashEscapedShellOperator(std::string_view command);
bool containsUnquotedGlob(std::string_view command);
bool hasOutputRedirection(std::string_view command);
bool hasInputRedirection(std::string_view command);
std::optional<std::string> firstInputRedirectionTarget(std::string_view text);
bool containsKnownWriteFlag(std::string_view command);
bool isBareGitRepositoryDirectory(std::string_view directory);
// The configuration of the repository around the directory (its config,
// config.worktree and the files they include) sets a key with which git runs
// a program, or does not read as configuration. Read again when one of the
// files changes.
bool repositoryConfigRunsPrograms(std::string_view workingDirectory);
// The repository around the directory holds a hook (a file of its hooks
// folder not named "*.sample").
bool repositoryHasHooks(std::string_view workingDirectory);
// Every segment that reads below its operands following links (grep -R,
// rg -L, find -L...) meets no link that leads outside the working directory,
// within a walk of 10,000 entries.
bool recursiveReadsStayInside(const ParsedCommand& command, std::string_view workingDirectory);
// The directory, absolute, existing and a directory, with its links resolved.
std::optional<std::string> canonicalAbsoluteDirectory(std::string_view directory);

// What the read-only judgement takes from the preflight, the rule matching
// and the path checks of this module.
bool readOnlyPreflightRefuses(const ParsedCommand& command);
// Targets of the unquoted output redirections in order; nullopt when an
// operator has no target. A duplication onto a descriptor number has none.
std::optional<std::vector<std::string>> readOnlyOutputRedirectionTargets(const ParsedCommand& command);
bool readOnlyCommandHasAnyCd(const ParsedCommand& command);
bool readOnlyCommandHasNormalizedGit(const ParsedCommand& command);
bool readOnlySedAllowed(std::string_view segment);

}  // namespace quarn::bash
