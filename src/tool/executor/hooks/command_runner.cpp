#include "tool/executor/hooks/command_runner.h"

#include "platform/text/text.h"
#include "protocol/lenient/readers.h"

namespace quarn::hooks {

namespace {

class noCommandRunner final : public CommandRunner {
 public:
  std::vector<MatchedCommand> MatchCommands(std::string_view, std::string_view,
                                            const jsonvalue::Object&,
                                            const std::vector<CommandMatcher>&) override {
    return {};
  }
  CommandResult Execute(const platform::Context&, const ExecutorConfig&,
                        const CommandRun&) override {
    return {};
  }
};

// The entry's argument list; nullopt when it is present but not a list of
// strings.
std::optional<std::vector<std::string>> arguments(const jsonvalue::Object& entry) {
  const jsonvalue::Value* v = entry.Find("args");
  if (v == nullptr || v->IsAbsent()) return std::vector<std::string>{};
  if (const auto* strings = v->AsStringList()) return *strings;
  if (!v->IsList()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& item : v->Items()) {
    if (!item.IsString()) return std::nullopt;
    out.emplace_back(item.AsString());
  }
  return out;
}

}  // namespace

std::shared_ptr<CommandRunner> NoCommandRunner() { return std::make_shared<noCommandRunner>(); }

bool SameCommandMatcher(const CommandMatcher& a, const CommandMatcher& b) {
  using platform::TrimSpaceView;
  return TrimSpaceView(a.Matcher) == TrimSpaceView(b.Matcher) &&
         TrimSpaceView(a.SourceName) == TrimSpaceView(b.SourceName) &&
         TrimSpaceView(a.SourceRoot) == TrimSpaceView(b.SourceRoot);
}

bool SameCommand(const jsonvalue::Object& a, const jsonvalue::Object& b) {
  for (std::string_view key : {"type", "command", "url", "prompt", "model", "shell", "if"}) {
    if (jsonvalue::TrimmedStringValue(a.Get(key)) != jsonvalue::TrimmedStringValue(b.Get(key))) {
      return false;
    }
  }
  auto argsA = arguments(a);
  auto argsB = arguments(b);
  if (!argsA || !argsB || *argsA != *argsB) return false;
  return lenient::MessageBool(a.Get("once")) == lenient::MessageBool(b.Get("once"));
}

}  // namespace quarn::hooks
