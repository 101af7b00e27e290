#include "cmd/qrn/json_writer.h"

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <utility>

#include <fmt/core.h>

#include "platform/crypto/crypto.h"
#include "platform/file/file.h"
#include "quarn/protocol/control.h"
#include "quarn/protocol/message.h"
#include "quarn/protocol/result_message.h"

namespace quarn::qrn {

using platform::Error;
using platform::Result;

namespace {

Result<void> writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        // A non-blocking stdout: wait for room instead of failing.
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, -1) >= 0 || errno == EINTR) continue;
      }
      return platform::Fail("write stdout: " + platform::ErrnoText(errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

JSONWriter::JSONWriter(int fd) : sink_([fd](std::string_view line) { return writeAll(fd, line); }) {}

JSONWriter::JSONWriter(Sink sink) : sink_(std::move(sink)) {}

bool isEncodeFailure(const Error& err) { return err.As<EncodeFailure>() != nullptr; }

Result<void> JSONWriter::write(const jsonvalue::Value& value) {
  auto text = jsonvalue::Encode(value);
  if (!text) return platform::Fail(Error::WithDetail(text.error().message(), EncodeFailure{}, {text.error()}));
  return writeEncoded(std::move(*text));
}

void JSONWriter::holdForExit() { mu_.lock(); }

Result<void> JSONWriter::writeEncoded(std::string json) {
  json.push_back('\n');
  std::lock_guard lock(mu_);
  return sink_(json);
}

Result<void> writeControlSuccess(JSONWriter& writer, std::string_view requestID, const jsonvalue::Object& body) {
  auto text = protocol::MarshalJSON(protocol::NewControlSuccessResponse(std::string(requestID), body));
  // A body that cannot be written still gets its one reply.
  if (!text) return writeControlError(writer, requestID, text.error().message());
  return writer.writeEncoded(std::move(*text));
}

Result<void> writeControlError(JSONWriter& writer, std::string_view requestID, std::string_view message) {
  auto text = protocol::MarshalJSON(protocol::NewControlErrorResponse(std::string(requestID), std::string(message)));
  if (!text) return platform::Fail(text.error());
  return writer.writeEncoded(std::move(*text));
}

jsonvalue::Object syntheticErrorResult(std::string_view sessionID, std::string_view errorText,
                                       int64_t durationMS, int64_t numTurns) {
  using jsonvalue::Value;
  return jsonvalue::Object{
      {"duration_api_ms", Value(static_cast<long long>(durationMS))},
      {"duration_ms", Value(static_cast<long long>(durationMS))},
      {"errors", Value(jsonvalue::List{Value(errorText)})},
      {"is_error", Value(true)},
      {"num_turns", Value(static_cast<long long>(numTurns))},
      {"result", Value("")},
      {"session_id", Value(sessionID)},
      {"subtype", Value(protocol::kResultErrorDuringExecution)},
      {"type", Value(protocol::kMessageResult)},
      {"uuid", Value(platform::UniqueLongID(kQueryErrorPrefix))},
  };
}

}  // namespace quarn::qrn
