#pragma once

// The provider form of the tools of one request: which tools are deferred,
// how tool search exposes them, and the per-loop cache of provider forms.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/env/env.h"
#include "provider/client.h"
#include "provider/request.h"
#include "tool/tool.h"

namespace quarn::loop {

inline constexpr std::string_view kToolExposureInline = "inline";
inline constexpr std::string_view kEnvDisableExperimentalBetas = "QUARN_DISABLE_EXPERIMENTAL_BETAS";
inline constexpr std::string_view kEnvFineGrainedToolStreaming =
    "QUARN_ENABLE_FINE_GRAINED_TOOL_STREAMING";
inline constexpr std::string_view kToolSearchModeStandard = "standard";
inline constexpr std::string_view kToolSearchModeAlways = "tst";
inline constexpr std::string_view kToolSearchModeAuto = "tst-auto";

// Cached provider forms by tool: the trimmed name and a SHA-256 of the
// description and schema, so that a tool whose description or schema
// changes is built again.
using ToolSchemaCache = std::map<std::string, provider::ToolDefinition, std::less<>>;

struct ToolSchemaOptions {
  int64_t ContextWindow = 200000;
  env::Map Env;
  std::string Exposure = std::string(kToolExposureInline);
  std::string Model;
};

// Whether the pool holds the tool whose trimmed name is "ToolSearch".
bool hasToolSearch(const std::vector<tool::Definition>& pool);
bool isDeferredModelTool(const tool::Definition& tool);
bool toolStrictEnabled(const tool::Definition& tool);
std::vector<tool::Definition> filterDeferredModelTools(const std::vector<tool::Definition>& pool,
                                                       const std::vector<std::string>& activated);
std::vector<tool::Definition> filterToolDiscoveryModelTools(
    const std::vector<tool::Definition>& pool);
int64_t deferredToolDescriptionChars(const std::vector<tool::Definition>& pool,
                                     const ToolSchemaOptions& options);
int64_t autoToolSearchCharThreshold(const ToolSchemaOptions& options);
bool toolSearchAllowedForRequest(const std::vector<tool::Definition>& pool,
                                 const ToolSchemaOptions& options);
std::string toolExposureForRequest(const std::vector<tool::Definition>& pool,
                                   const ToolSchemaOptions& options,
                                   const std::vector<const provider::Client*>& clients);

// The schema object and raw JSON bytes sent for |tool|.
std::pair<jsonvalue::Object, std::string> toolInputSchema(const tool::Definition& tool);
provider::ToolDefinition cloneProviderToolDefinition(const provider::ToolDefinition& tool);
std::string toolSchemaCacheKey(const tool::Definition& tool);
// The provider form of |tool| with this request's overlays; none for a tool
// with a blank name.
std::optional<provider::ToolDefinition> toolToAPISchemaWithCache(
    ToolSchemaCache& cache, const ToolSchemaOptions& options, const tool::Definition& tool);
provider::ToolDefinition toolSchemaWithRequestOverlays(const ToolSchemaOptions& options,
                                                       provider::ToolDefinition definition,
                                                       const tool::Definition& tool);
std::vector<provider::ToolDefinition> buildModelToolsWithOptions(
    const std::vector<tool::Definition>& pool, ToolSchemaCache& cache,
    const ToolSchemaOptions& options);

// The description ToolSearch carries when discovered tools are promoted.
extern const std::string_view kToolSearchPromotionDescription;

}  // namespace quarn::loop
