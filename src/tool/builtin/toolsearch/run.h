#pragma once

// The ToolSearch tool's handler: finds deferred tools in the index and
// answers with references to them or with the list of tools whose schemas
// the next model request loads.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tool/builtin/toolsearch/index.h"
#include "tool/tool.h"

namespace quarn::toolsearch {

inline constexpr std::string_view kFormSchemaPromotion = "schema_promotion";
inline constexpr std::string_view kFormToolReference = "tool_reference";
inline constexpr int64_t kDefaultPromotionSchemaByteBudget = 32768;

struct RunInput {
  const tool::Request* Request = nullptr;
  std::shared_ptr<const toolsearch::Index> Index;  // none: built from Definitions
  const std::vector<Definition>* Definitions = nullptr;
  std::vector<std::string> PendingMCPServers;  // still connecting
  std::string OutputForm;                      // "schema_promotion", else "tool_reference"
  int64_t SchemaByteBudget = 0;                // 0 or less: 32768
};

// Never fails: bad input is an error result holding one text block.
tool::Result RunWithIndex(const RunInput& input);

}  // namespace quarn::toolsearch
