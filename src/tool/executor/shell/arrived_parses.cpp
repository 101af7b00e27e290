/*
 * Keeps a bounded queue of parsed Bash commands, told apart by their text, behind one lock, and
 * builds a command for a new scope from a kept parse when there is one.
 */
#include "tool/executor/shell/arrived_parses.h"

#include <utility>
#include <vector>

#include "tool/builtin/bash/safety/command_parse.h"

namespace quarn::executor {

void ArrivedCommandParses::keep(std::shared_ptr<const bash::ParsedCommand> parsed) const {
  if (!parsed) return;
  auto kept = kept_.lock();
  // Done before the size check, so renewing a text in a full queue evicts no other text and moves
  // this one to the newest end.
  std::erase_if(*kept, [&](const auto& k) { return k->Text() == parsed->Text(); });
  if (kept->size() >= kMaxKept) kept->pop_front();
  kept->push_back(std::move(parsed));
}

std::shared_ptr<const bash::ParsedCommand> ArrivedCommandParses::find(std::string_view command) const {
  std::shared_ptr<const bash::ParsedCommand> found;
  auto kept = kept_.lock();
  for (const auto& k : *kept) {
    if (k->Text() == command) found = k;
  }
  return found;
}

bash::ParsedCommand ArrivedCommandParses::parse(std::string_view command, bash::ProgramScope scope) const {
  if (std::shared_ptr<const bash::ParsedCommand> found = find(command)) {
    return bash::ParsedCommand(*found, std::move(scope));
  }
  return bash::ParsedCommand(command, std::move(scope));
}

}  // namespace quarn::executor
