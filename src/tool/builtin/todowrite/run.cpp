#include "tool/builtin/todowrite/run.h"

namespace quarn::todowrite {

platform::Result<std::pair<tool::Result, jsonvalue::List>> Run(const jsonvalue::List&, const tool::Request&) {
  return std::unexpected(platform::Error("todowrite: not available in this build"));
}

}  // namespace quarn::todowrite
