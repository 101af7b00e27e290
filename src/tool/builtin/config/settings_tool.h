#pragma once

// The Config tool: reads or changes one of a fixed list of runtime settings
// in a settings file. The model drives it, so only the listed settings can
// be touched and each new value is checked; nothing it can write loosens
// permission checks. A change takes effect when the settings are next
// loaded.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/context/context.h"
#include "platform/error/error.h"
#include "protocol/jsonvalue/value.h"
#include "tool/tool.h"

namespace quarn::configtool {

// One row of the settings table.
struct SettingConfig {
  std::string Description;
  std::vector<std::string> Options;  // allowed values; empty: any of the type
  std::vector<std::string> Path;     // empty: the name split at "."
  std::string Type;                  // "boolean" or "string"
  std::function<jsonvalue::Value(const jsonvalue::Value&)> FormatOnRead;
  std::function<std::string(const jsonvalue::Value&)> Validate;  // "" when valid
};

struct NamedSetting {
  std::string_view Name;
  const SettingConfig* Config;
};

// Never fails: every refusal is an error result ("Error: " and the message)
// with "success" false in its structured output.
platform::Result<tool::Result> Run(const platform::Context& ctx, const std::string& configDir,
                                   const std::string& settings, const tool::Request& request);

}  // namespace quarn::configtool
