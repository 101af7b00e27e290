#include "tool/builtin/bash/definition.h"

#include <algorithm>

#include "fmt/format.h"
#include "platform/env/env.h"
#include "platform/text/text.h"
#include "tool/builtin/bash/internal.h"
#include "tool/builtin/bash/validation.h"

namespace quarn::bash {
namespace {

constexpr int64_t kDefaultTimeoutMs = 120000;
constexpr int64_t kMaxTimeoutFloorMs = 600000;

constexpr std::string_view kDescriptionText =
    "Clear, concise description of what this command does in active voice. Never use words like "
    "\"complex\" or \"risk\" in the description - just describe what it does.\n\n"
    "For simple commands (git, npm, standard CLI tools), keep it brief (5-10 words):\n"
    "- ls → \"List files in current directory\"\n"
    "- git status → \"Show working tree status\"\n"
    "- npm install → \"Install package dependencies\"\n\n"
    "For commands that are harder to parse at a glance (piped commands, obscure flags, etc.), add "
    "enough context to clarify what it does:\n"
    "- find . -name \"*.tmp\" -exec rm {} \\; → \"Find and delete all .tmp files recursively\"\n"
    "- git reset --hard origin/main → \"Discard all local changes and match remote main\"\n"
    "- curl -s url | jq '.data[]' → \"Fetch JSON from URL and extract data array elements\"";

int64_t defaultTimeoutMilliseconds() {
  const int64_t d = positiveEnvInt("BASH_DEFAULT_TIMEOUT_MS");
  return d > 0 ? d : kDefaultTimeoutMs;
}

}  // namespace

int64_t positiveEnvInt(std::string_view name) {
  const auto parsed = platform::ParseInt(platform::TrimSpaceView(platform::GetenvOr(name, "")));
  return parsed.ok() && parsed.value > 0 ? parsed.value : 0;
}

std::chrono::milliseconds DefaultTimeout() { return std::chrono::milliseconds(defaultTimeoutMilliseconds()); }

int64_t maxTimeoutMilliseconds() {
  const int64_t d = defaultTimeoutMilliseconds();
  const int64_t m = positiveEnvInt("BASH_MAX_TIMEOUT_MS");
  if (m == 0) return std::max(kMaxTimeoutFloorMs, d);
  return std::max(m, d);
}

std::chrono::milliseconds MaxTimeout() { return std::chrono::milliseconds(maxTimeoutMilliseconds()); }

tool::JSONSchema InputSchema() {
  auto prop = [](std::string name, std::string type, std::string description) {
    tool::NamedProp p;
    p.Name = std::move(name);
    p.Prop.Type = std::move(type);
    p.Prop.Description = std::move(description);
    return p;
  };
  tool::Props props{
      prop("command", "string", "The command to execute"),
      prop("timeout", "number", fmt::format("Optional timeout in milliseconds (max {})", maxTimeoutMilliseconds())),
      prop("description", "string", std::string(kDescriptionText)),
      prop("dangerouslyDisableSandbox", "boolean",
           "Set this to true to dangerously override sandbox mode and run commands without sandboxing."),
  };
  if (!backgroundTasksDisabled()) {
    props.push_back(prop("run_in_background", "boolean",
                         "Set to true to run this command in the background. You will be notified when the "
                         "command completes."));
  }
  return tool::ObjectSchema(props, {"command"});
}

tool::Definition Definition() {
  tool::Definition d;
  d.Name = "Bash";
  d.Source = std::string(tool::kSourceBuiltin);
  d.Description = SimplePrompt();
  d.ModelInputSchema = InputSchema;
  d.RequiresPermission = true;
  d.CancelSiblingsOnError = true;
  d.ConcurrencySafe = false;
  d.InterruptBehavior = std::string(tool::kInterruptCancel);
  d.Annotations = jsonvalue::Object::New();
  d.Annotations.Set(tool::kAnnotationSearchHint, "execute shell commands");
  d.Annotations.Set("diredizar/maxResultSizeChars", 30000);
  return d;
}

}  // namespace quarn::bash
