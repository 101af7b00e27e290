/*
 * Checks request bodies built through a BodyTextCache against the same requests built in full by
 * buildRequestBody, which serves as the reference. conversation() makes transcripts in which a
 * shorter one is a prefix of a longer one, so a test can let one grow and count what was reused.
 * check() runs both builds and returns that count. One cache lives through a whole test, so a
 * result depends on the requests sent before it. The last two tests call the cache directly, to
 * look at buffer ownership and at several threads.
 */
#include "provider/diredizar/internal.h"
#include "provider/diredizar/request_body.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "provider/diredizar/clean_env.h"
#include "provider/diredizar/json_helpers.h"
#include "provider/diredizar/ordered_json.h"

namespace quarn::diredizar {
namespace {

using jsonvalue::List;
using jsonvalue::Object;
using jsonvalue::Value;
using provider::Message;
using provider::Request;

constexpr std::string_view kTransport = "schema_promotion";

Message textMessage(std::string role, std::string text) {
  return Message{.Role = std::move(role), .Content = List{Value(Object{{"type", "text"}, {"text", std::move(text)}})}};
}

// The id also goes into the text and the file path, so each round has its own bytes and a message
// reused in the wrong place shows up in the comparison.
Message toolUseMessage(const std::string& id) {
  return Message{.Role = "assistant",
                 .Content = List{Value(Object{{"type", "text"}, {"text", "Reading " + id}}),
                                 Value(Object{{"type", "tool_use"},
                                              {"id", id},
                                              {"name", "Read"},
                                              {"input", Object{{"file_path", "/src/" + id}}}})}};
}

Message toolResultMessage(const std::string& id) {
  return Message{.Role = "user",
                 .Content = List{Value(Object{{"type", "tool_result"}, {"tool_use_id", id}, {"content", "out " + id}})}};
}

// Gives 1 + 2 * rounds messages: the opening text, then a tool call and its result per round.
// conversation(3) is the 5 messages of conversation(2) plus 2 more. The reuse counts below rest on
// that shared prefix, so changing what a round adds changes them too.
Request conversation(int rounds) {
  Request r;
  r.Model = "zadivo-mezzo-4-6";
  r.MaxTokens = 1000;
  r.System = "You help.";
  r.Tools = {{.Name = "Read", .Description = "Reads a file.",
              .InputJSONSchema = R"({"type":"object","properties":{"file_path":{"type":"string"}}})"}};
  r.Messages.push_back(textMessage("user", "start"));
  for (int i = 0; i < rounds; ++i) {
    const std::string id = "toolu_" + std::to_string(i);
    r.Messages.push_back(toolUseMessage(id));
    r.Messages.push_back(toolResultMessage(id));
  }
  return r;
}

class RequestBodyTest : public testing::CleanEnvTest {
 protected:
  // Builds |request| through the cache and in full: the same bytes and
  // betas, or the same error. Returns the messages the cache reused.
  size_t check(const Request& request, const std::string& label, const Options& options = {}) {
    platform::Result<RequestBody> full = buildRequestBody(options, request, true, kTransport);
    platform::Result<RequestBody> cached = cache_->Build(options, request, true, kTransport);
    EXPECT_EQ(full.has_value(), cached.has_value()) << label;
    // Failing counts as agreement only when both builds fail with the same message. The 0 returned
    // then also trips a caller that expects reuse.
    if (!full || !cached) {
      if (!full && !cached) {
        EXPECT_EQ(cached.error().message(), full.error().message()) << label;
      }
      return 0;
    }
    EXPECT_EQ(*cached->Bytes, *full->Bytes) << label;
    EXPECT_EQ(cached->Betas, full->Betas) << label;
    EXPECT_EQ(full->ReusedMessages, 0u) << label;
    return cached->ReusedMessages;
  }

  // GoogleTest makes a new fixture object for each test, so every test starts with an empty cache,
  // while the check() calls within one test share it.
  std::unique_ptr<BodyTextCache> cache_ = std::make_unique<BodyTextCache>();
};

// Each request of a growing conversation writes only its newest messages
// and the one that lost the cache marker; every option that changes how
// messages are written keeps the bytes of the full build.
TEST_F(RequestBodyTest, AGrowingConversationWritesOnlyItsNewestMessages) {
  struct Case {
    std::string name;
    std::function<void(Request&, Options&)> setup;
    size_t written;  // per request from the fourth on
  };
  // With the defaults, growing from 5 to 7 messages writes 3: the two new ones and the fifth,
  // which had the marker as the last message before. With caching off there is no marker to lose,
  // so only the 2 new ones are written. With SkipWrite the marker sits one message earlier, so
  // reuse ends one message sooner and 4 are written.
  const std::vector<Case> cases = {
      {"defaults", [](Request&, Options&) {}, 3},
      {"skip write", [](Request& r, Options&) { r.PromptCache = provider::PromptCacheConfig{.SkipWrite = true}; }, 4},
      {"caching off", [](Request& r, Options&) { r.PromptCache = provider::PromptCacheConfig{.Disabled = true}; }, 2},
      {"cached micro-compaction",
       [](Request& r, Options&) {
         r.PromptCache = provider::PromptCacheConfig{.UseCachedMicrocompact = true, .QuerySource = "repl_main_thread"};
       },
       3},
      {"one-hour marker", [](Request& r, Options&) { r.PromptCache = provider::PromptCacheConfig{.TTL = "1h"}; }, 3},
      {"tool result ids", [](Request&, Options& o) { o.BaseURL = "https://open.bigmodel.cn/api/diredizar"; }, 3},
      {"deepseek", [](Request& r, Options&) { r.Model = "deepseek-chat"; }, 3},
  };
  for (const Case& c : cases) {
    // Otherwise the case would start against bodies written under the previous case's options.
    cache_ = std::make_unique<BodyTextCache>();
    for (int rounds = 0; rounds < 6; ++rounds) {
      Request request = conversation(rounds);
      Options options;
      c.setup(request, options);
      const std::string label = c.name + " rounds " + std::to_string(rounds);
      const size_t reused = check(request, label, options);
      // The third is the first with a cache reference, which changes the betas.
      if (rounds >= 3) {
        // For the defaults, 3 rounds give 7 - 3 = 4 reused messages and 5 rounds give 11 - 3 = 8.
        // The earlier requests are still compared byte for byte in check().
        EXPECT_EQ(reused, request.Messages.size() - c.written) << label;
      }
    }
  }
}

// Every way a conversation can change between two requests: a message
// changed, removed, repeated or given another role, the conversation cut
// short, the marker moved or impossible, and the options that change how
// every message is written.
TEST_F(RequestBodyTest, AChangedMessageIsWrittenAgain) {
  // The steps capture request and options by reference, so each one changes what the previous one
  // left behind. Moving or removing a step shifts the indexes that later steps use.
  Request request = conversation(4);
  Options options;
  struct Step {
    std::string name;
    std::function<void()> change;
  };
  const std::vector<Step> steps = {
      {"first", [] {}},
      {"same again", [] {}},
      {"a middle message changed in place",
       [&] {
         jsonvalue::Slot block = request.Messages[3].Content.MutableAt(0);
         block->Set("text", "changed");
       }},
      {"a middle message removed", [&] { request.Messages.erase(request.Messages.begin() + 2); }},
      {"a middle message replaced by an equal copy",
       [&] { request.Messages[1].Content = testing::DecodeValue(jsonvalue::Stringify(request.Messages[1].Content)); }},
      {"one content at two places", [&] { request.Messages[4].Content = request.Messages[2].Content; }},
      {"a role changed", [&] { request.Messages[1].Role = "user"; }},
      {"a zero that turns negative",
       [&] {
         request.Messages[2].Content = List{Value(Object{{"type", "text"}, {"text", "n"}, {"n", 0.0}})};
       }},
      {"its sign kept", [&] {}},
      {"and turned",
       [&] {
         // 0.0 and -0.0 compare equal as doubles, so a test for changes that relied on == alone
         // would take this message for the previous one.
         request.Messages[2].Content = List{Value(Object{{"type", "text"}, {"text", "n"}, {"n", -0.0}})};
       }},
      {"a message without a role", [&] { request.Messages.insert(request.Messages.begin() + 1, Message{.Role = " "}); }},
      {"a text content", [&] { request.Messages[2].Content = Value("plain text"); }},
      {"grown", [&] { request.Messages.push_back(textMessage("assistant", "more")); }},
      {"marker one earlier", [&] { request.PromptCache = provider::PromptCacheConfig{.SkipWrite = true}; }},
      {"marker back", [&] { request.PromptCache.reset(); }},
      {"caching off", [&] { request.PromptCache = provider::PromptCacheConfig{.Disabled = true}; }},
      {"caching on", [&] { request.PromptCache.reset(); }},
      {"marker impossible on thinking",
       [&] {
         // Stays the last message through the next step and is popped by the one after it, which
         // gives cache references first without a marker and then with one.
         request.Messages.push_back(Message{
             .Role = "assistant", .Content = List{Value(Object{{"type", "thinking"}, {"thinking", "hm"}})}});
       }},
      {"cache references without a marker",
       [&] {
         // Stays set for the remaining steps, so the model changes and the compaction below also
         // run with cached micro-compaction.
         request.PromptCache = provider::PromptCacheConfig{.UseCachedMicrocompact = true, .QuerySource = "repl_main_thread"};
       }},
      {"cache references with a marker", [&] { request.Messages.pop_back(); }},
      {"cache edits kept", [&] {
         request.Messages.insert(request.Messages.begin() + 2,
                                 Message{.Role = "user", .Content = List{Value(Object{{"type", "cache_edits"}})}});
       }},
      {"cache edits stripped for a model without them", [&] { request.Model = "kimi-k2"; }},
      {"deepseek strips cache references", [&] { request.Model = "deepseek-chat"; }},
      {"back to the first model", [&] { request.Model = "zadivo-mezzo-4-6"; }},
      {"tool result ids", [&] { options.BaseURL = "https://open.bigmodel.cn/api/diredizar"; }},
      {"no tool result ids", [&] { options.BaseURL.clear(); }},
      {"compacted", [&] { request.Messages = {textMessage("user", "summary"), toolUseMessage("toolu_9")}; }},
      {"grown after compaction", [&] { request.Messages.push_back(toolResultMessage("toolu_9")); }},
      {"extra body messages", [&] { SetEnv("QUARN_EXTRA_BODY", R"({"messages":[{"role":"user","content":"x"}]})"); }},
      {"extra body gone", [&] { SetEnv("QUARN_EXTRA_BODY", ""); }},
      {"emptied", [&] { request.Messages.clear(); }},
      {"started again", [&] { request.Messages = {textMessage("user", "again")}; }},
  };
  for (const Step& step : steps) {
    step.change();
    // The reuse count is ignored: each step only has to match the full build, however much could
    // be reused.
    check(request, step.name, options);
  }
}

// A side request between two requests of the main conversation leaves the
// main conversation's body kept; the oldest of too many goes.
TEST_F(RequestBodyTest, ConversationsAreKeptApart) {
  auto side = [](int n) {
    Request r = conversation(0);
    r.PromptCache = provider::PromptCacheConfig{.QuerySource = "side " + std::to_string(n)};
    return r;
  };
  EXPECT_EQ(check(conversation(2), "main"), 0u);
  EXPECT_EQ(check(side(1), "side 1"), 0u);
  EXPECT_EQ(check(conversation(3), "main after a side request"), 4u);
  // Side 1 is already kept, so this makes kConversations - 1 side conversations, which fill the
  // cache together with the main one.
  for (size_t n = 1; n < BodyTextCache::kConversations; ++n) check(side(static_cast<int>(n)), "side");
  EXPECT_EQ(check(conversation(4), "main after as many side requests as are kept"), 6u);
  // One side conversation more than before makes kConversations + 1 in all. By the time the last
  // one arrives, the main conversation has gone unused the longest, so it loses its place and is
  // written from the start.
  for (size_t n = 1; n <= BodyTextCache::kConversations; ++n) check(side(static_cast<int>(n)), "side");
  EXPECT_EQ(check(conversation(5), "main after more"), 0u);
}

// A value that cannot be written fails as the full build does, in its
// order: the messages before the tools. The cache is unharmed.
TEST_F(RequestBodyTest, WriteErrorsAreThoseOfTheFullBuild) {
  // "{bad" is not valid JSON, but making the value does not fail; the error appears when a body
  // containing it is written.
  const Value badRaw = RawJSONValue("{bad");
  auto badMessage = [&](Request& r) {
    r.Messages.push_back(Message{.Role = "user", .Content = List{Value(Object{{"type", "text"}, {"raw", badRaw}})}});
  };
  auto badTool = [](Request& r) { r.Tools[0].InputJSONSchema = "{bad"; };
  Request good = conversation(2);
  check(good, "good");
  Request message = good;
  badMessage(message);
  check(message, "message");
  Request tool = good;
  badTool(tool);
  check(tool, "tool");
  Request both = message;
  badTool(both);
  // Both the message and the tool are bad here, so equal error texts show that the two builds stop
  // at the same one.
  check(both, "both");
  // Reusing 4 of 7 messages is possible only if the body kept from the good request survived the
  // three failures.
  EXPECT_EQ(check(conversation(3), "good again"), 4u);
}

// A body is written again in place only once nothing else holds it.
TEST_F(RequestBodyTest, ABodyStillHeldIsLeftAsItWas) {
  const Request first = conversation(2);
  const Request second = conversation(3);
  // The same request again: the same size, so it fits where the last was.
  const Request third = second;
  auto full = [](const Request& r) { return *buildRequestBody({}, r, true, kTransport)->Bytes; };
  platform::Result<RequestBody> held = cache_->Build({}, first, true, kTransport);
  ASSERT_TRUE(held.has_value());
  // A copy of the contents, since comparing held with itself later would prove nothing.
  const std::string sent = *held->Bytes;
  platform::Result<RequestBody> next = cache_->Build({}, second, true, kTransport);
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(*held->Bytes, sent);
  // Compares pointers, not contents: while held keeps its buffer, the next body has to go
  // elsewhere.
  EXPECT_NE(next->Bytes, held->Bytes);
  EXPECT_EQ(*next->Bytes, full(second));
  // A raw pointer adds no owner, so it does not keep the buffer in use. It is only compared, never
  // read through.
  const std::string* buffer = next->Bytes.get();
  next = platform::Fail("released");
  platform::Result<RequestBody> inPlace = cache_->Build({}, third, true, kTransport);
  ASSERT_TRUE(inPlace.has_value());
  EXPECT_EQ(inPlace->Bytes.get(), buffer);
  EXPECT_EQ(*inPlace->Bytes, full(third));
  EXPECT_EQ(*held->Bytes, sent);
}

// Calls at once each get the full build's bytes.
TEST_F(RequestBodyTest, CallsAtOnceAgree) {
  std::vector<std::thread> threads;
  // One counter per thread, written by that thread alone and read after the joins, so counting
  // needs no lock.
  std::vector<int> mismatches(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int rounds = 0; rounds < 12; ++rounds) {
        // Thread t goes from t to t + 11 rounds, so the threads ask the one cache for overlapping
        // lengths of the same conversation.
        const Request request = conversation(rounds + t);
        auto full = buildRequestBody({}, request, false, kTransport);
        auto cached = cache_->Build({}, request, false, kTransport);
        if (!full || !cached || *full->Bytes != *cached->Bytes) ++mismatches[t];
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(mismatches, std::vector<int>(4, 0));
}

}  // namespace
}  // namespace quarn::diredizar
