/*
 * Keeps the set of already loaded instruction paths behind one mutex; marking and lookup trim a
 * path the same way, so surrounding blanks never matter, while links and other spellings stay
 * distinct.
 */
#include "prompt/instructions.h"

#include "platform/text/text.h"

namespace quarn::prompt {


bool Runtime::MarkLoaded(std::string_view path) {
  std::string trimmed = platform::TrimSpace(path);
  if (trimmed.empty()) return false;
  std::lock_guard lock(mu_);
  return loaded_.insert(std::move(trimmed)).second;
}

bool Runtime::IsLoaded(std::string_view path) const {
  std::string trimmed = platform::TrimSpace(path);
  std::lock_guard lock(mu_);
  return loaded_.contains(trimmed);
}

bool MarkLoaded(Runtime* runtime, std::string_view path) {
  return runtime != nullptr && runtime->MarkLoaded(path);
}

}  // namespace quarn::prompt
