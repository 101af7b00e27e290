/*
 * Pins how JSON message content is decoded into typed blocks and how those blocks are turned back
 * into JSON. DecodeContent takes a whole content value and DecodeContentBlock a single element;
 * the typed view is then read through Get or the As functions, and RawPayload gives the element
 * back as an object. Several tests look at storage as well as values: strings are shared with the
 * input, yet later changes on either side must not show on the other. Expected JSON is compared as
 * text, so its keys are written in sorted order.
 */
#include "quarn/protocol/content.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/json.h"

namespace quarn::protocol {
namespace {

using jsonvalue::Object;
using jsonvalue::Value;
using testing::Json;
using testing::Obj;
using testing::Parse;

// Reduces the blocks to their type names, so that one comparison checks count, order and kind
// together. A block without a type contributes an empty string.
std::vector<std::string> Types(const std::vector<ContentBlock>& blocks) {
  std::vector<std::string> out;
  for (const auto& b : blocks) out.emplace_back(b.Type());
  return out;
}

TEST(DecodeContent, ShapesOfContent) {
  struct Case {
    const char* name;
    const char* content;  // JSON; nullptr for a missing key
    std::vector<std::string> types;
    // An empty string means that the payload is not checked.
    std::string firstRaw;  // RawPayload of the first block, as JSON
  };
  // A scalar string or number becomes one text block, and the number keeps its digits as written,
  // so 42.50 does not turn into 42.5. An empty string, null, a missing key and a bare object give
  // no blocks. Inside a list only objects with at least one key survive: {} is dropped, while an
  // object with keys but no type is kept under an empty type name. Type names keep their case.
  const Case cases[] = {
      {"string", R"("hello <b>")", {"text"}, R"({"text":"hello <b>","type":"text"})"},
      {"empty string", R"("")", {}, ""},
      {"number read as its text", "42.50", {"text"}, R"({"text":"42.50","type":"text"})"},
      {"null", "null", {}, ""},
      {"missing", nullptr, {}, ""},
      {"object is not a list", R"({"type":"text","text":"x"})", {}, ""},
      {"junk elements dropped",
       R"(["bare", 5, null, {}, [], {"type":"text","text":"a"}])",
       {"text"},
       R"({"text":"a","type":"text"})"},
      {"type differing in case",
       R"([{"type":"Text","text":"x"}])",
       {"Text"},
       R"({"text":"x","type":"Text"})"},
      {"no type", R"([{"text":"x","z":[1,2.50]}])", {""}, R"({"text":"x","z":[1,2.50]})"},
      {"other kinds pass through",
       R"([{"type":"redacted_thinking","data":"zz"},{"type":"server_tool_use","id":"s1"}])",
       {"redacted_thinking", "server_tool_use"},
       R"({"data":"zz","type":"redacted_thinking"})"},
      {"order kept",
       R"([{"type":"thinking","thinking":"t"},{"type":"text","text":"a"},{"type":"tool_use","id":"1"}])",
       {"thinking", "text", "tool_use"},
       R"({"thinking":"t","type":"thinking"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A null pointer stands for a key that was not there and becomes an absent value, which is a
    // different input from the JSON null in the row above it.
    const Value content = c.content ? Parse(c.content) : Value();
    const auto blocks = DecodeContent(content);
    EXPECT_EQ(Types(blocks), c.types);
    // A failed type comparison does not stop the test, so the empty check keeps blocks[0] from
    // being read when decoding gave nothing.
    if (!c.firstRaw.empty() && !blocks.empty()) {
      EXPECT_EQ(Json(blocks[0].RawPayload()), c.firstRaw);
    }
  }
}

// A long string content is kept once: the text block's raw object holds the
// caller's own string value rather than another copy of the text.
TEST(DecodeContent, StringContentIsShared) {
  const Value content(std::string(1 << 16, 'x'));
  const auto blocks = DecodeContent(content);
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].Get<TextBlock>()->Text.size(), size_t{1} << 16);
  const Object raw = blocks[0].RawPayload();
  // Equal data pointers prove that both values use one buffer. Comparing the text would also pass
  // for a copy.
  EXPECT_EQ(raw.Get("text").AsString().data(), content.AsString().data());
  EXPECT_EQ(raw.Get("type"), Value("text"));
}

// A block's text fields are the element's own strings, not copies: a
// conversation's texts are held once however many records read them. A
// change to the element afterwards leaves the block's texts as they were.
TEST(DecodeContent, TextFieldsShareTheElementsStrings) {
  const std::string longText(300, 't');
  Value content = Parse(R"([{"type":"text","text":")" + longText +
                        R"("},{"type":"tool_use","id":"toolu_0123456789abcdef","name":"a_tool_name_past_inline"}])");
  const auto blocks = DecodeContent(content);
  ASSERT_EQ(blocks.size(), 2u);
  const TextBlock* text = blocks[0].Get<TextBlock>();
  const ToolUseBlock* use = blocks[1].Get<ToolUseBlock>();
  // Get gives a null pointer when the block is of another kind, so both are checked before they
  // are used.
  ASSERT_TRUE(text && use);
  // Wrapping the field in a Value again gives access to SharesWith, which compares storage and not
  // content.
  EXPECT_TRUE(Value(text->Text).SharesWith(content.At(0).Get("text")));
  EXPECT_TRUE(Value(use->ID).SharesWith(content.At(1).Get("id")));
  EXPECT_TRUE(Value(use->Name).SharesWith(content.At(1).Get("name")));
  EXPECT_TRUE(Value(blocks[0].RawPayload()).SharesWith(content.At(0).AsObject()));

  // The write comes while the strings are known to be shared. It must therefore detach the element
  // from the shared storage instead of changing it in place, or the block would read "changed".
  content.MutableAt(0)->Set("text", Value("changed"));
  EXPECT_EQ(text->Text, longText);
  EXPECT_EQ(blocks[0].RawPayload().Get("text").AsString(), longText);
}

// A list of many scalars costs no memory for blocks it never makes.
TEST(DecodeContent, ScalarHeavyListsDoNotReserveBlocks) {
  // The list has 100002 elements: the zeros, one text object and one empty object. The loop leaves
  // a trailing comma, which the text object appended next makes valid.
  std::string json = "[";
  for (int i = 0; i < 100000; ++i) json += "0,";
  json += R"({"type":"text","text":"a"},{}])";
  const auto blocks = DecodeContent(Parse(json));
  ASSERT_EQ(blocks.size(), 1u);
  // Two is the number of objects in the list. Reserving by element count would give a capacity
  // above 100000 for a single block.
  EXPECT_LE(blocks.capacity(), 2u);
}

TEST(DecodeContent, TypedFieldsOfEveryKind) {
  // Each element carries the fields of its kind, some with a decoy, such as the nested data of the
  // image or the text of the unknown type. The checks below rely on the order of this list.
  const auto blocks = DecodeContent(Parse(R"([
    {"type":"text","text":" spaced "},
    {"type":"image","data":"AAAA","mime_type":"image/png","source":{"data":"nested"}},
    {"type":"document","mime_type":"application/pdf","source":{"b":1,"a":"x"},"title":"T"},
    {"type":"search_result","query":"q","source":"s","title":"t","url":"u","snippet":"n"},
    {"type":"resource_link","description":"d","name":"n","uri":"file:///x"},
    {"type":"thinking","thinking":"hm","signature":"sig"},
    {"type":"tool_use","id":"tu1","name":"Bash","input":{"command":"ls"}},
    {"type":"tool_result","tool_use_id":"tu1","content":"done","is_error":true,
     "mime_type":"text/plain","added_tool_names":["A","",5,"B"]},
    {"type":"mystery","text":"ignored"}
  ])"));
  ASSERT_EQ(blocks.size(), 9u);

  // The surrounding spaces are part of the text and are not trimmed.
  EXPECT_EQ(blocks[0].Get<TextBlock>()->Text, " spaced ");

  const auto* image = blocks[1].Get<ImageBlock>();
  ASSERT_NE(image, nullptr);
  // The data comes from the key of the element itself and not from the one nested under source.
  EXPECT_EQ(image->Data, "AAAA");
  EXPECT_EQ(image->MIMEType, "image/png");

  const auto* doc = blocks[2].Get<DocumentBlock>();
  ASSERT_NE(doc, nullptr);
  EXPECT_EQ(doc->MIMEType, "application/pdf");
  // Source is held as JSON text with sorted keys, so b and a change places.
  EXPECT_EQ(doc->Source, R"({"a":"x","b":1})");
  EXPECT_EQ(doc->Title, "T");

  const auto* search = blocks[3].Get<SearchResultBlock>();
  ASSERT_NE(search, nullptr);
  // Joining the five fields checks them at once: each has its own letter, so a swapped or empty
  // field changes qstun.
  EXPECT_EQ(search->Query + search->Source + search->Title + search->URL + search->Snippet,
            "qstun");

  const auto* link = blocks[4].Get<ResourceLinkBlock>();
  ASSERT_NE(link, nullptr);
  EXPECT_EQ(link->Description, "d");
  EXPECT_EQ(link->Name, "n");
  EXPECT_EQ(link->URI, "file:///x");

  const auto* thinking = blocks[5].Get<ThinkingBlock>();
  ASSERT_NE(thinking, nullptr);
  EXPECT_EQ(thinking->Thinking, "hm");
  EXPECT_EQ(thinking->Signature, "sig");

  const auto* use = blocks[6].Get<ToolUseBlock>();
  ASSERT_NE(use, nullptr);
  EXPECT_EQ(use->ID, "tu1");
  EXPECT_EQ(use->Name, "Bash");
  EXPECT_EQ(use->Input, R"({"command":"ls"})");

  const auto* result = blocks[7].Get<ToolResultBlock>();
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(result->ToolUseID, "tu1");
  // Content is JSON text too, so a plain string keeps its quotes here. ContentString gives the
  // unquoted form.
  EXPECT_EQ(result->Content, R"("done")");
  EXPECT_TRUE(result->IsError);
  EXPECT_EQ(result->MIMEType, "text/plain");
  // The empty name is dropped and the number 5 is read as its text.
  EXPECT_EQ(result->AddedToolNames, (std::vector<std::string>{"A", "5", "B"}));

  const auto* unknown = blocks[8].Get<UnknownBlock>();
  ASSERT_NE(unknown, nullptr);
  // A type with no struct of its own keeps its name here, and its other keys stay reachable
  // through the raw payload.
  EXPECT_EQ(unknown->BlockType, "mystery");
  EXPECT_EQ(Json(blocks[8].RawPayload()), R"({"text":"ignored","type":"mystery"})");
}

TEST(ToolUseBlock, InputKeepsExactDigitsAndInputMapReadsDoubles) {
  // Input is the JSON text of the call's arguments, while inputMap is the same data read as an
  // object with numbers as doubles.
  struct Case {
    const char* name;
    const char* element;
    std::string input;
    std::string inputMap;
  };
  // The 23-digit integer is beyond what a double can hold exactly, so it stays whole in Input and
  // reads as 1.2345678901234568e+22 in the map. Missing and null input both give an empty Input. A
  // list or a string keeps its text but gives an empty map, and the string is not parsed even
  // though it contains an object.
  const Case cases[] = {
      {"big integer", R"({"type":"tool_use","input":{"n":12345678901234567890123}})",
       R"({"n":12345678901234567890123})", R"({"n":1.2345678901234568e+22})"},
      {"missing input", R"({"type":"tool_use","id":"x"})", "", "{}"},
      {"null input", R"({"type":"tool_use","input":null})", "", "{}"},
      {"list input", R"({"type":"tool_use","input":[1,2]})", "[1,2]", "{}"},
      {"string input", R"({"type":"tool_use","input":"{\"a\":1}"})", R"("{\"a\":1}")", "{}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto block = DecodeContentBlock(Parse(c.element));
    ASSERT_TRUE(block.has_value());
    auto use = AsToolUseBlock(*block);
    ASSERT_TRUE(use.has_value());
    EXPECT_EQ(use->Input, c.input);
    const Object map = use->InputMap();
    // The map is present even when there was no object to read, so callers get an empty object and
    // not a null one.
    EXPECT_TRUE(map.IsPresent());
    EXPECT_EQ(Json(map), c.inputMap);
  }
}

TEST(ToolResultBlock, ContentStringAndErrorCode) {
  struct Case {
    const char* name;
    const char* element;
    // No value means that the content was not a string, which is kept apart from a string that is
    // empty.
    std::optional<std::string> contentString;
    bool isError;
    std::string errorCode;
    std::string rawPayload;
  };
  // is_error accepts a word such as " YES " with padding and any case, but the number 1 does not
  // count as true. A numeric error code is read as text, and the payload changes with it: 42 comes
  // back as "42", while is_error keeps its original form.
  const Case cases[] = {
      {"string content", R"({"type":"tool_result","content":"ok"})", "ok", false, "",
       R"({"content":"ok","type":"tool_result"})"},
      {"empty string content", R"({"type":"tool_result","content":""})", "", false, "",
       R"({"content":"","type":"tool_result"})"},
      {"list content", R"({"type":"tool_result","content":[{"type":"text","text":"a"}]})",
       std::nullopt, false, "", R"({"content":[{"text":"a","type":"text"}],"type":"tool_result"})"},
      {"number content", R"({"type":"tool_result","content":7})", std::nullopt, false, "",
       R"({"content":7,"type":"tool_result"})"},
      {"missing content", R"({"type":"tool_result"})", std::nullopt, false, "",
       R"({"type":"tool_result"})"},
      {"error as yes", R"({"type":"tool_result","is_error":" YES ","error_code":"E_TIMEOUT"})",
       std::nullopt, true, "E_TIMEOUT",
       R"({"error_code":"E_TIMEOUT","is_error":" YES ","type":"tool_result"})"},
      {"numeric error code written back as text",
       R"({"type":"tool_result","is_error":1,"error_code":42})", std::nullopt, false, "42",
       R"({"error_code":"42","is_error":1,"type":"tool_result"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto block = DecodeContentBlock(Parse(c.element));
    ASSERT_TRUE(block.has_value());
    // This uses the overload that takes a pointer, where the tool use test above passes a
    // reference.
    auto result = AsToolResultBlock(&*block);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->ContentString(), c.contentString);
    EXPECT_EQ(result->IsError, c.isError);
    EXPECT_EQ(result->ErrorCode, c.errorCode);
    EXPECT_EQ(Json(block->RawPayload()), c.rawPayload);
    // The typed struct has to rebuild the same payload as the block it was taken from.
    EXPECT_EQ(Json(result->RawPayload()), c.rawPayload);
  }
}

TEST(ContentBlock, RawPayloadIsAFreshCopyEachTime) {
  auto blocks = DecodeContent(Parse(R"([{"type":"tool_use","id":"a","input":{"k":[1]}}])"));
  ASSERT_EQ(blocks.size(), 1u);
  Object first = blocks[0].RawPayload();
  Object second = blocks[0].RawPayload();
  EXPECT_EQ(first, second);
  // The first copy is changed at the top level and inside the nested input. A copy that shared its
  // nested object would pass the first change and fail the second.
  first.Set("id", Value("changed"));
  first.FindMutable("input")->Set("k", Value("gone"));
  EXPECT_EQ(Json(second), R"({"id":"a","input":{"k":[1]},"type":"tool_use"})");
  EXPECT_EQ(Json(blocks[0].RawPayload()), R"({"id":"a","input":{"k":[1]},"type":"tool_use"})");
  // The typed field must also be unaffected by edits to a payload.
  EXPECT_EQ(blocks[0].Get<ToolUseBlock>()->ID, "a");
}

TEST(ContentBlock, DecodedBlocksDoNotShareTheCallersObject) {
  Value content = Parse(R"([{"type":"text","text":"before"}])");
  auto blocks = DecodeContent(content);
  // The change comes before RawPayload is called for the first time, so a payload read late from
  // the caller's object would show "after".
  content.MutableAt(0)->Set("text", Value("after"));
  EXPECT_EQ(Json(blocks[0].RawPayload()), R"({"text":"before","type":"text"})");
}

TEST(ContentBlock, AsAccessorsMatchOnlyTheirKind) {
  const auto blocks = DecodeContent(Parse(R"([{"type":"text","text":"t"},{"type":"tool_use"}])"));
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_TRUE(AsTextBlock(blocks[0]).has_value());
  EXPECT_FALSE(AsTextBlock(blocks[1]).has_value());
  EXPECT_FALSE(AsToolUseBlock(blocks[0]).has_value());
  EXPECT_TRUE(AsToolUseBlock(&blocks[1]).has_value());
  EXPECT_FALSE(AsToolResultBlock(blocks[1]).has_value());
  // The cast selects the pointer overload. A null pointer gives no value, the same answer as a
  // block of another kind.
  EXPECT_FALSE(AsTextBlock(static_cast<const ContentBlock*>(nullptr)).has_value());
  EXPECT_FALSE(AsToolResultBlock(static_cast<const ContentBlock*>(nullptr)).has_value());
}

TEST(ContentBlock, OwnJSONFormWritesEveryTypedField) {
  struct Case {
    const char* element;
    // The block's own form, keyed by field names such as ToolUseID and not by the wire names such
    // as tool_use_id.
    const char* form;
  };
  // Fields missing from the element are still written: strings as "", lists as [] and a missing
  // Input as null. JSON held as text is put back as JSON, so the 23-digit number keeps its digits.
  // Tool results spell their key MimeType where images and documents use MIMEType. An element
  // without a known type writes only its BlockType, and its other keys do not appear.
  const Case cases[] = {
      {R"({"type":"text","text":"hi"})", R"({"Text":"hi"})"},
      {R"({"type":"image"})", R"({"Data":"","MIMEType":""})"},
      {R"({"type":"tool_use","id":"1","name":"Read","input":{"n":10000000000000000000001}})",
       R"({"ID":"1","Input":{"n":10000000000000000000001},"Name":"Read"})"},
      {R"({"type":"tool_use"})", R"({"ID":"","Input":null,"Name":""})"},
      {R"({"type":"tool_result","tool_use_id":"1","content":[{"type":"text","text":"a"}]})",
       R"({"AddedToolNames":[],"Content":[{"text":"a","type":"text"}],"ErrorCode":"",)"
       R"("IsError":false,"MimeType":"","ToolUseID":"1"})"},
      {R"({"type":"document","source":{"x":1}})", R"({"MIMEType":"","Source":{"x":1},"Title":""})"},
      {R"({"kind":"none"})", R"({"BlockType":""})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.element);
    auto block = DecodeContentBlock(Parse(c.element));
    ASSERT_TRUE(block.has_value());
    EXPECT_EQ(Json(block->ToMap()), c.form);
  }
}

}  // namespace
}  // namespace quarn::protocol
