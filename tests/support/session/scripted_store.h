#pragma once

// A transcript store for tests: answers LoadLog with the log scripted for a
// session id (nothing for any other id, or the scripted failure) and keeps
// every call.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "session/store.h"

namespace quarn::testing {

class ScriptedStore final : public session::Store {
 public:
  void Script(std::string sessionID, session::Log log);
  void FailWith(std::string message);
  // (session id, working directory) of every LoadLog.
  std::vector<std::pair<std::string, std::string>> Loads() const;

  platform::Result<std::optional<session::Log>> LoadLog(std::string_view sessionID,
                                                        std::string_view cwd) override;

 private:
  mutable std::mutex mu_;
  std::map<std::string, session::Log, std::less<>> logs_;
  std::optional<std::string> failure_;
  std::vector<std::pair<std::string, std::string>> loads_;
};

}  // namespace quarn::testing
