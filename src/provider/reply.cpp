/*
 * Reads what a provider sent back over HTTP, with a size limit on both paths: the text of an error
 * reply, or a success reply decoded as a JSON object. It also packs an error reply's status,
 * request id, headers and body into one APIError.
 */
#include "provider/reply.h"

#include <algorithm>
#include <optional>

#include "platform/text/secrets.h"
#include "platform/text/text.h"

namespace quarn::provider {
namespace {

constexpr std::size_t kErrorBodyLimit = 64 * 1024;

}  // namespace

std::string ReadErrorBody(platform::Reader& body) {
  std::string out;
  char buf[8192];
  while (out.size() < kErrorBodyLimit) {
    // The last read is cut to the room left, so the text never passes 64 KiB before redaction.
    platform::Result<std::size_t> n = body.Read(buf, std::min(sizeof buf, kErrorBodyLimit - out.size()));
    // A failed read ends the loop but keeps what has arrived, as partial error text still helps.
    if (!n) break;
    out.append(buf, *n);
  }
  // What the server wrote goes to logs, diagnostics and the error.
  return platform::RedactSecrets(out);
}

platform::Result<ReplyBody> ReadReplyObject(platform::Reader& body, std::string_view provider) {
  platform::Result<std::string> data = platform::ReadAtMost(body, kMaxReplyBody);
  if (!data) {
    // Only a failed read is marked retryable; a reply that arrives but does not decode gets a
    // plain error.
    return platform::Fail(NewRetryableTransportError(provider, "read " + std::string(provider) + " non-streaming response",
                                                     kTransportPhaseResponse, data.error()));
  }
  platform::Result<jsonvalue::Value> decoded = jsonvalue::DecodeStrict(*data);
  std::optional<jsonvalue::Object> reply;
  // An absent value is accepted like an object, while arrays, strings and numbers are refused.
  if (decoded && (decoded->IsObject() || decoded->IsAbsent())) reply = jsonvalue::AnyMap(*decoded);
  if (!reply) {
    platform::Error cause = decoded ? platform::Error("reply is not a JSON object") : decoded.error();
    return platform::Fail(platform::Error(
        "provider: decode " + std::string(provider) + " non-streaming response failed: " + cause.message(), cause));
  }
  return ReplyBody{std::move(*data), std::move(*reply)};
}

APIError ErrorReplyRecord(std::string_view provider, int status, std::string_view requestID,
                          std::span<const HeaderField> headers, std::string_view body) {
  APIError e;
  e.Provider = std::string(provider);
  e.StatusCode = status;
  e.RequestID = platform::TrimSpace(requestID);
  // Trims but does not redact; text from ReadErrorBody has already been through that.
  e.Body = platform::TrimSpace(body);
  e.Headers = ResponseHeaders(headers);
  return e;
}

}  // namespace quarn::provider
