#include "cmd/qrn/json_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <utility>

#include <fmt/core.h>

#include "platform/crypto/crypto.h"
#include "platform/file/descriptor.h"
#include "protocol/jsonvalue/codec.h"
#include "quarn/protocol/control.h"
#include "quarn/protocol/message.h"
#include "quarn/protocol/result_message.h"

namespace quarn::qrn {

using platform::Error;
using platform::Result;

namespace {

Result<void> writeStdout(int fd, std::string_view line) {
  if (Result<void> done = platform::WriteAll(fd, line); !done) {
    return platform::Fail("write stdout: " + platform::ErrnoText(platform::ErrnoOf(done.error())));
  }
  return {};
}

// A pipe of the default 64 KiB hands a long line to its reader 64 KiB at a
// time, a wake-up and a wait each; one of 1 MiB (the most an unprivileged
// process may ask for by default) takes a sixteenth of them. The pipe is only
// ever grown; a refusal, or a descriptor that is no pipe, leaves it as it is.
void widenPipe(int fd) {
  constexpr int kWidePipe = 1 << 20;
  const int now = ::fcntl(fd, F_GETPIPE_SZ);
  if (now < 0 || now >= kWidePipe) return;
  (void)::fcntl(fd, F_SETPIPE_SZ, kWidePipe);
}

}  // namespace

JSONWriter::JSONWriter(int fd) : sink_([fd](std::string_view line) { return writeStdout(fd, line); }), fd_(fd) {}

JSONWriter::JSONWriter(Sink sink) : sink_(std::move(sink)) {}

bool isEncodeFailure(const Error& err) { return err.As<EncodeFailure>() != nullptr; }

Result<void> JSONWriter::write(const jsonvalue::Value& value) {
  if (fd_ < 0) {
    auto text = jsonvalue::Encode(value);
    if (!text) return platform::Fail(Error::WithDetail(text.error().message(), EncodeFailure{}, {text.error()}));
    return writeEncoded(std::move(*text));
  }
  // A line of many megabytes (a large file's edit) goes out in pieces as it
  // is written, never whole in memory; a short one is still one write. The
  // line lock is taken with the first piece and kept to the line's end.
  constexpr size_t kChunk = size_t{256} << 10;
  std::unique_lock lock(mu_, std::defer_lock);
  bool outputFailed = false;
  auto encoded = jsonvalue::EncodeChunked(value, {}, kChunk, [&](std::string& pending, bool last) -> Result<void> {
    if (!lock.owns_lock()) {
      // Nothing goes out before the whole value is known to encode: a line
      // is never cut by a failure of its own.
      if (!last) {
        if (auto ok = jsonvalue::CheckEncodable(value); !ok) return ok;
      }
      lock.lock();
      if (!last && !widened_) {
        widened_ = true;
        widenPipe(fd_);
      }
    }
    if (last) pending.push_back('\n');
    auto done = writeStdout(fd_, pending);
    pending.clear();
    outputFailed = !done;
    return done;
  });
  if (!encoded && !outputFailed) {
    return platform::Fail(Error::WithDetail(encoded.error().message(), EncodeFailure{}, {encoded.error()}));
  }
  return encoded;
}

bool JSONWriter::holdForExit(std::chrono::milliseconds limit) { return mu_.try_lock_for(limit); }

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
