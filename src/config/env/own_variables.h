#pragma once

// The environment variables qrn reads or sets itself, and what a
// repository's settings "env" (the project and local files) may do with
// each. qrn takes them from its own environment and from the user's,
// managed and command-line settings; a repository sets only the few marked
// harmless. A variable missing from the table but spelled with qrn's
// prefixes counts as refused, so a name added to the code is refused from a
// repository until the table says otherwise. docs/configuration.md lists
// the same names (a test holds the two equal).

#include <span>
#include <string_view>

namespace quarn::env {

enum class OwnVariableUse {
  // Never from a repository: it widens, redirects, disables a user's
  // choice or changes what is sent.
  Refused,
  // A repository may set it.
  Harmless,
  // A name of other programs that qrn reads only from its own process
  // environment: a repository's value never reaches qrn, and is judged as
  // any other program's name.
  OtherPrograms,
};

struct OwnVariable {
  std::string_view Name;
  OwnVariableUse Use;
  // Refused: the few words that say why ("qrn's own setting"); otherwise
  // why a repository may set it, or why qrn reads it.
  std::string_view Why;
};

// Why a repository may not set qrn's settings, and its destinations.
inline constexpr std::string_view kOwnSettingReason = "qrn's own setting";
inline constexpr std::string_view kRedirectsReason = "redirects qrn's requests or credentials";

// The whole table, sorted by name.
std::span<const OwnVariable> OwnVariables();

// The entry of |name|; nullptr for a name qrn neither reads nor sets.
const OwnVariable* FindOwnVariable(std::string_view name);

// Whether |name| is spelled like one of qrn's own ("QUARN_", "DIREDIZAR_",
// "OPENAI_", "ZUDOZA_ZUZO_").
bool HasOwnPrefix(std::string_view name);

}  // namespace quarn::env
