/*
 * Checks the pure steps that turn a model configuration, options and messages into a provider
 * request. Output limit, model choice, fast mode and the list of deferred tools are each tried
 * with small inputs. The remaining tests take a request through its payload:
 * providerRequestPayload writes the messages as JSON, a stage may edit them, and
 * providerRequestFromPayload reads them back with the request as fallback. The long test runs that
 * round trip with and without a RequestStageMemo and compares the texts, since the memo may save
 * work but must not alter a result.
 */
#include "agent/query/loop/internal.h"
#include "agent/query/loop/request_builder.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "agent/query/loop/conversation_steps.h"
#include "agent/query/loop/loop_fixture.h"

namespace quarn::loop {
namespace {

using quarn::testing::Json;
using quarn::testing::Obj;

// A positive option wins over the override, so 64000 with 8000 gives 8000. Zero and negative
// options count as unset: -5 with no override gives the default of 32000. A large option is cut
// down, as 100000 ends at 32000.
TEST(RequestMaxTokens, OverrideThenOptions) {
  struct Case {
    int64_t override_, options, want;
  };
  for (const auto& c : std::vector<Case>{{0, 0, 32000}, {64000, 8000, 8000}, {0, 100000, 32000},
                                          {64000, 0, 64000}, {0, -5, 32000}}) {
    // No model name is set, so 32000 is the figure for an unnamed model.
    provider::Config model;
    model.MaxOutputTokensOverride = c.override_;
    EXPECT_EQ(requestMaxTokens(model, c.options), c.want) << c.override_ << "/" << c.options;
  }
}

// The plan model is used in plan mode only, and only while the last answer shows a context of at
// most 200000 tokens. One token more and the main model is chosen. Both names are trimmed, and an
// empty history counts as small.
TEST(RuntimeMainLoopModel, PlanModelUpToTheThreshold) {
  provider::Config model;
  model.Model = " big ";
  model.PlanModel = " planner ";
  // Doubled braces are how fmt writes a literal brace; the one single pair takes the token count.
  // Output tokens are 0, so the input figure alone decides which side of the threshold an answer
  // falls on.
  auto answer = [](int64_t input) {
    return Msg(fmt::format(R"({{"type":"assistant","uuid":"a","session_id":"s","message":{{"id":"m","role":"assistant",)"
                           R"("model":"big","content":[],"usage":{{"input_tokens":{},"output_tokens":0}}}}}})",
                           input));
  };
  PermissionContext plan{.Mode = "plan"};
  EXPECT_EQ(runtimeMainLoopModel({answer(200000)}, model, plan), "planner");
  EXPECT_EQ(runtimeMainLoopModel({answer(200001)}, model, plan), "big");
  EXPECT_EQ(runtimeMainLoopModel({}, model, plan), "planner");
  EXPECT_EQ(runtimeMainLoopModel({}, model, PermissionContext{.Mode = "default"}), "big");
}

// The fast speed needs three things at once: a model that supports it, the option switched on, and
// no disabling variable in the environment. Each later line breaks one of them and gets an empty
// speed.
TEST(FastMode, SpeedAndSwitch) {
  EXPECT_EQ(providerFastModeSpeed("zadivo-grando-4-6", true, {}), "fast");
  EXPECT_EQ(providerFastModeSpeed("zadivo-grando-4-6", false, {}), "");
  EXPECT_EQ(providerFastModeSpeed("zadivo-mezzo-4-5", true, {}), "");
  EXPECT_EQ(providerFastModeSpeed("zadivo-grando-4-6", true, {{"QUARN_DISABLE_FAST_MODE", "1"}}), "");
}

TEST(DeferredToolsMessage, ListsNamesFirst) {
  std::vector<provider::Message> messages = {{"user", jsonvalue::Value("hi"), "", {}}};
  // Without names the list comes back unchanged, so no empty block is sent to the model.
  EXPECT_EQ(prependDeferredToolsMessage(messages, {}), messages);
  // The names go into a user message of their own, one to a line, placed ahead of the
  // conversation. The original message moves to index 1 untouched.
  auto out = prependDeferredToolsMessage(messages, {"WebFetch", "WebSearch"});
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].Role, "user");
  EXPECT_EQ(out[0].Content.AsString(),
            "<available-deferred-tools>\nWebFetch\nWebSearch\n</available-deferred-tools>");
  EXPECT_EQ(out[1], messages[0]);
}

// Roles and assistant ids are trimmed on the way into the payload, and a message with a blank role
// is dropped, so three messages become two. The assistant id and the usage have no place in a
// provider message and travel under keys with the _quarn_ prefix.
TEST(RequestPayload, RoundTrip) {
  provider::Request request;
  request.Model = "m";
  request.Messages = {
      {" user ", jsonvalue::Value("hello"), "", {}},
      {"  ", jsonvalue::Value("dropped"), "", {}},
      {"assistant", quarn::testing::Parse(R"([{"type":"text","text":"hi"}])"), " a1 ",
       Obj(R"({"input_tokens":3})")},
  };
  request.ContextManagement = Obj(R"({"edits":[{"type":"clear_thinking_20251015"}]})");
  auto payload = providerRequestPayload(request);
  EXPECT_EQ(Json(payload),
            R"({"context_management":{"edits":[{"type":"clear_thinking_20251015"}]},"messages":[)"
            R"({"content":"hello","role":"user"},)"
            R"({"_quarn_assistant_id":"a1","_quarn_usage":{"input_tokens":3},"content":[{"text":"hi","type":"text"}],"role":"assistant"}]})");
  // The payload holds no model; the request passed as second argument supplies what the payload
  // lacks.
  auto back = providerRequestFromPayload(payload, request);
  ASSERT_EQ(back.Messages.size(), 2u);
  EXPECT_EQ(back.Messages[0].Role, "user");
  // The first message had no usage and the payload has no key for it, yet reading it back gives a
  // usage that is present and empty, not null.
  EXPECT_TRUE(back.Messages[0].Usage.IsPresent());
  EXPECT_TRUE(back.Messages[0].Usage.empty());
  EXPECT_EQ(back.Messages[1].AssistantID, "a1");
  EXPECT_EQ(back.ContextManagement, request.ContextManagement);

  // The two bad fields are treated differently. Messages that are not a list are ignored, so the
  // request's own three stay, the one with the blank role included. An empty context_management
  // object is a valid value and replaces the earlier edits.
  auto odd = Obj(R"({"messages":"nope","context_management":{}})");
  auto kept = providerRequestFromPayload(odd, request);
  EXPECT_EQ(kept.Messages, request.Messages);
  EXPECT_TRUE(kept.ContextManagement.empty());
}

// One provider message read field by field, telling a null usage from an
// empty one.
std::string messageText(const provider::Message& m) {
  return fmt::format("{}|{}|{}|{}|{}", m.Role, Json(m.Content), m.AssistantID, Json(m.Usage), m.Usage.IsPresent());
}

// Ends each message with a newline, so lists that differ in length or grouping do not read the
// same.
std::string messagesText(const std::vector<provider::Message>& messages) {
  std::string out;
  for (const auto& m : messages) out += messageText(m) + "\n";
  return out;
}

// A payload message as a stage rebuilds it.
jsonvalue::Value rebuiltPayloadMessage(jsonvalue::Value m) {
  m.Set("content", jsonvalue::Value("rebuilt"));
  return m;
}

// A payload message a stage puts in.
const jsonvalue::Value& insertedPayloadMessage() {
  // Built on the first call and kept for the whole run, so the returned reference stays valid and
  // each stage inserts the same value.
  static const jsonvalue::Value inserted = Obj(R"({"role":"user","content":"inserted"})");
  return inserted;
}

// Through one memo over a conversation that changes between requests as a
// session's does, the payload and what is read back of it (the payload as
// made, and as a stage changes it) are what they are without the memo; the
// contents and usages are shared from one request to the next.
TEST(RequestPayloadMemo, GivesWhatThePlainRoundTripGives) {
  // These values are parsed once and used in many steps, so a message that does not change carries
  // the same content from request to request, as in a session.
  const jsonvalue::Value question = quarn::testing::Parse(R"([{"type":"text","text":"q"}])");
  const jsonvalue::Value answer = quarn::testing::Parse(R"([{"type":"text","text":"a"}])");
  const jsonvalue::Value other = quarn::testing::Parse(R"([{"type":"text","text":"b"}])");
  const jsonvalue::Object usage = Obj(R"({"input_tokens":3})");
  const jsonvalue::Object otherUsage = Obj(R"({"input_tokens":4})");
  using Messages = std::vector<provider::Message>;
  // The steps below address this list by index: 0 is the question, 1 the answer a1 with its usage,
  // 2 a plain string, 3 the answer a2.
  const Messages base = {{"user", question, "", {}},
                         {"assistant", answer, "a1", usage},
                         {"user", jsonvalue::Value("more"), "", {}},
                         {"assistant", other, "a2", otherUsage}};
  // Takes the list by value, so base stays whole for the later steps. The index must lie inside
  // the list.
  const auto without = [](Messages out, size_t at) {
    out.erase(out.begin() + static_cast<ptrdiff_t>(at));
    return out;
  };
  struct Step {
    const char* Name;
    Messages In;
  };
  // Order matters, because the memo enters each step with what the one before left in it. Most
  // steps change a single part of one message, so a memo that compared too little would hand out
  // the stale part. The last step asks for the first list again after all the changes.
  const Step steps[] = {
      {"first", base},
      {"again", base},
      {"grown", Appended(base, {{"user", question, "", {}}, {"assistant", answer, "a3", usage}})},
      {"a message removed", without(base, 1)},
      {"a content replaced", ReplacedAt(base, 1, {"assistant", other, "a1", usage})},
      {"a usage replaced", ReplacedAt(base, 1, {"assistant", answer, "a1", otherUsage})},
      {"a usage dropped", ReplacedAt(base, 1, {"assistant", answer, "a1", {}})},
      {"an empty usage", ReplacedAt(base, 1, {"assistant", answer, "a1", jsonvalue::Object::New()})},
      {"an id replaced", ReplacedAt(base, 1, {"assistant", answer, "a9", usage})},
      {"an id dropped", ReplacedAt(base, 1, {"assistant", answer, "", usage})},
      {"an id with spaces", ReplacedAt(base, 1, {"assistant", answer, " a1 ", usage})},
      {"a role with spaces", ReplacedAt(base, 0, {" user ", question, "", {}})},
      {"another role", ReplacedAt(base, 0, {"assistant", question, "", {}})},
      {"a message without role", ReplacedAt(base, 2, {"  ", jsonvalue::Value("more"), "", {}})},
      {"an equal text of another node", ReplacedAt(base, 2, {"user", jsonvalue::Value(std::string("more")), "", {}})},
      {"an empty list", ReplacedAt(base, 0, {"user", jsonvalue::Value(jsonvalue::List::New()), "", {}})},
      {"no content", ReplacedAt(base, 0, {"user", jsonvalue::Value(), "", {}})},
      {"back to the first", base},
  };
  // What a stage may make of the payload's messages: |edit| gets them and
  // gives the list it passes on.
  using Items = std::vector<jsonvalue::Value>;
  // The edit is a plain function pointer, so the stages below cannot capture anything and depend
  // on the list alone.
  const auto staged = [](const jsonvalue::Object& payload, Items (*edit)(Items)) {
    const std::span<const jsonvalue::Value> items = payload.Get("messages").Items();
    jsonvalue::List out = jsonvalue::List::New();
    // The edit gets a copy of the items and its result goes into a new list. The edited list is
    // set on result, so the payload passed in can serve the next stage.
    for (jsonvalue::Value& m : edit(Items(items.begin(), items.end()))) out.Append(std::move(m));
    jsonvalue::Object result = payload;
    result.Set("messages", std::move(out));
    return result;
  };
  struct Stage {
    const char* Name;
    Items (*Edit)(Items);
  };
  // The stages remove, rebuild, insert, swap and double messages, so a message's position in the
  // payload no longer matches its position in the request. With the base list the second stage
  // leaves three: a1 with the content "rebuilt", then "more", then a2. A memo that went by index
  // alone would give a1 the content of the question.
  const Stage stages[] = {
      {"as made", [](Items m) { return m; }},
      {"the first gone, the second rebuilt",
       [](Items m) {
         // Erasing from an empty vector is undefined, and the list may also become empty through
         // the erase, hence the second check.
         if (m.empty()) return m;
         m.erase(m.begin());
         if (!m.empty()) m[0] = rebuiltPayloadMessage(m[0]);
         return m;
       }},
      {"the last rebuilt",
       [](Items m) {
         if (!m.empty()) m.back() = rebuiltPayloadMessage(m.back());
         return m;
       }},
      {"the last gone",
       [](Items m) {
         if (!m.empty()) m.pop_back();
         return m;
       }},
      {"one put first",
       [](Items m) {
         m.insert(m.begin(), insertedPayloadMessage());
         return m;
       }},
      {"one put second",
       [](Items m) {
         // An empty list has no second place; the smaller of 1 and the size then puts the message
         // at the front.
         m.insert(m.begin() + std::min<ptrdiff_t>(1, std::ssize(m)), insertedPayloadMessage());
         return m;
       }},
      {"one put last",
       [](Items m) {
         m.push_back(insertedPayloadMessage());
         return m;
       }},
      {"the first two swapped",
       [](Items m) {
         if (m.size() >= 2) std::swap(m[0], m[1]);
         return m;
       }},
      {"each twice",
       [](Items m) {
         Items out;
         // Both copies sit side by side, so four messages become eight and the same value turns up
         // twice in one payload.
         for (const auto& v : m) out.insert(out.end(), {v, v});
         return out;
       }},
      {"one without role",
       [](Items m) {
         // A message without a role is dropped when the payload is read, which shifts the rest
         // back to where they were.
         m.insert(m.begin(), Obj(R"({"content":"no role"})"));
         return m;
       }},
      {"none", [](Items) { return Items{}; }},
  };
  // One memo for all steps and both rounds. In the second round even the first step meets a filled
  // memo.
  RequestStageMemo memo;
  for (int round = 0; round < 2; ++round) {
    for (const Step& step : steps) {
      const std::string at = std::string(step.Name) + " round " + std::to_string(round);
      provider::Request request;
      request.Model = "m";
      request.Messages = step.In;
      const jsonvalue::Object want = providerRequestPayload(request);
      const jsonvalue::Object got = providerRequestPayload(request, memo);
      // Stops the test here on a difference, as the stages below all start from this payload.
      ASSERT_EQ(Json(got), Json(want)) << at;
      for (const Stage& stage : stages) {
        const jsonvalue::Object piped = staged(got, stage.Edit);
        // The plain reading sets the expected result; the memo's reading of the same edited
        // payload has to match it, null and empty usages included.
        const provider::Request plain = providerRequestFromPayload(piped, request);
        const provider::Request back = providerRequestFromPayload(piped, request, memo);
        EXPECT_EQ(messagesText(back.Messages), messagesText(plain.Messages)) << at << ", " << stage.Name;
        EXPECT_EQ(back.Model, "m") << at;
      }
      // Checked after all stages, as neither the payload nor its edits may reach back into the
      // request.
      EXPECT_EQ(messagesText(request.Messages), messagesText(step.In)) << at << ": the request changed";
    }
  }
}

}  // namespace
}  // namespace quarn::loop
