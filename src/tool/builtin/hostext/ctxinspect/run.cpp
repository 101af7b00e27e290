/*
 * Reports how much of the context window a conversation uses, from facts the caller has gathered.
 * Run checks the input, estimates the tokens, builds a summary and returns the same figures twice,
 * as text and as structured output. Nothing is changed or kept between calls. A faulty input
 * becomes an error result, not a failed call.
 */
#include "tool/builtin/hostext/ctxinspect/run.h"

#include <fmt/format.h>

#include <optional>
#include <variant>

#include "platform/text/text.h"
#include "provider/token/token.h"

namespace quarn::hostext::ctxinspect {

namespace {

// The trimmed focus, none when absent, or the message of the fault.
std::variant<std::optional<std::string>, std::string> parseInput(const jsonvalue::Object& input) {
  // The type of each returned expression picks the alternative: a std::string is a fault, a
  // std::optional a good input. That is why the literal below is wrapped in std::string.
  for (const auto& member : input.Members()) {
    if (member.key != "query") return "unrecognized input field " + platform::Quote(member.key);
  }
  const jsonvalue::Value* query = input.Find("query");
  if (query == nullptr) return std::optional<std::string>();
  if (!query->IsString()) return std::string("query must be a string");
  std::string focus = platform::TrimSpace(query->AsString());
  // A query of nothing but white space counts as no focus, so it does not give an empty "Focus:"
  // line.
  return focus.empty() ? std::optional<std::string>() : std::optional<std::string>(std::move(focus));
}

// Sums the estimate of each message on its own; an empty conversation gives 0.
int64_t tokenCountWithEstimation(const std::vector<jsonvalue::Value>& messages) {
  int64_t total = 0;
  for (const jsonvalue::Value& message : messages) total += token::RoughForAnyMessage(message);
  return total;
}

// Decides by the provider prefix alone, with space and case ignored: " OpenAI/x" gives false. A
// name without one of these prefixes gives true, and so does the "unknown" that Run puts in for a
// blank model.
bool promptCachingEnabledForModel(std::string_view model) {
  const std::string lower = platform::ToLower(platform::TrimSpaceView(model));
  for (std::string_view prefix : {"openai/", "grok/", "gemini/"}) {
    if (lower.starts_with(prefix)) return false;
  }
  return true;
}

const char* enabled(bool on) { return on ? "enabled" : "disabled"; }

std::string buildSummary(const std::optional<std::string>& focus, const std::string& model, bool caching,
                         const Facts& facts) {
  std::string out = focus ? "Focus: " + *focus : std::string("Overall context summary");
  out += "\nModel context: " + model;
  out += std::string("\nPrompt caching: ") + enabled(caching);
  out += std::string("\nSession memory: ") + enabled(facts.SessionMemoryEnabled);
  out += std::string("\nContext collapse: ") + enabled(facts.ContextCollapseEnabled);
  // The span figures appear only while collapse is on; otherwise the "disabled" line stands alone.
  if (facts.ContextCollapseEnabled) {
    out += fmt::format("\nCollapse spans: {} committed, {} staged, {} messages summarized", facts.CommittedSpans,
                       facts.StagedSpans, facts.CollapsedMessages);
  }
  return out;
}

}  // namespace

platform::Result<tool::Result> Run(const tool::Request& request, const Facts& facts) {
  auto parsed = parseInput(request.Input);
  // The focus is itself a string, but wrapped in an optional, so it cannot be taken for a fault
  // here.
  if (const std::string* fault = std::get_if<std::string>(&parsed)) return tool::ErrorResult(*fault);
  const std::optional<std::string> focus = std::get<std::optional<std::string>>(parsed);
  std::string model = platform::TrimSpace(facts.Model);
  // Replaced before the caching check and the summary, so the text and the structured output show
  // the same name.
  if (model.empty()) model = "unknown";
  const int64_t tokens = tokenCountWithEstimation(facts.Messages);
  const auto count = static_cast<int64_t>(facts.Messages.size());
  const bool caching = promptCachingEnabledForModel(model);
  const std::string summary = buildSummary(focus, model, caching, facts);

  tool::Result result;
  result.Content.push_back(protocol::ResultContentBlock{
      .Text = fmt::format("Context: {} tokens, {} messages\n{}", tokens, count, summary), .Type = "text"});
  result.StructuredOutput = jsonvalue::Object{{"total_tokens", tokens},
                                              {"message_count", count},
                                              {"context_window_model", model},
                                              {"prompt_caching_enabled", caching},
                                              {"session_memory_enabled", facts.SessionMemoryEnabled},
                                              {"context_collapse_enabled", facts.ContextCollapseEnabled},
                                              {"summary", summary}};
  return result;
}

}  // namespace quarn::hostext::ctxinspect
