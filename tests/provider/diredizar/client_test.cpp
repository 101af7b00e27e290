/*
 * Drives the Diredizar client against a local fake server and checks what goes over the wire and
 * what comes back as events, errors and diagnostics. Most cases follow one path: the environment
 * is cleared, a reply is queued or a handler set, a client is made from options that point at the
 * fake, and one call is run through a helper that gathers its events. The assertions then compare
 * the request the fake saw, the events handed to the caller and the recorded diagnostics. The
 * environment has to be cleared before the client is made, since variables steer both its setup
 * and its calls. Helpers that read /proc count sockets and threads, so that the cancel test can
 * show that nothing is left behind.
 */
#include "provider/diredizar/client.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "platform/file/file.h"
#include "platform/regex/regex.h"
#include "provider/diredizar/betas.h"
#include "provider/diredizar/internal.h"
#include "provider/diredizar/ordered_json.h"
#include "provider/diredizar/request_body.h"
#include "provider/errors.h"
#include "provider/httpclient/httpclient.h"
#include "support/diagnostic_recorder.h"
#include "support/fake_diredizar.h"
#include "support/temp_dir.h"
#include "support/tls_fixtures.h"

namespace quarn::diredizar {
namespace {

using namespace std::chrono_literals;
using jsonvalue::Object;
using testing::DiagnosticRecorder;
using testing::FakeDiredizar;
using testing::HttpResponse;
using testing::ScopedEnv;
using testing::SseTurn;
using testing::SseWire;

// Upper bound for waits on another thread. A passing run never gets near it; it only turns a hang
// into a failed assertion.
constexpr auto kLimit = 10s;
// Compared with the headers the fake receives and searched for in the diagnostics, so it must be a
// text that cannot turn up there by chance.
constexpr const char* kKey = "sk-test-secret-key";

// Every variable of the process environment that changes a call is decided
// by the test itself.
struct CleanEnv {
  // Held by pointer, so growth of the vector moves the pointers and never a ScopedEnv itself.
  std::vector<std::unique_ptr<ScopedEnv>> vars;
  CleanEnv() {
    // A test that needs one of these variables makes its own ScopedEnv after CleanEnv. That one is
    // destroyed first, so its value lies on top of the cleared state and is gone before the outer
    // value returns.
    for (const char* name :
         {"DIREDIZAR_API_KEY", "DIREDIZAR_BETAS", "DIREDIZAR_BASE_URL", "HTTP_PROXY", "http_proxy",
          "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy", "NODE_EXTRA_CA_CERTS",
          "QUARN_CLIENT_CERT", "QUARN_CLIENT_KEY", "QUARN_CLIENT_KEY_PASSPHRASE", "API_TIMEOUT_MS",
          "QUARN_ENABLE_STREAM_WATCHDOG", "QUARN_STREAM_IDLE_TIMEOUT_MS",
          "QUARN_AGENT_SDK_PROVIDER_DEBUG_BODY", "QUARN_MULTIMODAL_USER_CONTENT",
          "QUARN_MULTIMODAL_TOOL_RESULT", "QUARN_REMOTE_IMAGE_URL"}) {
      vars.push_back(std::make_unique<ScopedEnv>(name, std::nullopt));
    }
  }
};

// The smallest request the client accepts. Its text holds <, > and & so that the body test can see
// whether the writer leaves them unescaped.
provider::Request SimpleRequest() {
  provider::Request r;
  r.Model = "test-model";
  r.MaxTokens = 64;
  r.Messages.push_back({"user", jsonvalue::Value("hello <world> & more"), "", Object()});
  return r;
}

// The path is appended to the fake's URL as it stands, so it can also carry surplus slashes and a
// query for the endpoint code to tidy up.
Options LocalOptions(const FakeDiredizar& fake, std::string path = "") {
  Options o;
  o.APIKey = kKey;
  o.BaseURL = fake.url() + path;
  return o;
}

// A client of a fake server whose diagnostics are recorded.
class RecordedClientTest : public ::testing::Test {
 protected:
  RecordedClientTest() {
    // The handler has to be in the options before NewClient, because setup can already report
    // diagnostics, as the client certificate test shows.
    Options o = LocalOptions(fake_);
    o.Diagnostics = rec_.Handler();
    client_ = NewClient(o);
  }

  // Declaration order matters: the environment is cleared before the server and client exist and
  // restored after they are gone, and the fixture lets go of the client before the recorder that
  // its handler came from.
  CleanEnv clean_;
  FakeDiredizar fake_;
  DiagnosticRecorder rec_;
  std::shared_ptr<Client> client_;
};

// Both halves count on failure too: the events hold what was delivered before the error.
struct StreamResult {
  platform::Result<void> result;
  std::vector<provider::StreamEvent> events;
};

// Runs one streamed call to its end and copies each event. The handler writes into a local
// variable by reference, which works because Stream calls it only while Stream itself is running.
StreamResult StreamOnce(Client& client, const provider::Request& request = SimpleRequest(),
                        const platform::Context& ctx = platform::Context::Background()) {
  StreamResult out;
  out.result = client.Stream(ctx, request, [&](const provider::StreamEvent& e) -> platform::Result<void> {
    out.events.push_back(e);
    return {};
  });
  return out;
}

// Reduces events to their type names, so that a whole sequence can be compared at once and a
// failure prints something readable.
std::vector<std::string> Types(const std::vector<provider::StreamEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.Type);
  return out;
}

// The client-side sockets of this process connected to |port|.
int ConnectionsTo(int port) {
  int count = 0;
  // Linux lists one entry here for each open descriptor. If the directory cannot be opened the
  // result is -1, which cannot pass for the 0 that the cancel test expects.
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  while (dirent* entry = readdir(dir)) {
    // The entries "." and ".." give 0 with atoi, so the next line drops them together with the
    // three standard streams.
    int fd = std::atoi(entry->d_name);
    if (fd <= 2) continue;
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    // Server and client share this process, so the peer's port tells them apart: a client socket
    // has the server's port as its peer, an accepted one has the client's ephemeral port.
    // Listening sockets and descriptors that are not sockets fail getpeername and drop out. The
    // port is in network byte order, hence ntohs.
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0 && peer.sin_family == AF_INET &&
        ntohs(peer.sin_port) == port) {
      ++count;
    }
  }
  closedir(dir);
  return count;
}

// Linux keeps one directory per thread under /proc/self/task, so counting the entries that do not
// start with a dot counts the live threads.
int ThreadCount() {
  int count = 0;
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return -1;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(dir);
  return count;
}

TEST(MessagesEndpointTest, Table) {
  struct Case {
    std::string base, want;
  };
  // The second row shows the rules together: outer blanks go, the trailing slashes go, both given
  // beta values are dropped, and v1/messages and beta=true are added, which leaves a=1&beta=true.
  // The last row shows that parameters come out sorted by name (a, beta, z) and that the plus sign
  // in b+c survives.
  const Case cases[] = {
      {"", "https://api.diredizar.com/v1/messages?beta=true"},
      {"  http://h:1/x///?beta=false&a=1&beta=x ", "http://h:1/x/v1/messages?a=1&beta=true"},
      {"http://h/", "http://h/v1/messages?beta=true"},
      {"http://h/p?z=1&a=b+c", "http://h/p/v1/messages?a=b+c&beta=true&z=1"},
  };
  for (const Case& c : cases) {
    platform::Result<std::string> got = messagesEndpoint(c.base);
    ASSERT_TRUE(got.has_value()) << c.base;
    EXPECT_EQ(*got, c.want) << c.base;
  }
  // A blank inside the host cannot be parsed. Only the start of the message is compared, as the
  // rest is the parser's own wording.
  platform::Result<std::string> bad = messagesEndpoint("http://bad host/");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().message().starts_with("provider: invalid diredizar base url: parse "))
      << bad.error().message();
}

TEST(PrepareRequestHeadersTest, KeysAuthorizationAndRequestIDs) {
  CleanEnv clean;
  struct Case {
    std::string name;
    Options options;
    std::optional<std::string> processKey;
    std::map<std::string, std::string> want;  // "" value: header absent
    bool generatedID;
  };
  // Custom headers win over the defaults whatever the case of their names: the Authorization value
  // replaces the Bearer form, and the given version and request id are kept. X-Api-Key still comes
  // from APIKey, with its blanks trimmed.
  Options custom;
  custom.BaseURL = "http://other.example";
  custom.APIKey = " k1 ";
  custom.Headers = {{"authorization", "Custom x"}, {"Diredizar-Version", "2099-01-01"},
                    {"x-client-request-id", "mine"}, {"  ", "ignored"}};
  // Without an APIKey the outcome depends on the process key. If that is unset, the custom
  // X-Api-Key stays and no Authorization is derived from it; if it is set, it replaces the custom
  // value and also gives the Bearer header.
  Options keyless;
  keyless.BaseURL = "http://other.example";
  keyless.Headers = {{"X-Api-Key", "from-headers"}};
  // With no BaseURL the official endpoint applies: the key goes out in X-Api-Key alone, and a
  // request id is generated.
  Options official;
  official.APIKey = "k2";
  const std::vector<Case> cases = {
      {"custom headers", custom, std::nullopt,
       {{"Authorization", "Custom x"}, {"Diredizar-Version", "2099-01-01"}, {"X-Api-Key", "k1"},
        {"X-Client-Request-Id", "mine"}},
       false},
      {"custom key stays without any key", keyless, std::nullopt,
       {{"X-Api-Key", "from-headers"}, {"Authorization", ""}, {"X-Client-Request-Id", ""}}, false},
      {"process key replaces a custom one", keyless, " penv ",
       {{"X-Api-Key", "penv"}, {"Authorization", "Bearer penv"}}, false},
      {"official endpoint", official, std::nullopt,
       {{"X-Api-Key", "k2"}, {"Authorization", ""}, {"Diredizar-Version", "2023-06-01"}}, true},
  };
  for (const Case& c : cases) {
    ScopedEnv key("DIREDIZAR_API_KEY", c.processKey);
    platform::http::Headers h;
    // One entry holding a comma list and one repeat of its second name: the names are split,
    // trimmed and deduplicated, so the header reads b1,b2.
    const std::string betas[] = {"b1, b2", "b2"};
    std::string id = prepareRequestHeaders(c.options, h, " text/event-stream ", betas);
    EXPECT_EQ(h.Get("Accept"), "text/event-stream") << c.name;
    EXPECT_EQ(h.Get("Content-Type"), "application/json") << c.name;
    EXPECT_EQ(h.Get("Diredizar-Beta"), "b1,b2") << c.name;
    for (const auto& [name, value] : c.want) {
      EXPECT_EQ(h.Get(name), value) << c.name << " " << name;
      // An empty value from Get could mean an absent header or an empty one. Has tells them apart,
      // so a row with "" requires that the header was not set at all.
      EXPECT_EQ(h.Has(name), !value.empty()) << c.name << " " << name;
    }
    // The returned id has to match the header in every row: the custom one, the generated one, and
    // empty where no id is sent.
    EXPECT_EQ(id, h.Get("x-client-request-id")) << c.name;
    if (c.generatedID) {
      // The pattern of a version 4 UUID: the third group starts with the version digit 4 and the
      // fourth with one of the variant digits 8, 9, a or b.
      EXPECT_TRUE(platform::Regex::MustCompile(
                      "^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")
                      .Match(id))
          << id;
    }
  }
}

TEST(DiredizarClientTest, CapabilitiesAndTransport) {
  CleanEnv clean;
  struct Case {
    std::string base;
    env::Map env;
    std::optional<std::string> processToolResult;
    provider::MultimodalTransportCapabilities want;
  };
  // The flags in want stand for user content, tool results and remote image URLs, in that order,
  // as the rows that switch them one by one show. All are on at the official endpoint and off
  // elsewhere until a variable decides. Row four takes " On " from the session map and "yes" from
  // the process, so two flags turn on and the third keeps the default of a foreign host.
  const Case cases[] = {
      {"", {}, std::nullopt, {true, true, true}},
      {"http://127.0.0.1:1", {}, std::nullopt, {false, false, false}},
      {"", {}, "", {true, false, true}},  // set but empty: off even on the official endpoint
      {"http://127.0.0.1:1", {{"QUARN_MULTIMODAL_USER_CONTENT", " On "}}, "yes", {true, true, false}},
      {"", {{"QUARN_REMOTE_IMAGE_URL", ""}}, std::nullopt, {true, true, false}},
  };
  for (const Case& c : cases) {
    ScopedEnv e("QUARN_MULTIMODAL_TOOL_RESULT", c.processToolResult);
    Options o;
    o.BaseURL = c.base;
    o.Env = c.env;
    EXPECT_EQ(NewClient(o)->MultimodalTransportCapabilities(), c.want) << c.base;
  }
  // The option is matched exactly: a leading blank is enough to fall back to schema_promotion,
  // just as an empty value does.
  for (const auto& [given, want] : std::vector<std::pair<std::string, std::string>>{
           {"native_references", "native_references"},
           {" native_references", "schema_promotion"},
           {"", "schema_promotion"}}) {
    Options o;
    o.ToolDiscoveryTransport = given;
    EXPECT_EQ(NewClient(o)->ToolDiscoveryTransport(), want);
  }
}

TEST(DiredizarClientTest, SendsTheBuiltBodyToTheEndpointWithItsHeaders) {
  CleanEnv clean;
  FakeDiredizar fake;
  fake.SetHandler([](const testing::DiredizarRequest&) { return StreamReply(SseTurn::TextTurn({"a"})); });
  // The untidy base must reach the server as path /x/v1/messages with query a=1&beta=true, so the
  // endpoint rules are checked here on a real request too.
  std::shared_ptr<Client> client = NewClient(LocalOptions(fake, "/x///?beta=false&a=1"));
  const provider::Request request = SimpleRequest();
  StreamResult got = StreamOnce(*client, request);
  ASSERT_TRUE(got.result.has_value()) << got.result.error().message();

  ASSERT_EQ(fake.RequestCount(), 1u);
  const testing::DiredizarRequest seen = fake.Requests()[0];
  EXPECT_EQ(seen.http.method, "POST");
  EXPECT_EQ(seen.http.path, "/x/v1/messages");
  EXPECT_EQ(seen.http.query, "a=1&beta=true");
  EXPECT_EQ(seen.http.Header("diredizar-version"), "2023-06-01");
  EXPECT_EQ(seen.http.Header("x-api-key"), kKey);
  // A host other than the official one gets the key twice, in X-Api-Key and as a Bearer token, but
  // no client request id.
  EXPECT_EQ(seen.http.Header("Authorization"), std::string("Bearer ") + kKey);
  EXPECT_EQ(seen.http.Header("Accept"), "text/event-stream");
  EXPECT_EQ(seen.http.Header("Content-Type"), "application/json");
  EXPECT_FALSE(seen.http.HasHeader("x-client-request-id"));

  // Exactly the bytes of the built, trimmed and written body.
  platform::Result<Object> built = client->buildPayloadWithStream(request, true);
  ASSERT_TRUE(built.has_value());
  // The expected bytes take several steps whose order counts: the betas are worked out from the
  // built payload, and the payload is then finalized with those betas before it is written. The
  // literal transport is the one a client uses when the option is left empty.
  const std::vector<std::string> betas = requestBetasForEndpointAndTransport(
      client->options().Betas, request.Betas, *built, request.Model, client->options().BaseURL,
      client->options().Env, "schema_promotion");
  platform::Result<std::string> bytes = marshalPayload(finalizePayloadForEndpoint(
      *built, betas, request.Model, client->options().BaseURL, client->options().Env));
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(seen.http.body, *bytes);
  // Looks for the six-character escape of "<" in the raw bytes. The message text contains that
  // sign, so its absence shows that it was sent as it is.
  EXPECT_EQ(seen.http.body.find("\\u003c"), std::string::npos);

  // Complete asks for JSON and sends no "stream".
  fake.Enqueue(testing::CompletionReply(1));
  platform::Result<std::vector<provider::StreamEvent>> done =
      client->Complete(platform::Context::Background(), request);
  ASSERT_TRUE(done.has_value()) << done.error().message();
  const testing::DiredizarRequest second = fake.Requests()[1];
  EXPECT_EQ(second.http.Header("Accept"), "application/json");
  EXPECT_FALSE(jsonvalue::MapValue(second.body).Has("stream"));
}

// The calls of a growing conversation, streamed or not, send the bytes of
// the full build, though each writes only its newest messages.
TEST(DiredizarClientTest, AGrowingConversationSendsTheFullBuildsBytes) {
  CleanEnv clean;
  FakeDiredizar fake;
  fake.SetHandler([](const testing::DiredizarRequest& r) {
    if (jsonvalue::MapValue(r.body).Has("stream")) return StreamReply(SseTurn::TextTurn({"a"}));
    return testing::CompletionReply(1);
  });
  // One client serves every turn on purpose. A new client per turn would have no earlier messages
  // to build on, and the comparison would prove nothing about reuse.
  std::shared_ptr<Client> client = NewClient(LocalOptions(fake));
  provider::Request request = SimpleRequest();
  // Turns 0 and 2 stream while 1 and 3 do not, with 1, 3, 5 and 7 messages. Each kind of call thus
  // follows the other, and a "stream" field left over from the previous body would show up as a
  // difference.
  for (int turn = 0; turn < 4; ++turn) {
    const bool stream = turn % 2 == 0;
    if (stream) {
      StreamResult got = StreamOnce(*client, request);
      ASSERT_TRUE(got.result.has_value()) << got.result.error().message();
    } else {
      ASSERT_TRUE(client->Complete(platform::Context::Background(), request).has_value());
    }
    // Built from the options and the request alone, without the client, so it cannot profit from
    // anything an earlier turn left there.
    platform::Result<RequestBody> full = buildRequestBody(client->options(), request, stream, "schema_promotion");
    ASSERT_TRUE(full.has_value());
    EXPECT_EQ(fake.Requests().back().http.body, *full->Bytes) << turn;
    // Messages are only ever appended, after the comparison, so the earlier ones stay an unchanged
    // prefix of the next request.
    request.Messages.push_back({"assistant", jsonvalue::Value("answer " + std::to_string(turn)), "", Object()});
    request.Messages.push_back({"user", jsonvalue::Value("question " + std::to_string(turn)), "", Object()});
  }
}

TEST(DiredizarClientTest, OfficialHostOverTLS) {
  CleanEnv clean;
  testing::TlsFixtures fx;
  ASSERT_TRUE(fx.ok());
  FakeDiredizar fake({fx.ServerCert(), fx.ServerKey(), ""});
  fake.SetHandler([](const testing::DiredizarRequest&) { return StreamReply(SseTurn::TextTurn({"hi"})); });
  // Sends connections meant for the official name and port to the fake. The client still sees the
  // official host, so it applies that host's rules for headers and checks the certificate for that
  // name.
  const std::vector<platform::http::ConnectOverride> override = {
      {"api.diredizar.com", 443, "127.0.0.1", fake.port()}};

  for (bool trusted : {true, false}) {
    Options o;
    o.APIKey = kKey;
    if (trusted) o.Env = {{"NODE_EXTRA_CA_CERTS", fx.CaCert()}};
    // The HTTP client takes its trusted certificates from o.Env, so the map has to be filled
    // first.
    o.HTTPClient = httpclient::New(o.Env, {}, override);
    std::shared_ptr<Client> client = NewClient(o);
    StreamResult got = StreamOnce(*client);
    if (!trusted) {
      ASSERT_FALSE(got.result.has_value());
      // A refused certificate ends the call before a request is sent. It is therefore reported in
      // the request phase and counts as retryable there.
      const provider::TransportError* t = got.result.error().As<provider::TransportError>();
      ASSERT_NE(t, nullptr) << got.result.error().message();
      EXPECT_EQ(t->Operation, "diredizar request");
      EXPECT_EQ(t->Phase, "request");
      EXPECT_TRUE(provider::IsRetryableRequestTransportError(got.result.error()));
      continue;
    }
    ASSERT_TRUE(got.result.has_value()) << got.result.error().message();
    // A text turn with one delta gives six events: message_start, content_block_start, the delta,
    // content_block_stop, message_delta and message_stop.
    EXPECT_EQ(Types(got.events).size(), 6u);
    const testing::DiredizarRequest seen = fake.Requests().back();
    EXPECT_EQ(seen.http.path, "/v1/messages");
    EXPECT_EQ(seen.http.query, "beta=true");
    EXPECT_EQ(seen.http.Header("Host"), "api.diredizar.com");
    EXPECT_FALSE(seen.http.HasHeader("Authorization"));
    EXPECT_TRUE(platform::Regex::MustCompile(
                    "^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")
                    .Match(seen.http.Header("x-client-request-id")))
        << seen.http.Header("x-client-request-id");
  }
}

TEST(DiredizarClientTest, WireVariantsGiveTheSameEvents) {
  CleanEnv clean;
  FakeDiredizar fake;
  std::shared_ptr<Client> client = NewClient(LocalOptions(fake));
  // Mixes a ping with thinking, text and tool use blocks, some split over several deltas, so that
  // each framing has to carry every kind of block used here.
  SseTurn turn;
  turn.Start().Ping().Thinking({"let me", " think"}, "sig").Text({"Hel", "lo"})
      .ToolUse("toolu_1", "Read", {"{\"path\":", "\"a.txt\"}"}).Stop("tool_use");
  // The plain framing sets the reference that the variants are held to. The size check below then
  // makes sure that nothing, the ping included, was swallowed in the reference itself.
  const std::vector<std::string> want = Types(
      [&] {
        fake.Enqueue(StreamReply(turn));
        return StreamOnce(*client).events;
      }());
  ASSERT_EQ(want.size(), turn.size());
  // The last variant leaves out the blank line that normally ends an event, so the end of the body
  // has to deliver the final one.
  for (SseWire wire : {SseWire::kComments, SseWire::kCrlf, SseWire::kNoSpace, SseWire::kMultiLineData,
                       SseWire::kDataFirst, SseWire::kNoFinalBlankLine}) {
    fake.Enqueue(StreamReply(turn, wire));
    StreamResult got = StreamOnce(*client);
    ASSERT_TRUE(got.result.has_value()) << static_cast<int>(wire) << ": " << got.result.error().message();
    EXPECT_EQ(Types(got.events), want) << static_cast<int>(wire);
  }
  // A data line after [DONE] is never read; an event name stands in for a
  // missing JSON type.
  SseTurn named;
  // The second event has no "type" in its JSON and takes custom_event from its event line. [DONE]
  // then ends the stream with success even though no message_stop came; had the last line been
  // read, decoding it would have failed the call.
  named.Start().Raw("{\"v\":1}", "custom_event").Raw("[DONE]").Raw("not json");
  fake.Enqueue(StreamReply(named));
  StreamResult got = StreamOnce(*client);
  ASSERT_TRUE(got.result.has_value()) << got.result.error().message();
  EXPECT_EQ(Types(got.events), (std::vector<std::string>{"message_start", "custom_event"}));
}

TEST_F(RecordedClientTest, StreamFailures) {
  SseTurn errorOnly;
  // The error carries no message text, so the client's fallback wording has to appear in the
  // result.
  errorOnly.Error("overloaded_error", "");
  SseTurn doneFirst;
  doneFirst.Raw("[DONE]");
  SseTurn nonJSON;
  // A good first event precedes the broken one, so the failure happens in a stream that has
  // already started.
  nonJSON.Start().Raw("{oops");
  struct Case {
    std::string name;
    HttpResponse reply;
    std::string message;
    std::string lastDiagnostic;
  };
  // Messages are compared by their start, because the decode and read failures end in text from
  // lower layers. The first row answers with valid JSON instead of an event stream, which counts
  // as a stream without events and not as a reply.
  const std::vector<Case> cases = {
      {"2xx JSON body", HttpResponse::Json("{\"id\":\"msg\",\"content\":[]}"),
       "provider stream ended without events: diredizar SSE response had no events", "stream_error"},
      {"DONE first", StreamReply(doneFirst),
       "provider stream ended without events: diredizar SSE response had no events", "stream_error"},
      {"error event without message", StreamReply(errorOnly),
       "provider api error: diredizar: overloaded_error: diredizar stream error", "stream_error"},
      {"event data not JSON", StreamReply(nonJSON), "provider: decode diredizar stream event failed: ",
       "stream_error"},
      {"dropped body", DropAfter(SseTurn::TextTurn({"a", "b"}), 2),
       "provider: read diredizar stream failed: http: read response body: ", "stream_error"},
  };
  for (const Case& c : cases) {
    fake_.Enqueue(c.reply);
    StreamResult got = StreamOnce(*client_);
    ASSERT_FALSE(got.result.has_value()) << c.name;
    EXPECT_TRUE(got.result.error().message().starts_with(c.message))
        << c.name << ": " << got.result.error().message();
    std::vector<observability::DiagnosticEvent> events = rec_.Take();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().Event, c.lastDiagnostic) << c.name;
    EXPECT_TRUE(jsonvalue::BoolValue(events.back().Attributes.Get("stream_error"))) << c.name;
    // The diagnostic has to carry the same text that the caller gets, so that a log entry can be
    // matched to a returned error.
    EXPECT_EQ(jsonvalue::StringValue(events.back().Attributes.Get("error")), got.result.error().message());
  }
  // The error event: an APIError without status, and no event was counted.
  fake_.Enqueue(StreamReply(errorOnly));
  StreamResult got = StreamOnce(*client_);
  ASSERT_FALSE(got.result.has_value());
  const provider::APIError* api = got.result.error().As<provider::APIError>();
  ASSERT_NE(api, nullptr);
  // The HTTP exchange itself succeeded and the error came inside the stream, so there is no
  // failing status to report and the field stays 0.
  EXPECT_EQ(api->StatusCode, 0);
  EXPECT_EQ(api->Message, "diredizar stream error");
  EXPECT_EQ(jsonvalue::IntValue(rec_.Take().back().Attributes.Get("event_count")), 0);
  // A dropped body is a response-phase transport error.
  fake_.Enqueue(DropAfter(SseTurn::TextTurn({"a"}), 1));
  got = StreamOnce(*client_);
  ASSERT_FALSE(got.result.has_value());
  const provider::TransportError* t = got.result.error().As<provider::TransportError>();
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->Phase, "response");
  // The event that arrived before the cut was already handed over and is not taken back.
  EXPECT_EQ(got.events.size(), 1u);
}

TEST(DiredizarClientTest, ABodyThatEndsBeforeMessageStopIsAnIncompleteReply) {
  CleanEnv clean;
  FakeDiredizar fake;
  std::shared_ptr<Client> client = NewClient(LocalOptions(fake));
  SseTurn cut;
  // The turn is never stopped, so the body ends in an orderly way but without message_stop. Unlike
  // the dropped connection, no read fails here; the missing final event alone has to make the call
  // fail.
  cut.Start().Text({"partial"});
  // The cut is tried both after a complete event and after one that lacks its closing blank line.
  for (const std::string& body : {cut.Body(), cut.Body(SseWire::kNoFinalBlankLine)}) {
    fake.Enqueue(quarn::testing::RawStream(body));
    StreamResult got = StreamOnce(*client);
    ASSERT_FALSE(got.result.has_value());
    EXPECT_TRUE(got.result.error().message().ends_with("stream ended before message_stop"))
        << got.result.error().message();
    const provider::TransportError* t = got.result.error().As<provider::TransportError>();
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->Phase, "response");
    EXPECT_FALSE(got.events.empty());
  }
}

TEST(DiredizarClientTest, HandlerEndOfInputStopsWithSuccess) {
  CleanEnv clean;
  FakeDiredizar fake;
  fake.Enqueue(StreamReply(SseTurn::TextTurn({"a", "b", "c"})));
  std::shared_ptr<Client> client = NewClient(LocalOptions(fake));
  int calls = 0;
  platform::Result<void> r = client->Stream(platform::Context::Background(), SimpleRequest(),
                                            [&](const provider::StreamEvent&) -> platform::Result<void> {
                                              // End of input returned by the handler is a request
                                              // to stop, not an error. The turn would give eight
                                              // events, but the handler is called twice and Stream
                                              // still reports success.
                                              if (++calls == 2) return platform::Fail(platform::EndOfInput());
                                              return {};
                                            });
  EXPECT_TRUE(r.has_value());
  EXPECT_EQ(calls, 2);
  // No reply is queued for this call or the next; both are expected to fail on their arguments. A
  // model made only of blanks counts as missing.
  platform::Result<void> none = client->Stream(platform::Context::Background(), SimpleRequest(), nullptr);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(), "provider: stream handler is required");
  provider::Request blank = SimpleRequest();
  blank.Model = " ";
  EXPECT_EQ(StreamOnce(*client, blank).result.error().message(), "provider: model is required");
}

TEST_F(RecordedClientTest, ErrorStatuses) {
  struct Case {
    HttpResponse reply;
    std::string message;
    std::map<std::string, std::string> headers;
  };
  // The rows cover three sources for the message. A JSON error body gives its type and text, an
  // empty body falls back to the standard phrase for the status (503 gives Service Unavailable),
  // and a body that is not JSON is quoted as it is.
  const std::vector<Case> cases = {
      {testing::RateLimitReply("2.5"),
       "provider api error: diredizar: status 429: rate_limit_error: slow down", {{"retry-after", "2.5"}}},
      {testing::RateLimitReply("Wed, 21 Oct 2026 07:28:00 GMT"),
       "provider api error: diredizar: status 429: rate_limit_error: slow down",
       {{"retry-after", "Wed, 21 Oct 2026 07:28:00 GMT"}}},
      {testing::EmptyReply(503), "provider api error: diredizar: status 503: Service Unavailable", {}},
      {testing::EmptyReply(413), "provider api error: diredizar: status 413: Request Entity Too Large", {}},
      {testing::PromptTooLongReply(),
       "provider api error: diredizar: status 400: invalid_request_error: prompt is too long: 215000 "
       "tokens > 200000 maximum",
       {}},
      {testing::ImageTooLargeReply(),
       "provider api error: diredizar: status 400: invalid_request_error: image exceeds 5 MB maximum", {}},
      {testing::OverloadedReply(), "provider api error: diredizar: status 529: overloaded_error: Overloaded", {}},
      {testing::ServerErrorReply(500, false),
       "provider api error: diredizar: status 500: api_error: Internal server error", {{"x-should-retry", "false"}}},
      {testing::ServerErrorReply(503, true),
       "provider api error: diredizar: status 503: api_error: Internal server error", {{"x-should-retry", "true"}}},
      {testing::ErrorReply(401, "authentication_error", "invalid x-api-key"),
       "provider api error: diredizar: status 401: authentication_error: invalid x-api-key", {}},
      {testing::ErrorReply(404, "not_found_error", "model: nope"),
       "provider api error: diredizar: status 404: not_found_error: model: nope", {}},
      {testing::TextReply(502, "<html>bad gateway</html>"),
       "provider api error: diredizar: status 502: <html>bad gateway</html>", {}},
  };
  for (const Case& c : cases) {
    // Streamed and plain calls must report the same error for the same reply, so every row runs
    // both ways.
    for (bool stream : {true, false}) {
      fake_.Enqueue(c.reply);
      platform::Error err = stream ? StreamOnce(*client_).result.error()
                                   : client_->Complete(platform::Context::Background(), SimpleRequest()).error();
      EXPECT_EQ(err.message(), c.message);
      const provider::APIError* api = err.As<provider::APIError>();
      ASSERT_NE(api, nullptr);
      // Taken from the reply that was queued, so it stays empty where that reply has no request-id
      // header.
      std::string wantID;
      for (const auto& [name, value] : c.reply.headers) {
        if (name == "request-id") wantID = value;
      }
      EXPECT_EQ(api->RequestID, wantID);
      // Header values are kept as sent: retry-after is handed on as "2.5" or as a date, without
      // being turned into a duration.
      for (const auto& [name, value] : c.headers) EXPECT_EQ(api->Header(name), value);
      std::vector<std::string> names = rec_.Names();
      // Exactly these three names per pass. The recorder is shared by all passes, so Names() is
      // relied on to clear what it returns; otherwise the second pass would see six.
      EXPECT_EQ(names, (std::vector<std::string>{"request_start", "response_headers", "response_error"}));
    }
  }
}

TEST_F(RecordedClientTest, CompleteConvertsTheReply) {

  fake_.Enqueue(testing::CompletionReply(2, "max_tokens"));
  platform::Result<std::vector<provider::StreamEvent>> got =
      client_->Complete(platform::Context::Background(), SimpleRequest());
  ASSERT_TRUE(got.has_value()) << got.error().message();
  // Two content blocks become seven events. No deltas are made up: each block travels whole in its
  // content_block_start and is closed at once.
  EXPECT_EQ(Types(*got), (std::vector<std::string>{"message_start", "content_block_start",
                                                    "content_block_stop", "content_block_start",
                                                    "content_block_stop", "message_delta", "message_stop"}));
  for (const provider::StreamEvent& e : *got) {
    EXPECT_EQ(jsonvalue::StringValue(e.Raw.Get("type")), e.Type);
  }
  const Object message = jsonvalue::MapValue((*got)[0].Raw.Get("message"));
  EXPECT_EQ(jsonvalue::StringValue(message.Get("id")), "msg_complete");
  // The blocks follow as events of their own, so the copy in message_start is emptied; a caller
  // that adds them up would otherwise count them twice.
  EXPECT_EQ(jsonvalue::SliceValue(message.Get("content")).size(), 0u);
  // Position 3 is the start of the second block: 0 is message_start, and 1 and 2 open and close
  // the first block. Its index field is therefore 1.
  EXPECT_EQ(jsonvalue::Stringify((*got)[3].Raw),
            "{\"content_block\":{\"text\":\"block 1\",\"type\":\"text\"},\"index\":1,\"type\":\"content_block_start\"}");
  // The stop reason and usage of the whole reply move into message_delta, where a streaming caller
  // looks for them.
  EXPECT_EQ(jsonvalue::Stringify((*got)[5].Raw),
            "{\"delta\":{\"stop_reason\":\"max_tokens\",\"stop_sequence\":null},\"type\":\"message_delta\","
            "\"usage\":{\"cache_creation_input_tokens\":0,\"cache_read_input_tokens\":0,\"input_tokens\":10,"
            "\"output_tokens\":5}}");
  std::vector<observability::DiagnosticEvent> events = rec_.Take();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().Event, "response_complete");
  EXPECT_EQ(jsonvalue::StringValue(events.back().Attributes.Get("stop_reason")), "max_tokens");
  EXPECT_EQ(jsonvalue::StringValue(events.back().Attributes.Get("request_id")), "req_complete");

  // Without content: three events; an empty object: none.
  Object bare = testing::CompletionObject(0);
  // Without blocks the four block events fall away, leaving message_start, message_delta and
  // message_stop.
  bare.Erase("content");
  fake_.Enqueue(HttpResponse::Json(jsonvalue::Stringify(bare)));
  fake_.Enqueue(HttpResponse::Json("{}"));
  EXPECT_EQ(client_->Complete(platform::Context::Background(), SimpleRequest())->size(), 3u);
  EXPECT_EQ(client_->Complete(platform::Context::Background(), SimpleRequest())->size(), 0u);

  // Well-formed JSON of 16 MiB plus nine bytes of wrapping, so only its size can make it fail. The
  // other bodies fail for their form: one is not JSON, one is an array and not an object.
  std::string huge = "{\"id\":\"" + std::string(16 * 1024 * 1024, 'x') + "\"}";
  for (const std::string& body : {std::string("not json"), std::string("[1]"), huge}) {
    fake_.Enqueue(HttpResponse::Json(body));
    platform::Result<std::vector<provider::StreamEvent>> bad =
        client_->Complete(platform::Context::Background(), SimpleRequest());
    ASSERT_FALSE(bad.has_value());
    EXPECT_TRUE(bad.error().message().starts_with("provider: decode diredizar non-streaming response failed: "))
        << bad.error().message();
    EXPECT_EQ(rec_.Take().back().Event, "response_error");
  }
}

TEST(DiredizarClientTest, DiagnosticsOfAStreamNeverCarryTheKey) {
  CleanEnv clean;
  // Turns on bodies in the diagnostics, so that the search for the key covers the request and
  // response text as well.
  ScopedEnv body("QUARN_AGENT_SDK_PROVIDER_DEBUG_BODY", "all");
  FakeDiredizar fake;
  fake.Enqueue(StreamReply(SseTurn::TextTurn({"x", "y"}, "end_turn")));
  DiagnosticRecorder rec;
  Options o = LocalOptions(fake);
  o.Diagnostics = rec.Handler();
  std::shared_ptr<Client> client = NewClient(o);
  ASSERT_TRUE(StreamOnce(*client).result.has_value());
  std::vector<observability::DiagnosticEvent> events = rec.Take();
  std::vector<std::string> names;
  for (const auto& e : events) {
    names.push_back(e.Event);
    EXPECT_EQ(e.Component, "provider.diredizar");
    // The attributes are searched in their written form, which also reaches nested values.
    EXPECT_EQ(jsonvalue::Stringify(e.Attributes).find(kKey), std::string::npos) << e.Event;
  }
  EXPECT_EQ(names, (std::vector<std::string>{"request_start", "response_headers", "stream_first_event",
                                              "stream_complete"}));
  const Object& start = events[0].Attributes;
  // The endpoint is logged without its query, although the request itself carries beta=true.
  EXPECT_EQ(jsonvalue::StringValue(start.Get("endpoint")), fake.url() + "/v1/messages");
  EXPECT_TRUE(jsonvalue::BoolValue(start.Get("stream")));
  EXPECT_FALSE(jsonvalue::StringValue(start.Get("body")).empty());
  const Object& done = events[3].Attributes;
  // Seven events: message_start, content_block_start, two deltas, content_block_stop,
  // message_delta and message_stop.
  EXPECT_EQ(jsonvalue::IntValue(done.Get("event_count")), 7);
  EXPECT_EQ(jsonvalue::IntValue(jsonvalue::MapValue(done.Get("event_types")).Get("content_block_delta")), 2);
  EXPECT_EQ(jsonvalue::StringValue(done.Get("stop_reason")), "end_turn");
  EXPECT_EQ(jsonvalue::StringValue(done.Get("request_id")), "req_test");
  EXPECT_EQ(jsonvalue::StringSliceValue(done.Get("response_sections")), std::vector<std::string>{"result"});
  EXPECT_FALSE(jsonvalue::BoolValue(done.Get("stream_error")));
  EXPECT_NE(jsonvalue::StringValue(done.Get("body")).find("\"text_delta\""), std::string::npos);
  EXPECT_EQ(jsonvalue::StringValue(events[2].Attributes.Get("event_type")), "message_start");
}

TEST(DiredizarClientTest, IdleWatchdogHeadTimeoutAndCancel) {
  CleanEnv clean;
  const SseTurn turn = SseTurn::TextTurn({"a", "b"});
  {
    ScopedEnv on("QUARN_ENABLE_STREAM_WATCHDOG", "1");
    // Short, because this part has to wait it out: the server sends one event and goes silent, and
    // the watchdog has to end the read after 50 ms.
    ScopedEnv limit("QUARN_STREAM_IDLE_TIMEOUT_MS", "50");
    FakeDiredizar fake;
    fake.Enqueue(StallAfter(turn, 1));
    std::shared_ptr<Client> client = NewClient(LocalOptions(fake));
    StreamResult got = StreamOnce(*client);
    ASSERT_FALSE(got.result.has_value());
    EXPECT_EQ(got.result.error().message(),
              "provider: read diredizar stream failed: provider stream idle timeout after 50ms");
    EXPECT_TRUE(provider::IsRetryableTransportError(got.result.error()));
    // The idle timeout must still be found as its own type beneath the read failure that wraps it,
    // and the whole must count as retryable.
    EXPECT_NE(got.result.error().As<provider::StreamIdleTimeoutError>(), nullptr);
    EXPECT_EQ(got.events.size(), 1u);
  }
  {
    FakeDiredizar fake;
    // The reply is held back entirely, so not even headers arrive. The limit of 200 ms then runs
    // out in the request phase, with no stream yet for the watchdog to guard.
    fake.EnqueueHeld(StreamReply(turn));
    Options o = LocalOptions(fake);
    o.Env = {{"API_TIMEOUT_MS", "200"}};
    std::shared_ptr<Client> client = NewClient(o);
    StreamResult got = StreamOnce(*client);
    ASSERT_FALSE(got.result.has_value());
    EXPECT_TRUE(provider::IsRetryableRequestTransportError(got.result.error())) << got.result.error().message();
    EXPECT_TRUE(got.result.error().message().ends_with("timeout awaiting response headers"));
  }
  {
    // Cancelling during a stall returns at once; the watchdog's timer and the
    // connection are gone with the call.
    ScopedEnv on("QUARN_ENABLE_STREAM_WATCHDOG", "1");
    FakeDiredizar fake;
    std::shared_ptr<Client> client = NewClient(LocalOptions(fake));
    fake.Enqueue(StreamReply(turn));
    // A complete call comes first, so that threads started by a first call already exist when the
    // baseline is taken below.
    ASSERT_TRUE(StreamOnce(*client).result.has_value());
    fake.Enqueue(StallAfter(turn, 2));
    const int threads = ThreadCount();
    platform::WithCancelResult c = platform::WithCancel(platform::Context::Background());
    // The call blocks, so it runs on a thread of its own and passes its result back through the
    // promise while this thread cancels.
    std::promise<StreamResult> result;
    std::thread caller([&] { result.set_value(StreamOnce(*client, SimpleRequest(), c.ctx)); });
    std::future<StreamResult> call = result.get_future();
    // Cancelling only once the server has stalled makes sure that the cancel hits a read in the
    // middle of the body and not the connection setup.
    ASSERT_TRUE(fake.WaitForStalls(1, kLimit));
    // Still pending after 20 ms: the call is really blocked, so its end further down is due to the
    // cancel.
    EXPECT_EQ(call.wait_for(20ms), std::future_status::timeout);
    c.cancel();
    ASSERT_EQ(call.wait_for(kLimit), std::future_status::ready);
    // The helper thread must be gone before threads are counted, or it would be taken for one the
    // client left behind.
    caller.join();
    StreamResult got = call.get();
    ASSERT_FALSE(got.result.has_value());
    // The cancel must remain recognizable in the error, so that callers can tell it from a failed
    // connection.
    EXPECT_TRUE(got.result.error().Is(platform::Canceled())) << got.result.error().message();
    EXPECT_EQ(got.events.size(), 2u);
    // A connection cut off in the middle of a reply cannot serve another request, so it has to be
    // closed and not kept for reuse.
    EXPECT_EQ(ConnectionsTo(fake.port()), 0);
    EXPECT_EQ(ThreadCount(), threads);
  }
}

TEST(DiredizarClientTest, ClientCertificatesFromTheSessionEnvironment) {
  CleanEnv clean;
  testing::TlsFixtures fx;
  ASSERT_TRUE(fx.ok());
  FakeDiredizar fake({fx.ServerCert(), fx.ServerKey(), fx.CaCert()});
  fake.SetHandler([](const testing::DiredizarRequest&) { return StreamReply(SseTurn::TextTurn({"ok"})); });
  struct Case {
    std::string key, subject;
    std::vector<std::string> diagnostics;
  };
  // The first key format is loaded and the server sees the client's subject. The second is not
  // used: setup reports one ignored setting, and the call goes through without a client
  // certificate, so the subject is empty.
  const Case cases[] = {
      {fx.ClientKeyDekInfo(), "/CN=qrn client", {}},
      {fx.ClientKeyPkcs8Encrypted(), "", {"tls_setting_ignored"}},
  };
  for (const Case& c : cases) {
    DiagnosticRecorder rec;
    Options o = LocalOptions(fake);
    o.Diagnostics = rec.Handler();
    o.Env = {{"NODE_EXTRA_CA_CERTS", fx.CaCert()},
             {"QUARN_CLIENT_CERT", fx.ClientCert()},
             {"QUARN_CLIENT_KEY", c.key},
             {"QUARN_CLIENT_KEY_PASSPHRASE", testing::TlsFixtures::kKeyPassphrase}};
    std::shared_ptr<Client> client = NewClient(o);
    std::vector<std::string> setup;
    // Taken before any request is sent, so these events come from NewClient alone. The passphrase
    // must not appear in them either.
    for (const auto& e : rec.Take()) {
      setup.push_back(e.Event);
      EXPECT_EQ(jsonvalue::Stringify(e.Attributes).find(testing::TlsFixtures::kKeyPassphrase), std::string::npos);
    }
    EXPECT_EQ(setup, c.diagnostics);
    StreamResult got = StreamOnce(*client);
    ASSERT_TRUE(got.result.has_value()) << got.result.error().message();
    EXPECT_EQ(fake.Requests().back().http.client_cert_subject, c.subject);
  }
}

TEST(DiredizarClientTest, ProxiesFromTheProcessEnvironment) {
  CleanEnv clean;
  FakeDiredizar proxy;
  proxy.SetHandler([](const testing::DiredizarRequest&) { return StreamReply(SseTurn::TextTurn({"p"})); });
  FakeDiredizar direct;
  direct.SetHandler([](const testing::DiredizarRequest&) { return StreamReply(SseTurn::TextTurn({"d"})); });
  ScopedEnv httpProxy("HTTP_PROXY", proxy.url());
  struct Case {
    std::string base;
    std::optional<std::string> noProxy;
    std::size_t viaProxy;
    bool ok;
  };
  // The .invalid ending is reserved and never resolves. The first row can thus only succeed if the
  // proxy is given the name, and the second must fail once NO_PROXY forces a direct connection.
  // The third shows that a loopback address bypasses the proxy without being listed.
  const Case cases[] = {
      {"http://model.invalid", std::nullopt, 1, true},
      {"http://model.invalid", "model.invalid", 0, false},  // direct: the name does not resolve
      {direct.url(), std::nullopt, 0, true},
  };
  for (const Case& c : cases) {
    ScopedEnv noProxy("NO_PROXY", c.noProxy);
    // The proxy serves all rows and its count keeps growing, so each row is judged by the
    // difference.
    const std::size_t before = proxy.RequestCount();
    Options o;
    o.APIKey = kKey;
    o.BaseURL = c.base;
    std::shared_ptr<Client> client = NewClient(o);
    StreamResult got = StreamOnce(*client);
    EXPECT_EQ(got.result.has_value(), c.ok) << c.base;
    EXPECT_EQ(proxy.RequestCount() - before, c.viaProxy) << c.base;
    if (c.viaProxy == 1) {
      // A plain HTTP request through a proxy names the full URL in its request line, which the
      // fake reports as the path.
      EXPECT_EQ(proxy.Requests().back().http.path, "http://model.invalid/v1/messages");
      EXPECT_EQ(proxy.Requests().back().http.query, "beta=true");
    }
  }
  // Only the third row may reach this server, and exactly once.
  EXPECT_EQ(direct.RequestCount(), 1u);
}

}  // namespace
}  // namespace quarn::diredizar
