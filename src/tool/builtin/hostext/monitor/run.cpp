#include "tool/builtin/hostext/monitor/run.h"

namespace quarn::hostext::monitor {

platform::Result<tool::Result> Run(const platform::Context&, const BackgroundBashRunner&, const tool::Request&) {
  return std::unexpected(platform::Error("monitor: not available in this build"));
}

}  // namespace quarn::hostext::monitor
