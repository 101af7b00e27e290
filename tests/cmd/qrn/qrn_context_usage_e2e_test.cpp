// The context-usage report through the qrn binary: asked before any turn it
// measures the request that would be sent (system prompt, tools, the
// project's instruction file); after a turn it carries the answer's usage.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "qrn_host.h"

namespace quarn::qrn::e2e {
namespace QRN_SCENARIO {

using namespace std::chrono_literals;
using quarn::testing::FakeDiredizar;
using quarn::testing::SseTurn;

std::string usageRequest(std::string_view id) {
  return R"({"type":"control_request","request_id":")" + std::string(id) +
         R"(","request":{"subtype":"get_context_usage"}})";
}

// The answer of the control request |id|; other lines are skipped.
jsonvalue::Object usageReply(QrnHost& qrn, std::string_view id) {
  jsonvalue::Object response = qrn.ControlResponse(id);
  EXPECT_EQ(Str(response.Get("subtype")), "success") << jsonvalue::Stringify(response);
  return jsonvalue::MapValue(response.Get("response"));
}

// Category name to its object.
std::map<std::string, jsonvalue::Object> usageCategories(const jsonvalue::Object& report) {
  std::map<std::string, jsonvalue::Object> out;
  for (const auto& c : report.Get("categories").AsList().Items()) {
    out[Str(c.AsObject().Get("name"))] = c.AsObject();
  }
  return out;
}

TEST(QrnContextUsageTest, BeforeAnyTurnTheNextRequestIsMeasuredAndAfterOneItsUsage) {
  FakeDiredizar fake;
  fake.Enqueue(quarn::testing::StreamReply(
      SseTurn().Start("msg_u1", kModel, 50000).Text({"measured"}).Stop("end_turn", 56)));
  HostOptions options;
  options.projectFiles = {{"AGENTS.md", "Keep every function short and name it plainly."}};
  QrnHost qrn(fake, options);

  qrn.child().WriteLine(usageRequest("u1"));
  jsonvalue::Object before = usageReply(qrn, "u1");
  ASSERT_FALSE(before.IsNull());
  auto categories = usageCategories(before);
  for (const char* name : {"System prompt", "System tools", "Memory files", "Free space"}) {
    EXPECT_TRUE(categories.contains(name)) << name << "\n" << jsonvalue::Stringify(before.Get("categories"));
  }
  EXPECT_EQ(Str(categories["System prompt"].Get("color")), "#6B8AFD");
  EXPECT_EQ(Str(categories["Free space"].Get("color")), "#D1D5DB");
  EXPECT_GT(jsonvalue::IntValueLenient(categories["System prompt"].Get("tokens")), 0);
  EXPECT_GT(jsonvalue::IntValueLenient(before.Get("totalTokens")), 0);
  EXPECT_FALSE(before.Get("apiUsage").IsPresent());

  const jsonvalue::List& rows = before.Get("gridRows").AsList();
  ASSERT_EQ(rows.Items().size(), 10u);
  for (const auto& row : rows.Items()) ASSERT_EQ(row.AsList().Items().size(), 10u);
  EXPECT_EQ(Str(rows.Items()[0].AsList().Items()[0].AsObject().Get("categoryName")), "System prompt");

  const jsonvalue::List& memory = before.Get("memoryFiles").AsList();
  ASSERT_EQ(memory.Items().size(), 1u);
  EXPECT_EQ(Str(memory.Items()[0].AsObject().Get("name")), "AGENTS.md");
  EXPECT_EQ(Str(memory.Items()[0].AsObject().Get("path")), qrn.project().str() + "/AGENTS.md");
  EXPECT_FALSE(before.Get("systemTools").AsList().Items().empty());
  EXPECT_FALSE(before.Get("systemPromptSections").AsList().Items().empty());

  qrn.child().WriteLine(UserLine("measure it"));
  ASSERT_FALSE(qrn.NextResult(nullptr, 60s).IsNull());
  qrn.child().WriteLine(usageRequest("u2"));
  jsonvalue::Object after = usageReply(qrn, "u2");
  ASSERT_FALSE(after.IsNull());
  jsonvalue::Object usage = jsonvalue::MapValue(after.Get("apiUsage"));
  ASSERT_FALSE(usage.IsNull()) << jsonvalue::Stringify(after);
  EXPECT_EQ(jsonvalue::IntValueLenient(usage.Get("input_tokens")), 50000);
  EXPECT_EQ(jsonvalue::IntValueLenient(usage.Get("output_tokens")), 56);
  EXPECT_EQ(jsonvalue::IntValueLenient(usage.Get("cache_read_input_tokens")), 0);
  // The total is the answer's count; the measured request's parts come first.
  EXPECT_EQ(jsonvalue::IntValueLenient(after.Get("totalTokens")), 50056);
  auto parts = usageCategories(after);
  for (const char* name : {"System prompt", "System tools", "Memory files", "Messages", "Free space"}) {
    EXPECT_TRUE(parts.contains(name)) << name << "\n" << jsonvalue::Stringify(after.Get("categories"));
  }
  EXPECT_EQ(after.Get("gridRows").AsList().Items().size(), 10u);

  qrn.child().CloseStdin();
  EXPECT_EQ(qrn.Finish(), 0);
}

}  // namespace QRN_SCENARIO
}  // namespace quarn::qrn::e2e
