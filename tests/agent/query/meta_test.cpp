/*
 * Checks the builder of user messages, its system-reminder variants, and the test for a submit
 * interrupt as the cause of cancellation. Built messages are compared with expected JSON and, in
 * the main test, also with what the protocol decoder makes of their own raw object, so the two
 * ways of making a record can't drift apart. The interrupt cases cancel a new context with
 * different causes and ask whether the cause is recognised.
 */
#include "agent/query/internal.h"
#include "agent/query/meta.h"

#include <gtest/gtest.h>

#include "agent/query/cancellation.h"

#include "support/json.h"
#include "tool/interrupt.h"

namespace quarn::query {
namespace {

using quarn::testing::Parse;

// The built record is the one its own object decodes to, field by field.
void expectSameAsDecoded(const protocol::ReceivedMessage& built, std::string_view name) {
  // Decoding the raw object gives the reference record. A field that the builder sets differently
  // from the decoder shows up in the comparisons below.
  auto decoded = protocol::DecodeMessage(built.Raw);
  ASSERT_TRUE(decoded.has_value()) << name;
  EXPECT_EQ(jsonvalue::Stringify(built.ToMap()), jsonvalue::Stringify(decoded->ToMap())) << name;
  EXPECT_EQ(built.ParentToolUseID, decoded->ParentToolUseID) << name;
  const protocol::UserMessage* a = built.User();
  const protocol::UserMessage* b = decoded->User();
  // A failed ASSERT leaves this helper only; the calling test goes on with its next statement.
  ASSERT_NE(a, nullptr) << name;
  ASSERT_NE(b, nullptr) << name;
  EXPECT_EQ(a->Message.Usage.IsNull(), b->Message.Usage.IsNull()) << name;
  EXPECT_EQ(a->Message.StopReason.IsAbsent(), b->Message.StopReason.IsAbsent()) << name;
  EXPECT_EQ(a->ToolUseResult.IsAbsent(), b->ToolUseResult.IsAbsent()) << name;
  // Asks for shared storage with the raw message object, which is stricter than equal content: a
  // separate copy with the same members would fail.
  EXPECT_TRUE(a->Message.Additional.SharesWith(built.Raw.Get("message").AsObject())) << name;
  // Sizes must match before the loop, which uses one index for both lists.
  ASSERT_EQ(a->Message.Content.size(), b->Message.Content.size()) << name;
  for (size_t i = 0; i < a->Message.Content.size(); ++i) {
    EXPECT_EQ(jsonvalue::Stringify(a->Message.Content[i].RawPayload()),
              jsonvalue::Stringify(b->Message.Content[i].RawPayload()))
        << name << " block " << i;
  }
}

TEST(BuildUserMessage, NormalisesContent) {
  struct Case {
    const char* Name;
    jsonvalue::Value Content;
    bool Wrap;
    bool Ok;
    const char* Want;  // the compact JSON of the content
  };
  // Text is trimmed before it is wrapped. In a block list, bare strings and empty objects are
  // dropped, "TEXT" is matched without regard to case but keeps its spelling, and a blank text
  // block stays unwrapped. Content that leaves nothing, or is neither text nor list, gives no
  // message.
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
    auto m = BuildUserMessage(" sess ", c.Content, c.Wrap, true, "");
    ASSERT_EQ(m.has_value(), c.Ok) << c.Name;
    if (!m) continue;
    EXPECT_EQ(jsonvalue::Stringify(m->Raw.Get("message").Get("content")), c.Want) << c.Name;
    EXPECT_EQ(m->SessionID, "sess") << c.Name;
    EXPECT_TRUE(jsonvalue::BoolValue(m->Raw.Get("is_meta"))) << c.Name;
    // An empty UUID argument leaves the key out instead of storing an empty string.
    EXPECT_FALSE(m->Raw.Has("uuid")) << c.Name;
    expectSameAsDecoded(*m, c.Name);
  }
  // The opposite settings: a blank session and a false meta flag must leave no keys behind, while
  // the UUID is trimmed to "u1".
  auto plain = BuildUserMessage("  ", jsonvalue::Value("x"), false, false, " u1 ");
  ASSERT_TRUE(plain.has_value());
  EXPECT_FALSE(plain->Raw.Has("is_meta"));
  EXPECT_FALSE(plain->Raw.Has("session_id"));
  EXPECT_EQ(plain->UUID, "u1");
  ASSERT_NE(plain->User(), nullptr);
  expectSameAsDecoded(*plain, "plain");
}

TEST(BuildSystemReminderMetaUserMessage, WrapsTrimmedText) {
  auto m = BuildSystemReminderMetaUserMessage(" s ", "  hello\n");
  ASSERT_TRUE(m.has_value());
  // Comparing the whole object also proves that no further keys, such as a uuid, were added.
  EXPECT_EQ(jsonvalue::Stringify(m->Raw),
            R"({"is_meta":true,"message":{"content":"<system-reminder>\nhello\n</system-reminder>","role":"user"},"session_id":"s","type":"user"})");
  EXPECT_FALSE(BuildSystemReminderMetaUserMessage("s", "   ").has_value());
  auto unsessioned = BuildUserMessage("  ", jsonvalue::Value(" x "), false, false, "");
  ASSERT_TRUE(unsessioned.has_value());
  EXPECT_EQ(jsonvalue::Stringify(unsessioned->Raw),
            R"({"message":{"content":"x","role":"user"},"type":"user"})");
}

// Two neighbouring text blocks get a reminder each rather than one shared wrapper; the blank one
// passes unchanged and the empty object disappears.
TEST(WrapTextBlocksInSystemReminder, EachTextBlockOnItsOwn) {
  EXPECT_EQ(jsonvalue::Stringify(wrapTextBlocksInSystemReminder(Parse(
                R"([{"type":"text","text":"a"},{"type":"text","text":" b "},{"type":"text","text":" "},{}])")
                                                                  .AsList())),
            R"([{"text":"<system-reminder>\na\n</system-reminder>","type":"text"},)"
            R"({"text":"<system-reminder>\nb\n</system-reminder>","type":"text"},{"text":" ","type":"text"}])");
}

TEST(IsSubmitInterrupt, OnlyTheInterruptCause) {
  EXPECT_FALSE(IsSubmitInterrupt(platform::Context{}));
  struct Case {
    std::optional<platform::Error> Cause;
    bool Want;
  };
  const Case cases[] = {
      {std::nullopt, false},
      {platform::Error("user-cancel"), false},
      {platform::Error("interrupt"), false},  // the same text is not the same cause
      {tool::SubmitInterrupt(), true},
      {platform::Error::Wrap("client: ", tool::SubmitInterrupt()), true},
  };
  for (const auto& c : cases) {
    // Each case needs its own context, because the cause under test is fixed by cancelling it.
    auto [ctx, cancel] = platform::WithCancel(platform::Context{});
    EXPECT_FALSE(IsSubmitInterrupt(ctx));
    if (c.Cause) {
      // The wrapped error in the last case shows that the whole chain of causes is searched, not
      // just the outermost error.
      cancel(*c.Cause);
    } else {
      cancel();
    }
    EXPECT_EQ(IsSubmitInterrupt(ctx), c.Want) << (c.Cause ? c.Cause->message() : "no cause");
  }
}

}  // namespace
}  // namespace quarn::query
