#pragma once

// The image pre-processor for models without vision: the executor and the
// query loop of a session share one.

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
  virtual ~Runtime() = default;
  // An empty list comes back unchanged.
  virtual platform::Result<std::vector<provider::Message>> PreprocessMessages(
      const platform::Context& ctx, std::string_view text,
      const std::vector<provider::Message>& messages, std::string_view workingDirectory) = 0;
};

// Hands every message list back unchanged.
std::shared_ptr<Runtime> NewPassThrough();

// What a session's vision runtime is built from: the auxiliary client and
// model that describe images (absent: none), the session environment, and
// the session's main client.
struct Collaborators {
  std::shared_ptr<provider::Client> Auxiliary;
  std::string AuxiliaryModel;
  env::Map Env;
  std::shared_ptr<platform::http::Client> HTTPClient;
  std::shared_ptr<provider::Client> Main;
};

// A runtime over its collaborators; until images are described it passes
// every message list through.
class CollaboratorRuntime final : public Runtime {
 public:
  explicit CollaboratorRuntime(Collaborators collaborators) : collaborators_(std::move(collaborators)) {}
  platform::Result<std::vector<provider::Message>> PreprocessMessages(
      const platform::Context& ctx, std::string_view text, const std::vector<provider::Message>& messages,
      std::string_view workingDirectory) override;
  const Collaborators& collaborators() const { return collaborators_; }

 private:
  Collaborators collaborators_;
};

// Never fails.
std::shared_ptr<CollaboratorRuntime> New(Collaborators collaborators);

}  // namespace quarn::vision
