#include "tool/builtin/discoverskills/run.h"

namespace quarn::discoverskills {

platform::Result<tool::Result> Run(const std::shared_ptr<skill::Discovery>&, const tool::Request&,
                                   const skill::DiscoverConfig&) {
  return std::unexpected(platform::Error("discoverskills: not available in this build"));
}

}  // namespace quarn::discoverskills
