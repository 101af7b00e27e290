#include "tool/builtin/hostext/sleep/run.h"

namespace quarn::hostext::sleep {

platform::Result<tool::Result> Run(const platform::Context&, std::chrono::milliseconds, const tool::Request&) {
  return std::unexpected(platform::Error("sleep: not available in this build"));
}

}  // namespace quarn::hostext::sleep
