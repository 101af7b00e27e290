#include "provider/diredizar/event_stream.h"

#include <string>

#include "platform/http/headers.h"
#include "platform/text/text.h"
#include "provider/errors.h"
#include "provider/request.h"
#include "provider/reply.h"
#include "provider/sse.h"

namespace quarn::diredizar {
namespace {

using jsonvalue::Object;
using jsonvalue::Value;

constexpr std::string_view kDefaultStreamErrorMessage = "diredizar stream error";
constexpr std::string_view kDone = "[DONE]";
// The same reply would come again, so this is no transport failure to retry.
constexpr std::string_view kEventTooLarge = "provider: diredizar stream event larger than 16 MiB";

platform::Result<bool> decodeFailure(const platform::Error& cause) {
  return platform::Fail(
      platform::Error("provider: decode diredizar stream event failed: " + cause.message(), cause));
}

std::string stringIfString(const Value& v) {
  return v.IsString() ? jsonvalue::TrimmedStringValue(v) : std::string();
}

// An event's meaning: [DONE] ends the stream, an "error" event fails it,
// every other object goes to the callback.
platform::Result<bool> handleEvent(const SSECallback& callback, std::string_view name, const std::string& data) {
  if (platform::TrimSpaceView(data) == kDone) return false;
  platform::Result<Value> decoded = jsonvalue::DecodeStrict(data);
  // Only an object is an event: null, a number, a string or a list is not.
  std::optional<Object> object;
  if (decoded && decoded->IsObject()) object = jsonvalue::AnyMap(*decoded);
  if (!object) {
    return decodeFailure(decoded ? platform::Error("event data is not a JSON object") : decoded.error());
  }
  std::string type = jsonvalue::TrimmedStringValue(object->Get("type"));
  if (type.empty()) type = name;
  if (type == provider::kEventContentBlockStart || type == provider::kEventContentBlockDelta ||
      type == provider::kEventContentBlockStop) {
    // The model's block index keys the blocks of the answer: bounded, so
    // nothing computed from it can overflow.
    const int64_t index = jsonvalue::IntValue(object->Get("index"));
    if (index < 0 || index > provider::kMaxContentBlockIndex) {
      return decodeFailure(platform::Error("content block index " + std::to_string(index) + " out of range"));
    }
  }
  if (type == "error") return platform::Fail(streamError(*object));
  platform::Result<void> r = callback(type, *object);
  if (!r) return platform::Fail(r.error());
  return true;
}

}  // namespace

platform::Result<void> readSSE(platform::Reader& body, const SSECallback& callback, bool* bodyEnded) {
  static constexpr provider::SSEReadOptions kOptions{
      .Provider = kProviderName, .ReadOperation = kReadStreamOperation, .EventTooLarge = kEventTooLarge};
  return provider::ReadSSE(
      body, kOptions,
      [&](std::string_view name, const std::string& data) { return handleEvent(callback, name, data); },
      bodyEnded);
}

platform::Error streamError(const Object& event) {
  const Object err = jsonvalue::MapValue(event.Get("error"));
  provider::APIError e;
  e.Provider = std::string(kProviderName);
  e.Message = jsonvalue::FirstNonEmptyTrimmedString(err.Get("message"), event.Get("message"));
  if (e.Message.empty()) e.Message = stringIfString(event.Get("error"));
  if (e.Message.empty()) e.Message = std::string(kDefaultStreamErrorMessage);
  e.Type = jsonvalue::FirstNonEmptyTrimmedString(err.Get("type"), event.Get("error_type"));
  return provider::NewAPIError(std::move(e));
}

platform::Error diredizarAPIError(int status, std::string_view requestID,
                                  std::span<const provider::HeaderField> headers,
                                  std::string_view body) {
  provider::APIError e = provider::ErrorReplyRecord(kProviderName, status, requestID, headers, body);
  platform::Result<Value> decoded = jsonvalue::DecodeStrict(body);
  if (decoded && decoded->IsObject()) {
    const Object top = jsonvalue::MapValue(*decoded);
    const Object err = jsonvalue::MapValue(top.Get("error"));
    e.Type = jsonvalue::FirstNonEmptyTrimmedString(err.Get("type"), top.Get("error_type"), top.Get("type"));
    e.Message = jsonvalue::FirstNonEmptyTrimmedString(err.Get("message"), top.Get("message"));
    if (e.Message.empty()) e.Message = stringIfString(top.Get("error"));
  }
  if (e.Message.empty()) e.Message = e.Body;
  if (e.Message.empty()) e.Message = std::string(platform::http::StatusText(status));
  return provider::NewAPIError(std::move(e));
}

}  // namespace quarn::diredizar
