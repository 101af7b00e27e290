// The host's MCP control requests: decoding of server configurations, the
// seven mcp_* subtypes through the real dispatcher against the fake
// session, and their reply encodings.

#include "cmd/qrn/control_mcp.h"

#include <gtest/gtest.h>

#include <future>
#include <variant>

#include <fmt/core.h>

#include "server_harness.h"
#include "support/json.h"

namespace quarn::qrn::testing {
namespace {

using quarn::testing::Obj;

using jsonvalue::Object;
using jsonvalue::Stringify;
using jsonvalue::StringValue;
using jsonvalue::Value;
using platform::Context;
using namespace std::chrono_literals;


// Checks the MCP control requests at two levels: the decoders are called directly, and whole
// requests are written to a ServerHarness whose sessions come from a FakeFactory. Small helpers
// turn decoded configurations, requests and replies into text, so that a case is one input string
// and one expected string. Replies are compared in full, which makes key order and number spelling
// part of the expectation. The fake session records the calls it gets, and the tests read them
// back to see what passed through the dispatcher.
std::string joinedMCP(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& s : items) out += (out.empty() ? "" : ",") + s;
  return out;
}

std::string joinedMCP(const jsonvalue::StringMap& m) {
  std::string out;
  for (const auto& [k, v] : m) out += (out.empty() ? "" : ",") + k + "=" + v;
  return out;
}

// XAA has three states: unset prints "-", true "xaa" and false "no-xaa". A full value reads
// "c|8080|m|xaa", while "none" means there is no OAuth block at all.
std::string oauthText(const std::optional<mcp::OAuthConfig>& o) {
  if (!o) return "none";
  return fmt::format("{}|{}|{}|{}", o->ClientID, o->CallbackPort, o->AuthServerMetadataURL,
                     o->XAA ? (*o->XAA ? "xaa" : "no-xaa") : "-");
}

// One line per configuration, enough to tell every decoded field.
std::string describe(const mcp::ServerConfig& config) {
  // There is one overload for each configuration type; std::visit does not compile if the variant
  // gains a type that none of them accepts.
  struct Visitor {
    std::string operator()(const mcp::StdioServerConfig& c) const {
      return fmt::format("stdio {} [{}] {{{}}}", c.Command, joinedMCP(c.Args), joinedMCP(c.Env));
    }
    std::string operator()(const mcp::SSEServerConfig& c) const {
      return fmt::format("sse {} {{{}}} {} {}", c.URL, joinedMCP(c.Headers), c.HeadersHelper, oauthText(c.OAuth));
    }
    std::string operator()(const mcp::HTTPServerConfig& c) const {
      // An empty HeadersHelper leaves two blanks in a row, which is why expected texts such as
      // "http u {}  none" contain a double space.
      return fmt::format("http {} {{{}}} {} {}", c.URL, joinedMCP(c.Headers), c.HeadersHelper, oauthText(c.OAuth));
    }
    std::string operator()(const mcp::SDKServerConfig& c) const {
      // Only the presence of the instance is printed; what it does is tested separately by
      // relaying a message through it.
      return fmt::format("sdk {} {}", c.Name, c.Instance ? "instance" : "no-instance");
    }
  };
  return std::visit(Visitor{}, config);
}

// The extra text is pasted straight after the subtype, so it must be empty or start with a comma,
// as in ,"serverName":"db". Doubled braces are fmt's escape for literal ones.
std::string mcpRequest(std::string_view id, std::string_view subtype, std::string_view extra = "") {
  return fmt::format(R"({{"type":"control_request","request_id":"{}","request":{{"subtype":"{}"{}}}}})", id, subtype,
                     extra);
}

// The reply line for |id|, or "" when none came.
std::string reply(ServerHarness& h, std::string_view id) {
  auto r = h.WaitReply(id);
  return r ? Stringify(Value(*r)) : std::string();
}

// An empty body means a reply with no "response" key, which is different from one holding an empty
// object. Keys are written in sorted order to match Stringify.
std::string success(std::string_view id, std::string_view body = "") {
  if (body.empty()) {
    return fmt::format(R"({{"response":{{"request_id":"{}","subtype":"success"}},"type":"control_response"}})", id);
  }
  return fmt::format(R"({{"response":{{"request_id":"{}","response":{},"subtype":"success"}},"type":"control_response"}})",
                     id, body);
}

// The text goes in unescaped, so a message with quotes must be passed with its backslashes already
// in place, as the \"x\" cases below do.
std::string failure(std::string_view id, std::string_view text) {
  return fmt::format(R"({{"response":{{"error":"{}","request_id":"{}","subtype":"error"}},"type":"control_response"}})",
                     text, id);
}

TEST(MCPConfigDecodeTest, EntriesByType) {
  FakeFactory factory;
  // The harness is not started here; the decoder only needs its server object as an argument.
  ServerHarness h(ServerHarness::With(factory));

  struct Case {
    std::string entry;
    std::string want;  // describe() of the decoded entry, or the error text
  };
  // In the first case " a " is trimmed, "" is dropped and the number 1 becomes text, giving [a,1];
  // in env, 12.50 keeps its spelling while true, blank text and {} are dropped. A string for args
  // is split at commas and white space, but a string for env is ignored. Types are trimmed yet
  // matched by exact case, so "HTTP" fails. Ports of 8080.5 and 1e30 become 0, and a numeric xaa
  // counts as unset. An empty oauth object gives no OAuth block, whereas one with only unusable
  // values gives an empty block.
  const Case cases[] = {
      {R"({"command":" node ","args":[" a ","",1],"env":{"K":" v ","N":12.50,"B":true,"E":" ","O":{}}})",
       "stdio node [a,1] {K=v,N=12.50}"},
      {R"({"type":"stdio","command":"srv","args":"--x, --y\t--z","scope":"user","disabled":true,"headersHelper":"h"})",
       "stdio srv [--x,--y,--z] {}"},
      {R"({"type":" stdio ","command":"srv","env":"K=V"})", "stdio srv [] {}"},
      {R"({"type":"stdio","args":["a"]})", R"(mcp server "x" command is empty)"},
      {R"({"command":"   "})", R"(mcp server "x" command is empty)"},
      {R"({"type":"ws","url":"ws://h"})", R"(mcp server "x" has unsupported type "ws")"},
      {R"({"type":"HTTP","url":"http://h"})", R"(mcp server "x" has unsupported type "HTTP")"},
      {R"({"type":"new\nline"})", R"(mcp server "x" has unsupported type "new\nline")"},
      {R"({"type":"sse","url":" http://h/sse ","headers":{"A":"1","N":7,"B":false,"E":""},"headersHelper":" hh "})",
       "sse http://h/sse {A=1,N=7} hh none"},
      {R"({"type":"http","url":"u","oauth":{"clientId":" c ","callbackPort":8080,"authServerMetadataUrl":" m ","xaa":"TRUE"}})",
       "http u {}  c|8080|m|xaa"},
      {R"({"type":"streamable-http","url":"u","oauth":{"clientId":"c","callbackPort":" 8080 ","xaa":false}})",
       "http u {}  c|8080||no-xaa"},
      {R"({"type":"http","url":"u","oauth":{"callbackPort":8080.5,"xaa":1}})", "http u {}  |0||-"},
      {R"({"type":"http","url":"u","oauth":{"callbackPort":1e30}})", "http u {}  |0||-"},
      {R"({"type":"http","url":"u","oauth":{}})", "http u {}  none"},
      {R"({"type":"http","url":"u","oauth":"yes"})", "http u {}  none"},
      {R"({"type":"sdk"})", "sdk x instance"},
      {R"({"type":"sdk","name":" calc "})", "sdk calc instance"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    // Each entry is stored under the key "x", which is the name in the error texts and the one an
    // "sdk" entry takes when it has no name of its own.
    Object servers{{"x", Value(Obj(c.entry))}};
    auto got = decodeMCPServerConfigs(servers, h.server());
    // A case that should fail but decodes falls through to describe() and fails there, because no
    // description equals an error text.
    if (!got) {
      EXPECT_EQ(got.error().message(), c.want);
      continue;
    }
    ASSERT_EQ(got->size(), 1u);
    EXPECT_EQ(describe(got->at("x")), c.want);
  }

  // Entries that are not objects with keys are skipped; the first bad entry
  // fails the whole set.
  auto skipped = decodeMCPServerConfigs(Obj(R"({"a":"x","b":{},"c":null,"d":[1],"e":{"command":"e"}})"), h.server());
  ASSERT_TRUE(skipped.has_value());
  ASSERT_EQ(skipped->size(), 1u);
  EXPECT_TRUE(skipped->contains("e"));
  auto bad = decodeMCPServerConfigs(Obj(R"({"a":{"command":"a"},"b":{"type":"ws"}})"), h.server());
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), R"(mcp server "b" has unsupported type "ws")");
  // No servers at all is a valid, empty set and not an error.
  auto none = decodeMCPServerConfigs(Object(), h.server());
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

TEST(MCPConfigDecodeTest, StringMap) {
  struct Case {
    std::string value;
    std::string want;  // "none" when there is no map
  };
  // An empty object yields no map, but {"B":false} yields a map with nothing in it, hence "none"
  // against "". In the first case true, blank text, {}, [] and null are dropped, " t " is trimmed,
  // and 1.50 keeps its final zero.
  const Case cases[] = {
      {R"({"A":"x","N":1.50,"B":true,"E":"  ","O":{},"L":[],"Z":null,"T":" t "})", "A=x,N=1.50,T=t"},
      {R"({})", "none"},
      {R"("A=B")", "none"},
      {R"([{"A":"B"}])", "none"},
      {R"({"B":false})", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    auto v = jsonvalue::DecodeFirst(c.value);
    ASSERT_TRUE(v.has_value());
    auto m = stringMap(*v);
    EXPECT_EQ(m ? joinedMCP(*m) : std::string("none"), c.want);
  }
  // A null value gives no map either, like the string and the list above.
  EXPECT_FALSE(stringMap(Value()).has_value());
}

TEST(MCPControlTest, SetServersReplacesTheSetOrChangesNothing) {
  mcp::ServerStatus a, b;
  a.Name = "a";
  b.Name = "b";
  // The fake begins with servers b and a, so the first accepted set is compared with those names.
  FakeFactory factory(FakeBehaviour{.mcpServers = {b, a}});
  ServerHarness h(ServerHarness::With(factory));
  h.Start();

  // A bad set fails before any session exists, and makes none.
  h.Write(mcpRequest("bad1", "mcp_set_servers", R"(,"servers":{"x":{"type":"stdio"}})"));
  EXPECT_EQ(reply(h, "bad1"), failure("bad1", R"(mcp server \"x\" command is empty)"));
  // The set is decoded before a session is asked for, so a bad one costs no session.
  EXPECT_TRUE(factory.created().empty());

  // From {a, b} to {a, c}: a stays and is not reported, c is added and b is removed. The "skip"
  // entry is not an object, so it is neither stored nor an error.
  h.Write(mcpRequest("s1", "mcp_set_servers", R"(,"servers":{"a":{"command":"srv"},"c":{"type":"sdk"},"skip":"x"})"));
  EXPECT_EQ(reply(h, "s1"), success("s1", R"({"added":["c"],"errors":{},"removed":["b"]})"));
  auto session = factory.session();
  ASSERT_TRUE(session);

  // With a session: a bad set leaves it untouched.
  h.Write(mcpRequest("bad2", "mcp_set_servers", R"(,"servers":{"a":{"command":"srv"},"x":{"type":"ws"}})"));
  // The entry "a" is valid here, but one bad entry refuses the whole set; the count of calls below
  // shows that nothing was passed on.
  EXPECT_EQ(reply(h, "bad2"), failure("bad2", R"(mcp server \"x\" has unsupported type \"ws\")"));

  // No "servers": an empty set; every previous name is removed.
  h.Write(mcpRequest("s2", "mcp_set_servers"));
  // With nothing added, "added" is null and not an empty list, while "errors" stays an empty
  // object.
  EXPECT_EQ(reply(h, "s2"), success("s2", R"({"added":null,"errors":{},"removed":["a","c"]})"));

  // Four requests were sent but only the two good ones reached the session.
  EXPECT_EQ(session->CountCalls("SetServers"), 2u);
  auto sets = session->ServerSets();
  ASSERT_EQ(sets.size(), 2u);
  ASSERT_EQ(sets[0].size(), 2u);
  EXPECT_EQ(describe(sets[0].at("a")), "stdio srv [] {}");
  // The entry had no name, so it took its key, "c".
  EXPECT_EQ(describe(sets[0].at("c")), "sdk c instance");
  EXPECT_TRUE(sets[1].empty());

  // The "sdk" entry relays to the host under its key.
  auto instance = std::get<mcp::SDKServerConfig>(sets[0].at("c")).Instance;
  // Remembers how many lines are already out, so the wait below looks only at what the relay
  // writes.
  const size_t from = h.Lines().size();
  // HandleMessage does not return until the host has answered, so it runs on another thread while
  // this one plays the host.
  auto call = std::async(std::launch::async, [&] {
    return instance->HandleMessage(Context::Background(), Object{{"method", Value("ping")}});
  });
  auto relayed = h.WaitFor(
      [](const Object& o) { return StringValue(o.Get("request").Get("subtype")) == "mcp_message"; }, 10s, from);
  ASSERT_TRUE(relayed.has_value());
  EXPECT_EQ(StringValue(relayed->Get("request").Get("server_name")), "c");
  // The answer must repeat the request id the server chose, since that id ties it to the waiting
  // call.
  h.Write(fmt::format(
      R"({{"type":"control_response","response":{{"subtype":"success","request_id":"{}","response":{{"mcp_response":{{"result":"pong"}}}}}}}})",
      StringValue(relayed->Get("request_id"))));
  auto answered = call.get();
  ASSERT_TRUE(answered.has_value());
  // The caller gets the object inside "mcp_response", without the envelope around it.
  EXPECT_EQ(Stringify(Value(*answered)), R"({"result":"pong"})");
}

TEST(MCPControlTest, StatusReply) {
  mcp::ServerStatus full;
  full.Name = "db";
  full.Status = "connected";
  full.Error = "slow";
  full.Scope = "dynamic";
  full.Config = Obj(R"({"command":"db"})");
  full.Instructions = "use it";
  full.ServerInfo = mcp::ServerInfo{"db-server", ""};
  // Raw holds older values that clash with the typed fields. In the reply the typed name and tools
  // win, server_info and server_instructions are gone, and only the unknown key "extra" survives
  // from here.
  full.Raw = Obj(R"({"name":"old","server_info":{"x":1},"server_instructions":"x","extra":true,"tools":["stale"]})");
  mcp::ToolInfo query;
  query.Name = "query";
  query.Description = "runs SQL";
  query.InputSchema = Obj(R"({"type":"object"})");
  query.Meta = Obj(R"({"k":1})");
  // The hint and plain flags are separate: setting ReadOnlyHint leaves readOnly false, and setting
  // OpenWorld leaves openWorldHint false. Once annotations exist, all seven flags are written,
  // false ones included.
  query.Annotations = mcp::ToolStatusAnnotations{.ReadOnlyHint = true, .OpenWorld = true};
  mcp::ToolInfo bare;
  bare.Name = "bare";
  // An empty schema object is left out of the reply just like a missing one, so this tool is
  // reduced to its name.
  bare.InputSchema = Object::New();
  full.Tools = {query, bare};
  mcp::ServerStatus plain;
  plain.Name = "z";
  plain.Status = "failed";

  struct Case {
    FakeBehaviour behaviour;
    std::string want;
  };
  // With no typed servers the raw status is used: entries that are not objects are dropped, {} is
  // kept, "mcp_servers" is removed and "other" stays. As soon as typed servers exist the raw list
  // is ignored. In the typed form empty fields are omitted, yet "tools" is written even when
  // empty, and so is an empty version inside serverInfo.
  const Case cases[] = {
      {FakeBehaviour{}, R"({"mcpServers":[]})"},
      {FakeBehaviour{.mcpStatusRaw = Obj(R"({"mcpServers":[{"name":"kept"},"x",1,{}],"mcp_servers":[1],"other":1})")},
       R"({"mcpServers":[{"name":"kept"},{}],"other":1})"},
      {FakeBehaviour{.mcpServers = {full, plain}, .mcpStatusRaw = Obj(R"({"mcpServers":[{"name":"ignored"}]})")},
       R"({"mcpServers":[{"config":{"command":"db"},"error":"slow","extra":true,"instructions":"use it","name":"db",)"
       R"("scope":"dynamic","serverInfo":{"name":"db-server","version":""},"status":"connected","tools":[)"
       R"({"_meta":{"k":1},"annotations":{"destructive":false,"destructiveHint":false,"idempotentHint":false,)"
       R"("openWorld":true,"openWorldHint":false,"readOnly":false,"readOnlyHint":true},"description":"runs SQL",)"
       R"("inputSchema":{"type":"object"},"name":"query"},{"name":"bare"}]},)"
       R"({"name":"z","status":"failed","tools":[]}]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    FakeFactory factory(c.behaviour);
    ServerHarness h(ServerHarness::With(factory));
    h.Start();
    h.Write(mcpRequest("st", "mcp_status"));
    EXPECT_EQ(reply(h, "st"), success("st", c.want));
  }
}

TEST(MCPControlTest, ServerOperationsAndErrors) {
  struct Case {
    std::string subtype;
    std::string extra;
    std::string body;  // "!text": the error reply's text
    std::string call;  // the recorded op and its argument
  };
  // Names and URLs are trimmed before they reach the session. A missing or blank name is still
  // passed on, as the recorded "Reconnect " shows, and comes back as an error reply. For
  // mcp_toggle, true and the text "TRUE" mean on, while the number 1 or no value means off.
  // Needing authentication and an unsupported callback are success replies with a status, not
  // errors.
  const Case cases[] = {
      {"mcp_reconnect", R"(,"serverName":" db ")", "", "Reconnect db"},
      {"mcp_reconnect", "", "!client: mcp server name is required", "Reconnect "},
      {"mcp_toggle", R"(,"serverName":"db")", "", "SetEnabled db=off"},
      {"mcp_toggle", R"(,"serverName":"db","enabled":"TRUE")", "", "SetEnabled db=on"},
      {"mcp_toggle", R"(,"serverName":"db","enabled":true)", "", "SetEnabled db=on"},
      {"mcp_toggle", R"(,"serverName":"db","enabled":1)", "", "SetEnabled db=off"},
      {"mcp_authenticate", R"(,"serverName":"db")", R"({"message":"MCP OAuth token is not available","status":"needs-auth"})",
       "Authenticate db"},
      {"mcp_authenticate", R"(,"serverName":"  ")", "!client: mcp server name is required", "Authenticate "},
      {"mcp_clear_auth", R"(,"serverName":"db")", R"({"cleared":true})", "ClearAuth db"},
      {"mcp_oauth_callback_url", R"(,"serverName":"db","callbackUrl":" http://cb?code=1 ")",
       R"({"accepted":false,"message":"MCP OAuth callback URL submission is not supported by the native SDK runtime","status":"unsupported"})",
       "SubmitOAuthCallbackURL db http://cb?code=1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.subtype + c.extra);
    FakeFactory factory;
    ServerHarness h(ServerHarness::With(factory));
    h.Start();
    h.Write(mcpRequest("r", c.subtype, c.extra));
    EXPECT_EQ(reply(h, "r"), c.body.starts_with("!") ? failure("r", c.body.substr(1)) : success("r", c.body));
    // A session exists even after an error reply, because the request had to reach it to be
    // refused.
    auto session = factory.session();
    ASSERT_TRUE(session);
    auto calls = session->Calls();
    std::string got;
    for (const auto& call : calls) {
      // StreamInput entries are skipped, and the last remaining call is the one compared with the
      // case.
      if (call.op != "StreamInput") got = call.op + " " + call.arg;
    }
    EXPECT_EQ(got, c.call);
  }

  // Failures of the session and of its creation are the error reply.
  FakeFactory failing(FakeBehaviour{.mcpError = platform::Error("client: session is closed")});
  ServerHarness h(ServerHarness::With(failing));
  h.Start();
  for (const char* subtype : {"mcp_status", "mcp_set_servers", "mcp_reconnect", "mcp_toggle", "mcp_authenticate",
                              "mcp_clear_auth", "mcp_oauth_callback_url"}) {
    SCOPED_TRACE(subtype);
    // All requests share one harness, so each gets its own id; otherwise a wait could be met by an
    // earlier reply.
    const std::string id = std::string("e-") + subtype;
    // No "servers" key is sent, so mcp_set_servers decodes an empty set without error and the
    // failure really comes from the session.
    h.Write(mcpRequest(id, subtype, R"(,"serverName":"db")"));
    EXPECT_EQ(reply(h, id), failure(id, "client: session is closed"));
  }

  FakeFactory broken;
  // Here no session can be made at all, and the factory's error becomes the reply in the same
  // form.
  broken.FailWith(platform::Error("client: resolve working directory: gone"));
  ServerHarness nb(ServerHarness::With(broken));
  nb.Start();
  nb.Write(mcpRequest("c1", "mcp_status"));
  EXPECT_EQ(reply(nb, "c1"), failure("c1", "client: resolve working directory: gone"));

  // Other subtypes are not MCP requests.
  EXPECT_FALSE(handleMCPControlRequest(nb.server(), Context::Background(), "mcp_unknown", Object()).has_value());
  // Subtypes are matched by exact case, so the upper-case form of a known one is also left
  // unhandled.
  EXPECT_FALSE(handleMCPControlRequest(nb.server(), Context::Background(), "MCP_STATUS", Object()).has_value());
}

}  // namespace
}  // namespace quarn::qrn::testing
