// Inline prompt commands: a slash command naming a command file or an inline
// skill goes to the model with the command's expansion (the shadow) after
// the user's own message.

#include "agent/runtime/prompt_commands.h"

#include "agent/runtime/commands.h"
#include "agent/runtime/commands_internal.h"
#include "agent/context/state.h"
#include "agent/runtime/slash_command_turns.h"
#include "session/recorder.h"
#include "tool/executor/runtime.h"
#include "agent/runtime/short_circuit.h"
#include "agent/runtime/system_messages.h"
#include "agent/runtime/system_messages_internal.h"
#include "platform/text/text.h"
#include "protocol/jsonvalue/value.h"

namespace quarn::runtime {

namespace {

bool isPromptBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// "[" counts as a continuation so that an argument named ARGUMENTS does not consume the start of
// "$ARGUMENTS[0]".
bool isPlaceholderContinuation(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '[';
}

// One pass from left to right that does not search the inserted text again, so a |to| containing
// |from| cannot loop. An empty |from| gives the text back unchanged.
std::string replaceEvery(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  size_t cursor = 0;
  size_t pos;
  while (!from.empty() && (pos = text.find(from, cursor)) != std::string_view::npos) {
    out.append(text.substr(cursor, pos - cursor));
    out.append(to);
    cursor = pos + from.size();
  }
  out.append(text.substr(cursor));
  return out;
}

std::string indexedForm(size_t i) { return "$ARGUMENTS[" + std::to_string(i) + "]"; }
std::string dollarForm(size_t i) { return "$" + std::to_string(i); }

// Takes a typed string list or a general list; a value of another kind gives no names. Empty names
// are dropped, so the names after them move up a position, and position is what pairs a name with
// its argument.
std::vector<std::string> argumentNamesOf(const jsonvalue::Value& raw) {
  std::vector<std::string> out;
  if (const auto* typed = raw.AsStringList()) {
    for (const auto& s : *typed) {
      if (!s.empty()) out.push_back(s);
    }
    return out;
  }
  if (!raw.IsList()) return out;
  for (const jsonvalue::Value& item : raw.Items()) {
    std::string text = jsonvalue::StringValue(item);
    if (!text.empty()) out.push_back(std::move(text));
  }
  return out;
}

}  // namespace

std::vector<std::string> parsePromptCommandArguments(std::string_view raw) {
  std::vector<std::string> out;
  std::string_view text = platform::TrimSpaceView(raw);
  std::string token;
  char quote = 0;
  // Ends the current token. Blanks are trimmed before the quotes are stripped, so those inside the
  // quotes survive: `" a "` gives " a " with both spaces. A token of nothing but quotes, such as
  // `""`, adds no argument.
  auto flush = [&] {
    std::string_view t = platform::TrimSpaceView(token);
    while (!t.empty() && (t.front() == '"' || t.front() == '\'')) t.remove_prefix(1);
    while (!t.empty() && (t.back() == '"' || t.back() == '\'')) t.remove_suffix(1);
    if (!t.empty()) out.emplace_back(t);
    token.clear();
  };
  for (char c : text) {
    // Inside quotes, blanks and the other kind of quote are ordinary characters: `a "b 'c" d`
    // gives a, b 'c and d. A quote left open runs to the end of the text.
    if (quote != 0) {
      token += c;
      if (c == quote) quote = 0;
      continue;
    }
    if (isPromptBlank(c)) {
      flush();
      continue;
    }
    token += c;
    if (c == '"' || c == '\'') quote = c;
  }
  // The trimmed text ends without a blank, so the last token is still pending here.
  flush();
  return out;
}

std::string replaceNamedArgumentPlaceholder(std::string_view text, std::string_view name, std::string_view value) {
  const std::string placeholder = "$" + std::string(name);
  if (text.find(placeholder) == std::string_view::npos) return std::string(text);
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    if (text.compare(i, placeholder.size(), placeholder) == 0) {
      size_t after = i + placeholder.size();
      // For the name "file", "$file.txt" is filled but "$filename" is left for a longer name to
      // match.
      if (after >= text.size() || !isPlaceholderContinuation(text[after])) {
        out.append(value);
        i = after;
        continue;
      }
    }
    out += text[i];
    ++i;
  }
  return out;
}

// Indexes start at zero: with the arguments x and y, "$0" becomes x and "$ARGUMENTS[1]" becomes y.
// Placeholders for indexes past the list are not touched here.
std::string replaceIndexedArgumentPlaceholders(std::string_view text, const std::vector<std::string>& arguments) {
  std::string out(text);
  for (size_t i = 0; i < arguments.size(); ++i) {
    out = replaceEvery(out, indexedForm(i), arguments[i]);
    out = replaceEvery(out, dollarForm(i), arguments[i]);
  }
  return out;
}

// Fills named placeholders first, then indexed ones, and the bare "$ARGUMENTS" last. That one is a
// prefix of "$ARGUMENTS[0]", so filling it earlier would leave a stray "[0]" behind the inserted
// text.
std::string substitutePromptCommandArguments(std::string_view rawBody, std::string_view args,
                                             const std::vector<std::string>& names) {
  const std::string body = platform::TrimSpace(rawBody);
  if (body.empty()) return {};
  const std::vector<std::string> arguments = parsePromptCommandArguments(args);
  std::string text = body;
  for (size_t i = 0; i < names.size(); ++i) {
    std::string name = platform::TrimSpace(names[i]);
    if (name.empty()) continue;
    // A name beyond the given arguments is filled with nothing, so its placeholder does not reach
    // the model.
    text = replaceNamedArgumentPlaceholder(text, name, i < arguments.size() ? arguments[i] : std::string());
  }
  text = replaceIndexedArgumentPlaceholders(text, arguments);
  // Without arguments the indexed placeholders are blanked, counting up from 0 and stopping at the
  // first index that occurs in neither form.
  if (arguments.empty()) {
    for (size_t n = 0;; ++n) {
      const std::string indexed = indexedForm(n), dollar = dollarForm(n);
      if (text.find(indexed) == std::string::npos && text.find(dollar) == std::string::npos) break;
      text = replaceEvery(replaceEvery(text, indexed, ""), dollar, "");
    }
  }
  // The raw argument text goes in here, with its quotes and spacing, not the parsed tokens.
  text = replaceEvery(text, "$ARGUMENTS", args);
  // An unchanged text means that no placeholder took the arguments, so they are appended rather
  // than lost: the body "Fix it" with "now" becomes "Fix it", a blank line and "ARGUMENTS: now".
  if (text == body && !platform::IsBlank(args)) text += "\n\nARGUMENTS: " + std::string(args);
  return text;
}

// An empty optional means the payload is not an inline prompt command with something to expand; an
// error means that resolving the skill or building a message failed. Nothing is added to the
// conversation here, which is left to applyPromptCommandShadow.
platform::Result<std::optional<PromptCommandShadow>> SlashCommandTurns::buildPromptCommandShadow(
    const jsonvalue::Object& payload) const {
  using Shadow = std::optional<PromptCommandShadow>;
  std::optional<SlashCommandInvocation> invocation = extractSlashCommandInvocation(payload);
  if (!invocation) return Shadow{};
  std::optional<protocol::SlashCommandInfo> command = links_.FindCommand(invocation->Name);
  if (!command || !isInlinePromptCommand(*command)) return Shadow{};
  const jsonvalue::Object& raw = command->Raw;
  const std::string payloadSessionID =
      payload.IsNull() ? std::string() : jsonvalue::TrimmedStringValue(payload.Get("session_id"));
  const jsonvalue::Value* runtimeSkill = raw.IsNull() ? nullptr : raw.Find("runtimeSkill");
  // Just a real boolean true selects the skill path, where the text comes from the resolved skill
  // and this command's own body is not used.
  if (runtimeSkill != nullptr && runtimeSkill->IsBool() && runtimeSkill->AsBool()) {
    return buildSkillCommandShadow(platform::Context::Background(), invocation->Name, invocation->Args,
                                   payloadSessionID);
  }
  const std::string body = raw.IsNull() ? std::string() : jsonvalue::TrimmedStringValue(raw.Get("body"));
  if (body.empty()) return Shadow{};
  std::string sessionID = payloadSessionID;
  // The payload's session wins; the current session stands in when the payload names none.
  if (sessionID.empty() && links_.Session) sessionID = platform::TrimSpace(links_.Session->CurrentSessionID(""));
  std::string expanded = substitutePromptCommandArguments(body, invocation->Args, argumentNamesOf(raw.Get("argNames")));

  auto input = decodeLocalUserMessage(sessionID, randomRuntimeUUID(),
                                      formatCommandInput(invocation->Name, invocation->Args), false, false);
  if (!input) return std::unexpected(input.error());
  auto expansion = decodeLocalUserMessage(sessionID, randomRuntimeUUID(), expanded, true, false);
  if (!expansion) return std::unexpected(expansion.error());
  PromptCommandShadow shadow;
  shadow.effort = jsonvalue::TrimmedStringValue(raw.Get("effort"));
  shadow.model = jsonvalue::TrimmedStringValue(raw.Get("model"));
  // The order matters: the messages are appended as listed, so the typed command precedes its
  // expansion.
  shadow.messages = {std::move(*input), std::move(*expansion)};
  return Shadow{std::move(shadow)};
}

platform::Result<std::optional<PromptCommandShadow>> SlashCommandTurns::buildSkillCommandShadow(
    const platform::Context& ctx, std::string_view name, std::string_view args, std::string_view sessionID) const {
  using Shadow = std::optional<PromptCommandShadow>;
  if (!links_.Tools) return Shadow{};
  auto [skill, found, ran] = links_.Tools->skills().ResolveSlashSkill(ctx, name, args, sessionID);
  // Checked before |found|, so that a failed resolution is reported as an error and not taken for
  // an unknown skill.
  if (!ran) return std::unexpected(ran.error());
  // A skill that users may not invoke is answered like one that does not exist.
  if (!found || !skill.UserInvocable) return Shadow{};
  auto input = decodeLocalUserMessage(sessionID, randomRuntimeUUID(), formatCommandInput(name, args), false, false);
  if (!input) return std::unexpected(input.error());
  auto expansion = decodeLocalUserMessage(sessionID, randomRuntimeUUID(), skill.Content, true, false);
  if (!expansion) return std::unexpected(expansion.error());
  PromptCommandShadow shadow;
  shadow.effort = platform::TrimSpace(skill.Effort);
  shadow.model = platform::TrimSpace(skill.Model);
  shadow.messages = {std::move(*input), std::move(*expansion)};
  return Shadow{std::move(shadow)};
}

// Puts a built shadow into effect; without a shadow or a conversation it does nothing. A blank
// model or effort sets no override, and the overrides are applied before the messages are
// appended.
void SlashCommandTurns::applyPromptCommandShadow(const std::optional<PromptCommandShadow>& shadow) const {
  std::shared_ptr<context::State> conversation = links_.Conversation ? links_.Conversation() : nullptr;
  if (!shadow || !conversation) return;
  if (!platform::IsBlank(shadow->model)) conversation->ApplyTurnModelOverride(shadow->model);
  if (!platform::IsBlank(shadow->effort)) conversation->ApplyTurnEffort(shadow->effort);
  for (const protocol::ReceivedMessage& m : shadow->messages) conversation->AppendMutableMessage(m);
}

}  // namespace quarn::runtime
