/*
 * Covers the path of MCP server settings from typed or JSON input to the merged set a client would
 * use. One half works on typed configs, which are serialized, resolved against in-process SDK
 * servers and copied. The other half works on JSON objects, which are parsed from text or a file,
 * expanded with environment values, decoded leniently and merged across scopes under allow and
 * deny rules. Many expectations compare whole JSON strings, so an added, lost or renamed field
 * shows up as a failure.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "mcp/config/config_value.h"
#include "mcp/config/decode.h"
#include "mcp/config/internal.h"
#include "mcp/config/scoped.h"
#include "mcp/config/servers.h"
#include "platform/context/context.h"
#include "support/temp_dir.h"

namespace quarn::mcpconfig {
namespace {

using jsonvalue::Object;
using jsonvalue::Value;

// The tests here compare pointers to this server and never send it a message, so returning the
// input unchanged is enough.
class EchoServer : public mcp::SDKMCPServer {
 public:
  platform::Result<Object> HandleMessage(const platform::Context&, const Object& message) override {
    return message;
  }
};

std::string json(const Object& o) { return jsonvalue::Stringify(Value(o)); }

// Numbers are decoded as doubles, which lets a test pass a fractional port such as 8080.9.
Object decode(std::string_view text) {
  auto v = jsonvalue::DecodeStrict(text, jsonvalue::NumbersAsFloat64);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? v->AsObject() : Object();
}

TEST(SerializeServersTest, WritesEachKindAndTheDynamicScope) {
  auto sdk = std::make_shared<EchoServer>();
  // The padded id and the upper-case scheme are deliberate inputs: the id is written trimmed,
  // while the URL passes the https check and keeps its spelling.
  mcp::OAuthConfig oauth{" id ", 8080, "HTTPS://auth.example/meta", true};
  ServerConfigs servers{
      {"local", mcp::StdioServerConfig{"run", {"-v"}, {{"K", "V"}}}},
      {"bare", mcp::StdioServerConfig{"run", {}, {}}},
      {"remote", mcp::HTTPServerConfig{" https://x/mcp ", {}, "  ", mcp::OAuthConfig{}}},
      {"events", mcp::SSEServerConfig{"https://e", {{"A", "1"}}, " helper ", oauth}},
      {"host", mcp::SDKServerConfig{" ", sdk}},
  };
  auto got = SerializeServers(servers);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  const Object& s = got->Servers;
  EXPECT_EQ(json(s.Get("local").AsObject()), R"({"args":["-v"],"command":"run","env":{"K":"V"},"scope":"dynamic"})");
  // Empty args and env are left out instead of being written as empty containers, and stdio
  // entries carry no type.
  EXPECT_EQ(json(s.Get("bare").AsObject()), R"({"command":"run","scope":"dynamic"})");
  // The blank headers helper and the empty OAuth settings vanish, but the URL keeps its outer
  // spaces.
  EXPECT_EQ(json(s.Get("remote").AsObject()), R"({"scope":"dynamic","type":"http","url":" https://x/mcp "})");
  EXPECT_EQ(json(s.Get("events").AsObject()),
            R"({"headers":{"A":"1"},"headersHelper":"helper","oauth":{"authServerMetadataUrl":"HTTPS://auth.example/meta","callbackPort":8080,"clientId":"id","xaa":true},"scope":"dynamic","type":"sse","url":"https://e"})");
  // A blank SDK name falls back to the map key, here "host". The instance cannot be expressed in
  // JSON, so it travels separately in Instances under the same key.
  EXPECT_EQ(json(s.Get("host").AsObject()), R"({"name":"host","scope":"dynamic","type":"sdk"})");
  ASSERT_EQ(got->Instances.size(), 1u);
  EXPECT_EQ(got->Instances.at("host"), sdk);
}

TEST(SerializeServersTest, BadEntriesFailTheWholeSet) {
  struct Case {
    mcp::ServerConfig config;
    std::string want;
  } cases[] = {
      {mcp::StdioServerConfig{" ", {}, {}}, R"(mcp: server "x" command is empty)"},
      {mcp::HTTPServerConfig{"", {}, "", {}}, R"(mcp: server "x" url is empty)"},
      {mcp::SDKServerConfig{"x", nullptr}, R"(mcp: sdk server "x" instance is nil)"},
      {mcp::SSEServerConfig{"https://e", {}, "", mcp::OAuthConfig{"", -1, "", {}}},
       R"(mcp: server "x" oauth callback port must be positive)"},
      {mcp::SSEServerConfig{"https://e", {}, "", mcp::OAuthConfig{"", 0, "http://auth/meta", {}}},
       R"(mcp: server "x" oauth authServerMetadataUrl must be an https URL)"},
      {mcp::SSEServerConfig{"https://e", {}, "", mcp::OAuthConfig{"", 0, "https:///meta", {}}},
       R"(mcp: server "x" oauth authServerMetadataUrl must be an https URL)"},
  };
  for (const Case& c : cases) {
    auto got = SerializeServers({{"good", mcp::StdioServerConfig{"run", {}, {}}}, {"x", c.config}});
    ASSERT_FALSE(got.has_value()) << c.want;
    EXPECT_EQ(got.error().message(), c.want);
  }
}

TEST(ResolveServersTest, ConfiguredNamesWinAndCopiesShareOnlyInstances) {
  auto a = std::make_shared<EchoServer>();
  auto b = std::make_shared<EchoServer>();
  ServerConfigs configured{{"a", mcp::StdioServerConfig{"run", {"1"}, {}}},
                           {"c", mcp::SDKServerConfig{"c", b}}};
  ServerConfigs resolved = ResolveServers(configured, {{"a", a}, {"b", b}, {"null", nullptr}});
  // Three names remain: a and c from the configuration and b from the SDK table. The null instance
  // is dropped, and the SDK server offered as a does not displace the configured stdio entry.
  ASSERT_EQ(resolved.size(), 3u);
  EXPECT_TRUE(std::holds_alternative<mcp::StdioServerConfig>(resolved.at("a")));
  EXPECT_EQ(std::get<mcp::SDKServerConfig>(resolved.at("b")).Instance, b);
  // Growing the resolved copy must leave the configured arguments at one element, which proves the
  // vectors are not shared.
  std::get<mcp::StdioServerConfig>(resolved.at("a")).Args.push_back("2");
  EXPECT_EQ(std::get<mcp::StdioServerConfig>(configured.at("a")).Args.size(), 1u);

  SDKServers table = SDKServerRegistry(configured, {{"c", a}, {"d", a}, {"e", nullptr}});
  EXPECT_EQ(table.at("c"), b);  // the configured instance replaces the explicit one
  EXPECT_EQ(table.at("d"), a);
  EXPECT_FALSE(table.contains("e"));
  EXPECT_TRUE(CloneServerConfigs({}).empty());
}

TEST(ParseConfigValueTest, SourcesAndErrors) {
  // Points the home directory at a temporary one, so that "~/mcp.json" resolves to the file
  // written below.
  testing::ScopedHome home;
  home.dir().WriteFile("mcp.json", R"({"mcpServers":{"s":{"command":"run"}}})");
  home.dir().WriteFile("list.json", "[1]");

  auto blank = ParseConfigValue("  ");
  ASSERT_TRUE(blank.has_value());
  // Blank input gives a null object, while an explicit empty mcpServers gives a present but empty
  // one. Callers can thus tell "nothing given" from "no servers".
  EXPECT_TRUE(blank->IsNull());
  auto inline_ = ParseConfigValue("  {\"mcpServers\": {}}  ");
  ASSERT_TRUE(inline_.has_value());
  EXPECT_TRUE(inline_->IsPresent() && inline_->empty());
  auto file = ParseConfigValue("~/mcp.json");
  ASSERT_TRUE(file.has_value()) << file.error().message();
  EXPECT_EQ(json(*file), R"({"s":{"command":"run"}})");

  // Only prefixes are compared, since the text after them comes from the system or the JSON
  // decoder. "{broken" yields a decode error and not a read error, so a leading brace marks the
  // value as inline JSON.
  struct Case {
    std::string value;
    std::string prefix;
  } cases[] = {
      {"~/missing.json", "mcp: read config \"" + home.dir().Join("missing.json").string() + "\" failed: "},
      {"~/list.json", "mcp: decode config failed: "},
      {"{broken", "mcp: decode config failed: "},
      {R"({"other":{}})", "mcp: config must contain mcpServers object"},
      {R"({"mcpServers":[]})", "mcp: mcpServers must be an object"},
      {R"({"mcpServers":null})", "mcp: mcpServers must be an object"},
  };
  for (const Case& c : cases) {
    auto got = ParseConfigValue(c.value);
    ASSERT_FALSE(got.has_value()) << c.value;
    EXPECT_EQ(got.error().message().substr(0, c.prefix.size()), c.prefix) << got.error().message();
  }
}

TEST(ExpandEnvVarsTest, ReferencesByEntryType) {
  // EMPTY is set but empty and any other unknown name is unset, because the default after ":-"
  // must apply to the second kind alone. NESTED returns another reference to show that results are
  // not expanded again.
  EnvLookup lookup = [](std::string_view name) -> std::optional<std::string> {
    if (name == "EMPTY") return "";
    if (name == "HOST") return "h.example";
    if (name == "NESTED") return "${HOST}";
    return std::nullopt;
  };
  Object servers = decode(R"({
    "a": {"command": "${HOST}/${HOST}", "args": ["${EMPTY:-d}", 3, "${GONE:-x:-y}"], "env": {"${HOST}": "${NESTED}"}},
    "b": {"type": "http", "url": "https://${HOST}/${GONE}", "headers": {"h": "${GONE}"}, "headersHelper": "${HOST}",
          "oauth": {"clientId": "${HOST}"}},
    "c": {"type": "streamable-http", "url": "${HOST}"},
    "d": {"type": "HTTP", "url": "${HOST}"},
    "e": "not an object",
    "f": {"command": "$HOST ${} ${"}
  })");
  ParsedConfig got = expandEnvVarsInServers(servers, lookup);
  // "${EMPTY:-d}" becomes the empty string, and "${GONE:-x:-y}" splits at the first ":-", giving
  // "x:-y". The number 3 passes through, and env values are expanded but env keys are not.
  EXPECT_EQ(json(got.Servers.Get("a").AsObject()),
            R"({"args":["",3,"x:-y"],"command":"h.example/h.example","env":{"${HOST}":"${HOST}"}})");
  // For http entries the URL is expanded, while headers, the headers helper and OAuth fields stay
  // as written. An unset name without a default keeps its reference text.
  EXPECT_EQ(json(got.Servers.Get("b").AsObject()),
            R"({"headers":{"h":"${GONE}"},"headersHelper":"${HOST}","oauth":{"clientId":"${HOST}"},"type":"http","url":"https://h.example/${GONE}"})");
  // The type must match exactly: "streamable-http" and upper-case "HTTP" leave the URL untouched.
  EXPECT_EQ(jsonvalue::StringValue(got.Servers.Get("c").Get("url")), "${HOST}");
  EXPECT_EQ(jsonvalue::StringValue(got.Servers.Get("d").Get("url")), "${HOST}");
  EXPECT_TRUE(got.Servers.Get("e").IsObject() && got.Servers.Get("e").empty());
  EXPECT_EQ(jsonvalue::StringValue(got.Servers.Get("f").Get("command")), "$HOST ${} ${");
  // The missing name is reported once.
  EXPECT_EQ(got.Missing, std::vector<std::string>{"GONE"});
}

// Wrongly typed or empty items are dropped one by one without failing the entry: args keep "a" and
// "b", headers keep "s". The string "true" does not disable a server, and "yes" leaves XAA unset.
// Port 8080.9 is cut to 8080, whereas the string "8080" counts as 0. Client ID and type are not
// trimmed.
TEST(DecodeServerConfigTest, LenientFields) {
  Object entry = decode(R"({"type": "", "args": ["a", "", 1, "b"], "headers": {"s": "x", "n": 2, "e": ""},
                            "disabled": "true", "oauth": {"callbackPort": 8080.9, "xaa": "yes", "clientId": " c "}})");
  ServerConfig c = decodeServerConfig("srv", Value(entry));
  EXPECT_EQ(c.Type, "stdio");
  EXPECT_EQ(c.Args, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(c.Headers, (jsonvalue::StringMap{{"s", "x"}}));
  EXPECT_FALSE(c.Disabled);
  EXPECT_EQ(c.OAuth.CallbackPort, 8080);
  EXPECT_EQ(c.OAuth.ClientID, " c ");
  EXPECT_FALSE(c.OAuth.XAA.has_value());
  EXPECT_EQ(decodeServerConfig("s", Value(decode(R"({"oauth":{"callbackPort":"8080"}})"))).OAuth.CallbackPort, 0);
  EXPECT_EQ(decodeServerConfig("s", Value(decode(R"({"type":" http"})"))).Type, " http");
}

TEST(MergeScopedConfigsTest, ScopesPrecedenceAndEnterprise) {
  ScopedConfigs in;
  in.User = decode(R"({"same": {"command": "user", "env": {"A": "1"}}, "u": {"command": "u"}})");
  in.Local = decode(R"({"same": {"command": "local"}})");
  in.Dynamic = decode(R"({"d": {"command": "d", "scope": "user"}, "off": {"command": "x", "disabled": true}})");
  // The local entry replaces the user entry as a whole, so env A is not carried over. The scope
  // written inside "d" is overwritten by the scope it came from, and the disabled server is left
  // out.
  EXPECT_EQ(json(MergeScopedConfigs(in)),
            R"({"d":{"command":"d","scope":"dynamic"},"same":{"command":"local","scope":"local"},"u":{"command":"u","scope":"user"}})");
  in.Enterprise = decode(R"({"corp": {"command": "c", "disabled": true}})");
  // Enterprise entries shut out the other scopes entirely, and here a disabled entry is kept.
  EXPECT_EQ(json(MergeScopedConfigs(in)), R"({"corp":{"command":"c","disabled":true,"scope":"enterprise"}})");
  EXPECT_EQ(json(MergeScopedConfigs({})), "{}");
}

TEST(MergeScopedConfigsTest, PolicyAllowAndDeny) {
  Object servers = decode(R"({
    "cmd": {"command": "node", "args": ["srv.js"]},
    "named": {"command": "other"},
    "blank": {"command": " "},
    "web": {"type": "http", "url": "https://api.example.com/v1/mcp"},
    "host": {"type": "sdk", "name": "host"}
  })");
  // Takes the policy by value, so adding the servers does not alter the caller's copy. The merged
  // keys come back as the list of servers that passed.
  auto names = [&](ScopedConfigs in) {
    in.Dynamic = servers;
    std::vector<std::string> out;
    const Object merged = MergeScopedConfigs(in);
    for (const auto& m : merged.Members()) out.push_back(std::string(m.key));
    return out;
  };
  ScopedConfigs allow;
  allow.AllowedServerEntries = {Value(decode(R"({"serverCommand": ["node", "srv.js"]})")),
                                Value(decode(R"({"serverName": "named", "serverCommand": ["x"]})")),
                                Value(jsonvalue::List{Value(" blank ")})};
  // "named" has a command, so the command entry decides and its name does not help.
  EXPECT_EQ(names(allow), (std::vector<std::string>{"blank", "cmd", "host"}));

  // With just a URL rule, the command servers have nothing to match and drop out. The sdk server
  // stays although no entry mentions it.
  ScopedConfigs urls;
  urls.AllowedServerEntries = {Value(decode(R"({"serverUrl": "https://*.example.com/*"})"))};
  EXPECT_EQ(names(urls), (std::vector<std::string>{"host", "web"}));

  ScopedConfigs deny;
  // Denied names are compared without trimming: " host " does not remove host, while "named" does
  // remove its server.
  deny.DeniedServers = {" host ", "named"};
  deny.DeniedServerEntries = {Value(decode(R"({"serverUrl": "https://api.example.com/*"})"))};
  EXPECT_EQ(names(deny), (std::vector<std::string>{"blank", "cmd", "host"}));

  EXPECT_TRUE(urlPatternMatches("https://a/b", "https://a/b"));
  EXPECT_TRUE(urlPatternMatches("https://a/b/c", "https://*"));
  EXPECT_TRUE(urlPatternMatches("https://a/", "https://a/*"));
  EXPECT_FALSE(urlPatternMatches("https://A/b", "https://a/b"));
  EXPECT_FALSE(urlPatternMatches("https://a/b", "https://a"));
  EXPECT_FALSE(urlPatternMatches("https://a.b", "https://a?b"));
  EXPECT_FALSE(urlPatternMatches("", "*"));
  // A star in the host part stays inside it.
  EXPECT_TRUE(urlPatternMatches("https://api.example.com/v1", "https://*.example.com/*"));
  EXPECT_FALSE(urlPatternMatches("https://evil.net/.example.com/", "https://*.example.com/*"));
}

}  // namespace
}  // namespace quarn::mcpconfig
