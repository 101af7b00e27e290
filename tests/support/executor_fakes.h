#pragma once

// Fakes of the executor's seams: a web provider whose environment update
// fails, and a tool search that counts the indexes it builds.

#include <atomic>
#include <memory>

#include "tool/builtin/web/provider/provider.h"
#include "tool/executor/runtime.h"

namespace quarn::testing {

class FailingWebProvider final : public web::Provider {
 public:
  platform::Result<std::pair<jsonvalue::Object, bool>> Fetch(const platform::Context&,
                                                             const jsonvalue::Object&) override {
    return std::pair<jsonvalue::Object, bool>{jsonvalue::Object{}, false};
  }
  platform::Result<jsonvalue::List> Search(const platform::Context&, const jsonvalue::Object&) override {
    return jsonvalue::List::New();
  }
  platform::Result<void> UpdateEnvironment(const env::Map&) override {
    ++calls;
    return std::unexpected(platform::Error("web: provider refused"));
  }
  std::atomic<int> calls{0};
};

class CountingToolSearch final : public executor::ToolSearchService {
 public:
  std::shared_ptr<executor::ToolSearchIndex> NewIndex(
      const std::vector<toolsearch::Definition>&) override {
    ++indexes;
    return std::make_shared<executor::ToolSearchIndex>();
  }
  platform::Result<tool::Result> RunWithIndex(int64_t budget, const std::vector<std::string>&,
                                              const std::string& mode,
                                              const std::vector<toolsearch::Definition>&,
                                              const tool::Request&,
                                              const std::shared_ptr<executor::ToolSearchIndex>& index) override {
    lastBudget = budget;
    lastMode = mode;
    lastIndex = index;
    return tool::Result{};
  }
  int indexes = 0;
  int64_t lastBudget = 0;
  std::string lastMode;
  std::shared_ptr<executor::ToolSearchIndex> lastIndex;
};

}  // namespace quarn::testing
