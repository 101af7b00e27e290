/*
 * Answers one tool search: the input is checked, the index searched, and the matches are reported
 * in one of two forms. In the reference form each match becomes a content block of its own. In the
 * promotion form the matches are narrowed to deferred tools, cut to a byte budget and named in a
 * single text block. The names left after this narrowing feed the content, AddedToolNames and the
 * structured output alike, so the three agree.
 */
#include "tool/builtin/toolsearch/run.h"

#include <string>
#include <variant>

#include "platform/text/text.h"
#include "protocol/jsonvalue/accessors.h"
#include "tool/builtin/toolsearch/internal.h"

namespace quarn::toolsearch {

namespace {

constexpr int64_t kMaxPromotionResults = 20;
constexpr std::string_view kNoMatch = "No matching deferred tools found";
constexpr std::string_view kPromotionPreface =
    "The matched deferred tools are now loaded with their full schemas in the next model request. "
    "Call a matched tool directly by its exact name.\n";

// Unsigned integers are widened to double here, and other values go through FiniteFloatValue; an
// empty result tells the parser that the value is no usable number.
std::optional<double> toolSearchNumber(const jsonvalue::Value& v) {
  if (v.IsUnsignedInt()) return static_cast<double>(v.AsUint64());
  return jsonvalue::FiniteFloatValue(v);
}

// Keeps the order of the remaining matches, which planSchemaPromotion depends on when it cuts from
// the end.
std::vector<Definition> onlyDeferredDefinitions(std::vector<Definition> matches) {
  std::erase_if(matches, [](const Definition& d) { return !IsDeferredTool(d); });
  return matches;
}

std::vector<protocol::ResultContentBlock> toolSearchContent(const std::vector<std::string>& matches,
                                                            bool promotion,
                                                            const std::vector<std::string>& pending) {
  std::vector<protocol::ResultContentBlock> out;
  // An empty match list takes the text path in both forms, so the result holds at least one block.
  if (!matches.empty() && !promotion) {
    for (const std::string& name : matches) {
      out.push_back(protocol::ResultContentBlock{.Additional = jsonvalue::Object{{"tool_name", name}},
                                                 .Type = std::string(kFormToolReference)});
    }
    return out;
  }
  std::string text;
  if (!matches.empty()) {
    text = promotedToolSearchText(matches);
  } else if (pending.empty()) {
    text = std::string(kNoMatch);
  } else {
    std::string servers;
    // The separator goes before every name but the first: "a" and "b" give "a, b".
    for (const std::string& s : pending) servers += (servers.empty() ? "" : ", ") + s;
    text = std::string(kNoMatch) + ". Some MCP servers are still connecting: " + servers +
           ". Their tools will become available shortly — try searching again.";
  }
  out.push_back(protocol::ResultContentBlock{.Text = std::move(text), .Type = "text"});
  return out;
}

}  // namespace

std::variant<ToolSearchInput, std::string> parseToolSearchInput(const jsonvalue::Object& input) {
  // Unknown fields are looked for first, so an input holding only "q" is reported as an
  // unrecognized field and not as a missing query.
  for (const auto& member : input.Members()) {
    if (member.key != "query" && member.key != "max_results") {
      return "unrecognized input field " + platform::Quote(member.key);
    }
  }
  ToolSearchInput out;
  const jsonvalue::Value* query = input.Find("query");
  if (query == nullptr) return std::string("missing required query");
  if (!query->IsString()) return std::string("query must be a string");
  out.Query = std::string(query->AsString());
  // Without max_results the default of 5 stands. The cap of 20 is not applied here but in
  // RunWithIndex, since it holds for the promotion form only.
  if (const jsonvalue::Value* max = input.Find("max_results")) {
    std::optional<double> n = toolSearchNumber(*max);
    if (!n) return std::string("max_results must be a number");
    out.MaxResults = platform::FloatToInt64(*n);
  }
  return out;
}

// Measures the encoded JSON, so keys, quotes and escapes count against the budget too. If encoding
// fails, the raw lengths of description and name stand in for it.
int64_t promotionSchemaBytes(const Definition& entry) {
  jsonvalue::Object o{{"description", entry.Description},
                      {"input_schema", entry.InputSchema},
                      {"name", platform::TrimSpace(entry.Name)}};
  if (auto encoded = jsonvalue::Encode(jsonvalue::Value(o))) return static_cast<int64_t>(encoded->size());
  return static_cast<int64_t>(entry.Description.size() + entry.Name.size());
}

// Stops at the first candidate that does not fit, even if a smaller one follows, so Promoted is a
// prefix of the candidates. With a budget of 100 and sizes 60, 30 and 20 the total reaches 90, the
// third would make 110, and the plan is marked truncated. A lone first candidate of 150 is still
// taken.
SchemaPromotionPlan planSchemaPromotion(const std::vector<Definition>& candidates, int64_t budget) {
  if (budget <= 0) budget = kDefaultPromotionSchemaByteBudget;
  SchemaPromotionPlan plan;
  for (const Definition& candidate : candidates) {
    const int64_t bytes = promotionSchemaBytes(candidate);
    // The saturating sum stays at the limit instead of wrapping to a negative number, which would
    // pass the budget test.
    if (!plan.Promoted.empty() && platform::SaturatingAdd(plan.Bytes, bytes) > budget) {
      plan.Truncated = true;
      break;
    }
    plan.Bytes = platform::SaturatingAdd(plan.Bytes, bytes);
    plan.Promoted.push_back(candidate);
  }
  return plan;
}

std::string promotedToolSearchText(const std::vector<std::string>& names) {
  std::string out(kPromotionPreface);
  out += "<loaded-deferred-tools>\n";
  for (const std::string& name : names) out += name + "\n";
  out += "</loaded-deferred-tools>";
  return out;
}

tool::Result RunWithIndex(const RunInput& in) {
  static const tool::Request kNoRequest;
  const tool::Request& request = in.Request != nullptr ? *in.Request : kNoRequest;
  auto parsed = parseToolSearchInput(request.Input);
  if (const std::string* fault = std::get_if<std::string>(&parsed)) return tool::ErrorResult(*fault);
  ToolSearchInput input = std::get<ToolSearchInput>(std::move(parsed));

  std::shared_ptr<const Index> index = in.Index;
  // Without a shared index one is built for this call alone; missing definitions count as an empty
  // list.
  if (!index) {
    static const std::vector<Definition> kNone;
    index = NewIndex(in.Definitions != nullptr ? *in.Definitions : kNone);
  }
  const bool promotion = in.OutputForm == kFormSchemaPromotion;
  // A request for 50 results becomes 20 in the promotion form, while 5 stays 5.
  if (promotion && input.MaxResults > kMaxPromotionResults) input.MaxResults = kMaxPromotionResults;

  std::vector<Definition> matches = index->Search(input.Query, input.MaxResults);
  // planSchemaPromotion applies the same default, but the value is settled here as well because
  // the structured output reports it.
  const int64_t budget = in.SchemaByteBudget <= 0 ? kDefaultPromotionSchemaByteBudget : in.SchemaByteBudget;
  SchemaPromotionPlan plan;
  int64_t candidates = 0;
  if (promotion) {
    matches = onlyDeferredDefinitions(std::move(matches));
    // For a "select:" query the limit is applied after the filter, so tools that are not deferred
    // take none of its places.
    if (parseToolSelection(platform::TrimSpaceView(input.Query))) ApplyLimit(matches, input.MaxResults);
    // Counted before the budget cut, so the difference from the final matches is the number the
    // budget held back.
    candidates = static_cast<int64_t>(matches.size());
    plan = planSchemaPromotion(matches, budget);
    // Only the list is moved out of the plan; its Bytes and Truncated are still read below.
    matches = std::move(plan.Promoted);
  }

  std::vector<std::string> names;
  names.reserve(matches.size());
  for (const Definition& d : matches) names.push_back(d.Name);

  jsonvalue::Object structured = jsonvalue::Object::New();
  structured.Set("catalog_fingerprint", index->Fingerprint());
  structured.Set("matches", jsonvalue::Value::StringListOf(names));
  structured.Set("query", input.Query);
  structured.Set("total_deferred_tools", static_cast<int64_t>(index->DeferredCount()));
  if (promotion) {
    structured.Set("promotion_candidates", candidates);
    structured.Set("promotion_schema_byte_budget", budget);
    structured.Set("promoted_schema_bytes", plan.Bytes);
    structured.Set("promotion_truncated", plan.Truncated);
  }
  // One flag drives both the text and the structured field. In the promotion form a search that
  // found only tools that are not deferred counts as empty too.
  const bool reportPending = names.empty() && !in.PendingMCPServers.empty();
  if (reportPending) structured.Set("pending_mcp_servers", jsonvalue::Value::StringListOf(in.PendingMCPServers));

  tool::Result result;
  result.Content = toolSearchContent(names, promotion, reportPending ? in.PendingMCPServers : std::vector<std::string>{});
  result.AddedToolNames = names;
  result.Metadata = jsonvalue::Object{{"quarn/tool_catalog_fingerprint", index->Fingerprint()}};
  result.StructuredOutput = std::move(structured);
  return result;
}

}  // namespace quarn::toolsearch
