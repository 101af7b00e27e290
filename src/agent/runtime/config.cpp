#include "agent/runtime/config.h"

#include "platform/text/text.h"

namespace quarn::runtime {

std::string RuntimeQuerySource(const Config& config) {
  std::string source = platform::TrimSpace(config.PromptCacheQuerySource);
  if (source.empty()) return std::string(kDefaultQuerySource);
  return source;
}

namespace {

bootstrap::Options cloneBootstrapOptions(const bootstrap::Options& options) {
  bootstrap::Options out = options;
  out.FlagSettingsInline = jsonvalue::CloneMapPreserveTypedSlices(options.FlagSettingsInline);
  out.InitJSONSchema = jsonvalue::CloneMap(options.InitJSONSchema);
  return out;
}

}  // namespace

Config CloneConfig(const Config& config) {
  Config out = config;  // lists, maps, optionals and texts are copied by value
  out.AgentDefinitions.clear();
  for (const auto& [name, definition] : config.AgentDefinitions) {
    out.AgentDefinitions.emplace(name, definition.Clone());
  }
  out.Bootstrap = cloneBootstrapOptions(config.Bootstrap);
  return out;
}

}  // namespace quarn::runtime
