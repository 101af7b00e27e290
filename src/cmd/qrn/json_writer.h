#pragma once

// Standard output belongs to one JSONWriter: every line the server emits goes
// through it as one JSON value on one line, so lines never interleave.

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/error/error.h"
#include "protocol/jsonvalue/value.h"

namespace quarn::qrn {

class JSONWriter {
 public:
  // Receives one complete line, "\n" included.
  using Sink = std::function<platform::Result<void>(std::string_view line)>;

  // Writes to |fd| (standard output in the server); the descriptor is borrowed.
  explicit JSONWriter(int fd);
  explicit JSONWriter(Sink sink);

  // Compact JSON, keys in byte order, "<", ">" and "&" as they are.
  platform::Result<void> write(const jsonvalue::Value& value);
  // A value already encoded as JSON text, without its line break.
  platform::Result<void> writeEncoded(std::string json);
  // Takes the line lock for good, so that a process that ends now never
  // cuts a line it could still finish. Gives up after |limit| when a write
  // is stuck on a host that no longer reads (false): the process must end
  // even then.
  bool holdForExit(std::chrono::milliseconds limit);

 private:
  std::timed_mutex mu_;
  Sink sink_;
  int fd_ = -1;  // written to directly when the writer owns a descriptor
  bool widened_ = false;  // the pipe grown for a first long line (under mu_)
};

// Detail of a write() failure that came from encoding the value, not from
// standard output: the stream itself is still fine.
struct EncodeFailure {};
bool isEncodeFailure(const platform::Error& err);

// The control replies of the server; all of them go through these two.
platform::Result<void> writeControlSuccess(JSONWriter& writer, std::string_view requestID,
                                           const jsonvalue::Object& body);
platform::Result<void> writeControlError(JSONWriter& writer, std::string_view requestID,
                                         std::string_view message);

// The "result" line the server writes itself when a turn ends without one:
// an error_during_execution result with |errorText| as its only error, a
// fresh "query-error-" uuid, and both durations set to |durationMS|.
jsonvalue::Object syntheticErrorResult(std::string_view sessionID, std::string_view errorText,
                                       int64_t durationMS, int64_t numTurns);

inline constexpr std::string_view kOutboundRequestPrefix = "core-runtime-";
inline constexpr std::string_view kRuntimeErrorPrefix = "runtime-error-";
inline constexpr std::string_view kQueryErrorPrefix = "query-error-";

}  // namespace quarn::qrn
