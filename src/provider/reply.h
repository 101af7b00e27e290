#pragma once

// The bodies of whole replies that the model clients read: error replies,
// and the JSON object of a non-streaming answer.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "platform/error/error.h"
#include "platform/io/io.h"
#include "protocol/jsonvalue/value.h"
#include "provider/diagnostics.h"
#include "provider/errors.h"

namespace quarn::provider {

// A non-streaming reply is read up to here; a longer one is cut and then
// fails to decode.
inline constexpr std::size_t kMaxReplyBody = 16 * 1024 * 1024;

// At most 64 KiB of an error reply's body, the remembered secrets
// (platform/text/secrets.h) replaced; a failing read keeps what came.
std::string ReadErrorBody(platform::Reader& body);

struct ReplyBody {
  std::string Text;
  jsonvalue::Object Object;  // empty for a JSON null
};
// The reply of |provider| ("diredizar", "openai") read whole and decoded as
// one JSON object (or null). A failing read is a retryable TransportError of
// operation "read <provider> non-streaming response"; anything but an object
// fails with "provider: decode <provider> non-streaming response failed:
// <cause>".
platform::Result<ReplyBody> ReadReplyObject(platform::Reader& body, std::string_view provider);

// The record of an error reply with what every provider keeps the same way:
// the provider, the status, the trimmed request id and body, and the retry
// hints among the headers. Type and Message are the caller's.
APIError ErrorReplyRecord(std::string_view provider, int status, std::string_view requestID,
                          std::span<const HeaderField> headers, std::string_view body);

}  // namespace quarn::provider
