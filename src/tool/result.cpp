/*
 * Builds a failed result whose only content is one text block.
 */
#include "tool/tool.h"

namespace quarn::tool {

Result ErrorResult(std::string text) {
  Result r;
  r.Content.push_back(protocol::ResultContentBlock{.Text = std::move(text), .Type = "text"});
  r.IsError = true;
  return r;
}

}  // namespace quarn::tool
