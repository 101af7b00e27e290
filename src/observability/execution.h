#pragma once

// The identity of one query run (a conversation query or a compaction),
// carried in the cancellation context so that nested queries know their
// parent and round, and diagnostics can be stamped with it.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/context/context.h"
#include "protocol/jsonvalue/value.h"

namespace quarn::observability {

inline constexpr std::string_view kLaneMain = "main";
inline constexpr std::string_view kLaneBackground = "background";

struct Execution {
  std::string ID;        // "q_" + 24 lower-case hex digits
  std::string ParentID;  // the enclosing execution's id; empty at top level
  std::string RoundID;   // the outermost execution's id
  std::string SessionID;
  std::string Source;  // what started the query; "sdk" when blank
  std::string Lane;    // "main" or "background"
};

struct BeginExecutionResult {
  platform::Context ctx;
  Execution execution;
};

// A context derived from |ctx| that carries a new execution whose parent is
// the one |ctx| carries (if any).
BeginExecutionResult BeginExecution(const platform::Context& ctx, std::string_view sessionID,
                                    std::string_view source);
// The execution |ctx| carries, when it has one with a non-empty id.
std::optional<Execution> ExecutionFromContext(const platform::Context& ctx);
// "main" for "sdk" (a blank source counts as it), "repl_main_thread" and
// "repl_main_thread:..."; "background" for everything else. Case-sensitive.
std::string ExecutionLane(std::string_view source);
// A copy of |attributes| (values shared) plus "query_id", "query_source",
// "lane" and, when set, "parent_query_id" and "agent_round_id" of the
// execution |ctx| carries. |source|, when not blank, names the query source
// instead of the execution's own.
jsonvalue::Object WithExecutionAttributes(const platform::Context& ctx,
                                          const jsonvalue::Object& attributes,
                                          std::string_view source);

}  // namespace quarn::observability
