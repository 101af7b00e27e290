#pragma once

// The image pre-processor for models without vision: the executor and the
// query loop of a session share one.

#include <memory>
#include <string_view>
#include <vector>

#include "platform/context/context.h"
#include "platform/error/error.h"
#include "provider/request.h"

namespace quarn::vision {

class Runtime {
 public:
  virtual ~Runtime() = default;
  // An empty list comes back unchanged.
  virtual platform::Result<std::vector<provider::Message>> PreprocessMessages(
      const platform::Context& ctx, std::string_view text,
      const std::vector<provider::Message>& messages, std::string_view workingDirectory) = 0;
};

// Hands every message list back unchanged.
std::shared_ptr<Runtime> NewPassThrough();

}  // namespace quarn::vision
