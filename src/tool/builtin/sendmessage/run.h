#pragma once

// The SendMessage tool's entry point; a stand-in until the tool lands.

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
// Queues a message for matching local agent tasks; answers their ids.
using LocalDeliverer = std::function<std::vector<std::string>(
    const std::string& recipient, const std::string& message, const std::string& summary,
    const std::string& sentAt)>;

struct Env {
  std::string SenderName;  // blank: the request's agent name
  std::string SenderID;    // blank: the request's assistant message identifier
  LocalDeliverer Deliver;
  SendMessageRunner Runner;
  std::string WorkingDirectory;
};

platform::Result<tool::Result> Run(const platform::Context& ctx, const tool::Request& request, const Env& env);

}  // namespace quarn::sendmessage
