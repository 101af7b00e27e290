#include "environment/media/vision.h"

namespace quarn::vision {

namespace {

class passThrough final : public Runtime {
 public:
  platform::Result<std::vector<provider::Message>> PreprocessMessages(
      const platform::Context&, std::string_view, const std::vector<provider::Message>& messages,
      std::string_view) override {
    return messages;
  }
};

}  // namespace

std::shared_ptr<Runtime> NewPassThrough() { return std::make_shared<passThrough>(); }

platform::Result<std::vector<provider::Message>> CollaboratorRuntime::PreprocessMessages(
    const platform::Context&, std::string_view, const std::vector<provider::Message>& messages, std::string_view) {
  return messages;
}

std::shared_ptr<CollaboratorRuntime> New(Collaborators collaborators) {
  return std::make_shared<CollaboratorRuntime>(std::move(collaborators));
}

}  // namespace quarn::vision
