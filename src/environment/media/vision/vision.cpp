/*
 * Hands back a copy of the message list it receives, whatever the model or context, so the
 * caller's list stays untouched; New moves the clients and model name into a shared Runtime and
 * copies the environment map.
 */
#include "environment/media/vision/vision.h"

namespace quarn::vision {

platform::Result<std::vector<provider::Message>> Runtime::PreprocessMessages(
    const platform::Context&, std::string_view, const std::vector<provider::Message>& messages,
    std::string_view) const {
  return messages;
}

std::shared_ptr<Runtime> New(std::shared_ptr<provider::Client> auxiliary, std::string auxiliaryModel,
                             const env::Map& env, std::shared_ptr<platform::http::Client>,
                             std::shared_ptr<provider::Client> main) {
  return std::make_shared<Runtime>(std::move(auxiliary), std::move(auxiliaryModel), env, std::move(main));
}

}  // namespace quarn::vision
