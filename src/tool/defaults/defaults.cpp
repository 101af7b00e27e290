#include "tool/defaults/defaults.h"

#include <array>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/env/env.h"
#include "tool/builtin/agent/definition.h"
#include "tool/builtin/askuserquestion/definition.h"
#include "tool/builtin/bash/definition.h"
#include "tool/builtin/bgtask/definition.h"
#include "tool/builtin/config/definition.h"
#include "tool/builtin/discoverskills/definition.h"
#include "tool/builtin/file/edit/definition.h"
#include "tool/builtin/file/read/definition.h"
#include "tool/builtin/file/write/definition.h"
#include "tool/builtin/glob/definition.h"
#include "tool/builtin/grep/definition.h"
#include "tool/builtin/hostext/ctxinspect/definition.h"
#include "tool/builtin/hostext/monitor/definition.h"
#include "tool/builtin/hostext/pushnotification/definition.h"
#include "tool/builtin/hostext/remotetrigger/definition.h"
#include "tool/builtin/hostext/reviewartifact/definition.h"
#include "tool/builtin/hostext/senduserfile/definition.h"
#include "tool/builtin/hostext/sendusermessage/definition.h"
#include "tool/builtin/hostext/sleep/definition.h"
#include "tool/builtin/hostext/snip/definition.h"
#include "tool/builtin/hostext/workflow/definition.h"
#include "tool/builtin/mcpresult/definition.h"
#include "tool/builtin/planmode/definition.h"
#include "tool/builtin/powershell/definition.h"
#include "tool/builtin/sendmessage/definition.h"
#include "tool/builtin/skill/definition.h"
#include "tool/builtin/syntheticoutput/definition.h"
#include "tool/builtin/tasklist/definition.h"
#include "tool/builtin/todowrite/definition.h"
#include "tool/builtin/toolsearch/definition.h"
#include "tool/builtin/viewimage/definition.h"
#include "tool/builtin/web/fetch/definition.h"
#include "tool/builtin/web/search/definition.h"

namespace quarn::defaults {

namespace {

using Gate = bool (ShellCapabilities::*)() const;

struct BuiltinTool {
  tool::Definition (*definition)();
  int defaultVisibleRank;
  Gate featureGate;
};

constexpr int kHidden = -1;
constexpr size_t kBuiltinToolCount = 40;

const std::array<BuiltinTool, kBuiltinToolCount>& builtinTools() {
  static const std::array<BuiltinTool, kBuiltinToolCount> table{{
      {agenttool::Definition, 0, nullptr},
      {bgtask::OutputDefinition, 12, nullptr},
      {bash::Definition, 2, &ShellCapabilities::BashToolEnabled},
      {configtool::Definition, kHidden, nullptr},
      {hostext::ctxinspect::Definition, kHidden, nullptr},
      {hostext::monitor::Definition, kHidden, nullptr},
      {glob::Definition, kHidden, nullptr},
      {grep::Definition, kHidden, nullptr},
      {planmode::ExitDefinition, 5, nullptr},
      {fileread::ReadDefinition, 6, nullptr},
      {fileedit::EditDefinition, 3, nullptr},
      {filewrite::WriteDefinition, 13, nullptr},
      {webfetch::FetchDefinition, 10, nullptr},
      {todowrite::Definition, kHidden, nullptr},
      {websearch::SearchDefinition, 11, nullptr},
      {bgtask::StopDefinition, 9, nullptr},
      {askuserquestion::Definition, 1, nullptr},
      {skilltool::ToolDefinition, 7, nullptr},
      {viewimage::Definition, 8, nullptr},
      {hostext::sleep::Definition, kHidden, nullptr},
      {hostext::snip::Definition, kHidden, nullptr},
      {planmode::EnterDefinition, 4, nullptr},
      {planmode::VerifyDefinition, kHidden, nullptr},
      {hostext::sendusermessage::Definition, kHidden, nullptr},
      {tasklist::CreateDefinition, kHidden, nullptr},
      {tasklist::GetDefinition, kHidden, nullptr},
      {tasklist::UpdateDefinition, kHidden, nullptr},
      {tasklist::ListDefinition, kHidden, nullptr},
      {hostext::workflow::Definition, kHidden, nullptr},
      {discoverskills::Definition, kHidden, nullptr},
      {toolsearch::ToolDefinition, 14, nullptr},
      {mcpresult::Definition, 15, nullptr},
      {powershell::Definition, 16, &ShellCapabilities::PowerShellToolEnabled},
      {hostext::pushnotification::Definition, kHidden, nullptr},
      {hostext::remotetrigger::Definition, kHidden, nullptr},
      {sendmessage::Definition, kHidden, nullptr},
      {hostext::senduserfile::Definition, kHidden, nullptr},
      {hostext::reviewartifact::Definition, kHidden, nullptr},
      {syntheticoutput::Definition, kHidden, nullptr},
      {syntheticoutput::SyntheticAliasDefinition, kHidden, nullptr},
  }};
  return table;
}

// The tools' names, in table order. Building a definition builds its whole
// input schema (and Bash's description looks at the sandbox settings): name
// lookups must not build one per row, and take the names of the first full
// build when there was one.
std::once_flag builtinToolNamesOnce;
const std::array<std::string, kBuiltinToolCount>* builtinToolNamesTable = nullptr;

void rememberBuiltinToolNames(const std::vector<tool::Definition>& definitions) {
  std::call_once(builtinToolNamesOnce, [&] {
    auto* out = new std::array<std::string, kBuiltinToolCount>();
    for (size_t i = 0; i < definitions.size(); ++i) (*out)[i] = definitions[i].Name;
    builtinToolNamesTable = out;
  });
}

const std::array<std::string, kBuiltinToolCount>& builtinToolNames() {
  std::call_once(builtinToolNamesOnce, [] {
    auto* out = new std::array<std::string, kBuiltinToolCount>();
    for (size_t i = 0; i < builtinTools().size(); ++i) (*out)[i] = builtinTools()[i].definition().Name;
    builtinToolNamesTable = out;
  });
  return *builtinToolNamesTable;
}

}  // namespace

bool ShellCapabilities::BashToolEnabled() const {
  return GOOS != "windows" || BashAvailable;
}

bool ShellCapabilities::PowerShellFallbackEnabled() const {
  return GOOS == "windows" && !BashAvailable && PowerShellAvailable;
}

bool ShellCapabilities::PowerShellToolEnabled() const {
  if (!PowerShellAvailable) return false;
  if (PowerShellFallbackEnabled()) return true;
  return env::LookupTruthy(Environment ? *Environment : env::Map{}, kUsePowerShellToolEnv);
}

std::vector<tool::Definition> DefaultBuiltinDefinitions() {
  std::vector<tool::Definition> out;
  out.reserve(builtinTools().size());
  for (const auto& row : builtinTools()) out.push_back(row.definition());
  rememberBuiltinToolNames(out);
  return out;
}

ShellCapabilities CurrentShellCapabilities(const std::optional<env::Map>& environment) {
  ShellCapabilities caps;
  caps.GOOS = "linux";
  caps.BashAvailable = true;
  caps.Environment = environment;
  caps.PowerShellAvailable =
      powershell::FindPowerShellExecutableWithEnvironment(environment ? *environment : env::Map{})
          .has_value();
  return caps;
}

std::vector<tool::Definition> FilterBuiltinDefinitions(std::vector<tool::Definition> definitions,
                                                       const ShellCapabilities& capabilities) {
  std::map<std::string, bool, std::less<>> gates;
  for (size_t i = 0; i < builtinTools().size(); ++i) {
    const BuiltinTool& row = builtinTools()[i];
    if (row.featureGate != nullptr) gates[builtinToolNames()[i]] = (capabilities.*row.featureGate)();
  }
  if (gates.empty()) return definitions;
  std::vector<tool::Definition> out;
  out.reserve(definitions.size());
  for (auto& d : definitions) {
    auto it = gates.find(d.Name);
    if (it == gates.end() || it->second) out.push_back(std::move(d));
  }
  return out;
}

int DefaultVisibleRank(std::string_view name) {
  for (size_t i = 0; i < builtinTools().size(); ++i) {
    const BuiltinTool& row = builtinTools()[i];
    if (row.defaultVisibleRank >= 0 && builtinToolNames()[i] == name) return row.defaultVisibleRank;
  }
  return kDefaultVisibleCount;
}

bool DefaultVisible(std::string_view name) { return DefaultVisibleRank(name) < kDefaultVisibleCount; }

}  // namespace quarn::defaults
