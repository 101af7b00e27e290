#pragma once

// The MCP tool calls running for the host, by their untrimmed tool_use_id:
// a host may run a subagent operation on behalf of one live call, once.
// One lock guards the calls; it is held only to add, claim or remove one.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/context/context.h"

namespace quarn::runtime {

class HostToolCalls : public std::enable_shared_from_this<HostToolCalls> {
 public:
  // Registers a running call; the returned function removes it again unless
  // a newer call took the id. It does nothing once this object is gone.
  std::function<void()> Register(const platform::Context& ctx, std::string_view toolUseID);
  // The call's context when the call is registered, unclaimed and not done;
  // it is claimed for good. Test-and-set: two hosts naming one call cannot
  // both proceed.
  std::optional<platform::Context> Claim(std::string_view toolUseID);

 private:
  struct Call {
    platform::Context ctx;
    bool claimed = false;
  };

  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Call>, std::less<>> calls_;  // under mu_
};

}  // namespace quarn::runtime
