#pragma once

// The session's conversation record and tool executor behind the query
// loop's interfaces.

#include <memory>

#include "agent/context/state.h"
#include "agent/query/loop/conversation.h"
#include "agent/query/loop/tool_runtime.h"
#include "tool/executor/runtime.h"

namespace quarn::runtime {

std::shared_ptr<loop::Conversation> NewLoopConversation(std::shared_ptr<context::State> state);
// An empty executor when |tools| is null.
std::shared_ptr<loop::ToolRuntime> NewLoopToolRuntime(std::shared_ptr<executor::Runtime> tools);

executor::PermissionContext ExecutorPermissionContext(const loop::PermissionContext& context);
loop::PermissionContext LoopPermissionContext(const executor::PermissionContext& context);

}  // namespace quarn::runtime
