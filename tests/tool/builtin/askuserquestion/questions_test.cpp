/*
 * Feeds JSON inputs to the question tool and compares the exact text and structured output that
 * come back. An input is first validated, and the first fault found ends the call; a valid one
 * takes its answers from the input itself or else from the handler, and these are rendered into
 * one sentence. The small builders at the top assemble the JSON by joining strings, so their
 * pieces must fit together with the right commas. Faults and handler failures both arrive as
 * results with IsError set, which is why the shared run helper expects a value each time.
 */
#include "tool/builtin/askuserquestion/internal.h"
#include "tool/builtin/askuserquestion/questions.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/json.h"
#include "tool/builtin/askuserquestion/definition.h"

namespace quarn::askuserquestion {
namespace {

using testing::Json;
using testing::Obj;

const platform::Context kCtx = platform::Context::Background();

// One valid question without the enclosing array, to be spliced into larger inputs. Answers and
// annotations refer to it by its full text, "Proceed?", so changing that text breaks their keys.
constexpr std::string_view kProceed =
    R"({"question":"Proceed?","header":"Go","options":[{"label":"Yes","description":"go on"},)"
    R"({"label":"No","description":"stop"}]})";

tool::Request request(std::string_view input) {
  tool::Request r;
  r.Name = "AskUserQuestion";
  r.ToolUseID = "toolu_1";
  // Padded so that the handler test can show the id arriving trimmed.
  r.AssistantUUID = " uuid-1 ";
  r.Input = Obj(input);
  return r;
}

// Wraps the items as they are, without checking them, so a test can also pass broken ones such as
// 7 or 1,2,3,4,5.
std::string questions(std::string_view items) { return R"({"questions":[)" + std::string(items) + "]}"; }

std::string text(const tool::Result& r) { return r.Content.empty() ? "" : r.Content[0].Text; }

// Runs one input in the directory /work, by default with no handler and no preview format. If no
// value comes back the check fails and an empty result is returned, so the calling test carries on
// without reading a missing value.
tool::Result run(std::string_view input, const AskUserQuestionHandler& handler = nullptr,
                 const std::string& format = "") {
  auto r = RunAskUserQuestionWithOptions(kCtx, handler, format, "/work", request(input));
  EXPECT_TRUE(r.has_value());
  return r ? *r : tool::Result{};
}

// Many of these inputs have more than one fault, which is how the order of the checks is pinned
// down. Moving a check can change the message even though the input is still refused.
TEST(AskUserQuestionTest, RefusalsNameTheFirstFaultInOrder) {
  const std::string option = R"({"label":"A","description":"a"})";
  const std::string two = option + R"(,{"label":"B","description":"b"})";
  // The extra text goes in after the options array and must bring its own leading comma. Empty
  // opts means the two default options, so this builder cannot make a question with an empty list.
  auto question = [&](std::string_view text, std::string_view extra = "", std::string_view opts = "") {
    return R"({"question":")" + std::string(text) + R"(","header":"H","options":[)" +
           std::string(opts.empty() ? std::string_view(two) : opts) + "]" + std::string(extra) + "}";
  };
  // Each of the five is valid and has its own text, so their number is the one thing wrong.
  const std::string five = questions(question("1") + "," + question("2") + "," + question("3") + "," +
                                     question("4") + "," + question("5"));
  // Examples of the order: an unknown top-level field is reported before the empty questions list,
  // and a metadata fault before the malformed question 1. Five options with repeated labels are
  // refused for their count, not for the repeats. A null multiSelect is a wrong type, whereas null
  // questions count as missing.
  struct Case {
    std::string input;
    std::string want;
  } cases[] = {
      {R"({"questions":[],"extra":1})", "unknown field \"extra\""},
      {R"({"questions":[1],"metadata":"x"})", "metadata must be an object"},
      {R"({"questions":[1],"metadata":{"source":3}})", "metadata.source must be a string"},
      {R"({})", "missing required questions"},
      {R"({"questions":[]})", "missing required questions"},
      {R"({"questions":"Proceed?"})", "missing required questions"},
      {R"({"questions":null})", "missing required questions"},
      // Too many questions: none is examined, so the broken ones do not count.
      {questions("1,2,3,4,5"), "questions must contain at most 4 items"},
      {five, "questions must contain at most 4 items"},
      {questions("7"), "question is required"},
      {questions(R"({"question":null})"), "question is required"},
      {questions(R"({"question":5})"), "question must be a string"},
      {questions(R"({"question":"Q?","multiselect":true})"), "question \"Q?\" unknown field \"multiselect\""},
      {questions(question("Q?") + "," + question("Q?")), std::string(
           "Question texts must be unique, option labels must be unique within each question")},
      {questions(R"({"question":"Q?"})"), "question \"Q?\" header is required"},
      {questions(R"({"question":"Q?","header":1})"), "question \"Q?\" header must be a string"},
      {questions(question("Q?", R"(,"multiSelect":"true")")), "question \"Q?\" multiSelect must be a boolean"},
      {questions(question("Q?", R"(,"multiSelect":null)")), "question \"Q?\" multiSelect must be a boolean"},
      {questions(question("Q?", "", option)), "question \"Q?\" must have 2-4 options"},
      {questions(question("Q?", "", two + "," + two + "," + option)), "question \"Q?\" must have 2-4 options"},
      {questions(R"({"question":"Q?","header":"H"})"), "question \"Q?\" must have 2-4 options"},
      {questions(question("Q?", "", option + R"(,{"label":"B","description":"b","icon":"x"})")),
       "question \"Q?\" option unknown field \"icon\""},
      {questions(question("Q?", "", option + R"(,{"description":"b"})")), "question \"Q?\" option label is required"},
      {questions(question("Q?", "", option + "," + option)),
       "Question texts must be unique, option labels must be unique within each question"},
      {questions(question("Q?", "", option + R"(,{"label":"B"})")),
       "question \"Q?\" option \"B\" description is required"},
      {questions(question("Q?", "", option + R"(,{"label":"B","description":"b","preview":1})")),
       "question \"Q?\" option \"B\" preview must be a string"},
  };
  for (const auto& c : cases) {
    tool::Result r = run(c.input);
    EXPECT_TRUE(r.IsError) << c.input;
    EXPECT_EQ(text(r), c.want) << c.input;
    // A refusal carries its message in the text alone.
    EXPECT_TRUE(r.StructuredOutput.IsNull()) << c.input;
  }
  // A quote inside a question text is escaped in the messages.
  EXPECT_EQ(text(run(questions(R"({"question":"Say \"hi\"?"})"))), R"(question "Say \"hi\"?" header is required)");
  // The same label in two questions is fine.
  EXPECT_FALSE(run(questions(question("One?") + "," + question("Two?"))).IsError);
}

TEST(AskUserQuestionTest, AnswersAndAnnotationsAreChecked) {
  // The extra part is a single top-level member without a comma. It is added to a valid question,
  // so the fault reported can come from nowhere else.
  struct Case {
    std::string extra;
    std::string want;
  } cases[] = {
      {R"("answers":"Yes")", "answers must be an object"},
      {R"("answers":{"Proceed?":true})", "answer for \"Proceed?\" must be a string"},
      {R"("annotations":[])", "annotations must be an object"},
      {R"("annotations":{"Proceed?":"careful"})", "annotation for \"Proceed?\" must be an object"},
      {R"("annotations":{"Proceed?":{"preview":1}})", "annotation preview for \"Proceed?\" must be a string"},
      {R"("annotations":{"Proceed?":{"notes":false}})", "annotation notes for \"Proceed?\" must be a string"},
  };
  for (const auto& c : cases) {
    std::string input = R"({"questions":[)" + std::string(kProceed) + "]," + c.extra + "}";
    EXPECT_EQ(text(run(input)), c.want) << input;
  }
}

TEST(AskUserQuestionTest, TheHTMLCheckTakesItsRulesInOrder) {
  // An empty want means the preview is accepted. The first case contains both document tags and a
  // script, and the document message wins, so that rule is checked first. Letter case and a space
  // after the angle bracket do not hide a tag, as "< Body class=x>" shows, while a style attribute
  // is not mistaken for a style tag.
  struct Case {
    std::string preview;
    std::optional<std::string> want;
  } cases[] = {
      {"<!DOCTYPE html><HTML><body><script>x</script></body></HTML>",
       "preview must be an HTML fragment, not a full document (no <html>, <body>, or <!DOCTYPE>)"},
      {"< Body class=x>", "preview must be an HTML fragment, not a full document (no <html>, <body>, or <!DOCTYPE>)"},
      {"<div><STYLE>p{}</STYLE></div>",
       "preview must not contain <script> or <style> tags. Use inline styles via the style attribute if needed."},
      {"<div style=\"color: red\">ok</div>", std::nullopt},
      {"<div style=\"\"></div>", std::nullopt},
      {"<pre>code</pre>", std::nullopt},
      // A word that merely starts like a forbidden tag is not one.
      {"<bodyguard>x</bodyguard>", std::nullopt},
      {"plain text", "preview must contain HTML (previewFormat is set to \"html\"). Wrap content in a tag like "
                     "<div> or <pre>."},
      {"1 < 2 and 3 > 2", "preview must contain HTML (previewFormat is set to \"html\"). Wrap content in a tag "
                          "like <div> or <pre>."},
  };
  for (const auto& c : cases) EXPECT_EQ(validateHTMLPreview(c.preview), c.want) << c.preview;

  // Only the "html" format checks previews, and a failure names the option.
  std::string input = questions(
      R"({"question":"Q?","header":"H","options":[{"label":"A","description":"a","preview":"plain"},)"
      R"({"label":"B","description":"b"}]})");
  // The format is trimmed before it is compared, so " html " turns the check on. Option B has no
  // preview and is not faulted for it; the message names option A.
  EXPECT_EQ(text(run(input, nullptr, " html ")),
            "Option \"A\" in question \"Q?\": preview must contain HTML (previewFormat is set to \"html\"). Wrap "
            "content in a tag like <div> or <pre>.");
  EXPECT_FALSE(run(input, nullptr, "markdown").IsError);
  tool::Result plain = run(input);
  ASSERT_FALSE(plain.IsError);
  // The output is a normalized copy of the input: multiSelect is filled in as false, and the
  // preview is kept for option A while option B gets no such key.
  EXPECT_EQ(Json(plain.StructuredOutput.Get("questions")),
            R"([{"header":"H","multiSelect":false,"options":[{"description":"a","label":"A","preview":"plain"},)"
            R"({"description":"b","label":"B"}],"question":"Q?"}])");
}

TEST(AskUserQuestionTest, AnswersInTheInputAreRenderedWithoutTheHandler) {
  // Counts handler calls. It must stay at zero, because answers already in the input make asking
  // again needless.
  int calls = 0;
  AskUserQuestionHandler handler = [&](const platform::Context&, const protocol::AskUserQuestionRequest&) {
    ++calls;
    return platform::Result<protocol::AskUserQuestionResult>(protocol::AskUserQuestionResult{});
  };
  // The quotes in this question's text must survive both as a key in the answers and, escaped, in
  // the rendered sentence.
  std::string second =
      R"({"question":"Which \"tool\"?","header":"T","multiSelect":true,"options":[{"label":"a","description":"x"},)"
      R"({"label":"b","description":"y"}]})";
  // The answers are given out of order and include two keys, zeta and alpha, that match no
  // question. The annotations mix padded values, blank notes and an unknown member, none of which
  // is refused.
  std::string input = R"({"questions":[)" + std::string(kProceed) + "," + second +
                      R"(],"answers":{"zeta":"1","Which \"tool\"?":"a, b","Proceed?":"Yes","alpha":"2"},)"
                      R"("annotations":{"Proceed?":{"notes":"  careful ","preview":" <b>x</b> "},)"
                      R"("alpha":{"notes":"   "},"zeta":{"extra":true}}})";
  tool::Result r = run(input, handler);
  EXPECT_EQ(calls, 0);
  ASSERT_FALSE(r.IsError) << text(r);
  // Answers to the questions come first, in question order, then the remaining keys sorted, so
  // alpha precedes zeta. Preview and notes are trimmed. The blank notes of alpha and the unknown
  // member of zeta add nothing to the text.
  EXPECT_EQ(text(r),
            "User has answered your questions: \"Proceed?\"=\"Yes\" selected preview:\n<b>x</b> user notes: careful, "
            "\"Which \\\"tool\\\"?\"=\"a, b\", \"alpha\"=\"2\", \"zeta\"=\"1\". You can now continue with the user's "
            "answers in mind.");
  EXPECT_EQ(Json(r.StructuredOutput.Get("answers")),
            R"({"Proceed?":"Yes","Which \"tool\"?":"a, b","alpha":"2","zeta":"1"})");
  EXPECT_TRUE(r.StructuredOutput.Get("annotations").IsObject());
  EXPECT_FALSE(r.StructuredOutput.Has("metadata"));
}

TEST(AskUserQuestionTest, TheHandlerAnswersWhenTheInputHasNone) {
  protocol::AskUserQuestionRequest seen;
  AskUserQuestionHandler handler = [&](const platform::Context&, const protocol::AskUserQuestionRequest& asked) {
    // Copied out of the callback so that the request can be examined after the run is over.
    seen = asked;
    protocol::AskUserQuestionResult answered;
    answered.Answers = {{"Proceed?", "No"}};
    // A number is allowed here although notes in the input must be a string: the input checks are
    // not applied to what the handler returns.
    answered.Annotations = Obj(R"({"Proceed?":{"notes":7}})");
    answered.Metadata = Obj(R"({"handler":" host-dialog ","round":1})");
    return platform::Result<protocol::AskUserQuestionResult>(answered);
  };
  // This metadata is passed on to the handler but must not turn up in the result, where the
  // handler's own takes the place.
  std::string input = R"({"questions":[)" + std::string(kProceed) + R"(],"metadata":{"source":"remember"}})";
  tool::Result r = run(input, handler, " markdown ");
  ASSERT_FALSE(r.IsError) << text(r);
  EXPECT_EQ(seen.ToolUseID, "toolu_1");
  EXPECT_EQ(seen.AssistantUUID, "uuid-1");
  EXPECT_EQ(seen.PreviewFormat, "markdown");
  EXPECT_EQ(seen.WorkingDirectory, "/work");
  EXPECT_EQ(Json(seen.Metadata), R"({"source":"remember"})");
  // The size has to be asserted before the first question is read.
  ASSERT_EQ(seen.Questions.size(), 1u);
  EXPECT_EQ(seen.Questions.At(0).Get("question").AsString(), "Proceed?");
  // A handler's value that is not a string is written in its text form.
  EXPECT_EQ(text(r), "User has answered your questions: \"Proceed?\"=\"No\" user notes: 7. You can now continue "
                     "with the user's answers in mind.");
  // The handler's metadata is kept; the input's never.
  EXPECT_EQ(Json(r.StructuredOutput.Get("metadata")), R"({"handler":" host-dialog ","round":1})");
  // The handler name is also lifted out of the metadata to the top level and trimmed there; the
  // copy inside the metadata keeps its spaces.
  EXPECT_EQ(r.StructuredOutput.Get("handler").AsString(), "host-dialog");

  AskUserQuestionHandler failing = [](const platform::Context&, const protocol::AskUserQuestionRequest&) {
    return platform::Result<protocol::AskUserQuestionResult>(std::unexpected(platform::Error("host went away")));
  };
  // The error from the handler becomes a result with IsError set and a prefixed message, so the
  // call itself still succeeds.
  tool::Result failed = run(input, failing);
  EXPECT_TRUE(failed.IsError);
  EXPECT_EQ(text(failed), "AskUserQuestion handler failed: host went away");
}

TEST(AskUserQuestionTest, WithoutAnswersTheFixedTextIsGiven) {
  std::string input = R"({"questions":[)" + std::string(kProceed) + "]}";
  // Succeeds but returns no answers, as a dialog closed without a choice might.
  AskUserQuestionHandler silent = [](const platform::Context&, const protocol::AskUserQuestionRequest&) {
    return platform::Result<protocol::AskUserQuestionResult>(protocol::AskUserQuestionResult{});
  };
  // A missing handler and a silent one must look the same from outside. The empty list of answers
  // leaves the bare ": ." in the sentence.
  for (const AskUserQuestionHandler& handler : {AskUserQuestionHandler{}, silent}) {
    tool::Result r = run(input, handler);
    EXPECT_FALSE(r.IsError);
    EXPECT_EQ(text(r), "User has answered your questions: . You can now continue with the user's answers in mind.");
    // Answers are present even when empty, while annotations are left out altogether, so a reader
    // must test for the latter.
    EXPECT_EQ(Json(r.StructuredOutput.Get("answers")), "{}");
    EXPECT_FALSE(r.StructuredOutput.Has("annotations"));
  }
}

TEST(AskUserQuestionTest, TheDefinitionIsACheckedMultipleChoiceTool) {
  tool::Definition d = Definition();
  EXPECT_EQ(d.Name, "AskUserQuestion");
  EXPECT_TRUE(d.ConcurrencySafe && d.RequiresPermission);
  EXPECT_FALSE(d.Deferred || d.Hidden);
  EXPECT_TRUE(d.Annotations.Get("readOnlyHint").AsBool());
  EXPECT_EQ(d.Annotations.Get("diredizar/searchHint").AsString(), "prompt the user with a multiple-choice question");
  EXPECT_NE(d.Description.find("ExitPlanMode"), std::string::npos);
  // The schema is searched as raw text, so the parts below depend on its key order and on its
  // having no spaces. A reordering that means the same would still fail here.
  std::string schema = *d.ModelInputSchema().RawJSON();
  // The limits match those enforced at run time: 1 to 4 questions with 2 to 4 options each. The
  // schema lists multiSelect as required, yet a run accepts a question without it and fills in
  // false, so the schema is the stricter of the two.
  for (std::string_view part :
       {R"("required":["questions"],"additionalProperties":false})",
        R"("multiSelect":{"description":)", R"("default":false,"type":"boolean"})",
        R"("minItems":2,"maxItems":4)", R"("minItems":1,"maxItems":4)",
        R"("required":["question","header","options","multiSelect"],"additionalProperties":false)",
        R"("required":["label","description"],"additionalProperties":false)",
        R"("propertyNames":{"type":"string"},"additionalProperties":{"type":"string"})"}) {
    EXPECT_NE(schema.find(part), std::string::npos) << part << "\n" << schema;
  }
}

}  // namespace
}  // namespace quarn::askuserquestion
