/*
 * Posts to the scripted Messages server over loopback HTTP and checks reply order, recording and
 * counting, then checks the SSE text of single turns with no server at all. The server tests send
 * one request at a time and wait for its reply, so the order of the records is settled before they
 * are read. The wire test compares rendered text byte for byte.
 */
#include "support/fake_diredizar.h"

#include <gtest/gtest.h>
#include <httplib.h>

namespace quarn::testing {
namespace {

TEST(FakeDiredizarTest, ServesTheFifoThenTheHandlerAndRecords) {
  FakeDiredizar fake;
  fake.Enqueue(StreamReply(SseTurn::TextTurn({"a", "b"})));
  fake.SetHandler([](const DiredizarRequest& r) {
    return HttpResponse::Json("{\"model\":\"" + jsonvalue::StringValue(jsonvalue::MapValue(r.body).Get("model")) + "\"}");
  });
  httplib::Client c("127.0.0.1", fake.port());
  // The FIFO holds one reply, so this post takes it and the next falls to the handler. The "/x"
  // prefix shows that only the end of the path counts.
  auto first = c.Post("/x/v1/messages?beta=true", "{\"model\":\"m1\"}", "application/json");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200);
  EXPECT_NE(first->body.find("\"text_delta\""), std::string::npos);
  EXPECT_EQ(first->body, SseTurn::TextTurn({"a", "b"}).Body());
  auto second = c.Post("/v1/messages", "{\"model\":\"m2\"}", "application/json");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->body, "{\"model\":\"m2\"}");
  // A path without the suffix gets 404 and is not recorded, hence two requests below after three
  // posts.
  auto other = c.Post("/v1/complete", "{}", "application/json");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 404);

  std::vector<DiredizarRequest> seen = fake.Requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].http.path, "/x/v1/messages");
  EXPECT_EQ(seen[0].http.query, "beta=true");
  EXPECT_EQ(jsonvalue::StringValue(jsonvalue::MapValue(seen[0].body).Get("model")), "m1");
}

TEST(FakeDiredizarTest, CountsWithoutKeepingWhenAsked) {
  FakeDiredizar fake(HttpServerOptions{.keep_requests = false});
  fake.SetHandler([](const DiredizarRequest& r) {
    return HttpResponse::Json("{\"model\":\"" + jsonvalue::StringValue(jsonvalue::MapValue(r.body).Get("model")) + "\"}");
  });
  httplib::Client c("127.0.0.1", fake.port());
  for (const char* model : {"m1", "m2"}) {
    auto reply = c.Post("/v1/messages", std::string("{\"model\":\"") + model + "\"}", "application/json");
    ASSERT_TRUE(reply);
    // The handler still sees the decoded body.
    EXPECT_EQ(reply->body, std::string("{\"model\":\"") + model + "\"}");
  }
  EXPECT_EQ(fake.RequestCount(), 2u);
  // A zero limit turns the wait into a plain check of the count: 2 is met, 3 fails.
  EXPECT_TRUE(fake.WaitForRequests(2, std::chrono::milliseconds(0)));
  EXPECT_FALSE(fake.WaitForRequests(3, std::chrono::milliseconds(0)));
  EXPECT_TRUE(fake.Requests().empty());
}

TEST(FakeDiredizarTest, WireVariantsWriteTheSameEventsDifferently) {
  SseTurn t;
  t.Ping();
  struct Case {
    SseWire wire;
    std::string want;
  };
  const Case cases[] = {
      {SseWire::kPlain, "event: ping\ndata: {\"type\":\"ping\"}\n\n"},
      {SseWire::kComments, ": keep-alive\nevent: ping\ndata: {\"type\":\"ping\"}\n\n"},
      {SseWire::kCrlf, "event: ping\r\ndata: {\"type\":\"ping\"}\r\n\r\n"},
      {SseWire::kNoSpace, "event:ping\ndata:{\"type\":\"ping\"}\n\n"},
      {SseWire::kDataFirst, "data: {\"type\":\"ping\"}\nevent: ping\n\n"},
      {SseWire::kNoFinalBlankLine, "event: ping\ndata: {\"type\":\"ping\"}\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(t.Body(c.wire), c.want);
  SseTurn two;
  // Raw() without an event name writes no "event:" line. The JSON breaks after the comma between
  // members, not inside "x,y", so the rejoined lines still parse.
  two.Raw("{\"a\":1,\"b\":\"x,y\"}");
  EXPECT_EQ(two.Body(SseWire::kMultiLineData), "data: {\"a\":1,\ndata: \"b\":\"x,y\"}\n\n");
}

}  // namespace
}  // namespace quarn::testing
