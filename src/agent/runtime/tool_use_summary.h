#pragma once

// The pieces of the built-in tool-use summary runner.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "agent/query/loop/loop.h"
#include "provider/client.h"

namespace quarn::runtime {

inline constexpr std::string_view kErrToolUseSummaryEmpty = "runtime: tool use summary response is empty";

// Trimmed; cut to |limit| code points (then trimmed) plus "…" when longer.
std::string truncateToolUseSummaryText(std::string_view text, int64_t limit);
// The value as compact JSON (its plain text when it cannot be encoded), cut.
std::string truncateToolUseSummaryValue(const jsonvalue::Value& value, int64_t limit);
bool toolUseSummaryRequiresChinese(const loop::ToolUseSummaryRequest& request);
std::string toolUseSummaryLanguageInstruction(const loop::ToolUseSummaryRequest& request);
std::string toolUseSummaryPrompt(const loop::ToolUseSummaryRequest& request);
// The first line that is not blank once quotes, bullets and the ending
// punctuation are gone, cut to 80 code points; empty when there is none.
std::string normalizeToolUseSummary(std::string_view text);
platform::Result<std::string> generateToolUseSummary(const platform::Context& ctx,
                                                     const std::shared_ptr<provider::Client>& client,
                                                     std::string_view model,
                                                     const loop::ToolUseSummaryRequest& request);

}  // namespace quarn::runtime
