#pragma once

// The image pre-processor for models without vision: an auxiliary model
// describes images for the main one. Until the media tools fill it in, it
// hands every message list back unchanged.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "config/env/env.h"
#include "platform/context/context.h"
#include "platform/error/error.h"
#include "provider/client.h"
#include "provider/request.h"

namespace quarn::platform::http {
class Client;
}  // namespace quarn::platform::http

namespace quarn::vision {

class Runtime {
 public:
  Runtime(std::shared_ptr<provider::Client> auxiliary, std::string auxiliaryModel, env::Map env,
          std::shared_ptr<provider::Client> main)
      : auxiliary_(std::move(auxiliary)),
        auxiliaryModel_(std::move(auxiliaryModel)),
        env_(std::move(env)),
        main_(std::move(main)) {}

  platform::Result<std::vector<provider::Message>> PreprocessMessages(
      const platform::Context& ctx, std::string_view text, const std::vector<provider::Message>& messages,
      std::string_view cwd) const;

  const std::shared_ptr<provider::Client>& Auxiliary() const { return auxiliary_; }
  const std::string& AuxiliaryModel() const { return auxiliaryModel_; }
  const env::Map& Env() const { return env_; }
  const std::shared_ptr<provider::Client>& Main() const { return main_; }

 private:
  std::shared_ptr<provider::Client> auxiliary_;
  std::string auxiliaryModel_;
  env::Map env_;
  std::shared_ptr<provider::Client> main_;
};

// Never fails. |httpClient| and the source resolver are not used yet.
std::shared_ptr<Runtime> New(std::shared_ptr<provider::Client> auxiliary, std::string auxiliaryModel,
                             const env::Map& env, std::shared_ptr<platform::http::Client> httpClient,
                             std::shared_ptr<provider::Client> main);

}  // namespace quarn::vision
