#include "tool/builtin/hostext/snip/run.h"

namespace quarn::hostext::snip {

platform::Result<tool::Result> Run(const tool::Request&) {
  return std::unexpected(platform::Error("snip: not available in this build"));
}

}  // namespace quarn::hostext::snip
