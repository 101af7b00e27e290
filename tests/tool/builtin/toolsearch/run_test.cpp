/*
 * Drives RunWithIndex from a JSON input to its result and reads that result in three places: the
 * content blocks, the structured output and AddedToolNames. Most tests go through run(), which
 * searches a small fixed catalog, and matches(), which reads the names found. The tool-reference
 * form and the schema-promotion form are tested apart, because max_results, tools that are not
 * deferred and the byte budget act differently in each. The last tests pass a ready index and pin
 * the definition the tool gives of itself.
 */
#include "tool/builtin/toolsearch/run.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/json.h"
#include "tool/builtin/toolsearch/internal.h"

namespace quarn::toolsearch {
namespace {

using testing::Json;
using testing::Obj;
using Strings = std::vector<std::string>;

// The default schema is a bare object, which keeps the byte counts of the budget test short enough
// to write out by hand.
Definition deferredTool(std::string name, std::string description, std::string schema = R"({"type":"object"})") {
  Definition d;
  d.Name = std::move(name);
  d.Description = std::move(description);
  d.Deferred = true;
  d.InputSchema = Obj(schema);
  return d;
}

// The order and the number of tools matter to the tests. Read comes first and is the only tool not
// deferred, TaskList is catalog()[1], and the five Task tools make total_deferred_tools 5. Each of
// the five has "task" in its name and description, so that keyword finds them all.
std::vector<Definition> catalog() {
  Definition read;
  read.Name = "Read";
  read.Description = "Read a file";
  std::vector<Definition> out = {read};
  for (const char* name : {"TaskList", "TaskGet", "TaskCreate", "TaskUpdate", "TaskStop"}) {
    out.push_back(deferredTool(name, std::string("task tool ") + name));
  }
  return out;
}

// text is the text of the first content block and stays empty when there is none.
struct Call {
  tool::Result result;
  jsonvalue::Object structured;
  std::string text;
};

// A budget of 0 selects the default budget. The default catalog() is a temporary that lives until
// the end of the calling expression, so the pointer put into RunInput stays valid during the
// search. Index is left unset here; only the test of a passed index fills it.
Call run(std::string_view input, std::string_view form = kFormToolReference, int64_t budget = 0,
         std::vector<std::string> pending = {}, const std::vector<Definition>& definitions = catalog()) {
  tool::Request request;
  request.Name = "ToolSearch";
  request.Input = Obj(input);
  RunInput in;
  in.Request = &request;
  in.Definitions = &definitions;
  in.OutputForm = std::string(form);
  in.SchemaByteBudget = budget;
  in.PendingMCPServers = std::move(pending);
  Call c;
  c.result = RunWithIndex(in);
  c.structured = c.result.StructuredOutput;
  if (!c.result.Content.empty()) c.text = c.result.Content[0].Text;
  return c;
}

// The order of the names is kept, so comparing with a Strings list checks the order as well.
Strings matches(const Call& c) { return jsonvalue::StringSliceValue(c.structured.Get("matches")); }

TEST(ToolSearchRunTest, BadInputIsOneErrorTextAndNothingElse) {
  // Each row has one fault. An unknown field is reported even beside a valid query, and null
  // counts as a value of the wrong type, not as a missing field. In the second row the JSON escape
  // in the field name stands for a line feed, and the message shows it escaped again.
  struct Case {
    const char* input;
    const char* message;
  } cases[] = {
      {R"({"query":"x","limit":1})", R"(unrecognized input field "limit")"},
      {R"({"query":"x","max_results":1,"b\n":2})", R"(unrecognized input field "b\n")"},
      {R"({})", "missing required query"},
      {R"({"max_results":2})", "missing required query"},
      {R"({"query":5})", "query must be a string"},
      {R"({"query":null})", "query must be a string"},
      {R"({"query":"x","max_results":null})", "max_results must be a number"},
      {R"({"query":"x","max_results":"3"})", "max_results must be a number"},
      {R"({"query":"x","max_results":true})", "max_results must be a number"},
  };
  for (const Case& c : cases) {
    Call call = run(c.input);
    EXPECT_TRUE(call.result.IsError) << c.input;
    // This must be an ASSERT with the exact count, since one error block is the whole reply and
    // text was taken from it.
    ASSERT_EQ(call.result.Content.size(), 1u) << c.input;
    EXPECT_EQ(call.text, c.message) << c.input;
    EXPECT_TRUE(call.result.StructuredOutput.empty()) << c.input;
    EXPECT_TRUE(call.result.AddedToolNames.empty()) << c.input;
  }
}

TEST(ToolSearchRunTest, ToolReferencesNameEveryMatch) {
  Call c = run(R"({"query":"select:TaskList,Read,TaskGet","max_results":1})");
  ASSERT_FALSE(c.result.IsError) << c.text;
  // A selection is not cut by max_results in this form, and a tool that is
  // not deferred is still referenced.
  EXPECT_EQ(matches(c), (Strings{"TaskList", "Read", "TaskGet"}));
  ASSERT_EQ(c.result.Content.size(), 3u);
  // There is one block for each match, in the order of the matches, so both are read with the same
  // index.
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(c.result.Content[i].Type, "tool_reference");
    EXPECT_EQ(Json(c.result.Content[i].Additional), R"({"tool_name":")" + matches(c)[i] + R"("})");
  }
  EXPECT_EQ(c.result.AddedToolNames, matches(c));
  EXPECT_EQ(c.structured.Get("query").AsString(), "select:TaskList,Read,TaskGet");
  // Six definitions less Read, which is not deferred, leave 5.
  EXPECT_EQ(jsonvalue::Int64Value(c.structured.Get("total_deferred_tools")), 5);
  const std::string fingerprint = std::string(c.structured.Get("catalog_fingerprint").AsString());
  // The value of the fingerprint is not pinned, only its length and that the metadata repeats it.
  EXPECT_EQ(fingerprint.size(), 64u);
  EXPECT_EQ(Json(c.result.Metadata), R"({"quarn/tool_catalog_fingerprint":")" + fingerprint + R"("})");
  // Both fields are left out rather than set to zero or to an empty list: the first belongs to the
  // promotion form, and run() passed no pending server.
  EXPECT_FALSE(c.structured.Has("promotion_candidates"));
  EXPECT_FALSE(c.structured.Has("pending_mcp_servers"));

  // max_results is truncated toward zero; 0 finds nothing by keywords.
  EXPECT_EQ(matches(run(R"({"query":"task","max_results":3.9})")).size(), 3u);
  // A negative limit is not treated like 0: -4.9 still returns one match.
  EXPECT_EQ(matches(run(R"({"query":"task","max_results":-4.9})")).size(), 1u);
  EXPECT_TRUE(matches(run(R"({"query":"task","max_results":0})")).empty());
  // Without max_results the default limit of 5 just covers the five Task tools.
  EXPECT_EQ(matches(run(R"({"query":"task"})")).size(), 5u);
}

TEST(ToolSearchRunTest, SchemaPromotionListsWhatFitsTheBudget) {
  Call c = run(R"({"query":"select:TaskList"})", kFormSchemaPromotion);
  ASSERT_FALSE(c.result.IsError);
  ASSERT_EQ(c.result.Content.size(), 1u);
  EXPECT_EQ(c.result.Content[0].Type, "text");
  // Only the end of the text is pinned, where the names stand between the tags.
  EXPECT_TRUE(c.text.ends_with("\n<loaded-deferred-tools>\nTaskList\n</loaded-deferred-tools>")) << c.text;
  EXPECT_EQ(c.result.AddedToolNames, Strings{"TaskList"});
  // The cost of a tool is the length of its compact JSON with description, input_schema and name.
  // For TaskList that is 87 bytes.
  const int64_t one = promotionSchemaBytes(catalog()[1]);
  EXPECT_EQ(one, static_cast<int64_t>(std::string_view(
                     R"({"description":"task tool TaskList","input_schema":{"type":"object"},"name":"TaskList"})")
                                          .size()));
  EXPECT_EQ(jsonvalue::Int64Value(c.structured.Get("promoted_schema_bytes")), one);
  // The 0 passed by run() is reported as the default budget that was used in its place.
  EXPECT_EQ(jsonvalue::Int64Value(c.structured.Get("promotion_schema_byte_budget")), 32768);
  EXPECT_EQ(jsonvalue::Int64Value(c.structured.Get("promotion_candidates")), 1);
  EXPECT_FALSE(c.structured.Get("promotion_truncated").AsBool());

  // A tool that is not deferred is no match in this form.
  c = run(R"({"query":"Read"})", kFormSchemaPromotion);
  EXPECT_TRUE(matches(c).empty());
  EXPECT_EQ(c.text, "No matching deferred tools found");

  // A selection is cut by max_results here.
  c = run(R"({"query":"select:TaskList,TaskGet,TaskCreate,TaskUpdate,TaskStop","max_results":2})",
          kFormSchemaPromotion);
  EXPECT_EQ(matches(c), (Strings{"TaskList", "TaskGet"}));
  // max_results cuts before the candidates are counted, so five named tools give 2 candidates.
  EXPECT_EQ(jsonvalue::Int64Value(c.structured.Get("promotion_candidates")), 2);

  // The first candidate always; the walk stops at the first that would pass
  // the budget.
  c = run(R"({"query":"select:TaskList,TaskGet,TaskCreate"})", kFormSchemaPromotion, 2 * one + 1);
  // TaskList costs 87 bytes and TaskGet 85, together 172 of the 2 * 87 + 1 = 175 allowed.
  // TaskCreate costs 91 and would bring the sum to 263, so it is left out.
  EXPECT_EQ(matches(c), (Strings{"TaskList", "TaskGet"}));
  EXPECT_TRUE(c.structured.Get("promotion_truncated").AsBool());
  // The count is of the tools that entered the budget walk, not of the two that were kept.
  EXPECT_EQ(jsonvalue::Int64Value(c.structured.Get("promotion_candidates")), 3);
  EXPECT_EQ(jsonvalue::Int64Value(c.structured.Get("promotion_schema_byte_budget")), 2 * one + 1);
  c = run(R"({"query":"select:TaskList"})", kFormSchemaPromotion, 1);
  EXPECT_EQ(matches(c), Strings{"TaskList"});
  // The single candidate is over the budget of 1 byte but is kept, and as nothing was left out the
  // result is not marked as truncated.
  EXPECT_FALSE(c.structured.Get("promotion_truncated").AsBool());
  c = run(R"({"query":"select:TaskList,TaskGet"})", kFormSchemaPromotion, 1);
  EXPECT_EQ(matches(c), Strings{"TaskList"});
  EXPECT_TRUE(c.structured.Get("promotion_truncated").AsBool());
}

TEST(ToolSearchRunTest, PromotionTakesAtMostTwentyMatches) {
  std::vector<Definition> many;
  for (int i = 0; i < 30; ++i) many.push_back(deferredTool("Widget" + std::to_string(i), "widget maker"));
  // The limit of 50 and a budget of 1048576 bytes are both far above what 30 tools of less than
  // 100 bytes need, so only the cap of twenty can cut the list.
  Call c = run(R"({"query":"widget","max_results":50})", kFormSchemaPromotion, 1 << 20, {}, many);
  EXPECT_EQ(matches(c).size(), 20u);
  // The same query in the reference form returns all 30, which shows that the cap belongs to
  // promotion.
  c = run(R"({"query":"widget","max_results":50})", kFormToolReference, 0, {}, many);
  EXPECT_EQ(matches(c).size(), 30u);
}

TEST(ToolSearchRunTest, PendingServersAreNamedOnlyWithoutAMatch) {
  Call c = run(R"({"query":"nothing like it"})", kFormToolReference, 0, {"alpha", "beta"});
  // Finding nothing is an ordinary result, not an error. The text joins the server names with
  // commas in the order they were passed.
  EXPECT_FALSE(c.result.IsError);
  EXPECT_EQ(c.text,
            "No matching deferred tools found. Some MCP servers are still connecting: alpha, beta. Their tools "
            "will become available shortly — try searching again.");
  EXPECT_EQ(Json(c.structured.Get("pending_mcp_servers")), R"(["alpha","beta"])");
  EXPECT_TRUE(c.result.AddedToolNames.empty());

  // A server is pending here too, but one match is enough to leave it out.
  c = run(R"({"query":"select:TaskGet"})", kFormToolReference, 0, {"alpha"});
  EXPECT_EQ(matches(c), Strings{"TaskGet"});
  EXPECT_FALSE(c.structured.Has("pending_mcp_servers"));
}

TEST(ToolSearchRunTest, ThePassedIndexIsSearchedAsItIs) {
  // The index holds a tool the definitions lack, and the definitions hold TaskList, which the
  // index lacks. Only OnlyInIndex may come back, so the definitions must not widen or replace a
  // passed index.
  auto index = NewIndex({deferredTool("OnlyInIndex", "x")});
  tool::Request request;
  request.Input = Obj(R"({"query":"select:OnlyInIndex,TaskList"})");
  const std::vector<Definition> definitions = catalog();
  RunInput in{.Request = &request, .Index = index, .Definitions = &definitions};
  tool::Result r = RunWithIndex(in);
  EXPECT_EQ(r.AddedToolNames, Strings{"OnlyInIndex"});
  EXPECT_EQ(r.StructuredOutput.Get("catalog_fingerprint").AsString(), index->Fingerprint());
}

TEST(ToolSearchDefinitionTest, TheToolTakesQueryAndMaxResults) {
  tool::Definition d = ToolDefinition();
  EXPECT_EQ(d.Name, "ToolSearch");
  EXPECT_TRUE(d.ConcurrencySafe);
  EXPECT_FALSE(d.RequiresPermission);
  EXPECT_FALSE(d.Deferred);
  EXPECT_EQ(Json(d.Annotations),
            R"({"diredizar/maxResultSizeChars":100000,"quarn/maxResultSizeChars":0,"readOnlyHint":true})");
  EXPECT_NE(d.Description.find("<available-deferred-tools>"), std::string::npos);
  EXPECT_NE(d.Description.find("select:"), std::string::npos);
  // The raw text is compared, so the order of the keys counts too. The pieces use the js delimiter
  // because the text itself contains a closing parenthesis followed by a quote, which would end a
  // plain raw string.
  EXPECT_EQ(InputSchema().RawJSON().value_or(""),
            R"js({"$schema":"https://json-schema.org/draft/2020-12/schema","type":"object","properties":{)js"
            R"js("query":{"description":"Query to find deferred tools. Use \"select:<tool_name>\" for direct )js"
            R"js(selection, or keywords to search.","type":"string"},"max_results":{"description":"Maximum )js"
            R"js(number of results to return (default: 5)","default":5,"type":"number"}},)js"
            R"js("required":["query","max_results"],"additionalProperties":false})js");
}

}  // namespace
}  // namespace quarn::toolsearch
