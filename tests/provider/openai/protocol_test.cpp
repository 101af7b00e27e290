/*
 * Checks that protocol spellings fold case, outer blanks and "-" or "_" into one of two names.
 * Blank input selects Chat Completions, and an unknown word is an error.
 */
#include "provider/openai/protocol.h"

#include <gtest/gtest.h>


namespace quarn::openai {
namespace {

TEST(ParseProtocolTest, SpellingsInAnyCase) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"", "chat_completions"},          {"  ", "chat_completions"},
      {"Chat-Completions", "chat_completions"}, {"chat_completions", "chat_completions"},
      {" RESPONSES ", "responses"},      {"openai-responses", "responses"},
      {"OpenAI_Responses", "responses"},
  };
  for (const Case& c : cases) {
    auto got = ParseProtocol(c.in);
    ASSERT_TRUE(got.has_value()) << c.in;
    EXPECT_EQ(ProtocolName(*got), c.want) << c.in;
  }
  auto bad = ParseProtocol(" chat ");
  ASSERT_FALSE(bad.has_value());
  // The message quotes the input as given, outer spaces included.
  EXPECT_EQ(bad.error().message(), R"(provider: unsupported OpenAI protocol " chat ")");
}

}  // namespace
}  // namespace quarn::openai
