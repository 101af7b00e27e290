#pragma once

// The command line of qrn: session options, the input format, the prompt
// given as words and the version and help switches. The parser prints
// nothing; unknown flags are skipped.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.h"
#include "protocol/jsonvalue/value.h"
#include "quarn/agent/definition.h"
#include "quarn/client/options.h"

namespace quarn::qrn {

inline constexpr std::string_view kVersion = "0.1.32";
inline constexpr std::string_view kInputFormatStreamJSON = "stream-json";

struct RuntimeCLI {
  client::Options Options;
  std::string InputFormat = "text";
  std::string Prompt;  // prompt words joined by one blank, trimmed
  bool ShowVersion = false;
  bool ShowHelp = false;  // -h or --help: the usage text instead of a session
};

// |args| without the program name. Fails only for a malformed --agents or
// --json-schema value and an unreadable --append-system-prompt-file; the
// first failure ends the parse.
platform::Result<RuntimeCLI> parseRuntimeCLI(std::span<const std::string> args);

// What qrn is and every flag the parser knows, by group, made from the
// parser's own tables; printed by -h and --help.
std::string usageText();

// The trimmed path with a leading "~" expanded to the user's home directory
// and the result cleaned; as given (trimmed) when there is no home.
std::string expandPath(std::string_view path);

// The first JSON value of |text| (exact numbers; what follows is ignored) as
// an object; JSON null gives an empty object, any other kind an error.
platform::Result<jsonvalue::Object> decodeObject(std::string_view text);

// decodeObject, then the host's agent definitions; "decode agents: ..." on
// failure.
platform::Result<agent::Definitions> decodeAgentDefinitionsJSON(std::string_view text);

// Cuts at every blank, tab, comma and line feed; pieces are trimmed and
// empty ones dropped.
std::vector<std::string> splitList(std::string_view text);

// "K=V" entries as a map: entries without "=" are left out, a later entry
// replaces an earlier one.
jsonvalue::StringMap environmentMap(std::span<const std::string> entries);
// A copy of |env| with the runtime's defaults filled in.
jsonvalue::StringMap qrnRuntimeEnvironment(const jsonvalue::StringMap& env);

// The model and fallback model named by the provider variables; empty when
// none is set.
std::string defaultRuntimeModel(const jsonvalue::StringMap& env);
std::string defaultRuntimeFallbackModel(const jsonvalue::StringMap& env);

}  // namespace quarn::qrn
