#pragma once

// The callbacks through which the tool executor reports to its runtime, and
// the file checkpoints recorded for every file change a tool makes.

#include <memory>
#include <span>
#include <string>

#include "agent/runtime/bootstrap/state.h"
#include "environment/filesystem/filesystem.h"
#include "quarn/protocol/message.h"
#include "tool/executor/config.h"

namespace quarn::runtime {

class Runtime;

// Wraps each lifecycle callback of |tools| so the callback already there
// runs as before and the runtime hears of the event; a runtime that is gone
// is skipped.
void InstallToolLifecycleRegistrars(std::shared_ptr<bootstrap::State> bootstrap,
                                    std::weak_ptr<Runtime> runtime, executor::Config& tools);

// Records a checkpoint first, then hands the event on to |next|.
filesystem::FileChangeHandler RuntimeFileChangeHandler(std::weak_ptr<Runtime> runtime,
                                                       filesystem::FileChangeHandler next);

// The trimmed uuid of the latest user message that is real input: a user
// payload, not meta and without a tool result; "" when there is none.
std::string LatestCheckpointMessageID(std::span<const protocol::ReceivedMessage> messages);

// Whether a user message carries a tool result.
bool ResumeUserHasToolResult(const protocol::ReceivedMessage& message);

}  // namespace quarn::runtime
