/*
 * Turns provider failures into platform errors that carry both a readable message and a typed
 * detail. Each New function fills a detail struct, takes the message from its Error() and wraps
 * the two together; the IsRetryable tests later get the detail back with As and read its fields.
 * Category() sorts a failure into a fixed set of names, for API errors by their text and status
 * code.
 */
#include "provider/errors.h"

#include <initializer_list>

#include <fmt/format.h>

#include "platform/text/secrets.h"
#include "platform/text/text.h"

namespace quarn::provider {
namespace {

// The match is case-sensitive, so the words must be lowercase when the text has been lowercased,
// as Category does.
bool containsAny(std::string_view text, std::initializer_list<std::string_view> words) {
  for (std::string_view w : words) {
    if (text.find(w) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

// Blank parts and a status of 0 or less are left out. Provider "x", status 429, type
// "rate_limit_error" and message "slow down" give "provider api error: x: status 429:
// rate_limit_error: slow down".
std::string APIError::Error() const {
  std::string out = "provider api error: ";
  std::string provider = platform::TrimSpace(Provider);
  out += provider.empty() ? "provider" : provider;
  if (StatusCode > 0) out += fmt::format(": status {}", StatusCode);
  if (std::string_view t = platform::TrimSpaceView(Type); !t.empty()) {
    out += ": ";
    out += t;
  }
  if (std::string_view m = platform::TrimSpaceView(Message); !m.empty()) {
    out += ": ";
    out += m;
  }
  return out;
}

// The first matching test wins, so their order is part of the result: a status 400 whose message
// mentions "billing" is a billing error, not an invalid request.
std::string APIError::Category() const {
  // The joined temporary lives until the end of this statement, so the trimmed view is valid while
  // ToLower reads it.
  const std::string t = platform::ToLower(platform::TrimSpaceView(Type + " " + Message));
  const int s = StatusCode;
  if (containsAny(t, {"max_output_tokens"})) return std::string(kCategoryMaxOutputTokens);
  if (containsAny(t, {"billing"}) || s == 402) return std::string(kCategoryBillingError);
  if (containsAny(t, {"rate_limit", "overloaded"}) || s == 429 || s == 529) {
    return std::string(kCategoryRateLimit);
  }
  // "auth" is a plain substring test, so "author" counts too.
  if (containsAny(t, {"authentication", "permission", "auth"}) || s == 401 || s == 403) {
    return std::string(kCategoryAuthenticationFailed);
  }
  if (containsAny(t, {"invalid_request", "request_too_large", "not_found"}) || s == 400 || s == 404 ||
      s == 413) {
    return std::string(kCategoryInvalidRequest);
  }
  // 529 was already taken as a rate limit above, so it does not reach the 5xx test. 408 is grouped
  // with server errors rather than with the other 4xx codes.
  if (containsAny(t, {"api_error", "server"}) || s >= 500 || s == 408) {
    return std::string(kCategoryServerError);
  }
  return std::string(kCategoryUnknown);
}

// Names are compared trimmed and without regard to case, and the first match is returned. An empty
// result means either a missing header or a blank value.
std::string APIError::Header(std::string_view name) const {
  const std::string want = platform::ToLower(platform::TrimSpaceView(name));
  if (want.empty()) return "";
  for (const auto& [key, value] : Headers) {
    if (platform::ToLower(platform::TrimSpaceView(key)) == want) return platform::TrimSpace(value);
  }
  return "";
}

std::string TransportError::Error() const {
  std::string operation = platform::TrimSpace(Operation);
  if (operation.empty()) operation = "transport";
  std::string out = "provider: " + operation + " failed";
  if (Err) out += ": " + Err->message();
  return out;
}

// The category is fixed, whatever the phase or cause, and equals that of an API error with status
// 500 and no telling text.
std::string TransportError::Category() const { return std::string(kCategoryServerError); }

std::string StreamNoEventsError::Error() const {
  std::string_view reason = platform::TrimSpaceView(Reason);
  if (reason.empty()) return "provider stream ended without events";
  return "provider stream ended without events: " + std::string(reason);
}

std::string StreamIdleTimeoutError::Error() const {
  return "provider stream idle timeout after " + platform::FormatDuration(Timeout);
}

// Every answer of a model server that is an error comes through here: the
// texts the server wrote may quote the request's credentials.
platform::Error NewAPIError(APIError detail) {
  // Redaction has to come before Error() below, which copies Type and Message into the error's own
  // message.
  for (std::string* text : {&detail.Type, &detail.Message, &detail.Body, &detail.RequestID}) {
    *text = platform::RedactSecrets(*text);
  }
  // The message is built before the detail is moved from; the other New functions keep this order
  // too.
  std::string message = detail.Error();
  return platform::Error::WithDetail(std::move(message), std::move(detail));
}

platform::Error NewStreamNoEventsError(std::string_view reason) {
  StreamNoEventsError detail{std::string(reason)};
  std::string message = detail.Error();
  return platform::Error::WithDetail(std::move(message), std::move(detail));
}

platform::Error NewStreamIdleTimeoutError(platform::Duration timeout) {
  StreamIdleTimeoutError detail{timeout};
  std::string message = detail.Error();
  return platform::Error::WithDetail(std::move(message), detail);
}

platform::Error NewRetryableTransportError(std::string_view provider, std::string_view operation,
                                           std::string_view phase,
                                           std::optional<platform::Error> cause) {
  // Retryable is set to true for every error made here. The cause goes into the detail, where
  // Error() reads its text, and also into the list of causes.
  TransportError detail{platform::TrimSpace(provider), platform::TrimSpace(operation),
                        TransportPhase(phase), true, cause};
  std::string message = detail.Error();
  std::vector<platform::Error> causes;
  if (cause) causes.push_back(*cause);
  return platform::Error::WithDetail(std::move(message), std::move(detail), std::move(causes));
}

void RememberCredentialHeaders(const std::map<std::string, std::string>& headers,
                               std::initializer_list<std::string_view> keys) {
  // Each header value is remembered, whatever the header's name.
  for (const auto& [name, value] : headers) platform::RememberSecret(value);
  for (std::string_view key : keys) platform::RememberSecret(key);
}

// False when no TransportError detail is found, as with the stream errors built above, which carry
// no cause.
bool IsRetryableTransportError(const platform::Error& err) {
  const auto* transport = err.As<TransportError>();
  return transport != nullptr && transport->Retryable;
}

// Stricter than IsRetryableTransportError: the failure must also belong to the request phase.
bool IsRetryableRequestTransportError(const platform::Error& err) {
  const auto* transport = err.As<TransportError>();
  return transport != nullptr && transport->Retryable && transport->Phase == kTransportPhaseRequest;
}

}  // namespace quarn::provider
