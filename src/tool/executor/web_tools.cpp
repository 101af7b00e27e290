#include "tool/executor/web_tools.h"

#include "platform/text/text.h"
#include "tool/executor/entry_points.h"
#include "tool/executor/permission/permission_families.h"
#include "tool/executor/runtime.h"

namespace quarn::executor {

namespace {

constexpr int64_t kWebFetchContentLimit = 100000;

void ignoreWebSearchProgress(const tool::ProgressUpdate&) {}

}  // namespace

WebTools::WebTools(Deps deps) : d_(std::move(deps)) {}

void WebTools::SetWebFetchProvider(std::shared_ptr<provider::Client> client, std::string_view model) {
  std::unique_lock lock(mu_);
  provider_ = std::move(client);
  model_ = platform::TrimSpace(model);
}

std::pair<std::shared_ptr<provider::Client>, std::string> WebTools::webFetchProviderSnapshot() const {
  std::shared_lock lock(mu_);
  return {provider_, model_};
}

platform::Result<tool::Result> WebTools::runWebFetchTool(const platform::Context& ctx, const tool::Request& request) {
  return runWebFetchToolForContext(ctx, request, PermissionContext{});
}

platform::Result<tool::Result> WebTools::runWebFetchToolForContext(const platform::Context& ctx,
                                                                   const tool::Request& request,
                                                                   const PermissionContext& context) {
  webfetch::WebFetchSummarizer summarizer = d_.Adapters.FetchSummary;
  if (!summarizer) {
    auto [client, model] = webFetchProviderSnapshot();
    summarizer = d_.Tools->NewRuntimeSummarizer(std::move(client), model);
  }
  return d_.Tools->RunFetchWithService(ctx, kWebFetchContentLimit, d_.Adapters.Fetch, d_.Adapters.Provider,
                                       d_.Adapters.FetchDomain, summarizer, request, d_.WorkingDirectory(),
                                       d_.Settings, webFetchAddressCheck(d_.Rules->ruleLists(context).Deny));
}

platform::Result<tool::Result> WebTools::runWebSearchStreamingTool(const platform::Context& ctx,
                                                                   const tool::ProgressCallback& progress,
                                                                   const tool::Request& request) {
  const tool::ProgressCallback report = progress ? progress : tool::ProgressCallback(ignoreWebSearchProgress);
  return d_.Tools->RunSearch(ctx, report, d_.Adapters.Search, d_.Adapters.Provider, request);
}

}  // namespace quarn::executor
