#pragma once

// The SendMessage tool: a follow-up message for agents the model started,
// queued in the receiving tasks' mailboxes through the store's delivery
// and, when the host supplies one, handed to its send-message runner too.

#include <functional>
#include <string>
#include <vector>

#include "platform/context/context.h"
#include "platform/error/error.h"
#include "quarn/protocol/host_callbacks.h"
#include "tool/tool.h"

namespace quarn::sendmessage {

using SendMessageRunner = std::function<platform::Result<protocol::SendMessageResult>(
    const platform::Context&, const protocol::SendMessageRequest&)>;

// One message for the local mailboxes.
struct Delivery {
  std::string To;
  std::string Message;
  std::string Summary;
  std::string SentAt;
};
// Queues a message for the matching tasks ("*": every live one); answers
// their ids.
using LocalDeliverer = std::function<std::vector<std::string>(const Delivery&)>;

// What a call may have; each member may be absent.
struct Options {
  std::string AgentName;      // blank: the request's
  std::string AssistantUUID;  // blank: the request's
  LocalDeliverer Deliver;
  SendMessageRunner Runner;
  std::string WorkingDirectory;
};

// Never fails: every fault is an error result.
platform::Result<tool::Result> Run(const platform::Context& ctx, const tool::Request& request, const Options& options);

struct Input {
  std::string Message;
  std::string Summary;
  std::string To;
};
// Only to, message and summary; to and message required, all strings.
platform::Result<Input> parseInput(const jsonvalue::Object& input);

}  // namespace quarn::sendmessage
