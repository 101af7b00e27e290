// The id rules, the replay metadata and the prompt-cache members of the
// Responses protocol.

#include "provider/openai/responses_ids.h"

#include <gtest/gtest.h>

#include "platform/crypto/crypto.h"
#include "platform/regex/regex.h"
#include "support/json.h"
#include "support/temp_dir.h"

namespace quarn::openai {
namespace {

using quarn::testing::Json;
using quarn::testing::ScopedEnv;

// True for the prefix followed by exactly 48 lowercase hex digits. The prefix test must come
// first: on an id shorter than the prefix, substr would throw std::out_of_range.
bool isHashed(std::string_view id, std::string_view prefix) {
  static const platform::Regex hex = platform::Regex::MustCompile("^[0-9a-f]{48}$");
  return id.starts_with(prefix) && hex.Match(id.substr(prefix.size()));
}

TEST(ResponsesIDsTest, ShortHashIsTheFirst24BytesOfTheDigestOfTheTrimmedText) {
  // Two hex digits stand for one byte, so 24 bytes are 48 characters. Outer blanks and the newline
  // are removed before hashing.
  EXPECT_EQ(shortResponsesHash("  key \n"), platform::SHA256Hex("key").substr(0, 48));
  EXPECT_EQ(shortResponsesHash("").size(), 48u);
}

TEST(ResponsesIDsTest, IDPartKeepsTheAcceptedCharactersOnly) {
  // A rejected code point becomes "_", so the two bytes of "\xc3\xa9" leave a single one. In the
  // last row 63 q and "..z" become 63 q and "__z", the cut at 64 leaves one "_", and removing it
  // gives 63 characters.
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"call_1-a", "call_1-a"},
      {"  call 1 ", "call_1"},
      {"a.b/c", "a_b_c"},
      {"x__", "x"},
      // One code point of two bytes, and one byte that starts nothing valid.
      {"a\xc3\xa9z", "a_z"},
      {"a\xff\xfe", "a"},
      {"a\xffz", "a_z"},
      {std::string(70, 'q'), std::string(64, 'q')},
      // The cut comes before the trailing "_" are removed.
      {std::string(63, 'q') + "..z", std::string(63, 'q')},
  };
  for (const Case& c : cases) EXPECT_EQ(normalizedResponsesIDPart(c.in), c.want) << c.in;
}

TEST(ResponsesIDsTest, CallIDs) {
  EXPECT_EQ(normalizedResponsesCallID("call_1-a"), "call_1-a");
  EXPECT_EQ(normalizedResponsesCallID(" call_1 "), "call_1");
  // An inner space, a trailing "_", a 65th byte and an empty id each lead to the hash. Hashing,
  // rather than cleaning, keeps "call 1" from turning into the same id as "call_1".
  for (std::string odd : {std::string("call 1"), std::string("call_"), std::string(65, 'c'), std::string()}) {
    const std::string got = normalizedResponsesCallID(odd);
    EXPECT_TRUE(isHashed(got, "call_")) << odd << " -> " << got;
    // The result depends on nothing but the text, so a tool call and its result still carry
    // matching ids after both are rewritten.
    EXPECT_EQ(got, "call_" + shortResponsesHash(odd));
  }
}

TEST(ResponsesIDsTest, FunctionItemIDs) {
  // The "fc_" prefix is added only where it is missing.
  EXPECT_EQ(normalizedResponsesFunctionItemID("item_7", "call_1"), "fc_item_7");
  EXPECT_EQ(normalizedResponsesFunctionItemID("fc_7", "call_1"), "fc_7");
  // Prefixed it would have 65 bytes.
  const std::string long62(62, 'i');
  EXPECT_EQ(normalizedResponsesFunctionItemID(long62, "call_1"), "fc_" + shortResponsesHash(long62));
  // With the prefix these 61 bytes make exactly 64, the longest id that is kept.
  EXPECT_EQ(normalizedResponsesFunctionItemID(std::string(61, 'i'), "call_1"), "fc_" + std::string(61, 'i'));
  // The hash covers the id as given, without the prefix.
  EXPECT_EQ(normalizedResponsesFunctionItemID("item 7", "call_1"), "fc_" + shortResponsesHash("item 7"));
  // The same call always gets the same item id.
  EXPECT_EQ(normalizedResponsesFunctionItemID("  ", "call_1"), "fc_" + shortResponsesHash("call_1"));
  EXPECT_EQ(normalizedResponsesFunctionItemID("", "call_1"), normalizedResponsesFunctionItemID("", "call_1"));
}

TEST(ResponsesIDsTest, MessageIDs) {
  // A blank message id stays blank, whereas a blank function item id is derived from its call.
  EXPECT_EQ(normalizedResponsesMessageID(" "), "");
  EXPECT_EQ(normalizedResponsesMessageID("msg_1"), "msg_1");
  EXPECT_EQ(normalizedResponsesMessageID("msg 1"), "msg_" + shortResponsesHash("msg 1"));
}

TEST(ResponsesIDsTest, ToolUseIDsJoinAndSplit) {
  EXPECT_EQ(joinResponsesToolID(" call_1 ", " fc_1 "), "call_1|fc_1");
  // Equal halves collapse into one, and an empty item adds no bar, so a plain call id survives the
  // join unchanged.
  EXPECT_EQ(joinResponsesToolID("call_1", "call_1"), "call_1");
  EXPECT_EQ(joinResponsesToolID("call_1", ""), "call_1");
  // The split is at the first bar: an item id may contain further bars, but a call id may not.
  EXPECT_EQ(splitResponsesToolID("a|b|c"), (std::pair<std::string, std::string>{"a", "b|c"}));
  EXPECT_EQ(splitResponsesToolID(" call_1 "), (std::pair<std::string, std::string>{"call_1", ""}));
  auto [call, item] = splitResponsesToolID(joinResponsesToolID("call_x", "fc_y"));
  EXPECT_EQ(call, "call_x");
  EXPECT_EQ(item, "fc_y");
}

TEST(ResponsesIDsTest, ReplaySignatureKeepsItsMemberOrder) {
  // The id is trimmed and the status lowercased. The signature is compared as text, so the order
  // v, type, id, status, phase is part of what is checked.
  EXPECT_EQ(responsesMessageReplaySignature(
                quarn::testing::Obj(R"({"id":" msg_1 ","status":"Completed","phase":"final_answer","type":"message"})")),
            R"({"v":1,"type":"message","id":"msg_1","status":"completed","phase":"final_answer"})");
  // Unknown status and phase words are dropped, and when no member is left the signature is empty
  // instead of a bare version and type.
  EXPECT_EQ(responsesMessageReplaySignature(quarn::testing::Obj(R"({"status":"done","phase":"later"})")), "");
  EXPECT_EQ(responsesMessageReplaySignature(quarn::testing::Obj(R"({"phase":"commentary"})")),
            R"({"v":1,"type":"message","phase":"commentary"})");
}

TEST(ResponsesIDsTest, ReplayMetadataFromSignatures) {
  // Reading tolerates outer blanks and normalizes the id again, so "msg 1" comes back hashed.
  auto meta = responsesMessageReplayMetadataFromSignature(
      R"( {"v":1,"type":"message","id":"msg 1","status":"COMPLETED","phase":"final_answer"} )");
  ASSERT_TRUE(meta.has_value());
  EXPECT_EQ(meta->ID, "msg_" + shortResponsesHash("msg 1"));
  EXPECT_EQ(meta->Status, "completed");
  EXPECT_EQ(meta->Phase, "final_answer");
  // Each of these yields no metadata: another version, another type, no usable member, a version
  // written as a string, text that is not JSON, and empty input.
  for (std::string_view none : {R"({"v":2,"type":"message","id":"msg_1"})", R"({"v":1,"type":"reasoning","id":"a"})",
                                R"({"v":1,"type":"message","status":"done"})", R"({"v":"1","type":"message","id":"a"})",
                                "plain text", ""}) {
    EXPECT_FALSE(responsesMessageReplayMetadataFromSignature(none).has_value()) << none;
  }
}

// Clears the four cache variables so that only the Options of each case decide, until a test sets
// one itself.
class ResponsesPromptCacheTest : public ::testing::Test {
 protected:
  ScopedEnv cache_{"QUARN_OPENAI_PROMPT_CACHE", std::nullopt};
  ScopedEnv mode_{"QUARN_OPENAI_PROMPT_CACHE_MODE", std::nullopt};
  ScopedEnv ttl_{"QUARN_OPENAI_PROMPT_CACHE_TTL", std::nullopt};
  ScopedEnv retention_{"QUARN_OPENAI_PROMPT_CACHE_RETENTION", std::nullopt};

  // The body starts empty, so the returned JSON holds just what the cache step added. The default
  // key is padded to show that it is trimmed before hashing.
  static std::string members(const Options& o, provider::PromptCacheConfig cache = {.Key = " sess-1 "}) {
    jsonvalue::Object body = jsonvalue::Object::New();
    applyResponsesPromptCache(body, cache, o);
    return Json(body);
  }
};

TEST_F(ResponsesPromptCacheTest, TheSwitchDefaultsToTheFirstPartyHost) {
  // What goes into the body is a prefixed hash of the session key, not the key itself.
  const std::string key = "quarn:" + shortResponsesHash("sess-1");
  EXPECT_EQ(members({}), R"({"prompt_cache_key":")" + key + R"("})");
  EXPECT_EQ(members({.BaseURL = "http://127.0.0.1:9/v1"}), "{}");
  EXPECT_EQ(members({.BaseURL = "http://127.0.0.1:9/v1", .Env = {{"QUARN_OPENAI_PROMPT_CACHE", " Enabled "}}}),
            R"({"prompt_cache_key":")" + key + R"("})");
  EXPECT_EQ(members({.Env = {{"QUARN_OPENAI_PROMPT_CACHE", "off"}}}), "{}");
  // An unknown word counts as unset.
  EXPECT_EQ(members({.Env = {{"QUARN_OPENAI_PROMPT_CACHE", "maybe"}}}), R"({"prompt_cache_key":")" + key + R"("})");
  // Even on the first-party host, a request that skips writing, disables the cache or has a blank
  // key adds nothing.
  EXPECT_EQ(members({}, {.SkipWrite = true, .Key = "k"}), "{}");
  EXPECT_EQ(members({}, {.Disabled = true, .Key = "k"}), "{}");
  EXPECT_EQ(members({}, {.Key = "  "}), "{}");
}

TEST_F(ResponsesPromptCacheTest, ModeTTLAndRetention) {
  const std::string key = R"("prompt_cache_key":"quarn:)" + shortResponsesHash("sess-1") + R"(")";
  // A valid mode or TTL produces "prompt_cache_options", and retention is sent only when that
  // object is absent. The mode ignores case, but TTL and retention must match exactly: "30M" is
  // dropped, which lets "24h" through, while "24H" itself is dropped.
  struct Case {
    env::Map env;
    std::string want;
  } cases[] = {
      {{{"QUARN_OPENAI_PROMPT_CACHE_MODE", "EXPLICIT"}, {"QUARN_OPENAI_PROMPT_CACHE_TTL", "30m"}},
       "{" + key + R"(,"prompt_cache_options":{"mode":"explicit","ttl":"30m"}})"},
      {{{"QUARN_OPENAI_PROMPT_CACHE_TTL", "30M"}, {"QUARN_OPENAI_PROMPT_CACHE_RETENTION", "24h"}},
       "{" + key + R"(,"prompt_cache_retention":"24h"})"},
      {{{"QUARN_OPENAI_PROMPT_CACHE_RETENTION", "24H"}}, "{" + key + "}"},
      {{{"QUARN_OPENAI_PROMPT_CACHE_MODE", "implicit"}, {"QUARN_OPENAI_PROMPT_CACHE_RETENTION", "in_memory"}},
       "{" + key + R"(,"prompt_cache_options":{"mode":"implicit"}})"},
      {{{"QUARN_OPENAI_PROMPT_CACHE_MODE", "sometimes"}, {"QUARN_OPENAI_PROMPT_CACHE_RETENTION", "in_memory"}},
       "{" + key + R"(,"prompt_cache_retention":"in_memory"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(members({.Env = c.env}), c.want);
  // The process environment counts when the session map has nothing.
  ScopedEnv ttl("QUARN_OPENAI_PROMPT_CACHE_TTL", "30m");
  // A TTL alone is enough to create the options object, without a mode.
  EXPECT_EQ(members({}), "{" + key + R"(,"prompt_cache_options":{"ttl":"30m"}})");
}

TEST(ResponsesCacheItemTest, TheBreakpointFollowsTheLastStableBlock) {
  const std::vector<provider::SystemBlock> blocks = {
      {.Text = " head ", .Kind = "prefix"}, {.Text = "rules", .Kind = "static"}, {.Text = "   ", .Kind = "static"},
      {.Text = "today", .Kind = "dynamic"}};
  // The system text and the non-blank prefix and static blocks merge into one part that carries
  // the breakpoint. The dynamic block follows as a part of its own, so text that changes stays
  // behind the cached section.
  auto item = responsesPromptCacheSystemItem(" You are qrn. ", blocks);
  ASSERT_TRUE(item.has_value());
  EXPECT_EQ(Json(*item),
            R"({"content":[{"prompt_cache_breakpoint":{"mode":"explicit"},"text":"You are qrn.\n\nhead\n\nrules",)"
            R"("type":"input_text"},{"text":"today","type":"input_text"}],"role":"developer","type":"message"})");
  auto onlyStable = responsesPromptCacheSystemItem("", {{.Text = "rules", .Kind = "static"}});
  ASSERT_TRUE(onlyStable.has_value());
  EXPECT_EQ(onlyStable->Get("content").AsList().size(), 1u);
  // System text alone does not produce an item; at least one stable block with visible text is
  // required.
  EXPECT_FALSE(responsesPromptCacheSystemItem("sys", {{.Text = "today", .Kind = "dynamic"}}).has_value());
  EXPECT_FALSE(responsesPromptCacheSystemItem("sys", {{.Text = " ", .Kind = "static"}}).has_value());
}

}  // namespace
}  // namespace quarn::openai
