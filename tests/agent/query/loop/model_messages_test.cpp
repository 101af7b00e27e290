/*
 * Pins down how a recorded conversation becomes the messages sent to a provider, by feeding
 * JSON-built messages to BuildModelMessages and comparing role strings and stringified content.
 * The early tests fix the conversion rules one by one: what is dropped, what merges, which blocks
 * are rewritten and which content lists are shared instead of copied. The cache tests take the
 * uncached build as their reference, so they prove agreement with it and not the rules themselves.
 * Order matters in them, because one ModelMessageCache is carried through a series of edits and
 * each build starts from what earlier ones left behind. Smaller tests cover the replay copy, the
 * removal of signature blocks and the helpers that classify blocks, media errors and tool inputs.
 */
#include "agent/query/loop/model_messages.h"

#include <gtest/gtest.h>

#include "agent/query/loop/loop_fixture.h"

namespace quarn::loop {
namespace {

// Gives one letter per message, so a single comparison checks both count and order: "uaua" is four
// messages. Any role other than "user" becomes 'a', so an unexpected role is not told apart from
// an assistant. Tests that index the result assert this string with ASSERT_EQ first, since
// indexing a vector past its end is undefined behaviour.
std::string roles(const std::vector<provider::Message>& out) {
  std::string r;
  for (const auto& m : out) r += m.Role == "user" ? 'u' : 'a';
  return r;
}

TEST(BuildModelMessages, SkipsWhatIsNotSent) {
  // Of these seven messages only "first" is sent. The assistant text has no user message before
  // it, the API error is flagged as one, the blank user text is only whitespace, and cache_edits
  // is the sole block of its message. The attachment and the informational system message give
  // nothing either.
  const std::vector<protocol::ReceivedMessage> messages = {
      Msg(R"({"type":"assistant","message":{"id":"early","content":[{"type":"text","text":"x"}]}})"),
      Msg(R"({"type":"user","message":{"role":"user","content":"first"}})"),
      Msg(R"({"type":"attachment","attachment":{"type":"date_change"}})"),
      Msg(R"({"type":"assistant","is_api_error_message":true,"message":{"id":"err",)"
          R"("content":[{"type":"text","text":"failed"}]}})"),
      Msg(R"({"type":"user","message":{"role":"user","content":"  "}})"),
      Msg(R"({"type":"user","message":{"role":"user","content":[{"type":"cache_edits"}]}})"),
      Msg(R"({"type":"system","subtype":"informational"})"),
  };
  const auto out = BuildModelMessages(messages);
  ASSERT_EQ(roles(out), "u");
  // Stringify writes object keys in alphabetical order whatever order they were parsed in, so the
  // expected strings in these tests put "text" before "type".
  EXPECT_EQ(jsonvalue::Stringify(out[0].Content), R"([{"text":"first","type":"text"}])");
  EXPECT_TRUE(BuildModelMessages({}).empty());
  // The leading answer is dropped even when it is the whole conversation, so nothing that follows
  // it is the cause.
  EXPECT_TRUE(BuildModelMessages({messages[0]}).empty());
}

// A message whose blocks go out as they are is sent as its own content list,
// not a copy made per message; one with a block to rework gets a list of its
// own, the message left as it was.
TEST(BuildModelMessages, UnchangedContentIsTheMessagesOwnList) {
  // The first two messages have nothing to rewrite. The third carries a cache_control key that is
  // not sent, and the fourth has a padded id and no input, so each of those needs a list of its
  // own.
  const std::vector<protocol::ReceivedMessage> messages = {
      Msg(R"({"type":"user","message":{"role":"user","content":[{"type":"text","text":"q"}]}})"),
      Msg(R"({"type":"assistant","message":{"id":"m1","content":[{"type":"text","text":"a"}]}})"),
      Msg(R"({"type":"user","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"t",)"
          R"("content":"r","cache_control":{}}]}})"),
      Msg(R"({"type":"assistant","message":{"id":"m2","content":[{"type":"tool_use","id":" t2 ","name":"Read"}]}})"),
  };
  const auto out = BuildModelMessages(messages);
  ASSERT_EQ(roles(out), "uaua");
  // Reads the content list out of the stored raw object. SharesWith then tests identity with that
  // list, which a comparison of text could not show, since a copy prints the same.
  const auto rawContent = [&](size_t i) { return messages[i].Raw.Get("message").Get("content").AsList(); };
  EXPECT_TRUE(out[0].Content.AsList().SharesWith(rawContent(0)));
  EXPECT_TRUE(out[1].Content.AsList().SharesWith(rawContent(1)));
  EXPECT_FALSE(out[2].Content.AsList().SharesWith(rawContent(2)));
  EXPECT_FALSE(out[3].Content.AsList().SharesWith(rawContent(3)));
  EXPECT_EQ(jsonvalue::Stringify(out[2].Content), R"([{"content":"r","tool_use_id":"t","type":"tool_result"}])");
  // The id " t2 " is trimmed and the absent input becomes an empty object.
  EXPECT_EQ(jsonvalue::Stringify(out[3].Content), R"([{"id":"t2","input":{},"name":"Read","type":"tool_use"}])");
  // The stored message still has its cache_control key, so the rewrite went into the new list and
  // did not reach the conversation.
  EXPECT_EQ(jsonvalue::Stringify(jsonvalue::Value(rawContent(2))),
            R"([{"cache_control":{},"content":"r","tool_use_id":"t","type":"tool_result"}])");

  // A text content goes as the text block its typed payload made of it.
  const auto text = Msg(R"({"type":"user","message":{"role":"user","content":"a question past the inline size"}})");
  const auto sent = BuildModelMessages({text});
  ASSERT_EQ(roles(sent), "u");
  EXPECT_EQ(jsonvalue::Stringify(sent[0].Content), R"([{"text":"a question past the inline size","type":"text"}])");
  // With a string as content there is no raw list to share, so identity is checked one level down:
  // the block sent is the object that the typed payload already holds.
  EXPECT_TRUE(sent[0].Content.At(0).SharesWith(text.User()->Message.Content.at(0).RawPayload()));
}

TEST(BuildModelMessages, UserMessagesJoinWithToolResultsFirst) {
  const auto out = BuildModelMessages({
      Msg(R"({"type":"user","message":{"role":"user","content":[{"type":"text","text":"a"},)"
          R"({"type":"tool_result","tool_use_id":"t1","content":"r1","is_error":"true","cache_control":{}},)"
          R"({"type":"text","text":"b"},{"type":"tool_result","tool_use_id":"t2","is_error":false}]}})"),
      Msg(R"({"type":"user","message":{"role":"user","content":"c"}})"),
  });
  ASSERT_EQ(roles(out), "u");
  // The results move to the front in their own order, then the texts follow: t1, t2, a, b, c. The
  // string "true" becomes a boolean and an is_error of false is left out. Only "b" gains a
  // newline, because it is the text at the seam where the second message is joined on; "a" is
  // followed by blocks of its own message.
  EXPECT_EQ(jsonvalue::Stringify(out[0].Content),
            R"([{"content":"r1","is_error":true,"tool_use_id":"t1","type":"tool_result"},)"
            R"({"tool_use_id":"t2","type":"tool_result"},{"text":"a","type":"text"},)"
            R"({"text":"b\n","type":"text"},{"text":"c","type":"text"}])");
}

TEST(BuildModelMessages, BlocksOfOneAnswerGatherAcrossToolResults) {
  // Builds one part of an answer; parts with the same id belong together. The usage argument is
  // spliced in right after the content array, so it must bring its own leading comma or be empty.
  const auto part = [](std::string_view id, std::string_view block, std::string_view usage) {
    return Msg(std::string(R"({"type":"assistant","message":{"id":")") + std::string(id) +
               R"(","content":[)" + std::string(block) + "]" + std::string(usage) + "}}");
  };
  // Builds a user message holding nothing but one tool result. Parts of one answer gather across
  // such a message, whereas a plain text message between them keeps them apart.
  const auto result = [](std::string_view id) {
    return Msg(std::string(R"({"type":"user","message":{"role":"user","content":[{"type":"tool_result",)"
                           R"("tool_use_id":")") + std::string(id) + R"(","content":"ok"}]}})");
  };
  const auto out = BuildModelMessages({
      Msg(R"({"type":"user","message":{"role":"user","content":"go"}})"),
      part("msg_1", R"({"type":"tool_use","id":" t1 ","name":"Read","input":"{\"n\": 9007199254740993}"})",
           R"(,"usage":{"input_tokens":1})"),
      result("t1"),
      part("msg_1", R"({"type":"tool_use","id":"t2","name":"Read"})", R"(,"usage":{"input_tokens":2})"),
      result("t2"),
      part("msg_1", R"({"type":"text","text":"done"})", ""),
      part("", R"({"type":"text","text":"x"})", ""),
      part("", R"({"type":"text","text":"y"})", ""),
  });
  // The three msg_1 parts collect at the place of the first, which leaves the results of t1 and t2
  // side by side to merge into one user message. The two answers without an id follow, giving u,
  // a, u, a, a.
  ASSERT_EQ(roles(out), "uauaa");
  EXPECT_EQ(out[1].AssistantID, "msg_1");
  // The input given as JSON text is parsed into an object. 9007199254740993 is 2^53 + 1, which a
  // double cannot hold, so its last digit would change if the number passed through floating point
  // on the way.
  EXPECT_EQ(jsonvalue::Stringify(out[1].Content),
            R"([{"id":"t1","input":{"n":9007199254740993},"name":"Read","type":"tool_use"},)"
            R"({"id":"t2","input":{},"name":"Read","type":"tool_use"},{"text":"done","type":"text"}])");
  // The second part's usage replaces the first's, and the third part, which has none, leaves the 2
  // in place.
  EXPECT_EQ(jsonvalue::IntValue(out[1].Usage.Get("input_tokens")), 2);
  // The two tool-result messages joined after the answer.
  EXPECT_EQ(out[2].Content.size(), 2u);
  // Answers without an id are never merged.
  EXPECT_EQ(out[3].Content.size(), 1u);

  // A user message without tool results keeps the parts of one id apart.
  const auto apart = BuildModelMessages({
      Msg(R"({"type":"user","message":{"role":"user","content":"go"}})"),
      part("msg_2", R"({"type":"text","text":"a"})", ""),
      Msg(R"({"type":"user","message":{"role":"user","content":"more"}})"),
      part("msg_2", R"({"type":"text","text":"b"})", ""),
  });
  EXPECT_EQ(roles(apart), "uaua");
}

TEST(BuildReplayUserMessage, MarksPayloadAndRaw) {
  const auto user = Msg(R"({"type":"user","uuid":"u","message":{"role":"user","content":"hi"}})");
  // The mark has to be set in both forms of the message, the typed payload and the raw object. The
  // checks on the source message show that neither form is written through: marking the copy
  // leaves the original unmarked.
  const auto replay = BuildReplayUserMessage(user);
  ASSERT_NE(replay.User(), nullptr);
  EXPECT_TRUE(replay.User()->IsReplay);
  EXPECT_TRUE(jsonvalue::BoolValue(replay.Raw.Get("is_replay")));
  EXPECT_FALSE(user.Raw.Has("is_replay"));
  EXPECT_FALSE(user.User()->IsReplay);
}

TEST(StripSignatureBlocksFromMessages, RemovesOnlySignatureBearingBlocks) {
  const std::vector<protocol::ReceivedMessage> plain = {
      Msg(R"({"type":"user","message":{"role":"user","content":"hi"}})"),
      Msg(R"({"type":"assistant","message":{"id":"a","content":[{"type":"text","text":"x"}]}})"),
  };
  // Without a block to remove the flag is false and the messages still all come back, so the
  // returned list is usable whatever the flag says.
  auto [same, changed] = StripSignatureBlocksFromMessages(plain);
  EXPECT_FALSE(changed);
  EXPECT_EQ(same.size(), 2u);

  // The trailing underscore is needed because signed is a C++ keyword. The added answer holds two
  // blocks to remove and one to keep; its redacted_thinking block goes although it has no
  // signature key.
  std::vector<protocol::ReceivedMessage> signed_ = plain;
  signed_.push_back(Msg(
      R"({"type":"assistant","uuid":"b-1","message":{"id":"b","content":[{"type":"thinking","thinking":"t",)"
      R"("signature":"s"},{"type":"redacted_thinking","data":"d"},{"type":"text","text":"kept"}]}})"));
  auto [out, stripped] = StripSignatureBlocksFromMessages(signed_);
  ASSERT_TRUE(stripped);
  ASSERT_EQ(out.size(), 3u);
  // The raw object and the typed payload hold the content separately, so both are checked to have
  // gone from three blocks to one. The input message must still have its three.
  const auto content = out[2].Raw.Get("message").Get("content");
  ASSERT_EQ(content.size(), 1u);
  EXPECT_EQ(jsonvalue::StringValue(content.At(0).Get("text")), "kept");
  ASSERT_NE(out[2].Assistant(), nullptr);
  EXPECT_EQ(out[2].Assistant()->Message.Content.size(), 1u);
  EXPECT_EQ(signed_[2].Raw.Get("message").Get("content").size(), 3u);

  // A message known only by its typed payload gets its raw form rebuilt.
  protocol::ReceivedMessage bare = signed_[2];
  // With Raw emptied, only the typed payload is left to work from. Type and uuid have to come back
  // out of it, and the role is filled in as "assistant" although the JSON this message was parsed
  // from had none.
  bare.Raw = jsonvalue::Object();
  auto [rebuilt, changedBare] = StripSignatureBlocksFromMessages({bare});
  ASSERT_TRUE(changedBare);
  EXPECT_EQ(jsonvalue::StringValue(rebuilt[0].Raw.Get("type")), "assistant");
  EXPECT_EQ(jsonvalue::StringValue(rebuilt[0].Raw.Get("uuid")), "b-1");
  EXPECT_EQ(jsonvalue::StringValue(rebuilt[0].Raw.Get("message").Get("role")), "assistant");
  EXPECT_EQ(jsonvalue::Stringify(rebuilt[0].Raw.Get("message").Get("content")), R"([{"text":"kept","type":"text"}])");
}

TEST(ServerSideToolBlocks, HistoryBlocksAndRenderedText) {
  struct Case {
    const char* Type;
    const char* Text;
    bool History;
    bool Rendered;
  };
  // Type and text are both matched after trimming, as the padded rows show. A plain tool_use is
  // not server-side history, while a tool_result is. A text opening with **Output:** counts as
  // rendered only when a result summary follows, so "**Output:** plain" is ordinary text.
  const Case cases[] = {
      {"server_tool_use", "", true, false},
      {" mcp_tool_use ", "", true, false},
      {"tool_result", "", true, false},
      {"web_search_tool_result", "", true, false},
      {"tool_use", "", false, false},
      {"text", "  Z.ai Built-in Tool: web_search ", false, true},
      {"text", "**Output:** **search_result_summary: 3 hits", false, true},
      {"text", "**Output:** plain", false, false},
      {"text", "hello", false, false},
  };
  for (const auto& c : cases) {
    jsonvalue::Object block{{"type", c.Type}, {"text", c.Text}};
    EXPECT_EQ(IsServerSideToolHistoryBlock(block), c.History) << c.Type;
    EXPECT_EQ(IsServerSideToolRenderText(block), c.Rendered) << c.Text;
  }
}


// An API error naming media strips those blocks from the meta user message
// right before it (further errors passed over), and only from that one.
TEST(BuildModelMessages, MediaStrippedBeforeAnAPIError) {
  // The blocks argument is pasted into the content array as it is, so it must be valid JSON blocks
  // separated by commas.
  const auto meta = [](const char* uuid, const char* blocks) {
    return Msg(std::string(R"({"type":"user","uuid":")") + uuid + R"(","is_meta":true,"message":{"role":"user","content":[)" +
               blocks + "]}}");
  };
  // Builds a flagged API error. Its text alone decides which media types are stripped, so each
  // case below picks its effect by wording.
  const auto error = [](const char* text) {
    return Msg(std::string(R"({"type":"assistant","is_api_error_message":true,"message":{"id":"e","content":[{"type":"text","text":")") +
               text + R"("}]}})");
  };
  const char* media = R"({"type":"image","source":{}},{"type":"document","source":{}},{"type":"text","text":"note"})";
  struct Case {
    const char* Name;
    std::vector<protocol::ReceivedMessage> Messages;
    // Holds the contents of all sent messages as one array, so a message that is not sent shows as
    // a missing inner array.
    std::string Want;
  };
  // Matching ignores case, so "Request Too Large" strips the image and the document; "q" then gets
  // a newline because "note" is joined after it. In the third case nothing of the meta message is
  // left, so there is no seam and "q" stays plain. The informational system message is not sent
  // itself, yet it still ends the search backwards from the error, and the image before it stays.
  const Case cases[] = {
      {"request too large strips both",
       {Msg(R"({"type":"user","message":{"role":"user","content":"q"}})"), meta("m1", media), error("Request Too Large")},
       R"([[{"text":"q\n","type":"text"},{"text":"note","type":"text"}]])"},
      {"a PDF error strips documents only",
       {meta("m1", media), error("the pdf could not be read"), error("second")},
       R"([[{"source":{},"type":"image"},{"text":"note","type":"text"}]])"},
      {"nothing else left: the message is not sent",
       {Msg(R"({"type":"user","message":{"role":"user","content":"q"}})"), meta("m1", R"({"type":"image","source":{}})"), error("image too big")},
       R"([[{"text":"q","type":"text"}]])"},
      {"a message between keeps the meta message whole",
       {meta("m1", R"({"type":"image","source":{}})"), Msg(R"({"type":"system","subtype":"informational"})"), error("image too big")},
       R"([[{"source":{},"type":"image"}]])"},
      {"a non-meta message keeps its media",
       {Msg(R"({"type":"user","uuid":"u","message":{"role":"user","content":[{"type":"image","source":{}}]}})"), error("image too big")},
       R"([[{"source":{},"type":"image"}]])"},
  };
  for (const auto& c : cases) {
    std::string got = "[";
    // The string starts as "[", so a size above 1 means an element has been written and a comma is
    // due.
    for (const auto& m : BuildModelMessages(c.Messages)) got += (got.size() > 1 ? "," : "") + jsonvalue::Stringify(m.Content);
    got += "]";
    EXPECT_EQ(got, c.Want) << c.Name;
  }
  // An empty text selects nothing, and the word "media" selects images only. The underscore
  // spelling request_too_large selects both types, as the spelling with spaces does in the first
  // case above.
  EXPECT_EQ(apiAttachmentBlockTypesForError(""), (std::set<std::string, std::less<>>{}));
  EXPECT_EQ(apiAttachmentBlockTypesForError("media"), (std::set<std::string, std::less<>>{"image"}));
  EXPECT_EQ(apiAttachmentBlockTypesForError("request_too_large"), (std::set<std::string, std::less<>>{"document", "image"}));
}

// A build with the cache gives what a build without it gives, for a growing
// conversation, a second build of the same list, and a message whose raw
// object changed under the same payload.
std::string modelMessagesText(const std::vector<provider::Message>& out) {
  // Two builds compare equal only if role, answer id, content and usage all agree. A field that is
  // not written here is not compared, so one that should be covered has to be added.
  std::string t;
  for (const auto& m : out) {
    t += m.Role + "|" + m.AssistantID + "|" + jsonvalue::Stringify(m.Content) + "|" +
         jsonvalue::Stringify(jsonvalue::Value(m.Usage)) + "\n";
  }
  return t;
}

// Brings together cases where a later message changes the result of an earlier one: msg_1 comes in
// two parts around a tool result, "more" and the meta message merge, and the API error strips the
// image from the meta message. The tests address entries by index, with 2 the tool result and 4
// "more", so inserting a message shifts what they edit.
std::vector<protocol::ReceivedMessage> cacheTestConversation() {
  return {
      Msg(R"({"type":"user","message":{"role":"user","content":"go"}})"),
      Msg(R"({"type":"assistant","message":{"id":"msg_1","content":[{"type":"tool_use","id":"t1","name":"Read",)"
          R"("input":"{}"}],"usage":{"input_tokens":1}}})"),
      Msg(R"({"type":"user","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"t1",)"
          R"("content":"ok","cache_control":{}}]}})"),
      Msg(R"({"type":"assistant","message":{"id":"msg_1","content":[{"type":"text","text":"done"}]}})"),
      Msg(R"({"type":"user","message":{"role":"user","content":"more"}})"),
      Msg(R"({"type":"user","uuid":"m1","is_meta":true,"message":{"role":"user","content":[)"
          R"({"type":"image","source":{}},{"type":"text","text":"note"}]}})"),
      Msg(R"({"type":"assistant","is_api_error_message":true,"message":{"id":"e","content":[)"
          R"({"type":"text","text":"image too big"}]}})"),
      Msg(R"({"type":"system","subtype":"local_command","content":"/cost"})"),
  };
}

TEST(BuildModelMessages, CacheGivesTheUncachedResult) {
  const auto text = modelMessagesText;
  const std::vector<protocol::ReceivedMessage> conversation = cacheTestConversation();
  ModelMessageCache cache;
  // The empty list is included. Growth does not only append: with n = 6 the image of the meta
  // message is sent, and with n = 7 the error arrives and takes it out again.
  for (size_t n = 0; n <= conversation.size(); ++n) {
    const std::vector<protocol::ReceivedMessage> prefix(conversation.begin(),
                                                        conversation.begin() + static_cast<ptrdiff_t>(n));
    const std::string want = text(BuildModelMessages(prefix));
    EXPECT_EQ(text(BuildModelMessages(prefix, cache)), want) << n;
    EXPECT_EQ(text(BuildModelMessages(prefix, cache)), want) << n;
  }
  std::vector<protocol::ReceivedMessage> changed = conversation;
  // The edit goes into a cloned raw object, so that the entry in conversation keeps "more" for the
  // comparisons below.
  changed[4].Raw = jsonvalue::CloneMap(changed[4].Raw);
  changed[4].Raw.Set("message", jsonvalue::Object{{"role", "user"}, {"content", "other"}});
  // Precondition of the case: a cache that looked at the payload alone would answer "more" here
  // instead of "other".
  ASSERT_EQ(changed[4].Payload, conversation[4].Payload);
  const std::string want = text(BuildModelMessages(changed));
  // Guards the next check. If the edit made no difference to an uncached build, a stale cache
  // entry would pass unnoticed.
  EXPECT_NE(want, text(BuildModelMessages(conversation)));
  EXPECT_EQ(text(BuildModelMessages(changed, cache)), want);
  EXPECT_EQ(text(BuildModelMessages(conversation, cache)), text(BuildModelMessages(conversation)));
}

// A build of the conversation's shared list goes on from the previous
// build's merged messages; whatever changed before its end (a message
// replaced or removed, the list compacted) or an API error that strips media
// from an earlier message gives what a fresh build gives. What a build handed
// out stays as it was when a later build merges into the messages it kept,
// and a caller's change to it stays the caller's own.
TEST(BuildModelMessages, CacheGoesOnFromTheSameListOrBuildsAnew) {
  const std::vector<protocol::ReceivedMessage> conversation = cacheTestConversation();
  ModelMessageCache cache;
  // An earlier result and its text, kept across calls of check so that a later build writing into
  // messages already handed out is noticed.
  std::vector<provider::Message> handedOut;
  std::string handedOutText;
  // Builds the list twice with the cache and alters the first result in between, by an added block
  // and a changed usage. If the cache still shared those objects, the second build would show
  // them. The second result is kept and compared again on the next call, after the list has
  // changed and been built anew.
  const auto check = [&](const context::MessageList& list, const std::string& step) {
    const std::string want = modelMessagesText(BuildModelMessages(list.values()));
    std::vector<provider::Message> first = BuildModelMessages(list, cache);
    EXPECT_EQ(modelMessagesText(first), want) << step;
    for (auto& m : first) {
      m.Content.Append(jsonvalue::Object{{"type", "text"}, {"text", "the caller's"}});
      if (!m.Usage.empty()) m.Usage.Set("output_tokens", 99);
    }
    std::vector<provider::Message> again = BuildModelMessages(list, cache);
    EXPECT_EQ(modelMessagesText(again), want) << step;
    EXPECT_EQ(modelMessagesText(handedOut), handedOutText) << step << ": an earlier build changed";
    // The untouched build is the one to keep, since the first now carries the caller's block and
    // no longer matches want.
    handedOut = std::move(again);
    handedOutText = want;
  };
  context::MessageList list;
  for (size_t n = 0; n < conversation.size(); ++n) {
    list.push_back(conversation[n]);
    check(list, "appended " + std::to_string(n));
  }
  // A user message after a user message merges into the last draft.
  list.push_back(Msg(R"({"type":"user","message":{"role":"user","content":"and then"}})"));
  check(list, "merged");
  // The tool result lies in the middle, so what was merged after it can no longer simply be
  // continued.
  list.set(2, Msg(R"({"type":"user","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"t1",)"
                  R"("content":"changed"}]}})"));
  check(list, "replaced");
  // The range is half-open: messages 0 and 1 go, which puts the changed tool result at the head of
  // the list.
  list.erase(0, 2);
  check(list, "removed");
  context::MessageList compacted;
  compacted.push_back(Msg(R"({"type":"user","message":{"role":"user","content":"summary"}})"));
  check(compacted, "compacted");
  compacted.push_back(Msg(R"({"type":"user","uuid":"m2","is_meta":true,"message":{"role":"user","content":[)"
                          R"({"type":"document","source":{}},{"type":"text","text":"doc"}]}})"));
  check(compacted, "meta");
  // The previous step built this meta message with its document. The word "pdf" now selects
  // documents, so a block has to vanish from a message that was already merged after the summary.
  compacted.push_back(Msg(R"({"type":"assistant","is_api_error_message":true,"message":{"id":"e2","content":[)"
                          R"({"type":"text","text":"pdf too big"}]}})"));
  check(compacted, "error strips an earlier message");
  // An ordinary answer after the error must not bring the document back.
  compacted.push_back(Msg(R"({"type":"assistant","message":{"id":"msg_2","content":[{"type":"text","text":"ok"}]}})"));
  check(compacted, "after the error");
}

// Builds of one conversation that go from a kept list (the record's shared
// list) to one that is not kept (a list of values, a list whose API error
// strips media) and back give what a fresh build gives each time, whichever
// earlier build a message's projection is taken from.
TEST(BuildModelMessages, CacheBetweenKeptAndUnkeptLists) {
  const std::vector<protocol::ReceivedMessage> conversation = cacheTestConversation();
  ModelMessageCache cache;
  context::MessageList list;
  std::vector<protocol::ReceivedMessage> values;
  // The order of the builds is what is tested: shared list, plain values, shared list again, all
  // through one cache. The reference comes from values only, so every edit below has to be made to
  // both containers.
  const auto check = [&](const std::string& step) {
    const std::string want = modelMessagesText(BuildModelMessages(values));
    EXPECT_EQ(modelMessagesText(BuildModelMessages(list, cache)), want) << step << ": kept list";
    EXPECT_EQ(modelMessagesText(BuildModelMessages(values, cache)), want) << step << ": values";
    EXPECT_EQ(modelMessagesText(BuildModelMessages(list, cache)), want) << step << ": kept list again";
  };
  for (const auto& m : conversation) {
    list.push_back(m);
    values.push_back(m);
    check("appended " + std::to_string(values.size()));
  }
  // The same payload under another raw object is projected anew.
  protocol::ReceivedMessage changed = list[4];
  changed.Raw = jsonvalue::CloneMap(changed.Raw);
  changed.Raw.Set("message", jsonvalue::Object{{"role", "user"}, {"content", "other"}});
  list.set(4, changed);
  values[4] = changed;
  check("raw changed");
  // Both calls remove entries 1 and 2, which keeps the two containers equal.
  list.erase(1, 3);
  values.erase(values.begin() + 1, values.begin() + 3);
  check("removed");
}

TEST(BuildModelMessages, LocalCommandsCaseAndToolInputs) {
  const auto out = BuildModelMessages({
      Msg(R"({"type":"system","subtype":"local_command_output","content":"  done  "})"),
      Msg(R"({"type":"system","subtype":"informational","content":"x"})"),
      Msg(R"({"type":"assistant","message":{"id":"a","content":[{"type":" TOOL_USE ","id":"t","name":"X","input":"{\"k\":1}"},{"type":"tool_use","id":"u","name":"Y","input":"[1]"},{"type":"tool_use","id":"v","name":"Z"}]}})"),
      Msg(R"({"type":"user","message":{"role":"user","content":[{"type":"Tool_Result","tool_use_id":"t","is_error":"YES","extra":1},{"type":"tool_result","tool_use_id":"u","is_error":1}]}})"),
  });
  ASSERT_EQ(roles(out), "uau");
  // Local command output is sent as user text, trimmed to "done". As a user message it also lets
  // the answer behind it be sent.
  EXPECT_EQ(jsonvalue::Stringify(out[0].Content), R"([{"text":"done","type":"text"}])");
  // Block types match without regard to case or outer spaces and are written out in their plain
  // form. Input text holding an object is parsed, while "[1]" is valid JSON but no object and so
  // becomes {}.
  EXPECT_EQ(jsonvalue::Stringify(out[1].Content),
            R"([{"id":"t","input":{"k":1},"name":"X","type":"tool_use"},{"id":"u","input":{},"name":"Y","type":"tool_use"},)"
            R"({"id":"v","input":{},"name":"Z","type":"tool_use"}])");
  // The string "YES" counts as true but the number 1 does not, so the second result has no
  // is_error. The key extra is not among those sent.
  EXPECT_EQ(jsonvalue::Stringify(out[2].Content),
            R"([{"is_error":true,"tool_use_id":"t","type":"tool_result"},{"tool_use_id":"u","type":"tool_result"}])");

  struct InputCase {
    const char* Input;
    const char* Want;
    bool Changed;
  };
  // Only an input that is already an object reports no change. Text that parses to an object does
  // count as changed, because a string has to be replaced by the object; everything else, the text
  // "null" included, becomes {}.
  const InputCase inputs[] = {
      {"null", "{}", true},        {R"(" {\"a\":1} ")", R"({"a":1})", true}, {R"("x")", "{}", true},
      {R"("null")", "{}", true},   {"{}", "{}", false},                     {R"({"b":2})", R"({"b":2})", false},
      {"[1]", "{}", true},         {"3", "{}", true},
  };
  for (const auto& c : inputs) {
    auto [object, changed] = normalizeAPIToolInput(quarn::testing::Parse(c.Input));
    EXPECT_EQ(jsonvalue::Stringify(object), c.Want) << c.Input;
    EXPECT_EQ(changed, c.Changed) << c.Input;
  }
}

}  // namespace
}  // namespace quarn::loop
