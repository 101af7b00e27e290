#pragma once

// The resume steps of construction: what a resumed transcript restores in
// the bootstrap state, the conversation and the tool executor. They restore
// nothing until transcripts are loaded.

#include <functional>
#include <string_view>
#include <vector>

#include "agent/context/state.h"
#include "agent/runtime/bootstrap/state.h"
#include "protocol/jsonvalue/value.h"
#include "quarn/protocol/message.h"
#include "session/recorder.h"
#include "tool/executor/runtime.h"

namespace quarn::runtime {

struct SeededResume {
  jsonvalue::List ContentReplacements;
  std::vector<protocol::ReceivedMessage> Messages;
};

void RestoreResumeLogState(bootstrap::State& bootstrap, session::Recorder& recorder,
                           const std::function<bool(std::string_view)>& agentExists);
SeededResume SeedResumeConversationState(context::State& conversation, session::Recorder& recorder);
void RestoreTodosFromMessages(executor::Runtime* tools,
                              const std::vector<protocol::ReceivedMessage>& messages);
void RestoreToolReadStateFromMessages(executor::Runtime* tools,
                                      const std::vector<protocol::ReceivedMessage>& messages);

}  // namespace quarn::runtime
