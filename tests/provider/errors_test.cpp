/*
 * Checks what the provider's errors say and how they classify themselves: message text, category,
 * retry answers and typed lookup. The New... functions return a platform::Error, from which
 * As<T>() gets the typed error back, even through layers of Wrap. Blank or zero parts drop out of
 * a text together with their separators. The last test registers credentials first; the reading
 * and building of errors then mask them without being handed them again.
 */
#include "provider/errors.h"

#include <gtest/gtest.h>

#include "platform/io/io.h"
#include "provider/reply.h"

namespace quarn::provider {
namespace {

// Parts are trimmed before they are joined, a status of 0 is left out, and a blank provider name
// is replaced by "provider". NewAPIError has to carry exactly the text of Error().
TEST(APIErrorTest, Text) {
  struct Case {
    APIError e;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{"diredizar", 429, "rate_limit_error", "slow down"},
       "provider api error: diredizar: status 429: rate_limit_error: slow down"},
      {{" ", 0, "", ""}, "provider api error: provider"},
      {{"openai", 0, " overloaded ", " busy "}, "provider api error: openai: overloaded: busy"},
      {{"diredizar", 500, "", "boom"}, "provider api error: diredizar: status 500: boom"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.e.Error(), c.want);
    EXPECT_EQ(NewAPIError(c.e).message(), c.want);
  }
}

TEST(APIErrorTest, Category) {
  struct Case {
    std::string type, message;
    int status;
    std::string want;
  };
  // The order of the rules shows where two could apply: with status 429, a message about
  // max_output_tokens or billing wins over the rate limit. Text is matched without regard to case
  // ("Billing hold", "API_ERROR"). Status 418 alone gives "unknown", so in the "author field
  // missing" case the message decides. A status of 0 leaves only type and message to go by.
  const std::vector<Case> cases = {
      {"overloaded_error", "", 529, "rate_limit"},
      {"", "credit balance too low", 400, "invalid_request"},
      {"", "", 402, "billing_error"},
      {"", "", 408, "server_error"},
      {"", "", 418, "unknown"},
      {"", "author field missing", 418, "authentication_failed"},
      {"invalid_request_error", "max_output_tokens reached", 429, "max_output_tokens"},
      {"", "Billing hold", 429, "billing_error"},
      {"", "", 401, "authentication_failed"},
      {"", "", 403, "authentication_failed"},
      {"not_found_error", "", 0, "invalid_request"},
      {"", "", 404, "invalid_request"},
      {"", "", 413, "invalid_request"},
      {"API_ERROR", "", 0, "server_error"},
      {"", "internal server fault", 0, "server_error"},
      {"", "", 503, "server_error"},
      {"", "", 0, "unknown"},
  };
  for (const Case& c : cases) {
    // APIError takes the status before type and message, while Case lists it after them.
    APIError e{"diredizar", c.status, c.type, c.message};
    e.Body = "rate_limit billing";  // never consulted
    EXPECT_EQ(e.Category(), c.want) << c.type << "|" << c.message << "|" << c.status;
  }
}

TEST(APIErrorTest, HeaderAndLookupThroughWrapping) {
  APIError e{"diredizar", 429, "rate_limit_error", "slow down"};
  e.Headers = {{"retry-after", " 12 "}};
  // Both the name asked for and the value found are trimmed, and names match in any case. An
  // absent header and a blank name both give an empty string.
  EXPECT_EQ(e.Header("Retry-After "), "12");
  EXPECT_EQ(e.Header(" retry-after"), "12");
  EXPECT_EQ(e.Header("x-should-retry"), "");
  EXPECT_EQ(e.Header("  "), "");
  EXPECT_EQ(APIError{}.Header("retry-after"), "");

  platform::Error wrapped = platform::Error::Wrap("query: ", platform::Error::Wrap("loop: ", NewAPIError(e)));
  const APIError* found = wrapped.As<APIError>();
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->StatusCode, 429);
  EXPECT_EQ(found->Header("RETRY-AFTER"), "12");
  EXPECT_EQ(platform::Error("plain").As<APIError>(), nullptr);
}

TEST(TransportErrorTest, TextCategoryAndRetry) {
  const platform::Error cause("connection reset by peer");
  platform::Error err = NewRetryableTransportError(" diredizar ", " diredizar request ", "request", cause);
  // The text is built from the trimmed operation and the cause; provider and phase do not appear
  // in it.
  EXPECT_EQ(err.message(), "provider: diredizar request failed: connection reset by peer");
  EXPECT_TRUE(err.Is(cause));
  const TransportError* t = err.As<TransportError>();
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->Provider, "diredizar");
  EXPECT_EQ(t->Operation, "diredizar request");
  EXPECT_TRUE(t->Retryable);
  EXPECT_EQ(t->Category(), "server_error");
  ASSERT_NE(t->Unwrap(), nullptr);
  EXPECT_EQ(*t->Unwrap(), cause);

  platform::Error wrapped = platform::Error::Wrap("query: ", err);
  EXPECT_TRUE(IsRetryableTransportError(wrapped));
  EXPECT_TRUE(IsRetryableRequestTransportError(wrapped));

  // Only the phase differs in substance from the error above. It stays retryable in general, but a
  // failure while reading the response is not a failure of the request.
  platform::Error response = NewRetryableTransportError("diredizar", "read diredizar stream", "response", cause);
  EXPECT_TRUE(IsRetryableTransportError(response));
  EXPECT_FALSE(IsRetryableRequestTransportError(response));
  EXPECT_FALSE(IsRetryableTransportError(cause));

  // A blank operation falls back to "transport", and without a cause there is no colon at the end.
  EXPECT_EQ(NewRetryableTransportError("p", " ", "request", std::nullopt).message(),
            "provider: transport failed");
  // The category does not depend on Retryable, and Unwrap gives null when there is no cause.
  TransportError noRetry{"p", "op", "request", false, std::nullopt};
  EXPECT_EQ(noRetry.Category(), "server_error");
  EXPECT_EQ(noRetry.Unwrap(), nullptr);
}

TEST(StreamErrorsTest, Texts) {
  EXPECT_EQ(NewStreamNoEventsError(" diredizar SSE response had no events ").message(),
            "provider stream ended without events: diredizar SSE response had no events");
  EXPECT_EQ(NewStreamNoEventsError("  ").message(), "provider stream ended without events");

  struct Case {
    platform::Duration d;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{{90 * platform::Second, "1m30s"},
                                         {1500 * platform::Millisecond, "1.5s"},
                                         {50 * platform::Millisecond, "50ms"}}) {
    platform::Error err = NewStreamIdleTimeoutError(c.d);
    EXPECT_EQ(err.message(), "provider stream idle timeout after " + c.want);
    ASSERT_NE(err.As<StreamIdleTimeoutError>(), nullptr);
    // The exact duration stays available as a field, so callers need not parse it out of the text.
    EXPECT_EQ(err.As<StreamIdleTimeoutError>()->Timeout, c.d);
  }
}

// A server that quotes the request's credentials in its error: neither the
// body read for logs and diagnostics nor any text of the error shows them.
// Values under 8 characters stay, so ordinary words are not mangled.
TEST(APIErrorTest, CredentialsOfTheRequestAreRedacted) {
  // Nothing is returned to pass on, so the values are remembered on the provider's side for the
  // calls below. Headers come as name and value, other secrets as bare strings. "on" has 2
  // characters and so stays readable.
  RememberCredentialHeaders({{"X-Custom-Auth", "hdr-value-of-errors-test"}, {"X-Flag", "on"}},
                            {"sk-key-of-errors-test"});
  const std::string echoed =
      R"({"error":{"type":"auth sk-key-of-errors-test","message":"bad key: Bearer sk-key-of-errors-test, )"
      R"(header hdr-value-of-errors-test, flag on"}})";
  platform::StringReader reader(echoed);
  const std::string body = ReadErrorBody(reader);
  // Both secrets end in this text, so one search finds either of them, even if only the front part
  // was masked.
  EXPECT_EQ(body.find("of-errors-test"), std::string::npos) << body;
  EXPECT_NE(body.find("flag on"), std::string::npos) << body;

  APIError detail{"openai", 401, "auth sk-key-of-errors-test", "bad key: Bearer sk-key-of-errors-test"};
  // Uses the raw echoed text rather than the result of ReadErrorBody, so NewAPIError has to mask
  // every field by itself.
  detail.Body = echoed;
  detail.RequestID = "req hdr-value-of-errors-test";
  const platform::Error err = NewAPIError(detail);
  EXPECT_EQ(err.message(), "provider api error: openai: status 401: auth [redacted]: bad key: Bearer [redacted]");
  const APIError* kept = err.As<APIError>();
  ASSERT_NE(kept, nullptr);
  for (const std::string& text : {kept->Type, kept->Message, kept->Body, kept->RequestID}) {
    EXPECT_EQ(text.find("of-errors-test"), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace quarn::provider
