/*
 * Gives each query an identity and carries it in the context, so that diagnostics can be tied to a
 * query, its parent and its round. BeginExecution reads the parent from the given context and
 * returns a child context holding the new Execution. The query's work must run under that child,
 * or nested queries and WithExecutionAttributes will see the parent instead.
 */
#include "observability/execution.h"

#include <fmt/format.h>

#include "platform/crypto/crypto.h"
#include "platform/text/text.h"
#include "platform/time/time.h"

namespace quarn::observability {

namespace {

const platform::ContextKey<Execution> executionContextKey("observability.execution");

constexpr std::string_view kDefaultSource = "sdk";
constexpr std::string_view kReplMainThread = "repl_main_thread";

std::string normalizedExecutionSource(std::string_view source) {
  std::string s = platform::TrimSpace(source);
  return s.empty() ? std::string(kDefaultSource) : s;
}

std::string newExecutionID() {
  if (platform::Result<std::string> hex = platform::RandomHex(12)) return "q_" + *hex;
  // Still unique enough to tell queries apart when the kernel has no entropy.
  return fmt::format("q_{:x}", platform::Now().UnixNano());
}

}  // namespace

std::string ExecutionLane(std::string_view source) {
  const std::string s = normalizedExecutionSource(source);
  if (s == kDefaultSource || s == kReplMainThread) return std::string(kLaneMain);
  // The colon must follow the name directly: "repl_main_thread:x" is in the main lane,
  // "repl_main_threads" in the background.
  if (s.size() > kReplMainThread.size() && s.starts_with(kReplMainThread) &&
      s[kReplMainThread.size()] == ':') {
    return std::string(kLaneMain);
  }
  return std::string(kLaneBackground);
}

BeginExecutionResult BeginExecution(const platform::Context& ctx, std::string_view sessionID,
                                    std::string_view source) {
  const Execution parent = ExecutionFromContext(ctx).value_or(Execution{});
  Execution e;
  e.ID = newExecutionID();
  e.ParentID = parent.ID;
  // The outermost query's ID names the round. If A starts B and B starts C, all three carry A's ID
  // as RoundID, while C's ParentID is B's.
  e.RoundID = parent.RoundID.empty() ? e.ID : parent.RoundID;
  e.SessionID = platform::TrimSpace(sessionID);
  e.Source = normalizedExecutionSource(source);
  e.Lane = ExecutionLane(e.Source);
  // The context gets its copy before e is moved into the result; the other order would store a
  // moved-from value.
  platform::Context child = platform::WithValue(ctx, executionContextKey, e);
  return BeginExecutionResult{std::move(child), std::move(e)};
}

std::optional<Execution> ExecutionFromContext(const platform::Context& ctx) {
  const Execution* e = ctx.Value(executionContextKey);
  // An Execution without an ID counts as none, so callers need not test for it.
  if (e == nullptr || e->ID.empty()) return std::nullopt;
  return *e;
}

jsonvalue::Object WithExecutionAttributes(const platform::Context& ctx,
                                          const jsonvalue::Object& attributes,
                                          std::string_view source) {
  // Copy-on-write: changes below never reach the caller's object.
  jsonvalue::Object out = attributes.IsNull() ? jsonvalue::Object::New() : attributes;
  const std::optional<Execution> found = ExecutionFromContext(ctx);
  if (!found) return out;
  const Execution& e = *found;
  std::string querySource = platform::TrimSpace(source);
  if (querySource.empty()) querySource = e.Source;
  out.Set("query_id", jsonvalue::Value(e.ID));
  // The lane follows the source given for this event, not e.Lane: a query begun as "sdk" but
  // reported with source "compact" shows the background lane. It must be computed before
  // querySource is moved from below.
  out.Set("lane", jsonvalue::Value(ExecutionLane(querySource)));
  out.Set("query_source", jsonvalue::Value(std::move(querySource)));
  // The outermost query has no parent, and its attributes then gain no parent_query_id rather than
  // an empty one.
  if (!e.ParentID.empty()) out.Set("parent_query_id", jsonvalue::Value(e.ParentID));
  if (!e.RoundID.empty()) out.Set("agent_round_id", jsonvalue::Value(e.RoundID));
  return out;
}

}  // namespace quarn::observability
