/*
 * Checks how the to-do tool takes a whole new list in place of the stored one. Run is given the
 * previous list and a request, and returns a pair: the result for the caller and the list to store
 * next. It keeps no state itself, so a test passes the second half of one run into the next to act
 * as the store. Restoring a saved list goes through NormalizeForRestore, which applies the same
 * clean-up but answers with no value when an item is malformed.
 */
#include "tool/builtin/todowrite/run.h"

#include <gtest/gtest.h>

#include <string>

#include "support/json.h"
#include "tool/builtin/todowrite/definition.h"

namespace quarn::todowrite {
namespace {

using testing::Json;
using testing::Obj;
using testing::Parse;

tool::Request request(std::string_view input) {
  tool::Request r;
  r.Name = "TodoWrite";
  r.Input = Obj(input);
  return r;
}

std::string text(const tool::Result& r) { return r.Content.empty() ? "" : r.Content[0].Text; }

TEST(TodoWriteTest, RefusedInputsNameTheirFirstFaultAndKeepTheStoredList) {
  const jsonvalue::List previous = Parse(R"([{"content":"a","status":"pending","activeForm":"A"}])").AsList();
  struct Case {
    const char* input;
    const char* message;
  } cases[] = {
      {R"({"todos":[],"extra":1})", R"(unrecognized input field "extra")"},
      {R"({})", "missing required todos"},
      {R"({"todos":null})", "todos must be an array"},
      {R"({"todos":{"a":1}})", "todos must be an array"},
      {R"({"todos":[1]})", "todos[0] must be an object"},
      {R"({"todos":[{"content":"x","status":"pending","activeForm":"X"},
                    {"content":"y","status":"pending"},
                    {"content":"z","status":"pending","activeForm":"Z"}]})",
       "todos[1].activeForm must be a string"},
      {R"({"todos":[{"content":"","status":"pending","activeForm":"X"}]})",
       "todos[0].content: Content cannot be empty"},
      {R"({"todos":[{"content":3,"status":"pending","activeForm":"X"}]})", "todos[0].content must be a string"},
      {R"({"todos":[{"content":"x","status":"pending","activeForm":""}]})",
       "todos[0].activeForm: Active form cannot be empty"},
      {R"({"todos":[{"content":"x","status":"Completed","activeForm":"X"}]})",
       "todos[0].status must be one of pending, in_progress, completed"},
  };
  for (const Case& c : cases) {
    auto ran = todowrite::Run(previous, request(c.input));
    // Refused input is still a completed run; the fault shows in IsError and the text.
    ASSERT_TRUE(ran.has_value()) << c.input;
    EXPECT_TRUE(ran->first.IsError) << c.input;
    EXPECT_EQ(text(ran->first), c.message) << c.input;
    // On a refusal the list to store is the previous one, so a caller may store the second half
    // without looking at the result first.
    EXPECT_EQ(Json(jsonvalue::Value(ran->second)), Json(jsonvalue::Value(previous))) << c.input;
  }
}

TEST(TodoWriteTest, AnAcceptedListIsNormalisedEchoedAndStored) {
  // The first item carries an "id" key that should disappear, and a content of one blank, which is
  // not the same as empty.
  auto ran = todowrite::Run(jsonvalue::List(), request(R"({"todos":[
      {"content":" ","status":"in_progress","activeForm":"Doing","id":"7"},
      {"content":"b","status":"completed","activeForm":"B"}]})"));
  ASSERT_TRUE(ran.has_value());
  EXPECT_FALSE(ran->first.IsError);
  EXPECT_EQ(text(ran->first), kModifiedText);
  // Blank content passes; unknown keys are dropped.
  const std::string stored =
      R"([{"activeForm":"Doing","content":" ","status":"in_progress"},{"activeForm":"B","content":"b","status":"completed"}])";
  EXPECT_EQ(Json(jsonvalue::Value(ran->second)), stored);
  // The echoed new list is the normalised one, not the raw input.
  EXPECT_EQ(Json(ran->first.StructuredOutput), R"({"newTodos":)" + stored + R"(,"oldTodos":[]})");
}

TEST(TodoWriteTest, AnAllCompletedListIsEchoedButEmptiesTheStore) {
  const jsonvalue::List previous = Parse(R"([{"content":"a","status":"pending","activeForm":"A"}])").AsList();
  auto ran = todowrite::Run(previous, request(R"({"todos":[{"content":"a","status":"completed","activeForm":"A"}]})"));
  ASSERT_TRUE(ran.has_value());
  // When the last item is completed there is nothing left to track, so the list to store is empty,
  // while the result still shows the completed item under newTodos.
  EXPECT_TRUE(ran->second.empty());
  EXPECT_EQ(Json(ran->first.StructuredOutput.Get("oldTodos")), Json(jsonvalue::Value(previous)));
  EXPECT_EQ(ran->first.StructuredOutput.Get("newTodos").AsList().size(), 1u);

  // The emptied list from the run above serves as the stored one here. Sending no items is allowed
  // and gives an empty list, not an error.
  auto empty = todowrite::Run(ran->second, request(R"({"todos":[]})"));
  ASSERT_TRUE(empty.has_value());
  EXPECT_FALSE(empty->first.IsError);
  EXPECT_EQ(Json(empty->first.StructuredOutput.Get("oldTodos")), "[]");
  EXPECT_TRUE(empty->second.empty());
}

TEST(TodoWriteTest, RestoreAcceptsOnlyAListThatNormalises) {
  // One item without a status and an active form makes the whole list unusable; the bad item is
  // not merely skipped.
  EXPECT_FALSE(NormalizeForRestore(Parse(R"([{"content":"a"}])").AsList()).has_value());
  auto done = NormalizeForRestore(Parse(R"([{"content":"a","status":"completed","activeForm":"A"}])").AsList());
  ASSERT_TRUE(done.has_value());
  // An all-completed list is valid but restores as empty, just as Run would have stored it. A
  // caller must tell this apart from having no value.
  EXPECT_TRUE(done->empty());
  auto open = NormalizeForRestore(Parse(R"([{"content":"a","status":"pending","activeForm":"A","x":1}])").AsList());
  ASSERT_TRUE(open.has_value());
  EXPECT_EQ(Json(jsonvalue::Value(*open)), R"([{"activeForm":"A","content":"a","status":"pending"}])");
}

TEST(TodoWriteTest, TheSchemaRequiresTheThreeFieldsOfEveryItem) {
  // There are two "required" lists to find, the outer one for the input and the inner one for each
  // item, so the raw text is searched for both.
  const auto schema = Definition().ModelInputSchema().RawJSON();
  ASSERT_TRUE(schema.has_value());
  EXPECT_NE(schema->find(R"("required":["todos"])"), std::string::npos) << *schema;
  EXPECT_NE(schema->find(R"("required":["content","status","activeForm"])"), std::string::npos) << *schema;
  EXPECT_FALSE(Definition().RequiresPermission);
}

}  // namespace
}  // namespace quarn::todowrite
