#include "provider/sse.h"

#include <algorithm>
#include <vector>

#include "platform/text/text.h"
#include "provider/errors.h"
#include "provider/request.h"

namespace quarn::provider {
namespace {

std::string_view dropCR(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// The framing state of one body.
class SSEFramer {
 public:
  SSEFramer(const SSEReadOptions& options, const SSEEventHandler& handler)
      : options_(options), handler_(handler) {}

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
      // One event is held whole until its empty line: it is bounded like a
      // line, counting the line feeds that join its data lines.
      const std::size_t joined = dataBytes_ + (data_.empty() ? 0 : 1) + value.size();
      if (joined > kMaxSSELine) {
        result = platform::Fail(platform::Error(std::string(options_.EventTooLarge)));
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
    platform::Result<bool> more = handler_(name, data);
    if (!more) {
      result = more.error().Is(platform::EndOfInput()) ? platform::Result<void>{} : platform::Fail(more.error());
      return false;
    }
    result = {};
    return *more;
  }

 private:
  const SSEReadOptions& options_;
  const SSEEventHandler& handler_;
  std::vector<std::string> data_;
  std::size_t dataBytes_ = 0;  // of the pending data lines joined
  std::string event_;
};

}  // namespace

platform::Result<void> ReadSSE(platform::Reader& body, const SSEReadOptions& options,
                               const SSEEventHandler& handler, bool* bodyEnded) {
  SSEFramer framer(options, handler);
  platform::Result<void> result;
  std::string buf;
  buf.reserve(kSSEInitialBuffer);
  std::size_t scanned = 0;  // no '\n' before this offset
  while (true) {
    std::size_t start = 0;
    std::size_t nl;
    while ((nl = buf.find('\n', std::max(start, scanned))) != std::string::npos) {
      if (!framer.line(dropCR(std::string_view(buf).substr(start, nl - start)), result)) return result;
      start = nl + 1;
    }
    buf.erase(0, start);
    scanned = buf.size();
    if (buf.size() >= kMaxSSELine) {
      return platform::Fail(NewRetryableTransportError(options.Provider, options.ReadOperation,
                                                       kTransportPhaseResponse,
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
        return platform::Fail(
            NewRetryableTransportError(options.Provider, options.ReadOperation, kTransportPhaseResponse, n.error()));
      }
      break;
    }
  }
  // The last line may lack its line feed; then the pending event goes out.
  if (!buf.empty() && !framer.line(dropCR(buf), result)) return result;
  if (framer.dispatch(result) && bodyEnded) *bodyEnded = true;
  return result;
}

}  // namespace quarn::provider
