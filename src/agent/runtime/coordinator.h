#pragma once

// Coordinator mode: whether the session runs in it, the tools its workers
// get and the context the coordinator is told of them.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quarn::bootstrap {
class State;
}
namespace quarn::executor {
class Runtime;
}

namespace quarn::runtime {

class Coordinator {
 public:
  struct Links {
    std::shared_ptr<bootstrap::State> Bootstrap;
    std::shared_ptr<executor::Runtime> Tools;
  };

  explicit Coordinator(Links links) : links_(std::move(links)) {}
  Coordinator(const Coordinator&) = delete;
  Coordinator& operator=(const Coordinator&) = delete;

  std::string coordinatorAppendSystemPrompt() const;
  std::optional<std::map<std::string, std::string, std::less<>>> coordinatorUserContext() const;
  std::vector<std::string> coordinatorWorkerTools() const;
  bool coordinatorMode() const;

 private:
  Links links_;
};

}  // namespace quarn::runtime
