#pragma once

// The runtime core's diagnostics: the start and end of every query, and one
// diagnostic per emitted system message of the kinds the host watches, each
// to the configured handler with the execution attributes of its context.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "agent/query/loop/query_result.h"
#include "agent/runtime/config.h"
#include "observability/diagnostics.h"
#include "platform/context/context.h"
#include "platform/error/error.h"
#include "protocol/jsonvalue/value.h"
#include "quarn/protocol/message.h"

namespace quarn::runtime {

// Called once when a query returns, with its result and its error (null on
// success); emits the query's end diagnostic.
using QueryDiagnosticFinish =
    std::function<void(const loop::QueryResult& result, const platform::Error* err)>;

class Diagnostics {
 public:
  struct Links {
    // The configured handler; none without one.
    std::function<observability::DiagnosticHandler()> Handler;
    // The model a query starts with.
    std::function<std::string()> QueryModel;
    // The lifetime of the owner: a finish function called after it ended
    // does nothing.
    std::function<std::weak_ptr<const void>()> Lifetime;
  };

  explicit Diagnostics(Links links) : links_(std::move(links)) {}
  Diagnostics(const Diagnostics&) = delete;
  Diagnostics& operator=(const Diagnostics&) = delete;

  // |attributes| plus the execution attributes of |ctx|, to the configured
  // handler; a failing handler is contained.
  void emitExecutionDiagnostic(const platform::Context& ctx, std::string_view component,
                               std::string_view event, const jsonvalue::Object& attributes) const;
  // Emits "query_start" and returns the finish function; without a handler
  // nothing is built and the finish function does nothing.
  QueryDiagnosticFinish beginQueryDiagnostic(const platform::Context& ctx,
                                             const QueryConfig& query) const;
  // At most one diagnostic for one emitted system message.
  void observeDiagnosticMessage(const platform::Context& ctx,
                                const protocol::ReceivedMessage& message) const;

 private:
  Links links_;
};

}  // namespace quarn::runtime
