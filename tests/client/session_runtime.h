#pragma once

// A real agent runtime inside a temporary directory for the session steps'
// tests, and the messages a step emits.

#include <memory>
#include <mutex>
#include <vector>

#include "agent/runtime/runtime.h"
#include "client/session_tasks.h"
#include "support/temp_dir.h"

namespace quarn::client {

struct SessionRuntime {
  explicit SessionRuntime(runtime::Config config = {}) {
    config.ConfigDir = dir.Join("config").string();
    config.Project.ConfigDir = config.ConfigDir;
    config.Project.CWD = dir.Join("project").string();
    auto built = runtime::Runtime::New(std::move(config));
    EXPECT_TRUE(built.has_value()) << (built ? "" : built.error().message());
    if (built) rt = *built;
  }

  // An active session over this runtime whose emissions land in |emitted|.
  SessionOutlet outlet(std::string sessionID = "s1") {
    return {.Active = true, .Runtime = rt, .SessionID = std::move(sessionID),
            .Emit = [this](const protocol::ReceivedMessage& m) -> platform::Result<void> {
              std::lock_guard lock(mu);
              emitted.push_back(m);
              return {};
            }};
  }
  std::vector<protocol::ReceivedMessage> taken() {
    std::lock_guard lock(mu);
    return std::exchange(emitted, {});
  }

  testing::TempDir dir;
  std::shared_ptr<runtime::Runtime> rt;
  std::mutex mu;
  std::vector<protocol::ReceivedMessage> emitted;
};

}  // namespace quarn::client
