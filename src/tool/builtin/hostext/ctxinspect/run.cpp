#include "tool/builtin/hostext/ctxinspect/run.h"

#include <fmt/format.h>

#include "platform/text/text.h"

namespace quarn::hostext::ctxinspect {

platform::Result<tool::Result> Run(const tool::Request&, const Facts& facts) {
  int64_t tokens = 0;
  for (const jsonvalue::Value& message : facts.Messages) {
    auto text = jsonvalue::Encode(message);
    if (!text) continue;
    tokens += (static_cast<int64_t>(platform::TrimSpaceView(*text).size()) + 3) / 4;
  }
  tool::Result result;
  result.Content.push_back(protocol::ResultContentBlock{
      .Text = fmt::format("Context: {} tokens, {} messages", tokens, facts.Messages.size()),
      .Type = "text"});
  return result;
}

}  // namespace quarn::hostext::ctxinspect
