#include "tool/call_context.h"

#include <gtest/gtest.h>

#include "support/json.h"

namespace quarn::tool {
namespace {

// Every field the executor can set reads back as written, and each of its
// keys is one the executor drops from the model's input: a field whose key
// missed the table would let the model forge it.
TEST(CallContextTest, EveryFieldRoundTripsUnderAKeyTheModelCannotSend) {
  const CallContext full{.PermissionMode = "plan",
                         .HostApproved = true,
                         .RequireSandbox = true,
                         .HasSimulatedSedEdit = true,
                         .SimulatedSedEdit = jsonvalue::Object{{"filePath", "f"}, {"newContent", "x"}},
                         .CanReadOutputFile = false,
                         .CoordinatorMode = true,
                         .EnableSummarization = true,
                         .IsFork = true,
                         .IsAgent = true,
                         .HasTaskTool = true};
  jsonvalue::Object written = jsonvalue::Object::New();
  ASSERT_TRUE(WriteCallContext(written, full));
  EXPECT_EQ(written.size(), 10u);
  for (const auto& member : written) EXPECT_TRUE(IsCallContextKey(member.key)) << std::string_view(member.key);

  jsonvalue::Object again = jsonvalue::Object::New();
  WriteCallContext(again, ReadCallContext(written));
  EXPECT_EQ(quarn::testing::Json(again), quarn::testing::Json(written));

  jsonvalue::Object none = jsonvalue::Object::New();
  EXPECT_FALSE(WriteCallContext(none, CallContext{}));
  EXPECT_TRUE(none.empty());
  EXPECT_FALSE(IsCallContextKey("_max_turns"));
}

}  // namespace
}  // namespace quarn::tool
