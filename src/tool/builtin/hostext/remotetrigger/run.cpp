#include "tool/builtin/hostext/remotetrigger/run.h"

namespace quarn::hostext::remotetrigger {

platform::Result<tool::Result> Run(const platform::Context&, const std::string&, const std::string&,
                                   const RemoteTriggerHandler&, const std::string&, const tool::Request&) {
  return std::unexpected(platform::Error("remotetrigger: not available in this build"));
}

}  // namespace quarn::hostext::remotetrigger
