/*
 * Tracks live calls so that each registration yields its context to at most one claimer, with the
 * table and the remover sharing one Call object.
 */
#include "agent/runtime/host_tool_calls.h"

namespace quarn::runtime {

std::function<void()> HostToolCalls::Register(const platform::Context& ctx, std::string_view toolUseID) {
  auto call = std::make_shared<Call>(Call{.ctx = ctx, .claimed = false});
  std::string id(toolUseID);
  {
    std::lock_guard lock(mu_);
    calls_.insert_or_assign(id, call);
  }
  // A weak pointer keeps the remover from extending this object's life; the object must be owned
  // by a shared_ptr for it to work.
  std::weak_ptr<HostToolCalls> weak = weak_from_this();
  return [weak, id, call] {
    auto calls = weak.lock();
    if (!calls) return;
    std::lock_guard lock(calls->mu_);
    auto it = calls->calls_.find(id);
    // A newer call registered under the same id stays.
    if (it != calls->calls_.end() && it->second == call) calls->calls_.erase(it);
  };
}

std::optional<platform::Context> HostToolCalls::Claim(std::string_view toolUseID) {
  std::lock_guard lock(mu_);
  auto it = calls_.find(toolUseID);
  if (it == calls_.end() || it->second->claimed || it->second->ctx.Done()) return std::nullopt;
  // The claimed entry stays in the table, so a second claim finds it and is refused.
  it->second->claimed = true;
  return it->second->ctx;
}

}  // namespace quarn::runtime
