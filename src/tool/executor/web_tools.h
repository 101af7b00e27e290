#pragma once

// The session's web tools: WebFetch and WebSearch over the configured web
// adapters, and the provider and model a page summary falls back to when
// no summarizer is configured.

#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

#include "platform/context/context.h"
#include "tool/executor/config.h"
#include "tool/tool.h"

namespace quarn::provider {
class Client;
}

namespace quarn::executor {

class Permissions;
struct PermissionContext;
struct ToolEntryPoints;

class WebTools {
 public:
  struct Deps {
    WebAdapterConfig Adapters;
    const ToolEntryPoints* Tools = nullptr;
    // The session's rules; a call's WebFetch deny rules bound its page requests.
    const Permissions* Rules = nullptr;
    std::string Settings;
    std::function<std::string()> WorkingDirectory;
  };
  explicit WebTools(Deps deps);

  void SetWebFetchProvider(std::shared_ptr<provider::Client> client, std::string_view model);
  std::pair<std::shared_ptr<provider::Client>, std::string> webFetchProviderSnapshot() const;

  platform::Result<tool::Result> runWebFetchTool(const platform::Context& ctx, const tool::Request& request);
  // The page requests connect only to addresses no WebFetch deny rule of
  // the call names.
  platform::Result<tool::Result> runWebFetchToolForContext(const platform::Context& ctx, const tool::Request& request,
                                                           const PermissionContext& context);
  platform::Result<tool::Result> runWebSearchStreamingTool(const platform::Context& ctx,
                                                           const tool::ProgressCallback& progress,
                                                           const tool::Request& request);

 private:
  Deps d_;
  mutable std::shared_mutex mu_;
  std::shared_ptr<provider::Client> provider_;  // under mu_
  std::string model_;                           // under mu_
};

}  // namespace quarn::executor
