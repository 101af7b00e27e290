#pragma once

// The CtxInspect report from the facts its runtime gathers.

#include <cstdint>
#include <string>
#include <vector>

#include "platform/error/error.h"
#include "protocol/jsonvalue/value.h"
#include "tool/tool.h"

namespace quarn::hostext::ctxinspect {

struct Facts {
  int64_t CollapsedMessages = 0;
  int64_t CommittedSpans = 0;
  int64_t StagedSpans = 0;
  bool ContextCollapseEnabled = false;
  std::string Model;
  std::vector<jsonvalue::Value> Messages;  // the model-context messages
  bool SessionMemoryEnabled = false;
};

// "Context: %d tokens, %d messages" and a summary of the facts; tokens are
// the rough estimate of each message.
platform::Result<tool::Result> Run(const tool::Request& request, const Facts& facts);

}  // namespace quarn::hostext::ctxinspect
