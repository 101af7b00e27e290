#include "provider/openai/protocol.h"

#include "platform/text/text.h"

namespace quarn::openai {

platform::Result<Protocol> ParseProtocol(std::string_view text) {
  const std::string value = platform::ToLower(platform::TrimSpaceView(text));
  if (value.empty() || value == "chat-completions" || value == kProtocolChatCompletions) {
    return Protocol(kProtocolChatCompletions);
  }
  if (value == kProtocolResponses || value == "openai-responses" || value == "openai_responses") {
    return Protocol(kProtocolResponses);
  }
  return platform::Fail("provider: unsupported OpenAI protocol " + platform::Quote(text));
}

}  // namespace quarn::openai
