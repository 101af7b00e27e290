#include "tool/builtin/hostext/sendusermessage/run.h"

namespace quarn::hostext::sendusermessage {

platform::Result<tool::Result> Run(const platform::Context&, const AttachmentResolver&, const UserMessageHandler&,
                                   const std::string&, const tool::Request&) {
  return std::unexpected(platform::Error("sendusermessage: not available in this build"));
}

}  // namespace quarn::hostext::sendusermessage
