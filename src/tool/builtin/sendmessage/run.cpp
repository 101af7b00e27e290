#include "tool/builtin/sendmessage/run.h"

namespace quarn::sendmessage {

platform::Result<tool::Result> Run(const platform::Context&, const tool::Request&, const Env&) {
  return std::unexpected(platform::Error("sendmessage: not available in this build"));
}

}  // namespace quarn::sendmessage
