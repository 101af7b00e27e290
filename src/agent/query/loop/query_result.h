#pragma once

// What one query of the loop ends with.

#include <cstdint>
#include <string>
#include <vector>

#include "protocol/jsonvalue/value.h"
#include "quarn/protocol/result_message.h"

namespace quarn::loop {

struct QueryResult {
  std::string Model;            // of the last request
  jsonvalue::Object ModelUsage;  // usage and cost per model
  int64_t NumTurns = 0;         // the model turn in which the query ended
  std::vector<protocol::PermissionDenial> PermissionDenials;
  std::string Result;  // the answer's text, or the error text of an exhausted output limit
  bool IsError = false;
  jsonvalue::Value StopReason;  // the last answer's, or "hook_stopped"
  bool StopHooksRan = false;    // set by the runtime after it ran stop hooks
  // A terminal message was already emitted: the caller sends no result of
  // its own and runs no stop hooks.
  bool Stopped = false;
  double TotalCostUSD = 0;
  jsonvalue::Object Usage;  // the aggregate usage of the query
};

}  // namespace quarn::loop
