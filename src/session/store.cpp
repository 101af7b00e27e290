#include "session/store.h"

namespace quarn::session {

namespace {

class emptyStore final : public Store {
 public:
  platform::Result<std::optional<Log>> LoadLog(std::string_view, std::string_view) override {
    return std::optional<Log>();
  }
};

}  // namespace

std::shared_ptr<Store> NewStore(std::string_view) { return std::make_shared<emptyStore>(); }

std::optional<std::string> RecoverPlanContentFromMessages(const std::vector<jsonvalue::Object>&) {
  return std::nullopt;
}

}  // namespace quarn::session
