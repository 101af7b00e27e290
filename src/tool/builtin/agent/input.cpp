/*
 * Decodes the raw JSON input of an Agent call into an AgentInput, reading key after key and
 * stopping at the first fault. Small typed readers fetch one key apiece and separate an absent
 * key, which gives a default, from one of the wrong type, which is an error naming the key.
 * parseAgentInput calls them in a fixed order, then applies the checks on the value itself. That
 * order decides which error is reported when several keys are wrong: an empty object fails on the
 * description, not on the prompt.
 */
#include "tool/builtin/agent/input.h"

#include <array>
#include <cmath>
#include <limits>

#include "platform/text/text.h"
#include "tool/builtin/agent/definition.h"
#include "tool/input.h"

namespace quarn::agenttool {

namespace {

// The one list behind isAgentPermissionMode; the declared size of 7 has to change along with the
// entries.
constexpr std::array<std::string_view, 7> kPermissionModes = {"default", "acceptEdits", "bypassPermissions", "plan",
                                                              "dontAsk", "auto",        "bubble"};

platform::Error mustBe(std::string_view key, std::string_view what) {
  return platform::Error(std::string(key) + " must be " + std::string(what));
}

// Absent: empty; present and not a string (null included): the key's fault.
platform::Result<std::string> optionalString(const jsonvalue::Object& in, std::string_view key) {
  auto value = tool::OptionalStringInput(in, key);
  if (!value) return std::unexpected(value.error());
  return value->value_or("");
}

// Just an absent key counts as missing; the text is not tested for blanks here.
platform::Result<std::string> requiredString(const jsonvalue::Object& in, std::string_view key) {
  auto value = tool::OptionalStringInput(in, key);
  if (!value) return std::unexpected(value.error());
  if (!*value) return platform::Fail("missing required agent " + std::string(key));
  return **value;
}

// Only a JSON boolean; anything else present, null included, is a fault.
platform::Result<std::optional<bool>> strictBool(const jsonvalue::Object& in, std::string_view key) {
  const jsonvalue::Value* v = in.Find(key);
  // An empty optional lets the caller tell "not given" from an explicit false.
  if (v == nullptr) return std::optional<bool>();
  if (!v->IsBool()) return std::unexpected(mustBe(key, "a boolean"));
  return std::optional<bool>(v->AsBool());
}

// A whole number above zero: a signed integer, or a floating or exact
// number without a fraction; strings, null and everything else fail.
platform::Result<int64_t> positiveInteger(const jsonvalue::Object& in, std::string_view key) {
  const jsonvalue::Value* v = in.Find(key);
  // 0 can stand for "not given" because a given value has to be above zero.
  if (v == nullptr) return 0;
  // Integers are settled without going through a double, so large ones keep their exact value.
  if (v->IsSignedInt()) {
    if (v->AsInt64() > 0) return v->AsInt64();
    return std::unexpected(mustBe(key, "a positive integer"));
  }
  if (v->IsNativeFloat() || v->IsNumber()) {
    std::optional<double> f = jsonvalue::FiniteFloatValue(*v);
    // 3.0 gives 3, while 2.5 fails because trunc changes it. The bound lies just under the int64
    // maximum of about 9.22e18, since casting a double beyond that range is undefined.
    if (f && *f > 0 && std::trunc(*f) == *f && *f < 9.2e18) return static_cast<int64_t>(*f);
  }
  return std::unexpected(mustBe(key, "a positive integer"));
}

platform::Result<jsonvalue::List> listValue(const jsonvalue::Object& in, std::string_view key) {
  const jsonvalue::Value* v = in.Find(key);
  if (v == nullptr) return jsonvalue::List::New();
  // A list may be held in any of three forms; AnySlice brings them to one before the copy is made.
  if (!v->IsList() && !v->IsObjectList() && !v->IsStringList()) return std::unexpected(mustBe(key, "an array"));
  std::optional<jsonvalue::List> items = jsonvalue::AnySlice(*v);
  if (!items) return std::unexpected(mustBe(key, "an array"));
  return jsonvalue::CloneAnySlicePreserveTypedSlices(*items);
}

}  // namespace

bool isAgentPermissionMode(std::string_view mode) {
  for (auto m : kPermissionModes) {
    if (m == mode) return true;
  }
  return false;
}

platform::Result<AgentInput> parseAgentInput(const jsonvalue::Object& in) {
  AgentInput out;
  auto description = requiredString(in, "description");
  if (!description) return std::unexpected(description.error());
  out.Description = std::move(*description);
  auto prompt = requiredString(in, "prompt");
  if (!prompt) return std::unexpected(prompt.error());
  out.Prompt = std::move(*prompt);

  auto subagentType = optionalString(in, "subagent_type");
  if (!subagentType) return std::unexpected(subagentType.error());
  out.SubagentType = platform::TrimSpace(*subagentType);

  auto model = optionalString(in, "model");
  if (!model) return std::unexpected(model.error());
  // Judged as written: blanks around the word or another letter case fail.
  if (!model->empty() && *model != "small" && *model != "medium" && *model != "large") {
    return platform::Fail("model must be one of small, medium, large");
  }
  // What gets here is empty or exactly one of the three words, so the trim changes nothing.
  out.Model = platform::TrimSpace(*model);

  auto name = optionalString(in, "name");
  if (!name) return std::unexpected(name.error());
  out.Name = platform::TrimSpace(*name);

  auto cwd = optionalString(in, "cwd");
  if (!cwd) return std::unexpected(cwd.error());
  out.CWD = platform::TrimSpace(*cwd);
  // Tested after trimming: " /tmp " is accepted as "/tmp", a blank text counts as not given, and
  // "src" fails.
  if (!out.CWD.empty() && !out.CWD.starts_with('/')) return platform::Fail("cwd must be an absolute path");

  auto isolation = optionalString(in, "isolation");
  if (!isolation) return std::unexpected(isolation.error());
  out.Isolation = platform::TrimSpace(*isolation);
  if (!out.Isolation.empty() && out.Isolation != "remote") return platform::Fail("isolation must be remote");

  auto maxTurns = positiveInteger(in, kInputMaxTurns);
  if (!maxTurns) return std::unexpected(maxTurns.error());
  out.MaxTurns = *maxTurns;

  auto mode = optionalString(in, "mode");
  if (!mode) return std::unexpected(mode.error());
  // The untrimmed text is judged, so " plan" fails although the field is trimmed below.
  if (!mode->empty() && !isAgentPermissionMode(*mode)) return platform::Fail("mode must be a valid permission mode");
  out.Mode = platform::TrimSpace(*mode);

  // With background tasks off, even a wrongly typed run_in_background raises no fault and the
  // field stays false.
  if (!BackgroundTasksDisabled()) {
    auto background = strictBool(in, "run_in_background");
    if (!background) return std::unexpected(background.error());
    out.RunInBackground = background->value_or(false);
  }
  auto canRead = strictBool(in, kInputCanReadOutputFile);
  if (!canRead) return std::unexpected(canRead.error());
  // Stays optional: Run picks its own default when the key is absent, but obeys an explicit false.
  out.CanReadOutputFile = *canRead;

  auto forkMessages = listValue(in, kInputForkContextMessages);
  if (!forkMessages) return std::unexpected(forkMessages.error());
  out.ForkContextMessages = std::move(*forkMessages);

  auto forkPrompt = optionalString(in, kInputForkParentSystemPrompt);
  if (!forkPrompt) return std::unexpected(forkPrompt.error());
  // A blank prompt becomes empty here, so it does not turn the call into a fork in Run.
  out.ForkParentSystemPrompt = platform::TrimSpace(*forkPrompt);

  // Pairs a key with the address of its field, so the flags share one strict check; an absent flag
  // becomes false.
  for (auto [key, field] : {std::pair{kInputIsFork, &out.IsFork}, std::pair{kInputCoordinatorMode, &out.CoordinatorMode},
                            std::pair{kInputEnableSummarization, &out.EnableSummarization}}) {
    auto flag = strictBool(in, key);
    if (!flag) return std::unexpected(flag.error());
    *field = flag->value_or(false);
  }
  return out;
}

}  // namespace quarn::agenttool
