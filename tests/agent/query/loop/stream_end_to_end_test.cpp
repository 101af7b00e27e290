// One model call from the loopback Diredizar server through the real client
// into the stream accumulator, as the turn loop drives them: every event
// goes to the accumulator, every content_block_stop emits its block.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/query/loop/accumulator.h"
#include "provider/diredizar/client.h"
#include "support/fake_diredizar.h"
#include "support/temp_dir.h"

namespace quarn::loop {
namespace {

using namespace std::chrono_literals;
using quarn::testing::FakeDiredizar;
using quarn::testing::ScopedEnv;
using quarn::testing::SseTurn;

// No variable of the process environment redirects or shapes the call.
struct QuietEnv {
  // Held by pointer in one vector, the overrides last exactly as long as the QuietEnv object that
  // made them.
  std::vector<std::unique_ptr<ScopedEnv>> vars;
  QuietEnv() {
    // The proxy names stand in both spellings because environment names are case-sensitive on
    // POSIX systems and HTTP code commonly reads either one.
    for (const char* name : {"DIREDIZAR_API_KEY", "DIREDIZAR_BASE_URL", "DIREDIZAR_BETAS", "HTTP_PROXY",
                             "http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy",
                             "QUARN_ENABLE_STREAM_WATCHDOG", "QUARN_STREAM_IDLE_TIMEOUT_MS", "API_TIMEOUT_MS"}) {
      // nullopt stands for no value at all, which is not the same as an empty string.
      vars.push_back(std::make_unique<ScopedEnv>(name, std::nullopt));
    }
  }
};

// The model name matches the one given to the accumulator and to the scripted turn, so the three
// agree on whose answer it is.
provider::Request readRequest() {
  provider::Request r;
  r.Model = "zadivo-mezzo-4-5";
  r.MaxTokens = 256;
  r.Messages.push_back({"user", jsonvalue::Value("read /a"), "", jsonvalue::Object()});
  return r;
}

// Collects what the stream callback sees, so the test can assert on it after the stream has ended.
// Run resets nothing, so a second Run on the same Call would add to the results of the first.
struct Call {
  AssistantStreamAccumulator acc{"sess-e2e", "zadivo-mezzo-4-5"};
  std::vector<std::string> types;
  std::vector<protocol::ReceivedMessage> emitted;
  std::vector<tool::Request> requests;

  platform::Result<void> Run(provider::Client& client) {
    return client.Stream(platform::Context::Background(), readRequest(),
                         [&](const provider::StreamEvent& e) -> platform::Result<void> {
                           // Recorded before the accumulator sees the event, so a refused event
                           // still shows up as the last type.
                           types.push_back(e.Type);
                           // The accumulator takes the stop event first; only then is its block
                           // asked for below. An error returned here goes back to the client as
                           // the handler's result.
                           if (auto r = acc.Handle(e.Type, e.Raw); !r) return r;
                           if (e.Type != provider::kEventContentBlockStop) return {};
                           auto built = acc.AssistantMessageForIndex(jsonvalue::IntValue(e.Raw.Get("index")));
                           if (!built) return platform::Fail(built.error());
                           // One block can give messages and requests. In this test the text block
                           // adds a message alone, and the tool_use block adds a message and a
                           // request.
                           emitted.insert(emitted.end(), built->Messages.begin(), built->Messages.end());
                           requests.insert(requests.end(), built->Requests.begin(), built->Requests.end());
                           return {};
                         });
  }
};

// Looks at the first content entry only, which is enough here because a message is emitted per
// content block.
jsonvalue::Object block(const protocol::ReceivedMessage& m) {
  return m.Raw.Get("message").Get("content").At(0).AsObject();
}

TEST(StreamEndToEnd, TextAndToolUseFromTheWireBecomeMessagesAndOneToolRequest) {
  // Declared first, so it is in force before the client is built and is destroyed last.
  QuietEnv env;
  FakeDiredizar fake;
  SseTurn turn;
  // The tool input is split inside a key, inside the big integer and
  // between a nested object's members.
  turn.Start("msg_e2e", "zadivo-mezzo-4-5", 1200)
      .Text({"Reading ", "the file."})
      .ToolUse("toolu_e2e", "Read",
               {R"({"file_pa)", R"(th": "/a", "n": 90071992)", R"(54740993, "opts": {"limit": 20,)",
                R"( "offset": -3}})"})
      .Stop("tool_use", 42);
  // The reply has to be queued before Run, which makes the call and reads the stream to its end.
  fake.Enqueue(quarn::testing::StreamReply(turn));

  diredizar::Options options;
  options.APIKey = "sk-test";
  options.BaseURL = fake.url();
  auto client = diredizar::NewClient(options);
  Call call;
  auto streamed = call.Run(*client);
  ASSERT_TRUE(streamed.has_value()) << streamed.error().message();
  // A count of one also shows that the client did not send the request again.
  ASSERT_EQ(fake.RequestCount(), 1u);
  EXPECT_EQ(jsonvalue::Stringify(fake.Requests()[0].body.Get("stream")), "true");
  EXPECT_EQ(call.types.front(), provider::kEventMessageStart);
  EXPECT_EQ(call.types.back(), provider::kEventMessageStop);

  ASSERT_EQ(call.emitted.size(), 2u);
  // The suffix counts blocks from 1: the text block gives msg_e2e-1 and the tool_use block
  // msg_e2e-2, while both keep the provider's id msg_e2e.
  EXPECT_EQ(call.emitted[0].UUID, "msg_e2e-1");
  EXPECT_EQ(call.emitted[1].UUID, "msg_e2e-2");
  for (const auto& m : call.emitted) {
    EXPECT_EQ(m.Type, "assistant");
    EXPECT_EQ(m.SessionID, "sess-e2e");
    EXPECT_EQ(jsonvalue::StringValue(m.Raw.Get("message").Get("id")), "msg_e2e");
  }
  EXPECT_EQ(jsonvalue::StringValue(block(call.emitted[0]).Get("text")), "Reading the file.");
  const jsonvalue::Object use = block(call.emitted[1]);
  EXPECT_EQ(jsonvalue::StringValue(use.Get("type")), "tool_use");
  EXPECT_EQ(jsonvalue::StringValue(use.Get("id")), "toolu_e2e");
  // The value is 2^53 + 1. A double would turn it into 9007199254740992, so the digits are
  // compared as text.
  EXPECT_EQ(use.Get("input").Get("n").NumberText(), "9007199254740993");

  ASSERT_EQ(call.requests.size(), 1u);
  const tool::Request& r = call.requests[0];
  EXPECT_EQ(r.ToolUseID, "toolu_e2e");
  EXPECT_EQ(r.Name, "Read");
  // The request points at the message that holds its tool_use block, the second one, and not at
  // the first message of the answer.
  EXPECT_EQ(r.AssistantUUID, "msg_e2e-2");
  EXPECT_TRUE(r.InputDecodeError.empty()) << r.InputDecodeError;
  EXPECT_EQ(jsonvalue::Stringify(r.Input),
            R"({"file_path":"/a","n":9007199254740993,"opts":{"limit":20,"offset":-3}})");
  // An integer above 2^53 reaches the tool as written, not rounded.
  EXPECT_EQ(r.Input.Get("n").NumberText(), "9007199254740993");

  // The stop reason and output usage of message_delta reach the rebuilt
  // messages; the input count of message_start survives it.
  EXPECT_TRUE(call.acc.HasStopReason());
  EXPECT_EQ(jsonvalue::IntValue(call.acc.Usage().Get("input_tokens")), 1200);
  EXPECT_EQ(jsonvalue::IntValue(call.acc.Usage().Get("output_tokens")), 42);
  // Messages emitted at content_block_stop were built before message_delta arrived, so the stop
  // reason can only be read from messages rebuilt after the stream.
  auto rebuilt = call.acc.FinalizedAssistantMessages();
  ASSERT_TRUE(rebuilt.has_value());
  ASSERT_EQ(rebuilt->size(), 2u);
  EXPECT_EQ((*rebuilt)[1].UUID, "msg_e2e-2");
  EXPECT_EQ(jsonvalue::StringValue((*rebuilt)[1].Raw.Get("message").Get("stop_reason")), "tool_use");
  EXPECT_EQ(block((*rebuilt)[1]).Get("input").Get("n").NumberText(), "9007199254740993");
  // Blocks already handed out by index are not handed out a second time, although the finalized
  // list above still contains both.
  auto rest = call.acc.AssistantMessages();
  ASSERT_TRUE(rest.has_value());
  EXPECT_TRUE(rest->Messages.empty());
}

}  // namespace
}  // namespace quarn::loop
