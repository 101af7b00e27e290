#include "tool/builtin/hostext/pushnotification/run.h"

namespace quarn::hostext::pushnotification {

platform::Result<tool::Result> Run(const platform::Context&, const std::string&, const std::string&,
                                   const PushNotificationHandler&, const std::string&, const tool::Request&) {
  return std::unexpected(platform::Error("pushnotification: not available in this build"));
}

}  // namespace quarn::hostext::pushnotification
