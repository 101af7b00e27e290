#include "agent/runtime/resume.h"

namespace quarn::runtime {

void RestoreResumeLogState(bootstrap::State&, session::Recorder&,
                           const std::function<bool(std::string_view)>&) {}

SeededResume SeedResumeConversationState(context::State&, session::Recorder&) { return {}; }

void RestoreTodosFromMessages(executor::Runtime*, const std::vector<protocol::ReceivedMessage>&) {}

void RestoreToolReadStateFromMessages(executor::Runtime*,
                                      const std::vector<protocol::ReceivedMessage>&) {}

}  // namespace quarn::runtime
