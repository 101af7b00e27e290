/*
 * Checks how user messages are built from text or block lists, and how a submit interrupt is told
 * apart from other causes of cancellation. Both main tests run through tables: the first looks at
 * the raw JSON and the fields of the record, the second cancels a new context for each cause.
 */
#include "agent/query/user_message.h"

#include <gtest/gtest.h>

#include "protocol/json_util.h"
#include "tool/interrupt.h"

namespace quarn::query {
namespace {

using protocol::testing::Parse;

TEST(BuildUserMessage, NormalisesContent) {
  struct Case {
    const char* name;
    jsonvalue::Value content;
    bool wrap;
    bool ok;
    const char* want;  // the compact JSON of the content
  };
  // The block list shows several rules at once: of five items the string and the empty object go,
  // the first text is trimmed and wrapped, and the image and the blank text pass unchanged.
  const Case cases[] = {
      {"trimmed text", jsonvalue::Value("  x \n"), false, true, R"("x")"},
      {"wrapped text", jsonvalue::Value(" hello\n"), true, true,
       R"("<system-reminder>\nhello\n</system-reminder>")"},
      {"blank text", jsonvalue::Value("   "), true, false, ""},
      {"blocks", Parse(R"(["s", {}, {"type":"TEXT","text":"  a "}, {"type":"image","source":{}},
                         {"type":"text","text":"  "}])"),
       true, true,
       R"([{"text":"<system-reminder>\na\n</system-reminder>","type":"TEXT"},{"source":{},"type":"image"},{"text":"  ","type":"text"}])"},
      {"only a string item", Parse(R"(["s"])"), true, false, ""},
      {"number", jsonvalue::Value(3), false, false, ""},
  };
  for (const auto& c : cases) {
    auto m = BuildUserMessage(" sess ", c.content, c.wrap, true, "");
    ASSERT_EQ(m.has_value(), c.ok) << c.name;
    // Refused content has no message to look into; the check above has already confirmed that this
    // was expected.
    if (!m) continue;
    EXPECT_EQ(jsonvalue::Stringify(m->raw.Get("message").Get("content")), c.want) << c.name;
    EXPECT_EQ(m->sessionId, "sess") << c.name;
    EXPECT_TRUE(jsonvalue::BoolValue(m->raw.Get("is_meta"))) << c.name;
    EXPECT_FALSE(m->raw.Has("uuid")) << c.name;
  }
  // Blank session text counts as no session, so its key is missing rather than empty.
  auto plain = BuildUserMessage("  ", jsonvalue::Value("x"), false, false, " u1 ");
  ASSERT_TRUE(plain.has_value());
  EXPECT_FALSE(plain->raw.Has("is_meta"));
  EXPECT_FALSE(plain->raw.Has("session_id"));
  EXPECT_EQ(plain->uuid, "u1");
  ASSERT_NE(plain->User(), nullptr);
}

TEST(IsSubmitInterrupt, OnlyTheInterruptCause) {
  EXPECT_FALSE(IsSubmitInterrupt(platform::Context{}));
  struct Case {
    std::optional<platform::Error> cause;
    bool want;
  };
  const Case cases[] = {
      {std::nullopt, false},
      {platform::Error("user-cancel"), false},
      {platform::Error("interrupt"), false},  // the same text is not the same cause
      {tool::SubmitInterrupt(), true},
      {platform::Error::Wrap("client: ", tool::SubmitInterrupt()), true},
  };
  for (const auto& c : cases) {
    auto [ctx, cancel] = platform::WithCancel(platform::Context{});
    // Before cancelling, the answer must be no, which shows that a later yes comes from the cause.
    EXPECT_FALSE(IsSubmitInterrupt(ctx));
    if (c.cause) {
      cancel(*c.cause);
    } else {
      // Cancelling without a cause must not be taken for an interrupt either.
      cancel();
    }
    EXPECT_EQ(IsSubmitInterrupt(ctx), c.want) << (c.cause ? c.cause->message() : "no cause");
  }
}

}  // namespace
}  // namespace quarn::query
