/*
 * Answers each call with the same error and reads none of its arguments.
 */
#include "tool/builtin/config/run.h"

namespace quarn::configtool {

platform::Result<tool::Result> Run(const platform::Context&, const std::string&, const std::string&,
                                   const tool::Request&) {
  return std::unexpected(platform::Error("config: not available in this build"));
}

}  // namespace quarn::configtool
