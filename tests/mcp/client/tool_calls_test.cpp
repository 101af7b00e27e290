/*
 * Tool calls and resource requests run through a Registry against in-process scripted servers, and
 * both the returned values and the recorded requests are checked. CallFixture installs `server` as
 * the live connection of "s", while its connector hands out `fresh`, so the object that recorded a
 * message tells which connection carried it. Replies are used up in the order queued, one per
 * request, so they must be queued before the call meant to receive them. Server status stays in
 * the registry between calls, which makes the later steps of a test depend on the earlier ones.
 */
#include "mcp/client/internal.h"
#include "mcp/client/tool_calls.h"

#include <deque>
#include <mutex>

#include <gtest/gtest.h>

#include "protocol/jsonvalue/accessors.h"
#include "protocol/jsonvalue/codec.h"
#include "support/mcp_fakes.h"
#include "support/temp_dir.h"

namespace quarn::mcpclient {
namespace {

using testing::TempDir;

// The decode result is dereferenced unchecked, so the argument must be valid JSON with an object
// at the top level.
jsonvalue::Object parsedObject(std::string_view json) { return jsonvalue::DecodeStrict(json)->AsObject(); }

// Answers from a queue of scripted replies (an error or a response), then
// with an empty result; records every message.
class ScriptedServer final : public LocalServer {
 public:
  // Recording comes before the reply is chosen, so a request that is answered with an error still
  // counts in messages.
  platform::Result<jsonvalue::Object> HandleMessage(const platform::Context&, const jsonvalue::Object& message) override {
    std::lock_guard lock(mu);
    messages.push_back(message);
    // For tools/call this default is itself an error ("returned empty result"), so tests that call
    // without queueing a reply discard the outcome and look at the recorded request.
    if (replies.empty()) return jsonvalue::Object{{"result", jsonvalue::Object::New()}};
    auto reply = replies.front();
    replies.pop_front();
    return reply;
  }
  void reply(std::string_view json) {
    std::lock_guard lock(mu);
    replies.push_back(parsedObject(json));
  }
  // Makes HandleMessage itself fail, as a broken transport would. A JSON-RPC error is something
  // else: it is queued through reply() and reaches the registry as a message that was delivered.
  void fail(platform::Error err) {
    std::lock_guard lock(mu);
    replies.push_back(std::unexpected(std::move(err)));
  }
  // Held by the three methods around both containers. Tests read messages without it, once the
  // call they check has returned.
  std::mutex mu;
  std::deque<platform::Result<jsonvalue::Object>> replies;
  std::vector<jsonvalue::Object> messages;
};

struct CallFixture {
  // Members are destroyed in reverse order, so both directories outlast the fixture's own hold on
  // registry, declared last.
  TempDir project;
  TempDir config;
  std::shared_ptr<ScriptedServer> server = std::make_shared<ScriptedServer>();
  // What the connector returns for whichever server is asked for. It stays without messages until
  // a reconnect happens or a test installs it with SetActiveClient.
  std::shared_ptr<ScriptedServer> fresh = std::make_shared<ScriptedServer>();
  std::vector<std::string> actions;  // the elicitation answers, in order
  // Counts the questions put to the handler and is also the index into actions; once past the end
  // of that list the answer is "accept".
  size_t asked = 0;
  std::shared_ptr<Registry> registry;

  CallFixture() {
    RegistryOptions options;
    options.ConfigDir = config.str();
    options.Serialized = parsedObject(R"({"s": {"type": "http", "url": "http://s"}, "w": {"type": "http", "url": "http://w"},
                                          "off": {"command": "x", "disabled": true}})");
    // Both lambdas capture this, so the fixture has to stay at one address for as long as the
    // registry can call them.
    options.Connector = [this](const platform::Context&, std::string_view, const ServerConfig&)
        -> platform::Result<ConnectedServer> { return ConnectedServer{fresh, {}}; };
    options.ElicitationHandler = [this](const platform::Context&, const protocol::ElicitationRequest& r)
        -> platform::Result<protocol::ElicitationResponse> {
      EXPECT_EQ(r.Mode, "url");
      std::string action = asked < actions.size() ? actions[asked] : "accept";
      ++asked;
      return protocol::ElicitationResponse{.Action = action};
    };
    registry = NewRegistry(std::move(options));
    Discovery discovery;
    discovery.Tools.push_back(ToolDescriptor{.Name = "mcp__s__echo", .RawName = "echo", .ServerName = "s"});
    // No listing below expects a row for this one: a live answer takes its place, and a failed
    // listing does not fall back to it.
    discovery.Resources.push_back(Resource{.Name = "kept", .URI = "mem://kept"});
    registry->UpdateDiscovery("s", discovery);
    // Attaches the connection directly, without the connector. "w" gets discovery data but no
    // client here, so a test that needs it to answer must attach one.
    registry->SetActiveClient("s", server);
    registry->UpdateDiscovery("w", discovery);
  }
  platform::Result<ToolCallOutput> call(std::string_view tool, const jsonvalue::Object& args = {},
                                        const jsonvalue::Object& meta = {}, std::string_view name = "s") {
    return registry->CallToolWithMetaAndScope(platform::Context::Background(), project.str(), name, tool, args, meta,
                                              "owner", "session");
  }
  // Each attempt goes through the complete call() again, so every repeat shows up as one more
  // recorded message.
  platform::Result<ToolCallOutput> callWithRetry(std::string_view tool) {
    return registry->CallToolWithURLRetryOutput(platform::Context::Background(), "s", tool,
                                                [&](const platform::Context&) { return call(tool); });
  }
};

// Two of the three entries lead to a question. The second differs from the third in having its
// mode in capitals and is dropped, while the spaces around the first URL do not disqualify it.
// Hence the 2 in the error text and the two questions per demand.
constexpr std::string_view kURLDemand =
    R"({"error": {"code": -32042, "message": "open it", "data": {"elicitations": [
         {"mode": "url", "url": " https://a ", "elicitationId": "e1", "message": "Open A"},
         {"mode": "URL", "url": "https://x", "elicitationId": "e2", "message": "skipped"},
         {"mode": "url", "url": "https://b", "elicitationId": "e3", "message": "Open B"}]}}})";
constexpr std::string_view kDone = R"({"result": {"content": [{"type": "text", "text": "ok"}], "isError": "true"}})";

TEST(MCPToolCallsTest, TheRequestAndItsShapedAnswer) {
  CallFixture f;
  // An "error" that is a string and not an object does not override the result beside it, and an
  // isError given as the string "true" does not count as true.
  f.server->reply(R"({"error": "ignored", "result": {"content": [{"type": "text", "text": "hi"}], "isError": "true",
                      "_meta": {"k": 1}}})");
  auto out = f.call("mcp__s__echo", parsedObject(R"({"text": "hi"})"), parsedObject(R"({"rodavazore/toolUseId": "t1"})"));
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_FALSE(out->IsError);
  EXPECT_EQ(jsonvalue::Stringify(out->Metadata), R"({"k":1})");
  // Stringify writes keys in sorted order, so "text" comes before "type" here although the server
  // sent them the other way round. Expected strings throughout must follow that order.
  EXPECT_EQ(jsonvalue::Stringify(out->Payload.Get("content")), R"([{"text":"hi","type":"text"}])");
  // The discovered tool's RawName "echo" goes on the wire, not the prefixed name the caller used.
  EXPECT_EQ(jsonvalue::Stringify(f.server->messages[0]),
            R"({"id":1,"jsonrpc":"2.0","method":"tools/call","params":{"_meta":{"rodavazore/toolUseId":"t1"},)"
            R"("arguments":{"text":"hi"},"name":"echo"}})");
  // No arguments go as an empty object, no meta not at all; unknown names
  // pass unchanged; every request takes the connection's next id.
  (void)f.call("mcp__s__other");
  // This tool was never discovered, yet the mcp__s__ prefix is still taken off before sending. The
  // next call has no prefix to lose and goes out as given.
  EXPECT_EQ(jsonvalue::Stringify(f.server->messages[1].Get("params")), R"({"arguments":{},"name":"other"})");
  (void)f.call("raw_name", jsonvalue::Object::New());
  EXPECT_EQ(jsonvalue::Stringify(f.server->messages[2].Get("params")), R"({"arguments":{},"name":"raw_name"})");
  (void)f.registry->ListResources(platform::Context::Background(), "s");
  // The resource listing is the fourth request and gets id 4, so it draws on the same counter as
  // the three tool calls.
  std::vector<int64_t> ids;
  for (const auto& m : f.server->messages) ids.push_back(jsonvalue::IntValue(m.Get("id")));
  EXPECT_EQ(ids, (std::vector<int64_t>{1, 2, 3, 4}));

  struct Case {
    std::string server;
    std::string tool;
    std::string want;
  };
  // Needed for the last case: the refusal quotes the status, so "w" must already be marked when
  // the table runs.
  f.registry->MarkNeedsAuth("w");
  // A single space counts as an empty name, so names are judged after trimming. An unknown server
  // and a disabled one give different messages.
  for (const Case& c : std::vector<Case>{
           {" ", "t", "mcp: tool server name is empty"},
           {"s", " ", "mcp: tool name is empty"},
           {"nope", "t", "mcp: server \"nope\" not found"},
           {"off", "t", "mcp: server \"off\" is disabled"},
           {"w", "t", "mcp: server \"w\" is not ready for tool calls (status=needs-auth)"},
       }) {
    auto got = f.call(c.tool, {}, {}, c.server);
    // An unexpected success turns into "<ok>", which shows up as a plain mismatch and avoids
    // calling error() on a result that holds a value.
    EXPECT_EQ(got ? std::string("<ok>") : got.error().message(), c.want) << c.server;
  }
  // Here the error is an object, so unlike the string at the top of this test it fails the call.
  // The message quotes the tool name as the caller wrote it, not the raw "echo".
  f.server->reply(R"({"error": {"code": 1, "message": "boom"}})");
  EXPECT_EQ(f.call("mcp__s__echo").error().message(), "mcp: call tool \"mcp__s__echo\" on \"s\" failed: boom");
  f.server->reply(R"({"result": {}})");
  EXPECT_EQ(f.call("mcp__s__echo").error().message(), "mcp: server \"s\" tool \"mcp__s__echo\" returned empty result");
}

TEST(MCPToolCallsTest, AnExpiredSessionIsReconnectedAndTheCallResentOnce) {
  CallFixture f;
  // The failure waits on the old connection and the success on the new one. One message on each
  // then proves that the call was resent exactly once, and through the connector.
  f.server->fail(testing::WrappedLifecycleError(SessionExpiredLifecycle{true}, 1, "session gone"));
  f.fresh->reply(kDone);
  auto out = f.call("mcp__s__echo");
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(f.server->messages.size(), 1u);
  EXPECT_EQ(f.fresh->messages.size(), 1u);
  EXPECT_EQ(f.registry->Snapshot().at("s").Status, "ready");

  // The repeat goes on the new connection with its own first id.
  EXPECT_EQ(jsonvalue::IntValue(f.fresh->messages[0].Get("id")), 1);

  // After the reconnect `fresh` is the live connection of "s", so the next failure has to be
  // queued there; on `server` it would never be picked up.
  f.fresh->fail(testing::WrappedLifecycleError(NeedsAuthLifecycle{true}, 0, "login"));
  auto auth = f.call("mcp__s__echo");
  EXPECT_EQ(auth.error().message(), "mcp: call tool \"mcp__s__echo\" on \"s\" failed: login");
  EXPECT_EQ(f.registry->Snapshot().at("s").Status, "needs-auth");
  EXPECT_EQ(f.call("mcp__s__echo").error().message(),
            "mcp: server \"s\" is not ready for tool calls (status=needs-auth)");
  // One message from the resent call and one from the call that met the login error. The third
  // call was turned away on status before reaching the connection.
  EXPECT_EQ(f.fresh->messages.size(), 2u);  // nothing sent while it needs authentication
}

// A server whose lost session could not be established again is "failed"
// with the error, as a failed connection is, and takes no further calls.
TEST(MCPToolCallsTest, AFailedConnectionMarksTheServerFailed) {
  CallFixture f;
  // Another lifecycle kind than the expired session above: this one is not followed by a
  // reconnect, and the "connect: " in the expected texts is not part of the message passed in.
  f.server->fail(testing::WrappedLifecycleError(ConnectionFailedLifecycle{true}, 1,
                                                "mcp: remote server returned 404: No valid session ID provided"));
  auto out = f.call("mcp__s__echo");
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().message(), "mcp: call tool \"mcp__s__echo\" on \"s\" failed: connect: mcp: remote server "
                                   "returned 404: No valid session ID provided");
  auto snapshot = f.registry->Snapshot().at("s");
  EXPECT_EQ(snapshot.Status, "failed");
  // The snapshot keeps the bare cause, without the "call tool ... failed" wrapping that the caller
  // sees.
  EXPECT_EQ(snapshot.Error, "connect: mcp: remote server returned 404: No valid session ID provided");
  EXPECT_EQ(f.call("mcp__s__echo").error().message(), "mcp: server \"s\" is not ready for tool calls (status=failed)");
  EXPECT_EQ(f.server->messages.size(), 1u);
  EXPECT_EQ(f.fresh->messages.size(), 0u);  // no reconnect
}

TEST(MCPToolCallsTest, URLElicitationsAreAskedThenTheCallRepeated) {
  {
    CallFixture f;  // accept, accept, then success
    f.server->reply(kURLDemand);
    // Two demands in a row, each accepted for both URLs: 2 x 2 = 4 questions, and 1 + 2 = 3
    // requests.
    f.server->reply(kURLDemand);
    f.server->reply(kDone);
    auto out = f.callWithRetry("mcp__s__echo");
    ASSERT_TRUE(out.has_value()) << out.error().message();
    EXPECT_EQ(f.asked, 4u);  // two complete URLs each time
    EXPECT_EQ(f.server->messages.size(), 3u);
  }
  {
    CallFixture f;  // a fourth demand is the error
    // One reply more than is used. With four requests sent, the first call plus three repeats, the
    // limit and not an exhausted queue is what ends the loop.
    for (int i = 0; i < 5; ++i) f.server->reply(kURLDemand);
    auto out = f.callWithRetry("mcp__s__echo");
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().message(), "mcp: server \"s\" tool \"mcp__s__echo\" requires 2 url elicitation(s)");
    EXPECT_EQ(f.server->messages.size(), 4u);
  }
  {
    CallFixture f;  // accept then cancel: the declined text, no repeat
    // Cancelling the second URL is enough to stop, even though the first was accepted. The outcome
    // is a value with IsError set, not a failed Result, so the explanation reaches the caller as
    // tool output.
    f.actions = {"accept", "cancel"};
    f.server->reply(kURLDemand);
    auto out = f.callWithRetry("mcp__s__echo");
    ASSERT_TRUE(out.has_value());
    EXPECT_TRUE(out->IsError);
    EXPECT_EQ(jsonvalue::StringValue(out->Payload.Get("toolResult")),
              "URL elicitation was canceled by the user. The tool \"mcp__s__echo\" could not complete because it "
              "requires the user to open a URL.");
    EXPECT_EQ(f.server->messages.size(), 1u);
  }
  // The elicitation is complete, but there is neither a code nor a message, and such an object is
  // not taken for a demand.
  auto none = decodeURLElicitationRequiredError(
      "s", "t", parsedObject(R"({"data": {"elicitations": [{"mode": "url", "url": "u", "elicitationId": "e"}]}})"));
  EXPECT_FALSE(none.has_value());
}

TEST(MCPToolCallsTest, ResourcesAreListedAndRead) {
  CallFixture f;
  f.registry->SetActiveClient("w", f.fresh);
  // Sent as b, bare, a and expected with the row without a URI first, then a, then b. The entry
  // that is a mere string is kept as a row holding the server name alone.
  f.server->reply(R"({"result": {"resources": [{"uri": "mem://b", "name": "B"}, "bare", {"uri": "mem://a"}]}})");
  f.fresh->fail(platform::Error("down"));
  // An empty server name asks all connected servers; the failure of "w" costs its own rows and
  // leaves those of "s" intact.
  auto listed = f.registry->ListResources(platform::Context::Background(), "");
  ASSERT_TRUE(listed.has_value());
  std::vector<std::string> rows;
  for (const auto& r : *listed) rows.push_back(jsonvalue::Stringify(r.ToMap()));
  EXPECT_EQ(rows, (std::vector<std::string>{R"({"server":"s"})", R"({"server":"s","uri":"mem://a"})",
                                            R"({"name":"B","server":"s","uri":"mem://b"})"}));
  // The earlier failure was used up by the listing above, so another is needed. Even for a server
  // asked by name, a failed listing is an empty list and not an error.
  f.fresh->fail(platform::Error("down"));
  auto failing = f.registry->ListResources(platform::Context::Background(), "w");
  ASSERT_TRUE(failing.has_value());
  EXPECT_TRUE(failing->empty());
  // A disabled server is "not found" for listings, whereas a tool call reports it as disabled.
  EXPECT_EQ(f.registry->ListResources(platform::Context::Background(), "off").error().message(),
            "mcp: server \"off\" not found");

  // One item for each path: plain text, a blob without a type, a blob whose type gives the file
  // extension, and an empty text beside a blob. In the last, the text wins because it is present,
  // so nothing is saved.
  f.server->reply(R"({"result": {"contents": [{"uri": "mem://t", "text": "hello"},
                      {"uri": "mem://b", "blob": "AAE="}, {"uri": "mem://p", "blob": "AAE=", "mimeType": "application/pdf"},
                      {"uri": "mem://e", "text": "", "blob": "AAE="}]}})");
  auto read = f.registry->ReadResource(platform::Context::Background(), f.project.str(), "s", " mem://x ");
  ASSERT_TRUE(read.has_value()) << read.error().message();
  ASSERT_EQ(read->size(), 4u);
  EXPECT_EQ((*read)[0].Text, "hello");
  EXPECT_TRUE((*read)[1].Text.starts_with("[Resource from s at mem://b] Binary content (unknown type, 2 bytes) saved to "))
      << (*read)[1].Text;
  // Positions count from zero over all items, not over blobs: the first blob is the second item
  // and so carries 1.
  EXPECT_NE((*read)[1].BlobSavedTo.find("/s-mcp-resource-"), std::string::npos);
  // Ids carry the item's position in the answer.
  EXPECT_NE((*read)[1].BlobSavedTo.find("-1-"), std::string::npos) << (*read)[1].BlobSavedTo;
  EXPECT_NE((*read)[2].BlobSavedTo.find("-2-"), std::string::npos) << (*read)[2].BlobSavedTo;
  EXPECT_TRUE((*read)[2].BlobSavedTo.ends_with(".pdf"));
  EXPECT_TRUE((*read)[3].BlobSavedTo.empty());
  // The caller passed the URI with spaces around it; they are trimmed before sending.
  EXPECT_EQ(jsonvalue::StringValue(f.server->messages.back().Get("params").Get("uri")), "mem://x");

  // A JSON-RPC error of the read fails it instead of reading as empty.
  f.server->reply(R"({"error": {"code": -32002, "message": "resource not found"}})");
  auto refused = f.registry->ReadResource(platform::Context::Background(), f.project.str(), "s", "mem://x");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "mcp: read resource from \"s\" failed: resource not found");
  // One blob that cannot be decoded fails the read as a whole.
  f.server->reply(R"({"result": {"contents": [{"blob": "@@"}]}})");
  EXPECT_TRUE(f.registry->ReadResource(platform::Context::Background(), f.project.str(), "s", "u")
                  .error()
                  .message()
                  .starts_with("mcp: decode resource blob failed: "));
  // The same failure that a listing swallows is reported by a read.
  f.fresh->fail(platform::Error("down"));
  EXPECT_EQ(f.registry->ReadResource(platform::Context::Background(), f.project.str(), "w", "u").error().message(),
            "mcp: read resource from \"w\" failed: down");
  // The argument is the length of the token in characters, and zero gives an empty string.
  EXPECT_EQ(randomPersistToken(6).size(), 6u);
  EXPECT_EQ(randomPersistToken(0), "");
}

}  // namespace
}  // namespace quarn::mcpclient
