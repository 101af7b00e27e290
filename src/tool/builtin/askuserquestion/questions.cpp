#include "tool/builtin/askuserquestion/questions.h"

#include <fmt/core.h>

#include <algorithm>
#include <set>
#include <vector>

#include "platform/regex/regex.h"
#include "platform/text/text.h"
#include "protocol/jsonvalue/clone.h"
#include "protocol/lenient/readers.h"
#include "tool/builtin/askuserquestion/internal.h"

namespace quarn::askuserquestion {

namespace {

constexpr std::string_view kUniqueTexts =
    "Question texts must be unique, option labels must be unique within each question";
constexpr std::string_view kAnsweredOpening = "User has answered your questions: ";
constexpr std::string_view kAnsweredClosing = ". You can now continue with the user's answers in mind.";

using jsonvalue::Object;
using jsonvalue::Value;

std::string q(std::string_view text) { return platform::Quote(text); }

// An object, or the string-valued object form read as one.
std::optional<Object> objectForm(const Value& v) {
  if (v.IsObject()) return v.AsObject();
  if (const jsonvalue::StringMap* m = v.AsStringMap()) {
    Object o = Object::New(m->size());
    for (const auto& [key, text] : *m) o.Set(key, Value(text));
    return o;
  }
  return std::nullopt;
}

// The entries of a list of values or of a list of objects.
std::optional<std::vector<Value>> listForm(const Value& v) {
  if (v.IsList()) {
    auto items = v.Items();
    return std::vector<Value>(items.begin(), items.end());
  }
  if (const auto* objects = v.AsObjectList()) {
    std::vector<Value> out;
    out.reserve(objects->size());
    for (const Object& o : *objects) out.emplace_back(o);
    return out;
  }
  return std::nullopt;
}

// An entry that is not an object reads as an empty one.
Object entryObject(const Value& v) { return objectForm(v).value_or(Object::New()); }

// Absent or null: "<key> is required"; another kind: "<key> must be a string".
platform::Result<std::string> requiredQuestionString(const Object& o, std::string_view key) {
  const Value& v = o.Get(key);
  if (v.IsAbsent()) return platform::Fail(fmt::format("{} is required", key));
  if (!v.IsString()) return platform::Fail(fmt::format("{} must be a string", key));
  return std::string(v.AsString());
}

// Present and not null.
bool given(const Object& o, std::string_view key) { return o.Get(key).IsPresent(); }

std::optional<std::string> unknownMember(const Object& o, std::initializer_list<std::string_view> known) {
  for (const jsonvalue::Member& m : o.Members()) {
    if (std::find(known.begin(), known.end(), m.key) == known.end()) return std::string(m.key);
  }
  return std::nullopt;
}

std::optional<std::string> validateTopLevel(const Object& input) {
  if (auto bad = unknownMember(input, {"questions", kAnswersKey, kAnnotationsKey, "metadata"})) {
    return "unknown field " + q(*bad);
  }
  if (given(input, "metadata")) {
    auto metadata = objectForm(input.Get("metadata"));
    if (!metadata) return std::string("metadata must be an object");
    if (given(*metadata, "source") && !metadata->Get("source").IsString()) {
      return std::string("metadata.source must be a string");
    }
  }
  return std::nullopt;
}

// Member names of a question beyond the four of the schema.
std::optional<std::string> validateQuestionFields(const Object& question, const std::string& text) {
  if (auto bad = unknownMember(question, {"question", "header", "options", "multiSelect"})) {
    return fmt::format("question {} unknown field {}", q(text), q(*bad));
  }
  return std::nullopt;
}

std::optional<std::string> validateOptionFields(const Object& option, const std::string& text) {
  if (auto bad = unknownMember(option, {"label", "description", "preview"})) {
    return fmt::format("question {} option unknown field {}", q(text), q(*bad));
  }
  return std::nullopt;
}

platform::Result<Object> normalizeOption(const Value& entry, const std::string& question,
                                         std::set<std::string>& labels, const std::string& previewFormat) {
  const Object option = entryObject(entry);
  if (auto bad = validateOptionFields(option, question)) return platform::Fail(std::move(*bad));
  auto label = requiredQuestionString(option, "label");
  if (!label) return platform::Fail(fmt::format("question {} option {}", q(question), label.error().message()));
  if (!labels.insert(*label).second) return platform::Fail(std::string(kUniqueTexts));
  auto description = requiredQuestionString(option, "description");
  if (!description) {
    return platform::Fail(
        fmt::format("question {} option {} {}", q(question), q(*label), description.error().message()));
  }
  Object out{{"label", Value(*label)}, {"description", Value(*description)}};
  if (given(option, "preview")) {
    const Value& preview = option.Get("preview");
    if (!preview.IsString()) {
      return platform::Fail(fmt::format("question {} option {} preview must be a string", q(question), q(*label)));
    }
    if (previewFormat == "html") {
      if (auto bad = validateHTMLPreview(preview.AsString())) {
        return platform::Fail(fmt::format("Option {} in question {}: {}", q(*label), q(question), *bad));
      }
    }
    out.Set("preview", Value(preview.AsString()));
  }
  return out;
}

platform::Result<Object> normalizeQuestion(const Value& entry, std::set<std::string>& texts,
                                           const std::string& previewFormat) {
  const Object question = entryObject(entry);
  auto text = requiredQuestionString(question, "question");
  if (!text) return platform::Fail(text.error().message());
  if (auto bad = validateQuestionFields(question, *text)) return platform::Fail(std::move(*bad));
  if (!texts.insert(*text).second) return platform::Fail(std::string(kUniqueTexts));
  auto header = requiredQuestionString(question, "header");
  if (!header) return platform::Fail(fmt::format("question {} {}", q(*text), header.error().message()));
  bool multiSelect = false;
  if (const Value* flag = question.Find("multiSelect")) {
    if (!flag->IsBool()) return platform::Fail(fmt::format("question {} multiSelect must be a boolean", q(*text)));
    multiSelect = flag->AsBool();
  }
  auto options = listForm(question.Get("options"));
  if (!options || options->size() < 2 || options->size() > 4) {
    return platform::Fail(fmt::format("question {} must have 2-4 options", q(*text)));
  }
  std::set<std::string> labels;
  jsonvalue::List normalized = jsonvalue::List::New(options->size());
  for (const Value& option : *options) {
    auto o = normalizeOption(option, *text, labels, previewFormat);
    if (!o) return platform::Fail(o.error().message());
    normalized.Append(Value(std::move(*o)));
  }
  return Object{{"question", Value(*text)},
                {"header", Value(*header)},
                {"multiSelect", Value(multiSelect)},
                {"options", Value(std::move(normalized))}};
}

platform::Result<jsonvalue::List> normalizeQuestions(const Object& input, const std::string& previewFormat) {
  auto questions = listForm(input.Get("questions"));
  if (!questions || questions->empty()) return platform::Fail(std::string("missing required questions"));
  if (questions->size() > 4) return platform::Fail(std::string("questions must contain at most 4 items"));
  std::set<std::string> texts;
  jsonvalue::List out = jsonvalue::List::New(questions->size());
  for (const Value& entry : *questions) {
    auto question = normalizeQuestion(entry, texts, previewFormat);
    if (!question) return platform::Fail(question.error().message());
    out.Append(Value(std::move(*question)));
  }
  return out;
}

platform::Result<jsonvalue::StringMap> parseQuestionAnswers(const Object& input) {
  jsonvalue::StringMap answers;
  if (!given(input, kAnswersKey)) return answers;
  auto object = objectForm(input.Get(kAnswersKey));
  if (!object) return platform::Fail(std::string("answers must be an object"));
  for (const jsonvalue::Member& m : object->Members()) {
    if (!m.value.IsString()) return platform::Fail(fmt::format("answer for {} must be a string", q(m.key)));
    answers.emplace(std::string(m.key), std::string(m.value.AsString()));
  }
  return answers;
}

platform::Result<Object> parseQuestionAnnotations(const Object& input) {
  Object annotations = Object::New();
  if (!given(input, kAnnotationsKey)) return annotations;
  auto object = objectForm(input.Get(kAnnotationsKey));
  if (!object) return platform::Fail(std::string("annotations must be an object"));
  for (const jsonvalue::Member& m : object->Members()) {
    auto annotation = objectForm(m.value);
    if (!annotation) return platform::Fail(fmt::format("annotation for {} must be an object", q(m.key)));
    for (std::string_view key : {"preview", "notes"}) {
      if (given(*annotation, key) && !annotation->Get(key).IsString()) {
        return platform::Fail(fmt::format("annotation {} for {} must be a string", key, q(m.key)));
      }
    }
    annotations.Set(m.key, Value(jsonvalue::CloneMap(*annotation)));
  }
  return annotations;
}

// The answered question texts: the questions' own in their order, then the
// other keys in ascending byte order.
std::vector<std::string> orderedAnsweredQuestions(const jsonvalue::List& questions,
                                                  const jsonvalue::StringMap& answers) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const Value& question : questions.Items()) {
    std::string text(question.Get("question").AsString());
    if (answers.contains(text) && seen.insert(text).second) out.push_back(std::move(text));
  }
  for (const auto& [key, answer] : answers) {  // the map is in byte order
    if (!seen.contains(key)) out.push_back(key);
  }
  return out;
}

std::string renderQuestionToolResult(const jsonvalue::List& questions, const jsonvalue::StringMap& answers,
                                     const Object& annotations) {
  std::vector<std::string> entries;
  for (const std::string& text : orderedAnsweredQuestions(questions, answers)) {
    std::string entry = q(text) + "=" + q(answers.at(text));
    if (auto annotation = objectForm(annotations.Get(text))) {
      // Values from the handler are not checked: anything but a string is
      // written in its plain text form.
      std::string preview = platform::TrimSpace(lenient::ToolInputText(annotation->Get("preview")));
      if (!preview.empty()) entry += " selected preview:\n" + preview;
      std::string notes = platform::TrimSpace(lenient::ToolInputText(annotation->Get("notes")));
      if (!notes.empty()) entry += " user notes: " + notes;
    }
    entries.push_back(std::move(entry));
  }
  std::string joined;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) joined += ", ";
    joined += entries[i];
  }
  return std::string(kAnsweredOpening) + joined + std::string(kAnsweredClosing);
}

Value answersObject(const jsonvalue::StringMap& answers) {
  Object o = Object::New(answers.size());
  for (const auto& [key, answer] : answers) o.Set(key, Value(answer));
  return Value(std::move(o));
}

}  // namespace

std::optional<std::string> validateHTMLPreview(std::string_view preview) {
  static const platform::Regex kDocument = platform::Regex::MustCompile(R"((?i)<\s*(html|body|!doctype)\b)");
  static const platform::Regex kScriptOrStyle = platform::Regex::MustCompile(R"((?i)<\s*(script|style)\b)");
  static const platform::Regex kTag = platform::Regex::MustCompile(R"((?i)<[a-z][^>]*>)");
  if (kDocument.Match(preview)) {
    return std::string(
        "preview must be an HTML fragment, not a full document (no <html>, <body>, or <!DOCTYPE>)");
  }
  if (kScriptOrStyle.Match(preview)) {
    return std::string(
        "preview must not contain <script> or <style> tags. Use inline styles via the style attribute if "
        "needed.");
  }
  if (kTag.Match(preview)) return std::nullopt;
  return std::string(
      "preview must contain HTML (previewFormat is set to \"html\"). Wrap content in a tag like <div> or "
      "<pre>.");
}

platform::Result<tool::Result> RunAskUserQuestionWithOptions(const platform::Context& ctx,
                                                             const AskUserQuestionHandler& handler,
                                                             const std::string& previewFormat,
                                                             const std::string& workingDirectory,
                                                             const tool::Request& request) {
  const Object input = request.Input.IsNull() ? Object::New() : request.Input;
  if (auto bad = validateTopLevel(input)) return tool::ErrorResult(std::move(*bad));
  const std::string format = platform::TrimSpace(previewFormat);
  auto questions = normalizeQuestions(input, format);
  if (!questions) return tool::ErrorResult(questions.error().message());
  auto answers = parseQuestionAnswers(input);
  if (!answers) return tool::ErrorResult(answers.error().message());
  auto annotations = parseQuestionAnnotations(input);
  if (!annotations) return tool::ErrorResult(annotations.error().message());

  Object metadata;
  if (answers->empty() && handler) {
    protocol::AskUserQuestionRequest asked;
    asked.AgentName = platform::TrimSpace(request.AgentName);
    asked.AssistantUUID = platform::TrimSpace(request.AssistantUUID);
    auto given = objectForm(input.Get("metadata"));
    asked.Metadata = given ? jsonvalue::CloneMap(*given) : Object::New();
    asked.PreviewFormat = format;
    asked.Questions = jsonvalue::CloneAnySlice(*questions);
    asked.ToolUseID = request.ToolUseID;
    asked.WorkingDirectory = platform::TrimSpace(workingDirectory);
    auto answered = handler(ctx, asked);
    if (!answered) return tool::ErrorResult("AskUserQuestion handler failed: " + answered.error().message());
    if (!answered->Answers.empty()) *answers = answered->Answers;
    if (!answered->Annotations.IsNull() && !answered->Annotations.empty()) {
      *annotations = jsonvalue::CloneMap(answered->Annotations);
    }
    if (!answered->Metadata.IsNull() && !answered->Metadata.empty()) metadata = jsonvalue::CloneMap(answered->Metadata);
  }

  tool::Result result;
  result.Content.push_back(protocol::ResultContentBlock{
      .Text = renderQuestionToolResult(*questions, *answers, *annotations), .Type = "text"});
  Object out = Object::New();
  out.Set("questions", Value(*questions));
  out.Set(kAnswersKey, answersObject(*answers));
  if (!annotations->empty()) out.Set(kAnnotationsKey, Value(*annotations));
  if (!metadata.IsNull() && !metadata.empty()) {
    out.Set("metadata", Value(metadata));
    std::string name = platform::TrimSpace(lenient::ToolInputText(metadata.Get("handler")));
    if (!name.empty()) out.Set("handler", Value(name));
  }
  result.StructuredOutput = std::move(out);
  return result;
}

}  // namespace quarn::askuserquestion
