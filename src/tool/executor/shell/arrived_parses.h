#pragma once

// ArrivedCommandParses: the parses of Bash commands made when their calls
// arrived (the streaming executor's concurrency check), kept for the
// permission check of the same call, so that a command's text is split and
// read once per call. The permission check judges from its own program scope
// and looks at the disk again (bash::ParsedCommand's rescoping constructor):
// only what the text alone decides is reused, so a parse serves every check
// of the same text (the ask rules' test too). The newest kMaxKept texts are
// kept; a call whose permission check never comes (a hook decided, the turn
// ended) ages out.

#include <deque>
#include <memory>
#include <string_view>

#include "tool/executor/guarded.h"

namespace quarn::bash {
class ParsedCommand;
struct ProgramScope;
}  // namespace quarn::bash

namespace quarn::executor {

class ArrivedCommandParses {
 public:
  static constexpr size_t kMaxKept = 64;

  // Replaces a kept parse of the same text.
  void keep(std::shared_ptr<const bash::ParsedCommand> parsed) const;
  // The parse kept for |command|'s text; null when none is kept.
  std::shared_ptr<const bash::ParsedCommand> find(std::string_view command) const;
  // |command| judged from |scope|: the split of the parse kept for the same
  // text, or a new parse when none is kept.
  bash::ParsedCommand parse(std::string_view command, bash::ProgramScope scope) const;

 private:
  mutable Guarded<std::deque<std::shared_ptr<const bash::ParsedCommand>>> kept_;
};

}  // namespace quarn::executor
