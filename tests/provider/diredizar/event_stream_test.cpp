/*
 * Tests how readSSE turns a byte stream into typed JSON events, and how diredizarAPIError turns an
 * error reply into an APIError. A PieceReader serves a fixed body in small reads and then ends or
 * fails; readSSE parses it and hands events to the callback made by Seen, which keeps them as text
 * to compare. Tables cover accepted bodies and failures, and further tests cover stopping from the
 * callback, broken reads and the size limits. The reply test needs no stream: it passes status,
 * request id, headers and body straight in.
 */
#include "provider/diredizar/event_stream.h"

#include <gtest/gtest.h>

#include <cstring>

#include "provider/errors.h"

namespace quarn::diredizar {
namespace {

using jsonvalue::Object;

// Hands out its text a few bytes per read, so lines straddle reads.
class PieceReader : public platform::Reader {
 public:
  // Without a failure the text ends with EndOfInput, a normal end; with one, that error comes in
  // its place. The piece must be above zero, or Read would return 0 without moving on.
  PieceReader(std::string text, std::size_t piece, std::optional<platform::Error> failure = {})
      : text_(std::move(text)), piece_(piece), failure_(std::move(failure)) {}
  platform::Result<std::size_t> Read(char* data, std::size_t size) override {
    // The whole text is handed out before the end or the failure is reported, so an empty text
    // gives it on the first read.
    if (offset_ >= text_.size()) {
      return platform::Fail(failure_ ? *failure_ : platform::EndOfInput());
    }
    std::size_t n = std::min({size, piece_, text_.size() - offset_});
    std::memcpy(data, text_.data() + offset_, n);
    offset_ += n;
    return n;
  }
  // Bytes handed out so far. The limit tests use it to show that readSSE gave up early and did not
  // drain the input.
  std::size_t offset() const { return offset_; }

 private:
  std::string text_;
  std::size_t piece_;
  std::optional<platform::Error> failure_;
  std::size_t offset_ = 0;
};

struct Seen {
  std::vector<std::string> events;  // "type json"
  // The callback holds a pointer to this Seen, which must therefore outlive the readSSE call that
  // uses it.
  SSECallback Callback() {
    return [this](std::string_view type, const Object& event) -> platform::Result<void> {
      // Stringify writes keys in byte order, so the wanted text may differ in order from the body:
      // {"type":"a","t":"x"} is recorded as a {"t":"x","type":"a"}.
      events.push_back(std::string(type) + " " + jsonvalue::Stringify(event));
      return {};
    };
  }
};

TEST(ReadSSETest, Grammar) {
  struct Case {
    std::string name;
    std::string body;
    std::vector<std::string> want;
  };
  // The recorded type is the JSON "type" if there is one, else the name from the event line, else
  // empty; that last case gives text that starts with a space. A line of blanks does not end an
  // event, and input that ends without a blank line still delivers the pending one. [DONE] is
  // matched after trimming and ends the stream with success, whatever follows it.
  const std::vector<Case> cases = {
      {"plain", "event: ping\ndata: {\"type\":\"ping\"}\n\n", {"ping {\"type\":\"ping\"}"}},
      {"comments and other fields",
       ": hello\nid: 7\nretry: 10\ndata: {\"type\":\"a\"}\n\n", {"a {\"type\":\"a\"}"}},
      {"no space after the colon", "data:{\"type\":\"a\"}\n\n", {"a {\"type\":\"a\"}"}},
      {"two leading spaces keep one", "data:  {\"type\":\"a\",\"t\":\"x\"}\n\n",
       {"a {\"t\":\"x\",\"type\":\"a\"}"}},
      {"event line after the data", "data: {\"v\":1}\nevent: late\n\n", {"late {\"v\":1}"}},
      {"JSON type wins over the event name", "event: named\ndata: {\"type\":\"inner\"}\n\n",
       {"inner {\"type\":\"inner\"}"}},
      {"a line without a colon does not end the event",
       "data: {\"type\":\"a\",\n   \ndata: \"k\":\"v:w\"}\n\n", {"a {\"k\":\"v:w\",\"type\":\"a\"}"}},
      {"CRLF", "event: e\r\ndata: {\"type\":\"a\"}\r\n\r\ndata: {\"type\":\"b\"}\r\n\r\n",
       {"a {\"type\":\"a\"}", "b {\"type\":\"b\"}"}},
      {"multi-line data joined by a line break",
       "data: {\"type\":\"a\",\ndata: \"s\":\"x\"}\n\n", {"a {\"s\":\"x\",\"type\":\"a\"}"}},
      {"no final blank line", "data: {\"type\":\"a\"}\n\ndata: {\"type\":\"b\"}", {"a {\"type\":\"a\"}", "b {\"type\":\"b\"}"}},
      {"DONE ends the stream", "data: {\"type\":\"a\"}\n\ndata: [DONE]\n\ndata: {\"type\":\"b\"}\n\n",
       {"a {\"type\":\"a\"}"}},
      {"DONE then an error event is never read",
       "data:  [DONE] \n\nevent: error\ndata: {\"type\":\"error\"}\n\n", {}},
      {"no data lines", "{\"id\":\"msg\",\"content\":[]}", {}},
      {"empty body", "", {}},
      {"event name cleared by an empty event", "event: stale\n\ndata: {\"v\":1}\n\n", {" {\"v\":1}"}},
      {"the largest block index", "data: {\"type\":\"content_block_stop\",\"index\":1048575}\n\n",
       {"content_block_stop {\"index\":1048575,\"type\":\"content_block_stop\"}"}},
  };
  for (const Case& c : cases) {
    // One byte per read splits each line and each CRLF pair, seven cuts at shifting places, and 1
    // MiB exceeds each body here, so only the caller's buffer limits the read. The result must not
    // depend on the cuts.
    for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{1} << 20}) {
      Seen seen;
      PieceReader r(c.body, piece);
      platform::Result<void> got = readSSE(r, seen.Callback());
      EXPECT_TRUE(got.has_value()) << c.name << ": " << got.error().message();
      EXPECT_EQ(seen.events, c.want) << c.name << " piece " << piece;
    }
  }
}

TEST(ReadSSETest, Failures) {
  struct Case {
    std::string name;
    std::string body;
    std::string want;
    // Events delivered before the failure. A bad event does not take back earlier ones: the first
    // case still reports its "a" event.
    std::size_t events;
  };
  // The index cases sit just outside the accepted range: 1048575 passes in the Grammar test,
  // 1048576 and -1 fail here. The index is checked whether the event type comes from the JSON or
  // from the event line. For error events the message falls back to "diredizar stream error", and
  // a missing error type is left out of the text.
  const std::vector<Case> cases = {
      {"not JSON", "data: {\"type\":\"a\"}\n\ndata: not json\n\n",
       "provider: decode diredizar stream event failed: ", 1},
      {"not an object", "data: [1,2]\n\n", "provider: decode diredizar stream event failed: ", 0},
      {"null", "event: message_start\ndata: null\n\n",
       "provider: decode diredizar stream event failed: event data is not a JSON object", 0},
      {"number", "data: 42\n\n", "provider: decode diredizar stream event failed: event data is not a JSON object", 0},
      {"string", "data: \"x\"\n\n", "provider: decode diredizar stream event failed: event data is not a JSON object",
       0},
      {"block index past the largest",
       "data: {\"type\":\"content_block_start\",\"index\":9223372036854775807}\n\n",
       "provider: decode diredizar stream event failed: content block index 9223372036854775807 out of range", 0},
      {"negative block index", "event: content_block_delta\ndata: {\"index\":-1}\n\n",
       "provider: decode diredizar stream event failed: content block index -1 out of range", 0},
      {"block index one past the largest", "data: {\"type\":\"content_block_stop\",\"index\":1048576}\n\n",
       "provider: decode diredizar stream event failed: content block index 1048576 out of range", 0},
      {"error event", "event: error\ndata: {\"type\":\"error\",\"error\":{\"type\":\"overloaded_error\",\"message\":\"Overloaded\"}}\n\n",
       "provider api error: diredizar: overloaded_error: Overloaded", 0},
      {"error event without message", "data: {\"type\":\"error\",\"error\":{\"type\":\"overloaded_error\"}}\n\n",
       "provider api error: diredizar: overloaded_error: diredizar stream error", 0},
      {"error by event name", "event: error\ndata: {\"message\":\"bad\"}\n\n",
       "provider api error: diredizar: bad", 0},
  };
  for (const Case& c : cases) {
    Seen seen;
    PieceReader r(c.body, 5);
    platform::Result<void> got = readSSE(r, seen.Callback());
    ASSERT_FALSE(got.has_value()) << c.name;
    // Only the start is compared, because the decoder's own wording may follow the prefix.
    EXPECT_TRUE(got.error().message().starts_with(c.want)) << c.name << ": " << got.error().message();
    EXPECT_EQ(seen.events.size(), c.events) << c.name;
  }
  // An error event is an APIError without status.
  PieceReader r("data: {\"type\":\"error\",\"error\":{\"type\":\"overloaded_error\"}}\n\n", 100);
  // The temporary Seen lives until the end of this full expression, so its callback stays valid
  // for the whole call.
  platform::Result<void> got = readSSE(r, Seen().Callback());
  ASSERT_FALSE(got.has_value());
  const provider::APIError* api = got.error().As<provider::APIError>();
  ASSERT_NE(api, nullptr);
  // Zero stands for no HTTP status: the error came inside the stream, not as a reply with an error
  // code.
  EXPECT_EQ(api->StatusCode, 0);
  EXPECT_EQ(api->Type, "overloaded_error");
  EXPECT_EQ(api->Message, "diredizar stream error");
}

TEST(ReadSSETest, CallbackStopsTheReading) {
  const std::string body = "data: {\"type\":\"a\"}\n\ndata: {\"type\":\"b\"}\n\ndata: {\"type\":\"c\"}\n\n";
  const platform::Error failure("handler failed");
  struct Case {
    platform::Error stop;
    bool success;
  };
  // End of input returned by the callback means "stop, all is well", also when it is only the
  // cause of another error. Any other error is passed on to the caller of readSSE.
  const Case cases[] = {
      {platform::EndOfInput(), true},
      {platform::Error("wrapped: EOF", platform::EndOfInput()), true},
      {failure, false},
  };
  for (const Case& c : cases) {
    int calls = 0;
    // The piece is larger than the body, so the third event may already be buffered when the
    // second stops the reading; it must still not be delivered.
    PieceReader r(body, 1 << 20);
    platform::Result<void> got = readSSE(r, [&](std::string_view, const Object&) -> platform::Result<void> {
      if (++calls == 2) return platform::Fail(c.stop);
      return {};
    });
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(got.has_value(), c.success);
    if (!c.success) {
      EXPECT_TRUE(got.error() == failure);
    }
  }
}

TEST(ReadSSETest, ReadFailuresAreRetryableResponseTransportErrors) {
  const platform::Error broken("connection reset");
  // The connection breaks inside the second data line. The first event has been delivered, but the
  // partial one is dropped, unlike at a normal end of input, where pending data is still
  // delivered.
  PieceReader dropped("data: {\"type\":\"a\"}\n\ndata: {\"ty", 3, broken);
  Seen seen;
  platform::Result<void> got = readSSE(dropped, seen.Callback());
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(seen.events.size(), 1u);
  EXPECT_EQ(got.error().message(), "provider: read diredizar stream failed: connection reset");
  const provider::TransportError* t = got.error().As<provider::TransportError>();
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->Operation, "read diredizar stream");
  EXPECT_EQ(t->Phase, "response");
  EXPECT_TRUE(t->Retryable);
  // The transport error wraps the reader's error, so callers can still test for the original
  // cause.
  EXPECT_TRUE(got.error().Is(broken));

  // One line whose text is ten bytes over the limit, not counting "data: ". It fails as a
  // retryable transport error, unlike the oversized event of many short lines in the next test.
  std::string huge = "data: " + std::string(kMaxSSELine + 10, 'x') + "\n\n";
  PieceReader longLine(std::move(huge), 1 << 20);
  got = readSSE(longLine, seen.Callback());
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(provider::IsRetryableTransportError(got.error())) << got.error().message();
  // At most one more piece of 1 MiB may be read beyond the limit.
  EXPECT_LE(longLine.offset(), kMaxSSELine + (1u << 20));
}

// Data lines without a blank line are held as one event: it may reach the
// line limit, counting the line breaks that join it, and no further. Past it
// the reading stops at once with an error that is not retried.
TEST(ReadSSETest, OneEventIsBoundedLikeALine) {
  // The object stays open so that blanks can be added before the closing brace. JSON ignores them,
  // so the padded event still parses as {"type":"a"}.
  const std::string head = "{\"type\":\"a\"";
  const std::string spaces(1 << 20, ' ');
  // Builds data lines whose joined text is exactly size bytes, each line far below the line limit,
  // so only the event limit can be hit. For 16777216, the 11 bytes of head and fifteen filler
  // lines make 15728666, leaving a rest of 1048547. The caller adds the blank line that ends the
  // event.
  const auto body = [&](std::size_t size) {
    std::string text = "data: " + head + "\n";
    std::size_t joined = head.size();
    // The 2 leaves room for the last break and "}". With the strict comparison, size - joined - 3
    // cannot drop below zero and wrap after a turn of the loop; size itself must be at least 14.
    while (joined + 1 + spaces.size() + 2 < size) {
      text += "data: " + spaces + "\n";
      joined += 1 + spaces.size();
    }
    const std::size_t rest = size - joined - 3;  // the breaks before the filler and "}", and "}"
    text += "data: " + std::string(rest, ' ') + "\ndata: }\n";
    return text;
  };

  Seen seen;
  PieceReader atLimit(body(kMaxSSELine) + "\n", 1 << 16);
  ASSERT_TRUE(readSSE(atLimit, seen.Callback()).has_value());
  EXPECT_EQ(seen.events.size(), 1u);

  PieceReader pastLimit(body(kMaxSSELine + 1) + "\n", 1 << 16);
  platform::Result<void> got = readSSE(pastLimit, seen.Callback());
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "provider: diredizar stream event larger than 16 MiB");
  EXPECT_FALSE(provider::IsRetryableTransportError(got.error()));
  // Still the one event from the body at the limit; the oversized one never reached the callback.
  EXPECT_EQ(seen.events.size(), 1u);

  std::string endless;
  // More than 24 MiB with no blank line, so a reader that waited for the event's end would run
  // well past the offset allowed below.
  for (int i = 0; i < 24; ++i) endless += "data: " + spaces + "\n";
  PieceReader noBlankLine(std::move(endless), 1 << 16);
  got = readSSE(noBlankLine, seen.Callback());
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "provider: diredizar stream event larger than 16 MiB");
  EXPECT_LE(noBlankLine.offset(), kMaxSSELine + (2u << 20));
}

TEST(DiredizarAPIErrorTest, FromReplies) {
  struct Case {
    int status;
    std::string body;
    std::string type, message;
  };
  // The type comes from the nested error, else from the top level, as "type" or "error_type". The
  // message is the one given, else the trimmed body, else the standard reason phrase for the
  // status, as for 503 with an empty body.
  const std::vector<Case> cases = {
      {400, "{\"type\":\"error\",\"error\":{\"type\":\"invalid_request_error\",\"message\":\" prompt is too long \"}}",
       "invalid_request_error", "prompt is too long"},
      {529, "{\"type\":\"overloaded_error\"}", "overloaded_error", "{\"type\":\"overloaded_error\"}"},
      {400, "{\"error_type\":\"x\",\"message\":\"top\"}", "x", "top"},
      {400, "{\"error\":\"just text\"}", "", "just text"},
      {500, "  upstream exploded  ", "", "upstream exploded"},
      {503, "", "", "Service Unavailable"},
      {413, "   ", "", "Request Entity Too Large"},
  };
  for (const Case& c : cases) {
    platform::Error err = diredizarAPIError(c.status, " req_1 ", {}, c.body);
    const provider::APIError* api = err.As<provider::APIError>();
    ASSERT_NE(api, nullptr);
    EXPECT_EQ(api->StatusCode, c.status);
    EXPECT_EQ(api->Type, c.type) << c.body;
    EXPECT_EQ(api->Message, c.message) << c.body;
    EXPECT_EQ(api->RequestID, "req_1");
    EXPECT_EQ(api->Provider, "diredizar");
  }
  // Three fields go in and two are kept. Values are trimmed, and lookup ignores case.
  const provider::HeaderField headers[] = {
      {"Retry-After", " 2.5 "}, {"X-Should-Retry", "true"}, {"Content-Type", "application/json"}};
  platform::Error err = diredizarAPIError(
      429, "", headers, "{\"type\":\"error\",\"error\":{\"type\":\"rate_limit_error\",\"message\":\"slow down\"}}");
  // A real status shows up in the text as "status 429"; the stream errors above carry none and
  // leave that part out.
  EXPECT_EQ(err.message(), "provider api error: diredizar: status 429: rate_limit_error: slow down");
  const provider::APIError* api = err.As<provider::APIError>();
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(api->Header("retry-after"), "2.5");
  EXPECT_EQ(api->Headers.size(), 2u);
}

}  // namespace
}  // namespace quarn::diredizar
