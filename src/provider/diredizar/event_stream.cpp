#include "provider/diredizar/event_stream.h"

#include <string>

#include "platform/http/headers.h"
#include "platform/text/text.h"
#include "provider/errors.h"
#include "provider/request.h"

namespace quarn::diredizar {
namespace {

using jsonvalue::Object;
using jsonvalue::Value;

constexpr std::string_view kDefaultStreamErrorMessage = "diredizar stream error";
constexpr std::string_view kDone = "[DONE]";
// The same reply would come again, so this is no transport failure to retry.
constexpr std::string_view kEventTooLarge = "provider: diredizar stream event larger than 16 MiB";

platform::Result<void> decodeFailure(const platform::Error& cause) {
  return platform::Fail(
      platform::Error("provider: decode diredizar stream event failed: " + cause.message(), cause));
}

std::string stringIfString(const Value& v) {
  return v.IsString() ? jsonvalue::TrimmedStringValue(v) : std::string();
}

// The reader's state for one body.
class SSEReader {
 public:
  explicit SSEReader(const SSECallback& callback) : callback_(callback) {}

  // Whether reading goes on; |result| holds the outcome once it stops.
  bool line(std::string_view line, platform::Result<void>& result) {
    if (line.empty()) return dispatch(result);
    if (line.front() == ':') return true;
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return true;
    std::string_view field = line.substr(0, colon);
    std::string_view value = line.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    if (field == "data") {
      // One event is held whole until its blank line: it is bounded like a
      // line, counting the line breaks that join its data lines.
      const std::size_t joined = dataBytes_ + (data_.empty() ? 0 : 1) + value.size();
      if (joined > kMaxSSELine) {
        result = platform::Fail(platform::Error(std::string(kEventTooLarge)));
        return false;
      }
      dataBytes_ = joined;
      data_.emplace_back(value);
    } else if (field == "event") {
      event_.assign(value);
    }
    return true;
  }

  bool dispatch(platform::Result<void>& result) {
    if (data_.empty()) {
      event_.clear();
      return true;
    }
    std::string data;
    data.reserve(dataBytes_);
    for (std::size_t i = 0; i < data_.size(); ++i) {
      if (i > 0) data += '\n';
      data += data_[i];
    }
    data_.clear();
    dataBytes_ = 0;
    const std::string name = platform::TrimSpace(event_);
    event_.clear();
    result = handle(data, name);
    if (!result && result.error().Is(platform::EndOfInput())) result = {};
    return false == stops_;
  }

 private:
  platform::Result<void> handle(const std::string& data, const std::string& name) {
    stops_ = true;
    if (platform::TrimSpaceView(data) == kDone) return {};
    platform::Result<Value> decoded = jsonvalue::DecodeStrict(data);
    // Only an object is an event: null, a number, a string or a list is not.
    std::optional<Object> object;
    if (decoded && decoded->IsObject()) object = jsonvalue::AnyMap(*decoded);
    if (!object) {
      return decodeFailure(decoded ? platform::Error("event data is not a JSON object") : decoded.error());
    }
    std::string type = jsonvalue::TrimmedStringValue(object->Get("type"));
    if (type.empty()) type = name;
    if (type == provider::kEventContentBlockStart || type == provider::kEventContentBlockDelta ||
        type == provider::kEventContentBlockStop) {
      // The model's block index keys the blocks of the answer: bounded, so
      // nothing computed from it can overflow.
      const int64_t index = jsonvalue::IntValue(object->Get("index"));
      if (index < 0 || index > provider::kMaxContentBlockIndex) {
        return decodeFailure(platform::Error("content block index " + std::to_string(index) + " out of range"));
      }
    }
    if (type == "error") return platform::Fail(streamError(*object));
    platform::Result<void> r = callback_(type, *object);
    stops_ = !r.has_value();
    return r;
  }

  const SSECallback& callback_;
  std::vector<std::string> data_;
  std::size_t dataBytes_ = 0;  // of the pending data lines joined
  std::string event_;
  bool stops_ = false;
};

std::string_view dropCR(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

}  // namespace

platform::Result<void> readSSE(platform::Reader& body, const SSECallback& callback, bool* bodyEnded) {
  SSEReader reader(callback);
  platform::Result<void> result;
  std::string buf;
  buf.reserve(kSSEInitialBuffer);
  std::size_t scanned = 0;  // no '\n' before this offset
  while (true) {
    std::size_t start = 0;
    std::size_t nl;
    while ((nl = buf.find('\n', std::max(start, scanned))) != std::string::npos) {
      if (!reader.line(dropCR(std::string_view(buf).substr(start, nl - start)), result)) return result;
      start = nl + 1;
    }
    buf.erase(0, start);
    scanned = buf.size();
    if (buf.size() >= kMaxSSELine) {
      return platform::Fail(provider::NewRetryableTransportError(
          kProviderName, kReadStreamOperation, provider::kTransportPhaseResponse,
          platform::Error("event stream line longer than 16 MiB")));
    }
    const std::size_t old = buf.size();
    const std::size_t want = std::min(std::max(kSSEInitialBuffer, old), kMaxSSELine - old);
    // The read fills the new room itself: zeroing it first would touch
    // every page of it on every read.
    platform::Result<std::size_t> n = 0;
    buf.resize_and_overwrite(old + want, [&](char* data, std::size_t) {
      n = body.Read(data + old, want);
      return old + (n ? std::min(*n, want) : 0);
    });
    if (!n) {
      if (!n.error().Is(platform::EndOfInput())) {
        return platform::Fail(provider::NewRetryableTransportError(
            kProviderName, kReadStreamOperation, provider::kTransportPhaseResponse, n.error()));
      }
      break;
    }
  }
  // The last line may lack its line break; then the pending event goes out.
  if (!buf.empty() && !reader.line(dropCR(buf), result)) return result;
  if (reader.dispatch(result) && bodyEnded) *bodyEnded = true;
  return result;
}

platform::Error streamError(const Object& event) {
  const Object err = jsonvalue::MapValue(event.Get("error"));
  provider::APIError e;
  e.Provider = std::string(kProviderName);
  e.Message = jsonvalue::FirstNonEmptyTrimmedString(err.Get("message"), event.Get("message"));
  if (e.Message.empty()) e.Message = stringIfString(event.Get("error"));
  if (e.Message.empty()) e.Message = std::string(kDefaultStreamErrorMessage);
  e.Type = jsonvalue::FirstNonEmptyTrimmedString(err.Get("type"), event.Get("error_type"));
  return provider::NewAPIError(std::move(e));
}

platform::Error diredizarAPIError(int status, std::string_view requestID,
                                  std::span<const provider::HeaderField> headers,
                                  std::string_view body) {
  provider::APIError e;
  e.Provider = std::string(kProviderName);
  e.StatusCode = status;
  e.RequestID = platform::TrimSpace(requestID);
  e.Body = platform::TrimSpace(body);
  e.Headers = provider::ResponseHeaders(headers);
  platform::Result<Value> decoded = jsonvalue::DecodeStrict(body);
  if (decoded && decoded->IsObject()) {
    const Object top = jsonvalue::MapValue(*decoded);
    const Object err = jsonvalue::MapValue(top.Get("error"));
    e.Type = jsonvalue::FirstNonEmptyTrimmedString(err.Get("type"), top.Get("error_type"), top.Get("type"));
    e.Message = jsonvalue::FirstNonEmptyTrimmedString(err.Get("message"), top.Get("message"));
    if (e.Message.empty()) e.Message = stringIfString(top.Get("error"));
  }
  if (e.Message.empty()) e.Message = e.Body;
  if (e.Message.empty()) e.Message = std::string(platform::http::StatusText(status));
  return provider::NewAPIError(std::move(e));
}

}  // namespace quarn::diredizar
