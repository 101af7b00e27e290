#pragma once

// Keeps what observers see of a call's input (absolute file paths) apart
// from what the tool gets (the paths as the model wrote them).

#include <string>
#include <string_view>
#include <vector>

#include "protocol/jsonvalue/value.h"
#include "quarn/protocol/host_callbacks.h"
#include "tool/tool.h"

namespace quarn::executor {

inline constexpr std::string_view kCWDResetPrefix = "Shell cwd was reset to ";

struct ObservableInputState {
  bool backfillChanged = false;
  jsonvalue::Object backfilledInput;  // the observable input just after the backfill
  jsonvalue::Object requestInput;     // the request's input as it came

  // The call request with an input derived from |observable|.
  tool::Request callRequestForObservableInput(const jsonvalue::Object& observable,
                                              tool::Request request) const;
};

bool observableFilePathMatchesBackfill(const jsonvalue::Object& updated,
                                       const jsonvalue::Object& backfilled,
                                       const jsonvalue::Object& requestInput);

// Trimmed, links resolved, cleaned; the cleaned path when it cannot be
// resolved; "" for a blank path.
std::string physicalPathOrClean(std::string_view path);
// Whether |path| is |root| or lies below it, both made physical.
bool pathWithinRoot(std::string_view path, std::string_view root);
std::vector<protocol::ResultContentBlock> appendCWDResetWarning(
    std::vector<protocol::ResultContentBlock> blocks, std::string_view warning);

}  // namespace quarn::executor
