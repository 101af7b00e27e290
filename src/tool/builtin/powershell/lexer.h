#pragma once

// The shallow reading of a PowerShell command text that every static
// judgement of a command rests on (preflight, rules, read-only classes,
// exit-code meanings, workspace paths): segments between statement and
// pipeline separators, fields between blanks, canonical command names,
// redirections and parameter tokens. It parses no PowerShell grammar, runs
// in time linear in the text and never fails: what it cannot read gives an
// empty result or a false `OK`, which callers take as "not proven safe".

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarn::powershell {

// The pieces of |command| between unquoted line breaks, ";", "|", "&&" and
// "&" (not the call operator that opens a segment, nor the "&" of a stream
// merge such as "2>&1"), each trimmed; empty pieces are dropped. The views
// point into |command|. A backtick escapes the next byte outside single
// quotes; inside them it is an ordinary character.
std::vector<std::string_view> SplitPowerShellSegments(std::string_view command);

struct PowerShellFields {
  std::vector<std::string> Fields;
  // False, with no fields, for an open quote, a dangling backtick or an
  // unquoted "#" (a comment may hide what follows it).
  bool OK = false;
};

// |text| cut at unquoted spaces and tabs; quotes that open or close a
// quoted run and escaping backticks are dropped, so '' gives an empty field.
PowerShellFields SplitPowerShellFields(std::string_view text);

// A segment read as a command: its words with every redirection taken out
// (spaced or glued to its neighbours, ">x", "2>>x", "a>x"), and the targets
// the redirections write to in order. Stream merges ("2>&1") write no file.
struct PowerShellCommandWords {
  std::vector<std::string> Words;
  std::vector<std::string> Targets;
  bool OK = false;  // as for SplitPowerShellFields
};
PowerShellCommandWords SplitPowerShellCommandWords(std::string_view segment);

// The command word without quotes, call operator, directories and ".exe",
// lower-cased and mapped through the alias table ("GCI" gives
// "get-childitem", "&C:\\Git\\bin\\git.exe" gives "git").
std::string CanonicalPowerShellCommand(std::string_view word);

// The fields of the last segment, or none when it has none or is not OK.
std::vector<std::string> PowerShellLastCommandFields(std::string_view command);
// The canonical name of what the last segment runs ("& git" counts as git).
std::string PowerShellExternalBaseCommand(std::string_view command);
// The lower-cased subcommand of a last segment that runs git, skipping its
// global options ("-C dir" and the like); empty when none.
std::string PowerShellGitSubcommand(std::string_view command);

// ">" or ">>" after an optional stream ("1" to "6" or "*"), trimmed, in any case.
bool IsPowerShellRedirectionOperator(std::string_view field);
// What the redirections of every readable segment write to, in order.
std::vector<std::string> PowerShellOutputRedirectionTargets(std::string_view command);
// A redirection target, or an output cmdlet named anywhere in the text
// (quoted text too).
bool HasPowerShellOutputRedirection(std::string_view command);
// "$null", "null", "nul" or "/dev/null", quotes at the ends ignored, any case.
bool IsPowerShellNullDevice(std::string_view path);

// A parameter token: "-Name", "-Name:value", with an en dash, em dash or
// horizontal bar in place of the hyphen, or "/Name:value".
struct PowerShellParameter {
  std::string Name;  // lower case, beginning with "-"
  std::string Value;
  bool HasValue = false;  // attached with ":"
};
std::optional<PowerShellParameter> ParsePowerShellParameterToken(std::string_view field);
// Whether |field|, whose first code point is |first|, opens a parameter token.
bool IsPowerShellParameterPrefix(char32_t first, std::string_view field);

// Hyphen-minus, "/", en dash, em dash or horizontal bar: what PowerShell
// accepts before a parameter name.
bool IsPowerShellDashLike(char32_t c);

}  // namespace quarn::powershell
