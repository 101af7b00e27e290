#include "tool/builtin/web/search/run.h"

namespace quarn::websearch {

platform::Result<tool::Result> RunSearch(const platform::Context&, const tool::ProgressCallback&,
                                         const WebSearchAdapter&, const std::shared_ptr<web::Provider>&,
                                         const tool::Request&) {
  return std::unexpected(platform::Error("search: not available in this build"));
}

}  // namespace quarn::websearch
