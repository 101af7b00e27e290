/*
 * Builds the definition of the WebSearch tool: the description the model reads, the input schema
 * and the tool's flags. Each call to SearchDefinition formats the description anew, so the month
 * it names is the one at the time of that call, and a definition kept for long goes on naming the
 * old month. The schema is not stored in the definition but produced on request by a function. The
 * date comes from the clock unless an environment variable overrides it.
 */
#include "tool/builtin/web/search/definition.h"

#include <array>

#include <fmt/format.h>

#include "platform/env/env.h"
#include "platform/text/text.h"
#include "platform/time/time.h"
#include "tool/builtin/web/search/internal.h"
#include "tool/schema.h"

namespace quarn::websearch {

namespace {

// Indexed by month minus one; fixed English names keep the text independent of the process locale.
constexpr std::array<std::string_view, 12> kMonths = {"January", "February", "March",     "April",   "May",      "June",
                                                      "July",    "August",   "September", "October", "November", "December"};

// The month must be from 1 to 12, as it indexes the table unchecked. Month 3 of 2025 gives "March
// 2025".
std::string monthYear(const platform::CivilTime& c) {
  return fmt::format("{} {:04d}", kMonths[static_cast<size_t>(c.month - 1)], c.year);
}

// "2006-01-02" exactly.
std::optional<platform::CivilTime> parseBareDate(std::string_view s) {
  // The length is tested first because the later checks index fixed positions. Once the eight
  // digit positions are verified, the std::stoi calls below cannot throw.
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
  }
  platform::CivilTime c;
  c.year = std::stoi(std::string(s.substr(0, 4)));
  c.month = std::stoi(std::string(s.substr(5, 2)));
  c.day = std::stoi(std::string(s.substr(8, 2)));
  // The month range protects the table lookup in monthYear. The day has only a coarse check, since
  // it does not appear in the resulting text.
  if (c.month < 1 || c.month > 12 || c.day < 1 || c.day > 31) return std::nullopt;
  return c;
}

}  // namespace

// Tries the override as a bare date, then as an RFC 3339 timestamp, whose date is used without the
// conversion to local time that the clock's value gets. An override in neither form does not fall
// back to the clock: the description then says "Invalid Date".
std::string currentMonthYear() {
  const std::string override = platform::GetenvOr("QUARN_OVERRIDE_DATE", "");
  if (override.empty()) return monthYear(platform::Now().ToLocal().Civil());
  if (auto date = parseBareDate(override)) return monthYear(*date);
  if (auto t = platform::ParseRFC3339(override)) return monthYear(t->Civil());
  return "Invalid Date";
}

// Only query is required, with at least two characters. The item type is shared by both domain
// lists, so a change to it affects both.
tool::JSONSchema SearchInputSchema() {
  const auto strings = tool::Ref(tool::Prop{.Type = "string"});
  return tool::ObjectSchema(
      {
          {"query", {.Description = "The search query to use", .Type = "string", .MinLength = 2}},
          {"allowed_domains",
           {.Description = "Only include search results from these domains", .Type = "array", .Items = strings}},
          {"blocked_domains",
           {.Description = "Never include search results from these domains", .Type = "array", .Items = strings}},
          {"count",
           {.Description = "Maximum number of results to return", .Type = "integer", .Minimum = 1, .Maximum = 20}},
          {"country", {.Description = "Two-letter country code used by the search provider", .Type = "string"}},
          {"freshness", {.Description = "Optional freshness filter such as day, week, or month", .Type = "string"}},
          {"language", {.Description = "Search result language or locale", .Type = "string"}},
          {"search_lang", {.Description = "Language used for query interpretation", .Type = "string"}},
      },
      {"query"});
}

tool::Definition SearchDefinition() {
  tool::Definition d;
  d.Name = "WebSearch";
  d.Source = std::string(tool::kSourceBuiltin);
  // The whole text is a fmt format string: its single pair of braces takes the month, and a
  // literal brace added to the text would have to be doubled.
  d.Description = fmt::format(
      "\n- Allows the agent to search the web and use the results to inform responses\n"
      "- Provides up-to-date information for current events and recent data\n"
      "- Returns search result information formatted as search result blocks, including links as markdown "
      "hyperlinks\n"
      "- Use this tool for accessing information beyond the model's knowledge cutoff\n"
      "- Searches are performed automatically within a single API call\n\n"
      "CRITICAL REQUIREMENT - You MUST follow this:\n"
      "  - After answering the user's question, you MUST include a \"Sources:\" section at the end of your "
      "response\n"
      "  - In the Sources section, list all relevant URLs from the search results as markdown hyperlinks: "
      "[Title](URL)\n"
      "  - This is MANDATORY - never skip including sources in your response\n"
      "  - Example format:\n\n"
      "    [Your answer here]\n\n"
      "    Sources:\n"
      "    - [Source Title 1](https://example.com/1)\n"
      "    - [Source Title 2](https://example.com/2)\n\n"
      "Usage notes:\n"
      "  - Domain filtering is supported to include or block specific websites\n"
      "  - Search region, language, freshness and provider are set by the configured WebSearch service\n\n"
      "IMPORTANT - Use the correct year in search queries:\n"
      "  - The current month is {}. You MUST use this year when searching for recent information, documentation, "
      "or current events.\n"
      "  - Example: If the user asks for \"latest React docs\", search for \"React documentation\" with the current "
      "year, NOT last year\n",
      currentMonthYear());
  d.ModelInputSchema = [] { return SearchInputSchema(); };
  d.ConcurrencySafe = true;
  d.RequiresPermission = true;
  d.Annotations = jsonvalue::Object::New();
  d.Annotations.Set(tool::kAnnotationReadOnlyHint, true);
  d.Annotations.Set("diredizar/maxResultSizeChars", 100000);
  d.Annotations.Set(tool::kAnnotationSearchHint, "search the web for current information");
  return d;
}

}  // namespace quarn::websearch
