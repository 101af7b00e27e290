// The least MCP view of a session until the host MCP controls land: every
// operation answers "not available".

#include "client/session_engine.h"

namespace quarn::client {

using platform::Context;
using platform::Error;
using platform::Result;

namespace {

Error notAvailable() { return Error(std::string(kErrNotAvailable)); }

class StubMCP final : public SessionMCP {
 public:
  Result<MCPStatusReport> Status(const Context&) override { return platform::Fail(notAvailable()); }
  Result<mcp::SetServersResult> SetServers(const Context&, const MCPServerConfigs&) override {
    return platform::Fail(notAvailable());
  }
  Result<jsonvalue::Object> Authenticate(const Context&, std::string_view) override {
    return platform::Fail(notAvailable());
  }
  Result<jsonvalue::Object> ClearAuth(const Context&, std::string_view) override {
    return platform::Fail(notAvailable());
  }
  Result<jsonvalue::Object> SubmitOAuthCallbackURL(const Context&, std::string_view, std::string_view) override {
    return platform::Fail(notAvailable());
  }
  Result<void> Reconnect(const Context&, std::string_view) override { return platform::Fail(notAvailable()); }
  Result<void> SetEnabled(const Context&, std::string_view, bool) override { return platform::Fail(notAvailable()); }
};

}  // namespace

std::unique_ptr<SessionMCP> newSessionMCP(SessionEngine&) { return std::make_unique<StubMCP>(); }

}  // namespace quarn::client
