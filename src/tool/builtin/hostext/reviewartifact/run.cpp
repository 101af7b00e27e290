#include "tool/builtin/hostext/reviewartifact/run.h"

namespace quarn::hostext::reviewartifact {

platform::Result<tool::Result> Run(const tool::Request&) {
  return std::unexpected(platform::Error("reviewartifact: not available in this build"));
}

}  // namespace quarn::hostext::reviewartifact
