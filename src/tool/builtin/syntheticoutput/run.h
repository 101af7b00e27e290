#pragma once

// The StructuredOutput tool: checks the session's schema, then the model's
// answer against it.

#include <memory>
#include <optional>
#include <string>

#include "platform/context/context.h"
#include "platform/error/error.h"
#include "protocol/jsonvalue/value.h"
#include "tool/tool.h"

namespace quarn::syntheticoutput {

// A session's structured-output schema, checked once: the schema comes
// from the host and does not change, so its definition check and its
// compiled patterns are kept with it. Read-only after construction; any
// number of calls may share it.
class SessionSchema {
 public:
  explicit SessionSchema(jsonvalue::Object schema);
  ~SessionSchema();
  SessionSchema(const SessionSchema&) = delete;
  SessionSchema& operator=(const SessionSchema&) = delete;

  const jsonvalue::Object& Object() const { return schema_; }
  bool Empty() const { return schema_.IsNull() || schema_.empty(); }
  // The first refusal of the definition check, without the tool's prefix.
  const std::optional<std::string>& DefinitionFault() const { return fault_; }

  struct Patterns;

 private:
  friend platform::Result<tool::Result> RunWithSchema(const platform::Context&, const SessionSchema&,
                                                      const tool::Request&);
  jsonvalue::Object schema_;
  std::optional<std::string> fault_;
  std::shared_ptr<const Patterns> patterns_;
};

// Validates the input against |schema| (empty: none). Never fails: a refused
// schema or answer is an error result whose text tells the model what is
// wrong.
platform::Result<tool::Result> RunWithSchema(const platform::Context& ctx, const SessionSchema& schema,
                                             const tool::Request& request);
// The same for a schema checked anew on this call.
platform::Result<tool::Result> Run(const platform::Context& ctx, const jsonvalue::Object& schema,
                                   const tool::Request& request);

}  // namespace quarn::syntheticoutput
