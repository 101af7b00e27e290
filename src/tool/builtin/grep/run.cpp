#include "tool/builtin/grep/run.h"

namespace quarn::grep {

platform::Result<tool::Result> RunGrep(const platform::Context&, const std::string&, const PathFunction&,
                                       const PathFunction&, int, const tool::Request&,
                                       const std::vector<Option>&) {
  return std::unexpected(platform::Error("grep: not available in this build"));
}

}  // namespace quarn::grep
