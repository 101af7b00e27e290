#include "tool/builtin/web/provider/provider.h"

namespace quarn::web {

namespace {

class searchService final : public Provider {
 public:
  explicit searchService(env::Map environment) : env_(std::move(environment)) {}

  platform::Result<std::pair<jsonvalue::Object, bool>> Fetch(const platform::Context&,
                                                             const jsonvalue::Object&) override {
    return std::unexpected(platform::Error("web: no fetch provider configured"));
  }
  platform::Result<jsonvalue::List> Search(const platform::Context&,
                                           const jsonvalue::Object&) override {
    return std::unexpected(platform::Error("web: no search provider configured"));
  }
  platform::Result<void> UpdateEnvironment(const env::Map& changes) override {
    if (changes.empty()) return {};
    std::lock_guard lock(mu_);
    for (const auto& [k, v] : changes) env_[k] = v;
    return {};
  }

 private:
  std::mutex mu_;
  env::Map env_;
};

}  // namespace

std::shared_ptr<Provider> NewSearchServiceFromEnv(const env::Map& environment) {
  return std::make_shared<searchService>(environment);
}

}  // namespace quarn::web
