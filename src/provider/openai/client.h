#pragma once

// The client of OpenAI-compatible Chat Completions and Responses endpoints.
// Until its translation layer exists every call fails with
// "openai: client is not implemented".

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "config/env/env.h"
#include "observability/diagnostics.h"
#include "provider/client.h"
#include "provider/openai/protocol.h"

namespace quarn::platform::http {
class Client;
}  // namespace quarn::platform::http

namespace quarn::openai {

inline constexpr std::string_view kNotImplemented = "openai: client is not implemented";

struct Options {
  std::string APIKey;
  std::string BaseURL;
  std::string Model;
  openai::Protocol Protocol;
  std::string OrgID;
  std::string ProjectID;
  std::map<std::string, std::string> Headers;
  std::shared_ptr<platform::http::Client> HTTPClient;
  env::Map Env;
  observability::DiagnosticHandler Diagnostics;
};

class Client final : public provider::Client, public provider::NonStreamingClient {
 public:
  explicit Client(Options options) : options_(std::move(options)) {}

  platform::Result<void> Stream(const platform::Context& ctx, const provider::Request& request,
                                const provider::EventHandler& handler) override;
  platform::Result<std::vector<provider::StreamEvent>> Complete(
      const platform::Context& ctx, const provider::Request& request) override;

  const Options& options() const { return options_; }

 private:
  Options options_;
};

std::shared_ptr<Client> NewClient(Options options);

}  // namespace quarn::openai
