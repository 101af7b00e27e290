#include "tool/builtin/viewimage/run.h"

namespace quarn::viewimage {

platform::Result<tool::Result> Run(const platform::Context&, const std::shared_ptr<void>&, const std::string&,
                                   const tool::Request&) {
  return std::unexpected(platform::Error("viewimage: not available in this build"));
}

}  // namespace quarn::viewimage
