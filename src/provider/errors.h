#pragma once

// The failures of a provider call that the loop classifies. Each record is a
// typed detail of a platform::Error (made by the New... functions below), so
// err.As<APIError>() finds it through any wrapping.

#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error/error.h"
#include "platform/time/time.h"
#include "protocol/jsonvalue/value.h"
#include "provider/request.h"

namespace quarn::provider {

// Failure categories.
inline constexpr std::string_view kCategoryMaxOutputTokens = "max_output_tokens";
inline constexpr std::string_view kCategoryBillingError = "billing_error";
inline constexpr std::string_view kCategoryRateLimit = "rate_limit";
inline constexpr std::string_view kCategoryAuthenticationFailed = "authentication_failed";
inline constexpr std::string_view kCategoryInvalidRequest = "invalid_request";
inline constexpr std::string_view kCategoryServerError = "server_error";
inline constexpr std::string_view kCategoryUnknown = "unknown";

// Header names of the retry hints that an APIError keeps.
inline constexpr std::string_view kHeaderRetryAfter = "retry-after";
inline constexpr std::string_view kHeaderShouldRetry = "x-should-retry";

// An answer of the API that is an error: an HTTP error status, or an error
// event inside the stream (status 0).
struct APIError {
  std::string Provider;  // "diredizar", "openai"
  int StatusCode = 0;
  std::string Type;  // such as "invalid_request_error"
  std::string Message;
  std::string RequestID;
  std::string Body;              // trimmed
  jsonvalue::StringMap Headers;  // only "retry-after" and "x-should-retry"

  // "provider api error: <provider>: status <n>: <type>: <message>", the
  // empty parts left out.
  std::string Error() const;
  // From Type and Message and the status only, never the body.
  std::string Category() const;
  // The trimmed value of the kept header called |name| (trimmed, any case).
  std::string Header(std::string_view name) const;
};

// A request or response that could not be carried at all.
struct TransportError {
  std::string Provider;
  std::string Operation;  // such as "diredizar request", "read diredizar stream"
  TransportPhase Phase;
  bool Retryable = false;
  std::optional<platform::Error> Err;

  // "provider: <operation> failed: <cause>".
  std::string Error() const;
  // Always "server_error".
  std::string Category() const;
  // The cause, or nullptr.
  const platform::Error* Unwrap() const { return Err ? &*Err : nullptr; }
};

// A stream that ended without a single event.
struct StreamNoEventsError {
  std::string Reason;  // such as "diredizar SSE response had no events"

  std::string Error() const;
};

// A stream that stayed silent longer than the idle limit.
struct StreamIdleTimeoutError {
  platform::Duration Timeout;

  // "provider stream idle timeout after 1m30s".
  std::string Error() const;
};

// Errors carrying the records; the message is the record's Error(). An
// APIError's texts have the remembered secrets replaced.
platform::Error NewAPIError(APIError detail);
platform::Error NewStreamNoEventsError(std::string_view reason);
platform::Error NewStreamIdleTimeoutError(platform::Duration timeout);
// The only maker of transport errors, so every one is retryable. Provider and
// operation are trimmed; the cause stays visible to Is() and As().
platform::Error NewRetryableTransportError(std::string_view provider, std::string_view operation,
                                           std::string_view phase,
                                           std::optional<platform::Error> cause);

// Remembers what a request carries as credentials, so that no error text
// shows them: the API keys and every custom header's value (they hold
// tokens and keys as often as not).
void RememberCredentialHeaders(const std::map<std::string, std::string>& headers,
                               std::initializer_list<std::string_view> keys);

// Whether the chain holds a TransportError with Retryable set.
bool IsRetryableTransportError(const platform::Error& err);
// As IsRetryableTransportError, of phase "request".
bool IsRetryableRequestTransportError(const platform::Error& err);

}  // namespace quarn::provider
