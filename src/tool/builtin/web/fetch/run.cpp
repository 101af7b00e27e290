#include "tool/builtin/web/fetch/run.h"

namespace quarn::webfetch {

platform::Result<tool::Result> RunFetchWithService(const platform::Context&, int64_t, const WebFetchAdapter&,
                                                   const std::shared_ptr<web::Provider>&,
                                                   const WebFetchDomainChecker&, const WebFetchSummarizer&,
                                                   const tool::Request&, const std::string&,
                                                   const std::string&) {
  return std::unexpected(platform::Error("fetch: not available in this build"));
}

WebFetchSummarizer NewRuntimeSummarizer(std::shared_ptr<provider::Client> client, std::string_view) {
  if (!client) return {};
  return [](const platform::Context&,
            const protocol::WebFetchSummarizeRequest&) -> platform::Result<protocol::WebFetchSummarizeResponse> {
    return std::unexpected(platform::Error("fetch: not available in this build"));
  };
}

}  // namespace quarn::webfetch
