#pragma once

// Shell snippets in a skill prompt: blocks opened by three backticks and "!",
// and inline "!`...`" at the start or after white space. Each runs through a
// runner that the caller supplies (the session decides its permission) and
// its output takes its place.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/context/context.h"
#include "platform/error/error.h"

namespace quarn::skill {

struct LocalSkill;

struct ShellCommandResult {
  bool IsError = false;
  bool Interrupted = false;
  bool PermissionDenied = false;  // nothing ran
  std::string PermissionMessage;
  std::string Stderr;
  std::string Stdout;
};

// (context, allowed tools, command, shell name, skill name); an error means
// the runner itself failed.
using ShellCommandRunner = std::function<platform::Result<ShellCommandResult>(
    const platform::Context&, const std::vector<std::string>& allowedTools, const std::string& command,
    const std::string& shell, const std::string& skillName)>;

// A prompt cut at its snippets: Literals has one more entry than Outputs, and
// the prompt is Literals[0] Outputs[0] Literals[1] ... with each snippet
// replaced by what it printed.
struct ExpandedPrompt {
  std::vector<std::string> Literals;
  std::vector<std::string> Outputs;

  std::string Join() const;
};

// Runs the snippets of |prompt| in order; the first that is refused, fails
// or is interrupted ends it with its error. |runner| may be empty: a prompt
// with snippets then fails naming the first.
platform::Result<ExpandedPrompt> ExpandShellSnippets(const platform::Context& ctx, std::string_view prompt,
                                                     const ShellCommandRunner& runner, const LocalSkill& skill);

// ExpandShellSnippets joined.
platform::Result<std::string> ExpandShellCommandsInPrompt(const platform::Context& ctx, std::string_view prompt,
                                                          const ShellCommandRunner& runner,
                                                          const LocalSkill& skill);

// The prompt of |skill| for an invocation: the template (base-directory line,
// directory and session placeholders) has its snippets run first, and the
// arguments fill only the template's own text around them, so nothing an
// argument brings can open a snippet and placeholders inside a snippet stay
// as written. Without |expand| no snippet runs (RenderContent).
platform::Result<std::string> RenderInvocationContent(const platform::Context& ctx, const LocalSkill& skill,
                                                      std::string_view args, std::string_view sessionID,
                                                      bool expand, const ShellCommandRunner& runner);

}  // namespace quarn::skill
