#include "provider/diredizar/prompt_cache.h"

#include <gtest/gtest.h>

#include "provider/diredizar/clean_env.h"
#include "provider/diredizar/json_helpers.h"

namespace quarn::diredizar {
namespace {

using jsonvalue::Object;
using jsonvalue::Value;
using provider::SystemBlock;

// The list as written under |key| of a body, without the body around it.
std::string writeList(std::string_view key, const std::vector<Object>& list) {
  Object holder;
  holder.Set(key, Value::ObjectListOf(list));
  const std::string out = testing::Marshal(holder);
  const size_t head = key.size() + 4;  // {"key":
  return out.size() > head ? out.substr(head, out.size() - head - 1) : "";
}

std::string write(const std::vector<Object>& list) { return writeList("system", list); }
std::string writeMessages(const std::vector<Object>& list) { return writeList("messages", list); }

std::vector<Object> decodeMessages(std::string_view text) {
  return jsonvalue::MapSliceValue(testing::DecodeValue(text));
}

PromptCacheOptions enabled() { return PromptCacheOptions{.Enabled = true}; }

class PromptCacheTest : public testing::CleanEnvTest {};

TEST_F(PromptCacheTest, SystemLayouts) {
  const std::vector<SystemBlock> abc = {{"A", "prefix", false}, {"B", "static", true}, {"C", "dynamic", false}};
  const std::string marker = R"("cache_control":{"type":"ephemeral"})";
  struct Case {
    std::string name;
    std::vector<SystemBlock> blocks;
    bool global;
    bool rendering;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"boundary", abc, false, false,
       R"([{"type":"text","text":"A",)" + marker + R"(},{"type":"text","text":"B",)" + marker +
           R"(},{"type":"text","text":"C"}])"},
      {"global", abc, true, false,
       R"([{"type":"text","text":"A"},{"type":"text","text":"B","cache_control":{"type":"ephemeral","scope":"global"}},{"type":"text","text":"C"}])"},
      {"global with a rendering tool falls back to boundary", abc, true, true,
       R"([{"type":"text","text":"A",)" + marker + R"(},{"type":"text","text":"B",)" + marker +
           R"(},{"type":"text","text":"C"}])"},
      {"single: static before dynamic", {{"C", "dynamic", false}, {"B", "static", false}}, false, false,
       R"([{"type":"text","text":"B\n\nC",)" + marker + "}]"},
      {"two prefixes", {{"A1", "prefix", false}, {"A2", "prefix", false}}, false, false,
       R"([{"type":"text","text":"A1",)" + marker + R"(},{"type":"text","text":"A2",)" + marker + "}]"},
      {"blank blocks dropped, unknown kind is dynamic, Kind exact",
       {{"  ", "prefix", false}, {" s ", "Static", true}, {"d", "", false}}, false, false,
       R"([{"type":"text","text":" s \n\nd",)" + marker + "}]"},
      {"global needs static blocks", {{"A", "prefix", false}, {"C", "dynamic", false}}, true, false,
       R"([{"type":"text","text":"A",)" + marker + R"(},{"type":"text","text":"C",)" + marker + "}]"},
  };
  for (const Case& c : cases) {
    PromptCacheOptions options = enabled();
    options.GlobalScope = c.global;
    EXPECT_EQ(write(encodeSystemPrompt("ignored", c.blocks, c.rendering, options)), c.want) << c.name;
  }
  EXPECT_EQ(write(encodeSystemPrompt("  plain  ", {}, false, enabled())),
            R"([{"type":"text","text":"plain",)" + marker + "}]");
  EXPECT_TRUE(encodeSystemPrompt(" ", {}, false, enabled()).empty());
  EXPECT_EQ(write(encodeSystemPrompt("", abc, false, PromptCacheOptions{})),
            R"([{"type":"text","text":"A"},{"type":"text","text":"B"},{"type":"text","text":"C"}])");
}

TEST_F(PromptCacheTest, MessageMarkerPlacement) {
  struct Case {
    std::string name;
    std::string messages;
    PromptCacheOptions options;
    std::string want;
  };
  PromptCacheOptions skip = enabled();
  skip.SkipWrite = true;
  PromptCacheOptions hour = enabled();
  hour.TTL = "1h";
  PromptCacheOptions micro = enabled();
  micro.UseCachedMicrocompact = true;
  PromptCacheOptions microSkip = micro;
  microSkip.SkipWrite = true;
  const std::vector<Case> cases = {
      {"old markers removed, last block marked",
       R"([{"role":"user","content":[{"type":"text","text":"a","cache_control":{"type":"ephemeral"}}]},)"
       R"({"role":"assistant","content":[{"type":"text","text":"b","cache_control":{"x":1},"n":{"cache_control":1}},{"type":"tool_use","id":"t"}]}])",
       hour,
       R"([{"role":"user","content":[{"type":"text","text":"a"}]},{"role":"assistant","content":[{"type":"text","text":"b","n":{"cache_control":1}},{"type":"tool_use","cache_control":{"type":"ephemeral","ttl":"1h"},"id":"t"}]}])"},
      {"a thinking block last: no marker and no references",
       R"([{"role":"user","content":[{"type":"tool_result","tool_use_id":"t"}]},)"
       R"({"role":"assistant","content":[{"type":"text","text":"x"},{"type":"thinking","thinking":"h"}]}])",
       micro,
       R"([{"role":"user","content":[{"type":"tool_result","tool_use_id":"t"}]},{"role":"assistant","content":[{"type":"text","text":"x"},{"type":"thinking","thinking":"h"}]}])"},
      {"skip write marks the first of two, references then add nothing",
       R"([{"role":"user","content":"  first  "},{"role":"user","content":"second"}])", microSkip,
       R"([{"role":"user","content":[{"type":"text","text":"  first  ","cache_control":{"type":"ephemeral"}}]},{"role":"user","content":"second"}])"},
      {"skip write with one message", R"([{"role":"user","content":"only"}])", skip,
       R"([{"role":"user","content":"only"}])"},
      {"blank text and blocks without type get nothing",
       R"([{"role":"user","content":[{"text":"x"}]},{"role":"user","content":" "}])", enabled(),
       R"([{"role":"user","content":[{"text":"x"}]},{"role":"user","content":" "}])"},
      {"caching off still strips",
       R"([{"role":"user","content":[{"type":"text","text":"a","cache_control":{}}]}])", PromptCacheOptions{},
       R"([{"role":"user","content":[{"type":"text","text":"a"}]}])"},
      {"references only before the marker",
       R"([{"role":"user","content":[{"type":"tool_result","tool_use_id":" t1 ","cache_reference":"old"},{"type":"tool_result","tool_use_id":" "}]},)"
       R"({"role":"assistant","content":"reply"},)"
       R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"t2"}]}])",
       micro,
       R"([{"role":"user","content":[{"type":"tool_result","cache_reference":"t1","tool_use_id":" t1 "},{"type":"tool_result","tool_use_id":" "}]},{"role":"assistant","content":"reply"},{"role":"user","content":[{"type":"tool_result","cache_control":{"type":"ephemeral"},"tool_use_id":"t2"}]}])"},
  };
  for (const Case& c : cases) {
    std::vector<Object> messages = decodeMessages(c.messages);
    addMessageCacheBreakpoints(messages, c.options);
    EXPECT_EQ(writeMessages(messages), c.want) << c.name;
  }
}

TEST_F(PromptCacheTest, DisabledReasonsInOrder) {
  const std::optional<provider::PromptCacheConfig> none;
  EXPECT_EQ(promptCacheDisabledReason("zadivo-brevo-4-5-20251001", none), "");
  EXPECT_EQ(promptCacheDisabledReason("m", provider::PromptCacheConfig{.Disabled = true}), "request_disabled");

  SetEnv("QUARN_DISABLE_PROMPT_CACHING_BREVO", "yes");
  EXPECT_EQ(promptCacheDisabledReason("zadivo-3-5-brevo-20241022", none), "env:QUARN_DISABLE_PROMPT_CACHING_BREVO");
  EXPECT_EQ(promptCacheDisabledReason("zadivo-mezzo-4-6", none), "");
  SetEnv("QUARN_DISABLE_PROMPT_CACHING_BREVO", "");

  SetEnv("DISABLE_PROMPT_CACHING_BREVO", "yes");
  SetEnv("QUARN_DEFAULT_SMALL_MODEL", "My-Small");
  EXPECT_EQ(promptCacheDisabledReason("zadivo-3-5-brevo-20241022", none), "");
  for (std::string model : {"zadivo-brevo-4-5-20251001", " SMALL ", "my-small"}) {
    EXPECT_EQ(promptCacheDisabledReason(model, none), "env:DISABLE_PROMPT_CACHING_BREVO") << model;
  }

  SetEnv("DISABLE_PROMPT_CACHING", "1");
  EXPECT_EQ(promptCacheDisabledReason("x", none), "env:DISABLE_PROMPT_CACHING");
  SetEnv("QUARN_DISABLE_PROMPT_CACHING", "true");
  EXPECT_EQ(promptCacheDisabledReason("x", none), "env:QUARN_DISABLE_PROMPT_CACHING");
}

TEST_F(PromptCacheTest, OptionsFromRequest) {
  provider::Request request{.Model = "zadivo-mezzo-4-6"};
  PromptCacheOptions options = promptCacheOptionsFromRequest(request);
  EXPECT_TRUE(options.Enabled);
  EXPECT_FALSE(options.SkipWrite || options.UseCachedMicrocompact || options.GlobalScope);

  request.PromptCache = provider::PromptCacheConfig{
      .SkipWrite = true, .UseCachedMicrocompact = true, .QuerySource = " repl_main_thread:x ", .TTL = " 1h "};
  options = promptCacheOptionsFromRequest(request);
  EXPECT_TRUE(options.SkipWrite);
  EXPECT_TRUE(options.UseCachedMicrocompact);
  EXPECT_EQ(options.QuerySource, "repl_main_thread:x");
  EXPECT_EQ(options.TTL, "1h");
  EXPECT_EQ(jsonvalue::Stringify(options.cacheControl("global")),
            R"({"scope":"global","ttl":"1h","type":"ephemeral"})");

  for (std::string ttl : {"1H", "60m"}) {
    request.PromptCache->TTL = ttl;
    EXPECT_EQ(promptCacheOptionsFromRequest(request).TTL, "") << ttl;
  }
  request.PromptCache->QuerySource = "repl_main_threadx";
  EXPECT_FALSE(promptCacheOptionsFromRequest(request).UseCachedMicrocompact);
  request.PromptCache->QuerySource = "repl_main_thread";
  request.Model = "other-vendor-model";
  EXPECT_FALSE(promptCacheOptionsFromRequest(request).UseCachedMicrocompact);
}

}  // namespace
}  // namespace quarn::diredizar
