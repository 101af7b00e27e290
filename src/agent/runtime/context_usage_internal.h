#pragma once

// The report's steps that its tests check one by one: a category's colour,
// the tokens and entry of a tool, the slash command count, the categories
// of a report and the grid of the window.

#include <cstdint>
#include <string_view>
#include <vector>

#include "agent/query/loop/context_window.h"
#include "agent/runtime/context_usage.h"
#include "quarn/protocol/context_usage.h"
#include "quarn/protocol/listing.h"

namespace quarn::tool {
struct Definition;
}

namespace quarn::runtime {

// The colour of a category by its name; "" for a name not in the table.
std::string_view contextUsageCategoryColor(std::string_view name);

// The tool's name, description and input schema as rough tokens; the
// schema is its ready text, else the model schema's ordered text, else the
// schema object encoded.
int64_t contextUsageToolTokens(const tool::Definition& definition);
// A tool of a request (or a deferred one when |loaded| is false) as a list
// entry; a name of the form "mcp__server__tool" without a source counts as
// an MCP tool of that server.
protocol::ContextUsageEntry contextUsageToolEntry(const loop::ContextUsageEntry& tool,
                                                  const tool::Definition& definition, bool loaded);
bool contextUsageToolIsMCP(const protocol::ContextUsageEntry& entry);
// The commands a headless session can run, counted with their tokens.
protocol::ContextUsageSlashCommands contextUsageSlashCommands(
    const std::vector<protocol::SlashCommandInfo>& commands);

// The categories of |report|'s totals and lists, at most nine, in order.
std::vector<protocol::ContextUsageCategory> contextUsageCategories(const ContextUsageReport& report);
// The window as 10 rows of 10 cells, each cell taking the category that
// covers most of it; deferred and empty categories never show. No rows
// without a window or without a category to show.
ContextUsageGrid contextUsageGrid(const std::vector<protocol::ContextUsageCategory>& categories,
                                  int64_t window);

}  // namespace quarn::runtime
