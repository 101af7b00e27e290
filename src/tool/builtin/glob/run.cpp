#include "tool/builtin/glob/run.h"

namespace quarn::glob {

platform::Result<tool::Result> RunGlob(const platform::Context&, const std::string&, const PathFunction&,
                                       const PathFunction&, int, const tool::Request&,
                                       const std::vector<Option>&) {
  return std::unexpected(platform::Error("glob: not available in this build"));
}

}  // namespace quarn::glob
