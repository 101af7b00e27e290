#pragma once

// The size of the loop's context: the breakdown of the last request sent,
// the context-usage report, and rough token estimates of provider messages
// and tool definitions. A rough token is a quarter of the trimmed text's
// byte length, rounded up.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/jsonvalue/value.h"
#include "provider/request.h"

namespace quarn::loop {

struct ContextUsageEntry {
  std::string Name;
  std::string Type;
  int64_t Tokens = 0;

  bool operator==(const ContextUsageEntry&) const = default;
};

// The breakdown of the last request the loop sent.
struct ContextUsageRequestSnapshot {
  std::vector<ContextUsageEntry> SystemPromptSections;
  std::vector<ContextUsageEntry> Tools;
  std::vector<std::string> DeferredToolNames;
  int64_t MessageTokens = 0;

  bool operator==(const ContextUsageRequestSnapshot&) const = default;
};

struct ContextUsageReport {
  int64_t TotalTokens = 0;
  int64_t MaxTokens = 0;
  int64_t RawMaxTokens = 0;
  double Percentage = 0;  // a whole number from 0 to 100
  std::string Model;
  bool IsAutoCompactEnabled = false;
  int64_t AutoCompactThreshold = 0;
  std::optional<jsonvalue::Object> APIUsage;  // the newest real usage object
  ContextUsageRequestSnapshot RequestBreakdown;
};

// Rough tokens of |text|: (trimmed byte length + 3) / 4.
int64_t TextTokens(std::string_view text);
// The newest usage among |messages| plus rough counts of what follows its
// answer; all rough without usage.
int64_t ProviderRequestMessages(const std::vector<provider::Message>& messages);
// Rough tokens of the tool's name, description and schema as sent.
int64_t ProviderToolTokens(const provider::ToolDefinition& tool);

// 100 × tokens ÷ window rounded half away from zero, clamped to 0..100; 0
// when either is below 1.
double contextUsagePercentage(int64_t tokens, int64_t window);
std::string contextUsageSystemSectionName(std::string_view kind);
// Compact JSON, keys sorted, "<", ">" and "&" escaped; "" for no value.
std::string stringifyProviderTokenPayload(const jsonvalue::Value& value);

}  // namespace quarn::loop
