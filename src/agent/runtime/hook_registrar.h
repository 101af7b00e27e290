#pragma once

// Turns the host's hook callbacks into command hooks of type "callback"
// with generated ids, keeps the callbacks by id and builds the "hooks"
// object of the initialize request.

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/context/context.h"
#include "platform/error/error.h"
#include "agent/runtime/config.h"
#include "protocol/jsonvalue/value.h"
#include "quarn/hook/hook.h"
#include "tool/executor/hooks/callback.h"
#include "tool/executor/hooks/command_matcher.h"

namespace quarn::runtime {

struct HookRegistrar {
  std::map<std::string, hook::Callback, std::less<>> Callbacks;
  hooks::CommandMatcherMap CommandHooks;
  jsonvalue::Object Initialization;  // event → list of matcher objects

  // Calls a callback by id; absent when the registrar holds none.
  hooks::CallbackRunner Runner() const;
};

// Events in byte order, matchers and callbacks in list order; ids "hook_1",
// "hook_2", ... A matcher without callbacks leaves no trace and uses no id.
HookRegistrar NewHookRegistrar(const HookConfig& hooks);

// A deep copy; null when |payload| is empty.
jsonvalue::Object CloneHookInitialization(const jsonvalue::Object& payload);

}  // namespace quarn::runtime
