#include "tool/builtin/hostext/reviewartifact/run.h"

#include <fmt/core.h>

#include <optional>
#include <variant>

#include "platform/text/text.h"
#include "protocol/jsonvalue/value.h"

namespace quarn::hostext::reviewartifact {

namespace {

constexpr std::string_view kSeverities[] = {"info", "warning", "error", "suggestion"};

struct AnnotationSpec {
  double line = 0;
  bool lineSet = false;
  std::string message;
  std::string severity;
};

struct ReviewInput {
  std::string artifact;
  std::vector<AnnotationSpec> annotations;
  std::optional<std::string> title;
  std::optional<std::string> summary;
};

std::optional<double> optionalNumber(const jsonvalue::Value& v) {
  if (v.IsSignedInt()) return static_cast<double>(v.AsInt64());
  if (v.IsUnsignedInt()) return static_cast<double>(v.AsUint64());
  if (v.IsNativeFloat()) return v.AsDouble();
  if (v.IsNumber()) {
    platform::FloatParse f = platform::ParseFloat(v.NumberText());
    if (f.ok()) return f.value;
  }
  return std::nullopt;
}

std::variant<AnnotationSpec, std::string> parseAnnotation(const jsonvalue::Value& v, size_t i) {
  if (!v.IsObject()) return fmt::format("annotations[{}] must be an object", i);
  const jsonvalue::Object o = v.AsObject();
  AnnotationSpec out;
  const jsonvalue::Value* message = o.Find("message");
  if (message != nullptr && !message->IsString()) return fmt::format("annotations[{}].message must be a string", i);
  if (message == nullptr) return fmt::format("annotations[{}].message is required", i);
  out.message = std::string(message->AsString());
  if (const jsonvalue::Value* line = o.Find("line")) {
    std::optional<double> n = optionalNumber(*line);
    if (!n) return fmt::format("annotations[{}].line must be a number", i);
    if (!(*n >= 1)) return fmt::format("annotations[{}].line must be at least 1", i);
    out.line = *n;
    out.lineSet = true;
  }
  if (const jsonvalue::Value* severity = o.Find("severity")) {
    if (!severity->IsString()) return fmt::format("annotations[{}].severity must be a string", i);
    const std::string trimmed = platform::TrimSpace(severity->AsString());
    bool known = false;
    for (std::string_view s : kSeverities) known = known || s == trimmed;
    if (!known) return fmt::format("annotations[{}].severity must be one of info, warning, error, suggestion", i);
    out.severity = std::string(severity->AsString());
  }
  return out;
}

std::variant<ReviewInput, std::string> parseInput(const jsonvalue::Object& input) {
  for (const auto& member : input.Members()) {
    if (member.key != "annotations" && member.key != "artifact" && member.key != "summary" && member.key != "title") {
      return "unrecognized input field " + platform::Quote(member.key);
    }
  }
  ReviewInput out;
  const jsonvalue::Value* artifact = input.Find("artifact");
  if (artifact != nullptr && !artifact->IsString()) return std::string("artifact must be a string");
  if (artifact == nullptr) return std::string("artifact is required");
  out.artifact = std::string(artifact->AsString());
  const jsonvalue::Value* annotations = input.Find("annotations");
  if (annotations == nullptr) return std::string("annotations is required");
  std::vector<jsonvalue::Value> items;
  if (annotations->IsList()) {
    for (const jsonvalue::Value& item : annotations->AsList().Items()) items.push_back(item);
  } else if (const std::vector<jsonvalue::Object>* objects = annotations->AsObjectList()) {
    for (const jsonvalue::Object& o : *objects) items.emplace_back(o);
  } else {
    return std::string("annotations must be an array");
  }
  for (size_t i = 0; i < items.size(); ++i) {
    auto parsed = parseAnnotation(items[i], i);
    if (const std::string* fault = std::get_if<std::string>(&parsed)) return *fault;
    out.annotations.push_back(std::get<AnnotationSpec>(std::move(parsed)));
  }
  for (auto [key, into] : {std::pair{std::string_view("title"), &out.title}, std::pair{std::string_view("summary"), &out.summary}}) {
    if (const jsonvalue::Value* v = input.Find(key)) {
      if (!v->IsString()) return std::string(key) + " must be a string";
      *into = std::string(v->AsString());
    }
  }
  return out;
}

}  // namespace

platform::Result<tool::Result> Run(const tool::Request& request) {
  auto parsed = parseInput(request.Input);
  if (const std::string* fault = std::get_if<std::string>(&parsed)) return tool::ErrorResult(*fault);
  const ReviewInput input = std::get<ReviewInput>(std::move(parsed));
  const auto count = static_cast<int64_t>(input.annotations.size());
  std::string text = fmt::format("Review delivered with {} annotation(s).", count);
  if (input.summary && !input.summary->empty()) text += " Summary: " + *input.summary;
  tool::Result r;
  r.Content.push_back(protocol::ResultContentBlock{.Text = std::move(text), .Type = "text"});
  r.StructuredOutput = jsonvalue::Object{{"artifact", input.artifact}, {"annotationCount", count}};
  if (input.title) r.StructuredOutput.Set("title", *input.title);
  if (input.summary) r.StructuredOutput.Set("summary", *input.summary);
  r.Metadata = jsonvalue::Object{{"annotationCount", count}, {"title", input.title.value_or("")}};
  return r;
}

}  // namespace quarn::hostext::reviewartifact
