#include "tool/builtin/hostext/senduserfile/run.h"

namespace quarn::hostext::senduserfile {

platform::Result<tool::Result> Run(const platform::Context&, const UserMessageAttachmentUploader&,
                                   const std::string&, const tool::Request&) {
  return std::unexpected(platform::Error("senduserfile: not available in this build"));
}

}  // namespace quarn::hostext::senduserfile
