// MCP server statuses through the qrn binary: the configured servers of
// --mcp-config are reported by mcp_status, never "pending", and the needs-auth cache under
// $HOME/.quarn marks a remote server for a quarter of an hour (the unreachable
// "web" is otherwise tried and "failed").

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "qrn_e2e_env.h"
#include "protocol/jsonvalue/value.h"
#include "support/child.h"
#include "support/fake_diredizar.h"
#include "support/temp_dir.h"

namespace quarn::qrn {
namespace QRN_SCENARIO {

using namespace std::chrono_literals;
using quarn::testing::Child;
using quarn::testing::ChildOptions;
using quarn::testing::FakeDiredizar;

constexpr const char* kMCPConfig =
    R"({"mcpServers":{"web":{"type":"http","url":"http://127.0.0.1:9/mcp"},)"
    R"("off":{"command":"srv","disabled":true},"local":{"command":"srv"}}})";
constexpr const char* kStatusRequest =
    R"({"type":"control_request","request_id":"st","request":{"subtype":"mcp_status"}})";

int64_t millisAgo(std::chrono::minutes ago) {
  auto now = std::chrono::system_clock::now() - ago;
  return std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
}

// The control response to request |id|; the other lines are skipped.
jsonvalue::Object controlReply(Child& child, std::string_view id) {
  for (;;) {
    auto line = child.ReadLine(30s);
    if (!line) {
      ADD_FAILURE() << "no reply to " << id;
      return {};
    }
    auto v = jsonvalue::DecodeFirst(*line);
    if (!v || !v->IsObject()) continue;
    jsonvalue::Object msg = v->AsObject();
    jsonvalue::Object response = jsonvalue::MapValue(msg.Get("response"));
    if (jsonvalue::StringValue(msg.Get("type")) == "control_response" &&
        jsonvalue::StringValue(response.Get("request_id")) == id) {
      EXPECT_EQ(jsonvalue::StringValue(response.Get("subtype")), "success") << *line;
      return response;
    }
  }
}

// Runs qrn with |cacheFile| (when given) as the home's needs-auth cache,
// sends |requests| (id, request body) one after the other and answers the
// server name -> status of a final mcp_status request.
std::map<std::string, std::string> mcpStatuses(
    const quarn::testing::TempDir& home, const std::optional<std::string>& cacheFile,
    const std::vector<std::pair<std::string, std::string>>& requests = {}) {
  FakeDiredizar fake;
  quarn::testing::TempDir project;
  project.WriteFile("mcp.json", kMCPConfig);
  if (cacheFile) home.WriteFile(".quarn/mcp-needs-auth-cache.json", *cacheFile);
  std::vector<std::string> env = QrnE2EEnvironment(home, fake.url());
  Child child({QRN_BINARY, "--mcp-config", project.Join("mcp.json").string()},
              ChildOptions{.env = env, .dir = project.str()});
  EXPECT_TRUE(child.WriteLine(
      R"({"type":"control_request","request_id":"init","request":{"subtype":"initialize"}})"));
  for (const auto& [id, body] : requests) {
    EXPECT_TRUE(child.WriteLine(
        fmt::format(R"({{"type":"control_request","request_id":"{}","request":{}}})", id, body)));
    controlReply(child, id);
  }
  EXPECT_TRUE(child.WriteLine(kStatusRequest));
  std::map<std::string, std::string> out;
  jsonvalue::Object body = jsonvalue::MapValue(controlReply(child, "st").Get("response"));
  jsonvalue::List servers = body.Get("mcpServers").AsList();
  for (size_t i = 0; i < servers.size(); ++i) {
    jsonvalue::Object server = jsonvalue::MapValue(servers.At(i));
    out[jsonvalue::StringValue(server.Get("name"))] = jsonvalue::StringValue(server.Get("status"));
  }
  child.CloseStdin();
  EXPECT_TRUE(child.Wait(30s).has_value());
  return out;
}

using Statuses = std::map<std::string, std::string>;

// A server disabled in the session's configuration is dropped by the scoped
// merge before the registry sees it; one the host switches off reads "disabled".
TEST(QrnMCPE2ETest, ConfiguredServersReportTheirStatus) {
  quarn::testing::TempDir home;
  EXPECT_EQ(mcpStatuses(home, std::nullopt), (Statuses{{"local", "configured"}, {"web", "failed"}}));
  quarn::testing::TempDir other;
  EXPECT_EQ(mcpStatuses(other, std::nullopt,
                        {{"tg", R"({"subtype":"mcp_toggle","serverName":"local","enabled":false})"}}),
            (Statuses{{"local", "disabled"}, {"web", "failed"}}));
}

TEST(QrnMCPE2ETest, TheNeedsAuthCacheMarksARemoteServerForAQuarterHour) {
  struct Case {
    const char* name;
    std::string file;
    std::string web;
  };
  const Case cases[] = {
      {"14 minutes", fmt::format(R"({{"web":{{"timestamp":{}}}}})", millisAgo(14min)), "needs-auth"},
      {"16 minutes", fmt::format(R"({{"web":{{"timestamp":{}}}}})", millisAgo(16min)), "failed"},
      {"null", "null", "failed"},
      {"broken", "{", "failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    quarn::testing::TempDir home;
    Statuses got = mcpStatuses(home, c.file);
    EXPECT_EQ(got, (Statuses{{"local", "configured"}, {"web", c.web}}));
    // A fresh entry is stamped again by the refresh that honours it; a stale
    // one stays as it is, and bad files are left alone.
    if (c.web == "needs-auth") {
      EXPECT_NE(home.ReadFile(".quarn/mcp-needs-auth-cache.json"), c.file);
    } else {
      EXPECT_EQ(home.ReadFile(".quarn/mcp-needs-auth-cache.json"), c.file);
    }
  }
}

}  // namespace QRN_SCENARIO
}  // namespace quarn::qrn
