/*
 * Maps a protocol to its canonical name and accepted spellings back to the protocol, so that other
 * code can compare enum values instead of text.
 */
#include "provider/openai/protocol.h"

#include "platform/text/text.h"

namespace quarn::openai {

std::string_view ProtocolName(Protocol protocol) {
  return protocol == Protocol::kResponses ? kProtocolResponses : kProtocolChatCompletions;
}

platform::Result<Protocol> ParseProtocol(std::string_view text) {
  const std::string value = platform::ToLower(platform::TrimSpaceView(text));
  if (value.empty() || value == "chat-completions" || value == kProtocolChatCompletions) {
    return Protocol::kChatCompletions;
  }
  if (value == kProtocolResponses || value == "openai-responses" || value == "openai_responses") {
    return Protocol::kResponses;
  }
  // Quotes the input as given, not the trimmed, lower-cased form that was compared.
  return platform::Fail("provider: unsupported OpenAI protocol " + platform::Quote(text));
}

}  // namespace quarn::openai
