#include "cmd/qrn/json_writer.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <utility>

#include <fmt/core.h>

#include "platform/crypto/crypto.h"
#include "platform/file/descriptor.h"
#include "quarn/protocol/control.h"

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

}  // namespace

JSONWriter::JSONWriter(int fd) : sink_([fd](std::string_view line) { return writeStdout(fd, line); }) {}

JSONWriter::JSONWriter(Sink sink) : sink_(std::move(sink)) {}

bool isEncodeFailure(const Error& err) { return err.As<EncodeFailure>() != nullptr; }

Result<void> JSONWriter::write(const jsonvalue::Value& value) {
  auto text = jsonvalue::Encode(value);
  if (!text) return platform::Fail(Error::WithDetail(text.error().message(), EncodeFailure{}, {text.error()}));
  return writeEncoded(std::move(*text));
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

std::string randomID() {
  if (auto hex = platform::RandomHex(16)) return std::move(*hex);
  // The kernel's random source does not fail in practice; still keep ids
  // unique within the process rather than returning an empty one.
  static std::atomic<uint64_t> counter{0};
  return fmt::format("{:016x}{:016x}", static_cast<uint64_t>(::getpid()), ++counter);
}

}  // namespace quarn::qrn
