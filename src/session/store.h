#pragma once

// The transcript store of a configuration directory: what a resumed session
// reads back from its transcript. The store here is a stand-in that finds no
// transcript until transcripts are written to disk.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.h"
#include "protocol/jsonvalue/value.h"

namespace quarn::session {

// The parsed transcript of one session.
struct Log {
  std::string AgentSetting;
  jsonvalue::List ContentReplacements;
  std::vector<jsonvalue::Object> ContextCollapseCommits;
  jsonvalue::Object ContextCollapseSnapshot;
  std::vector<jsonvalue::Object> Messages;  // the transcript entries, in order
  std::string Mode;
  std::string PlanSlug;
};

class Store {
 public:
  virtual ~Store() = default;
  // The log of a valid session id found in the catalogue; nullopt when the
  // id is not valid or no transcript exists.
  virtual platform::Result<std::optional<Log>> LoadLog(std::string_view sessionID,
                                                       std::string_view cwd) = 0;
};

std::shared_ptr<Store> NewStore(std::string_view configDir);

// The plan text recorded in transcript entries; nullopt when none is found.
std::optional<std::string> RecoverPlanContentFromMessages(const std::vector<jsonvalue::Object>& entries);

}  // namespace quarn::session
