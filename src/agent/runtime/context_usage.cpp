// The context-usage report: the loop's figures, a projected request before
// the first one is sent, the lists behind the categories, the categories
// and the grid.

#include "agent/runtime/context_usage.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <unordered_map>
#include <utility>

#include "agent/query/loop/request_builder.h"
#include "agent/query/loop/user_context.h"
#include "agent/runtime/commands.h"
#include "agent/runtime/context_usage_internal.h"
#include "agent/runtime/loop_bridge.h"
#include "agent/runtime/runtime.h"
#include "platform/path/path.h"
#include "platform/text/text.h"
#include "tool/schema.h"
#include "tool/tool.h"

namespace quarn::runtime {

namespace {

constexpr std::string_view kMCPToolPrefix = "mcp__";
constexpr std::string_view kCurrentDateKey = "currentDate";

struct UsageCategoryColor {
  std::string_view Name;
  std::string_view Color;
};

// Looked up by name when a category is built, so a new category needs a row here or its color
// comes out empty.
constexpr std::array<UsageCategoryColor, 9> kUsageCategoryColors{{
    {kUsageSystemPrompt, "#6B8AFD"},
    {kUsageSystemTools, "#43A59B"},
    {kUsageMCPTools, "#9A74D4"},
    {kUsageMemoryFiles, "#D79A3D"},
    {kUsageMessages, "#CD6688"},
    {kUsageAutoCompactBuffer, "#818898"},
    {kUsageFreeSpace, "#D1D5DB"},
    {kUsageDeferredSystemTools, "#8BBDB8"},
    {kUsageDeferredMCPTools, "#B9A0DC"},
}};

// Entries with zero or negative counts are skipped, so the sum is never below zero and can be
// taken from a remaining total. With loadedOnly, tools that are listed but not sent do not count
// as part of the window.
int64_t usagePositiveSum(const std::vector<protocol::ContextUsageEntry>& entries, bool loadedOnly) {
  int64_t total = 0;
  for (const auto& e : entries) {
    if (loadedOnly && !e.IsLoaded) continue;
    if (e.Tokens > 0) total += e.Tokens;
  }
  return total;
}

int64_t usagePositiveSum(const std::vector<loop::ContextUsageEntry>& entries) {
  int64_t total = 0;
  for (const auto& e : entries) {
    if (e.Tokens > 0) total += e.Tokens;
  }
  return total;
}

protocol::ContextUsageCategory usageCategory(std::string_view name, int64_t tokens, bool deferred = false) {
  return {.Name = std::string(name),
          .Tokens = tokens,
          .Color = std::string(contextUsageCategoryColor(name)),
          .IsDeferred = deferred};
}

// Halves away from zero.
int64_t roundUsageTokens(double v) { return static_cast<int64_t>(std::llround(v)); }

}  // namespace

std::string_view contextUsageCategoryColor(std::string_view name) {
  for (const auto& c : kUsageCategoryColors) {
    if (c.Name == name) return c.Color;
  }
  return "";
}

// Estimates what a tool costs in a request from its name, description and schema joined by
// newlines. The schema text comes from the first source that has one: the definition's raw JSON,
// the raw JSON of its model schema, then the serialized schema map.
int64_t contextUsageToolTokens(const tool::Definition& definition) {
  std::string schema = definition.InputJSONSchema;
  jsonvalue::Object schemaMap = definition.InputSchema;
  if (schema.empty() && definition.ModelInputSchema) {
    tool::JSONSchema model = definition.ModelInputSchema();
    schema = model.RawJSON().value_or("");
    // The model schema's map replaces the definition's own even when it is empty, so both forms of
    // the schema come from the same source.
    schemaMap = model.Map();
  }
  if (schema.empty() && !schemaMap.empty()) {
    schema = loop::stringifyProviderTokenPayload(jsonvalue::Value(schemaMap));
  }
  return loop::TextTokens(definition.Name + "\n" + definition.Description + "\n" + schema);
}

// The definition may be an empty one when the pool no longer holds the tool; the name prefix then
// has to supply the source and server. A definition that names its source keeps its own server.
protocol::ContextUsageEntry contextUsageToolEntry(const loop::ContextUsageEntry& tool,
                                                  const tool::Definition& definition, bool loaded) {
  std::string source = platform::TrimSpace(definition.Source);
  std::string server = platform::TrimSpace(definition.SourceServer);
  if (source.empty() && tool.Name.starts_with(kMCPToolPrefix)) {
    source = std::string(tool::kSourceMCP);
    // "mcp__<server>__<tool>": the server is the second piece.
    std::string_view rest = std::string_view(tool.Name).substr(kMCPToolPrefix.size());
    // For "mcp__files__read" the rest is "files__read" and the server "files". Without a second
    // "__" the find returns npos and the whole rest is taken.
    server = std::string(rest.substr(0, rest.find("__")));
  }
  return {.Name = tool.Name,
          .Type = source,
          .ServerName = server,
          .IsLoaded = loaded,
          .Source = source,
          .Tokens = tool.Tokens};
}

// Either sign is enough, so a tool with the MCP prefix counts as MCP even if its definition states
// another source.
bool contextUsageToolIsMCP(const protocol::ContextUsageEntry& entry) {
  return entry.Source == tool::kSourceMCP || entry.Name.starts_with(kMCPToolPrefix);
}

protocol::ContextUsageSlashCommands contextUsageSlashCommands(
    const std::vector<protocol::SlashCommandInfo>& commands) {
  protocol::ContextUsageSlashCommands out;
  for (const auto& c : commands) {
    if (!IsSDKDispatchableSlashCommand(c)) continue;
    ++out.TotalCommands;
    out.Tokens += loop::TextTokens(c.Name + "\n" + c.Description + "\n" + c.ArgumentHint);
  }
  // No command is dropped for size here, so the included count equals the total.
  out.IncludedCommands = out.TotalCommands;
  return out;
}

// Splits the total among the parts of the request, then the rest of the window into buffer and
// free space. The part sums are estimates and may exceed the total, so each is capped by what is
// left. With a total of 1000, a system prompt of 300 and tools of 900, the tools get 700 and
// nothing remains for the later parts or the messages.
std::vector<protocol::ContextUsageCategory> contextUsageCategories(const ContextUsageReport& report) {
  std::vector<protocol::ContextUsageCategory> out;
  int64_t remaining = std::max<int64_t>(report.TotalTokens, 0);
  // Each part of the window takes what is left of the total, in this order.
  const std::pair<std::string_view, int64_t> parts[] = {
      {kUsageSystemPrompt, usagePositiveSum(report.SystemPromptSections, false)},
      {kUsageSystemTools, usagePositiveSum(report.SystemTools, true)},
      {kUsageMCPTools, usagePositiveSum(report.MCPTools, true)},
      {kUsageMemoryFiles, usagePositiveSum(report.MemoryFiles, false)},
  };
  for (const auto& [name, sum] : parts) {
    int64_t tokens = std::min(remaining, sum);
    if (tokens == 0) continue;
    out.push_back(usageCategory(name, tokens));
    remaining -= tokens;
  }
  // Messages are not measured here; they are whatever the measured parts leave of the total.
  if (remaining > 0) out.push_back(usageCategory(kUsageMessages, remaining));

  const int64_t window = std::max<int64_t>(report.RawMaxTokens, 0);
  const int64_t used = std::min(window, std::max<int64_t>(report.TotalTokens, 0));
  int64_t buffer = 0;
  if (report.IsAutoCompactEnabled && report.AutoCompactThreshold > 0) {
    // The buffer runs from the threshold, or from the used tokens once they pass it, to the end of
    // the window. With a window of 200000 and a threshold of 160000, 50000 used gives a buffer of
    // 40000 and 110000 free; 180000 used gives 20000 and none free.
    buffer = std::max<int64_t>(window - std::max(used, std::min(report.AutoCompactThreshold, window)), 0);
  }
  const int64_t free = std::max<int64_t>(window - used - buffer, 0);
  if (buffer > 0) out.push_back(usageCategory(kUsageAutoCompactBuffer, buffer));
  // Free space is listed even at zero, unlike the other categories.
  out.push_back(usageCategory(kUsageFreeSpace, free));

  if (int64_t deferred = usagePositiveSum(report.DeferredBuiltinTools, false); deferred >= 1) {
    out.push_back(usageCategory(kUsageDeferredSystemTools, deferred, true));
  }
  // MCPTools holds loaded and deferred tools together, so the unloaded ones are summed apart.
  // Deferred categories are marked as such because they lie outside the total and the grid passes
  // over them.
  int64_t deferredMCP = 0;
  for (const auto& e : report.MCPTools) {
    if (!e.IsLoaded && e.Tokens > 0) deferredMCP += e.Tokens;
  }
  if (deferredMCP > 0) out.push_back(usageCategory(kUsageDeferredMCPTools, deferredMCP, true));
  return out;
}

// Lays the categories end to end on a token axis and cuts the window into equal cells, row by row.
// Each cell shows the category that covers most of it. An empty grid comes back when the window is
// not positive or no category has tokens to draw.
ContextUsageGrid contextUsageGrid(const std::vector<protocol::ContextUsageCategory>& categories,
                                  int64_t window) {
  if (window <= 0) return {};
  struct CategorySpan {
    // Points into the caller's list, which is only read during this call.
    const protocol::ContextUsageCategory* Category;
    double Start;
    double End;
  };
  std::vector<CategorySpan> spans;
  double end = 0;
  for (const auto& c : categories) {
    if (c.IsDeferred || c.Tokens <= 0) continue;
    spans.push_back({&c, end, end + static_cast<double>(c.Tokens)});
    end += static_cast<double>(c.Tokens);
  }
  if (spans.empty()) return {};

  constexpr int kCells = kContextUsageGridRows * kContextUsageGridColumns;
  const double cellSize = static_cast<double>(window) / kCells;
  ContextUsageGrid rows(kContextUsageGridRows);
  for (int k = 0; k < kCells; ++k) {
    const double cellStart = k * cellSize;
    const double cellEnd = (k + 1) * cellSize;
    size_t best = 0;
    double bestOverlap = 0;
    for (size_t i = 0; i < spans.size(); ++i) {
      // With cells of 2000 tokens and a first category of 3000, cell 0 overlaps it by 2000. Cell 1
      // spans 2000 to 4000 and overlaps it by 1000; if the next category fills the other 1000, the
      // first one keeps the cell at a fullness of 0.5.
      double overlap = std::max(0.0, std::min(cellEnd, spans[i].End) - std::max(cellStart, spans[i].Start));
      // The earlier category keeps a tie.
      if (i == 0 || overlap > bestOverlap) {
        best = i;
        bestOverlap = overlap;
      }
    }
    const protocol::ContextUsageCategory& chosen = *spans[best].Category;
    protocol::ContextUsageGridCell cell;
    cell.Color = chosen.Color;
    cell.CategoryName = chosen.Name;
    cell.IsFilled = chosen.Name != kUsageFreeSpace;
    cell.Tokens = roundUsageTokens(bestOverlap);
    // The percentage is the cell's share of the whole window, taken from the rounded tokens, while
    // the fullness below is the share of the cell, taken from the exact overlap.
    cell.Percentage = static_cast<double>(cell.Tokens) / static_cast<double>(window) * 100;
    cell.SquareFullness = bestOverlap / cellSize;
    rows[static_cast<size_t>(k / kContextUsageGridColumns)].push_back(std::move(cell));
  }
  return rows;
}

// --- The runtime's report.

ContextUsageReport Runtime::ContextUsage(std::string_view permissionMode) const {
  ContextUsageReport report;
  // Without a loop there are no figures yet, and the report stays at its defaults.
  loop::Loop* query = query_.get();
  if (!query) return report;

  loop::ContextUsageReport usage = query->ContextUsage();
  report.TotalTokens = usage.TotalTokens;
  report.MaxTokens = usage.MaxTokens;
  report.RawMaxTokens = usage.RawMaxTokens;
  report.Percentage = usage.Percentage;
  report.Model = std::move(usage.Model);
  report.IsAutoCompactEnabled = usage.IsAutoCompactEnabled;
  report.AutoCompactThreshold = usage.AutoCompactThreshold;
  report.APIUsage = std::move(usage.APIUsage);
  report.Request = std::move(usage.RequestBreakdown);

  executor::PermissionContext base;
  base.Mode = std::string(permissionMode);
  const executor::PermissionContext permissions =
      mainThreadAgentPermissionContext(EffectivePermissionContext(std::move(base)));
  const std::vector<tool::Definition> pool = tools_ ? tools_->AssemblePool(permissions)
                                                    : std::vector<tool::Definition>{};
  report.MemoryFiles = contextUsageMemoryFiles();

  // No sections and no tools means the loop has no request to describe, so one is projected from
  // the current prompt and tool pool. The total so far goes in as the base of its message tokens.
  if (report.Request.SystemPromptSections.empty() && report.Request.Tools.empty()) {
    report.Request = projectContextUsageRequest(report.TotalTokens, permissions, pool);
    if (!report.APIUsage || report.APIUsage->empty()) {
      int64_t projected = usagePositiveSum(report.Request.SystemPromptSections) +
                          usagePositiveSum(report.Request.Tools) + report.Request.MessageTokens;
      // Done only without API usage, whose total would otherwise be overwritten by an estimate.
      // The total can only grow: 500 tokens so far, sections of 2000, tools of 3000 and messages
      // of 600, which include the 500, make 5600. The percentage must follow the new total.
      report.TotalTokens = std::max(report.TotalTokens, projected);
      report.Percentage = loop::contextUsagePercentage(report.TotalTokens, report.RawMaxTokens);
    }
  }

  for (const auto& section : report.Request.SystemPromptSections) {
    report.SystemPromptSections.push_back(
        {.Name = section.Name, .Type = section.Type, .IsLoaded = true, .Tokens = section.Tokens});
  }
  report.Agents = contextUsageAgents();
  report.SlashCommands = contextUsageSlashCommands(ServerInfo().Commands);
  contextUsageTools(report, pool);

  // The order matters: the categories read the final total and the section, memory and tool lists
  // filled above, and the grid reads the categories.
  report.Categories = contextUsageCategories(report);
  report.GridRows = contextUsageGrid(report.Categories, report.RawMaxTokens);
  return report;
}

loop::ContextUsageRequestSnapshot Runtime::projectContextUsageRequest(
    int64_t baseMessageTokens, const executor::PermissionContext& permissions,
    const std::vector<tool::Definition>& pool) const {
  loop::ContextUsageRequestSnapshot snapshot;
  const loop::PermissionContext loopPermissions = LoopPermissionContext(permissions);

  // An empty request takes on just the date context and the instruction prefix, so counting its
  // messages gives what these add on top of the base.
  provider::Request request;
  request = loop::WithUserContext(std::move(request), {{std::string(kCurrentDateKey), currentDateUserContext()}});
  request = loop::WithUserPrefixBlocks(std::move(request), queryInstructionPrefixBlocks());
  snapshot.MessageTokens = baseMessageTokens + loop::ProviderRequestMessages(request.Messages);

  for (const auto& block : querySystemPromptBlocks(loopPermissions)) {
    snapshot.SystemPromptSections.push_back(
        {loop::contextUsageSystemSectionName(block.Kind), block.Kind, loop::TextTokens(block.Text)});
  }

  std::vector<std::string> deferred = query_ ? query_->DeferredToolCatalogNames(loopPermissions)
                                             : std::vector<std::string>{};
  const std::set<std::string, std::less<>> deferredNames(deferred.begin(), deferred.end());
  for (const auto& definition : pool) {
    std::string name = platform::TrimSpace(definition.Name);
    if (name.empty()) continue;
    // The tool search tool is of use only when some tools are deferred, so without any it is not
    // counted.
    if (name == loop::kToolSearchToolName && deferred.empty()) continue;
    if (deferredNames.contains(name)) continue;
    snapshot.Tools.push_back({std::move(name), "tool", contextUsageToolTokens(definition)});
  }
  if (!deferred.empty()) {
    // Deferred tools cost no schema tokens; what the request carries for them is a text listing
    // their names, counted with the messages.
    snapshot.MessageTokens +=
        loop::TextTokens(loop::deferredToolsText(deferred));
  }
  snapshot.DeferredToolNames = std::move(deferred);
  return snapshot;
}

// Sorts the request's tools into the report's lists. Sent tools keep the tokens the request states
// for them; their pool definitions add only source and server.
void Runtime::contextUsageTools(ContextUsageReport& report, const std::vector<tool::Definition>& pool) const {
  std::unordered_map<std::string, const tool::Definition*> byName;
  // Holds pointers into the pool, which must stay unchanged during this call. When two definitions
  // share a trimmed name, the later one wins.
  for (const auto& definition : pool) byName[platform::TrimSpace(definition.Name)] = &definition;
  const tool::Definition none;
  auto definitionOf = [&](const std::string& name) -> const tool::Definition& {
    auto it = byName.find(name);
    return it == byName.end() ? none : *it->second;
  };

  std::set<std::string, std::less<>> sent;
  for (const auto& tool : report.Request.Tools) {
    std::string name = platform::TrimSpace(tool.Name);
    protocol::ContextUsageEntry entry = contextUsageToolEntry(tool, definitionOf(name), true);
    sent.insert(std::move(name));
    (contextUsageToolIsMCP(entry) ? report.MCPTools : report.SystemTools).push_back(std::move(entry));
  }
  for (const auto& raw : report.Request.DeferredToolNames) {
    std::string name = platform::TrimSpace(raw);
    // A tool already sent in full is listed as loaded and not a second time as deferred.
    if (name.empty() || sent.contains(name)) continue;
    // Only the name is counted, since the schema of a deferred tool is not in the request.
    loop::ContextUsageEntry tool{name, "", loop::TextTokens(name)};
    protocol::ContextUsageEntry entry = contextUsageToolEntry(tool, definitionOf(name), false);
    (contextUsageToolIsMCP(entry) ? report.MCPTools : report.DeferredBuiltinTools).push_back(std::move(entry));
  }
}

std::vector<protocol::ContextUsageEntry> Runtime::contextUsageMemoryFiles() const {
  // When the query leaves the instruction files out, they take no room in the window and must not
  // be reported.
  if (queryShouldOmitAgentMd()) return {};
  std::vector<prompt::File> files = lifecycleHooks_->InstructionFiles();
  std::vector<protocol::ContextUsageEntry> out;
  out.reserve(files.size());
  for (const auto& f : files) {
    std::string type = platform::TrimSpace(f.MemoryType);
    if (type.empty()) type = platform::TrimSpace(f.LoadReason);
    out.push_back({.Name = platform::Base(f.Path),
                   .Path = f.Path,
                   .Type = std::move(type),
                   .IsLoaded = true,
                   .Source = f.LoadReason,
                   .Tokens = loop::TextTokens(f.Content)});
  }
  return out;
}

std::vector<protocol::ContextUsageEntry> Runtime::contextUsageAgents() const {
  std::vector<protocol::ContextUsageEntry> out;
  // Held through the whole loop, because the names and definitions are references into the
  // configuration that this lock guards.
  std::shared_lock lock(mu_);
  // The map keeps its names in byte order.
  for (const auto& [name, definition] : config_.AgentDefinitions) {
    out.push_back({.Name = name,
                   .IsLoaded = true,
                   .AgentType = name,
                   .Source = definition.Source,
                   .Tokens = loop::TextTokens(name + "\n" + definition.Description)});
  }
  return out;
}

}  // namespace quarn::runtime
