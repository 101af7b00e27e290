#include "tool/builtin/syntheticoutput/run.h"

namespace quarn::syntheticoutput {

platform::Result<tool::Result> Run(const platform::Context&, const jsonvalue::Object&, const tool::Request&) {
  return std::unexpected(platform::Error("syntheticoutput: not available in this build"));
}

}  // namespace quarn::syntheticoutput
