#include "tool/builtin/bash/validation.h"

#include <cmath>
#include <limits>
#include <vector>

#include "config/env/env.h"
#include "fmt/format.h"
#include "platform/env/env.h"
#include "platform/regex/regex.h"
#include "platform/text/text.h"
#include "tool/builtin/bash/internal.h"
#include "tool/builtin/bash/safety/command_parse.h"
#include "tool/call_context.h"
#include "tool/input.h"

namespace quarn::bash {
namespace {

constexpr std::string_view kRunInBackground = "run_in_background";

constexpr std::string_view kKnownKeys[] = {"command",
                                           "timeout",
                                           "description",
                                           "dangerouslyDisableSandbox",
                                           tool::kPermissionModeKey,
                                           tool::kRequireSandboxKey,
                                           tool::kSimulatedSedEditKey};

platform::Error unknownField(std::string_view key) {
  return platform::Error("unrecognized input field " + platform::Quote(key));
}

}  // namespace

std::optional<double> semanticNumberValue(const jsonvalue::Value& v) {
  if (v.IsString()) {
    static const auto decimal = platform::Regex::MustCompile(R"(^-?\d+(\.\d+)?$)");
    const std::string_view text = platform::TrimSpaceView(v.AsString());
    if (!decimal.Match(text)) return std::nullopt;
    const auto parsed = platform::ParseFloat(text);
    if (!parsed.ok() || !std::isfinite(parsed.value)) return std::nullopt;
    return parsed.value;
  }
  if (v.IsSignedInt()) return static_cast<double>(v.AsInt64());
  if (v.IsUnsignedInt()) return static_cast<double>(v.AsUint64());
  if (v.IsNumber()) {
    const auto parsed = platform::ParseFloat(v.NumberText());
    if (!parsed.ok() || !std::isfinite(parsed.value)) return std::nullopt;
    return parsed.value;
  }
  if (v.IsNativeFloat() && std::isfinite(v.AsDouble())) return v.AsDouble();
  return std::nullopt;
}

bool backgroundTasksDisabled() {
  return env::Truthy(platform::GetenvOr("QUARN_DISABLE_BACKGROUND_TASKS", ""));
}

bool monitorToolEnabled() {
  return env::Truthy(platform::GetenvOr("MONITOR_TOOL", "")) ||
         env::Truthy(platform::GetenvOr("QUARN_MONITOR_TOOL", ""));
}

platform::Result<void> validateInputShape(const jsonvalue::Object& input) {
  const bool background = !backgroundTasksDisabled();
  if (!background && input.Has(kRunInBackground)) {
    return std::unexpected(unknownField(kRunInBackground));
  }
  for (const auto& member : input) {
    bool known = background && member.key == kRunInBackground;
    for (auto k : kKnownKeys) known = known || member.key == k;
    if (!known) return std::unexpected(unknownField(member.key));
  }
  for (std::string_view key : {std::string_view("command"), std::string_view("description"), tool::kPermissionModeKey}) {
    const jsonvalue::Value& v = input.Get(key);
    if (v.IsPresent() && !v.IsString()) {
      return platform::Fail(std::string(key) + " must be a string");
    }
  }
  std::vector<std::string_view> booleans;
  if (background) booleans.push_back(kRunInBackground);
  booleans.push_back("dangerouslyDisableSandbox");
  for (auto key : booleans) {
    const jsonvalue::Value& v = input.Get(key);
    if (!v.IsPresent() || v.IsBool()) continue;
    if (v.IsString()) {
      const std::string_view text = platform::TrimSpaceView(v.AsString());
      if (text == "true" || text == "false") continue;
    }
    return platform::Fail(std::string(key) + " must be a boolean");
  }
  auto timeout = timeoutDuration(input, std::chrono::nanoseconds(0));
  if (!timeout) return std::unexpected(timeout.error());
  return {};
}

platform::Result<TimeoutInput> timeoutDuration(const jsonvalue::Object& input,
                                               std::chrono::nanoseconds fallback) {
  const jsonvalue::Value& v = input.Get("timeout");
  if (!v.IsPresent()) return TimeoutInput{fallback, false};
  const auto ms = semanticNumberValue(v);
  if (!ms) return platform::Fail("timeout must be a number");
  if (*ms <= 0) return TimeoutInput{fallback, true};
  // Saturate: a count of nanoseconds beyond 64 bits is the largest duration.
  const double ns = std::trunc(*ms * 1e6);
  constexpr double kMax = 9.2e18;
  if (ns >= kMax) return TimeoutInput{std::chrono::nanoseconds::max(), true};
  return TimeoutInput{std::chrono::nanoseconds(static_cast<int64_t>(ns)), true};
}

std::string detectBlockedSleepPattern(std::string_view command) {
  return detectBlockedSleepPattern(ParsedCommand(command));
}

std::string detectBlockedSleepPattern(const ParsedCommand& command) {
  const auto& segments = command.Segments();
  if (segments.empty()) return {};
  std::vector<std::string> words;
  {
    std::string_view first = platform::TrimSpaceView(segments.front());
    size_t i = 0;
    while (i < first.size()) {
      while (i < first.size() && platform::IsSpace(static_cast<unsigned char>(first[i]))) ++i;
      size_t j = i;
      while (j < first.size() && !platform::IsSpace(static_cast<unsigned char>(first[j]))) ++j;
      if (j > i) words.emplace_back(first.substr(i, j - i));
      i = j;
    }
  }
  if (words.size() != 2 || words[0] != "sleep") return {};
  const auto n = platform::ParseInt(words[1]);
  if (!n.ok() || n.value <= 1) return {};
  std::string rest;
  for (size_t i = 1; i < segments.size(); ++i) {
    if (!rest.empty()) rest += ' ';
    rest += segments[i];
  }
  rest = platform::TrimSpace(rest);
  if (!rest.empty()) return fmt::format("sleep {} followed by: {}", n.value, rest);
  return fmt::format("standalone sleep {}", n.value);
}

platform::Result<void> validateInput(std::string_view command, const jsonvalue::Object& input) {
  return validateInput(ParsedCommand(command), input);
}

platform::Result<void> validateInput(const ParsedCommand& command, const jsonvalue::Object& input) {
  if (!monitorToolEnabled() || backgroundTasksDisabled()) return {};
  if (tool::BoolInput(input, kRunInBackground)) return {};
  const std::string pattern = detectBlockedSleepPattern(command);
  if (pattern.empty()) return {};
  return platform::Fail(
      "Blocked: " + pattern +
      ". Run blocking commands in the background with run_in_background: true; you will get a "
      "completion notification when done. For streaming events, use the Monitor tool. If you "
      "genuinely need a delay, keep it under 2 seconds");
}

}  // namespace quarn::bash
