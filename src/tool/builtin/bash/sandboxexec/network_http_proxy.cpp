// The runtime's HTTP/1.1 proxy: absolute-form requests forwarded one
// exchange each, CONNECT tunnels relayed byte for byte.

#include <fmt/format.h>

#include "platform/http/client.h"
#include "platform/http/headers.h"
#include "platform/text/text.h"
#include "platform/url/url.h"
#include "tool/builtin/bash/sandboxexec/network_rules.h"
#include "tool/builtin/bash/sandboxexec/network_runtime_internal.h"

namespace quarn::sandboxexec {

namespace {

// Bounds each single line read from either peer: request lines, header fields, chunk sizes and
// trailers. kProxyHeaderLimit separately bounds the sum of a request's header lines.
constexpr size_t kProxyLineLimit = 64 * 1024;
constexpr size_t kProxyHeaderLimit = 1024 * 1024;
// Applies to GET and HEAD request bodies, which forwardProxyRequest holds in memory; streamed
// bodies are not measured against it.
constexpr size_t kProxyBodyLimit = 256 * 1024 * 1024;
constexpr std::string_view kBlockedBody = "Connection blocked by network allowlist";

// Tells how the end of a body is found. kUntilClose is for responses alone: a request with neither
// chunked coding nor a length has no body and stays kNone.
enum class BodyFraming { kNone, kLength, kChunked, kUntilClose };

struct ProxyRequest {
  std::string method;
  std::string target;
  std::string proto;
  platform::http::Headers header;
  BodyFraming bodyFraming = BodyFraming::kNone;
  size_t bodyLength = 0;
  // Set first from the request's own headers and later by forwardProxyRequest, when the body could
  // not be drained or the upstream asked to close. ServeHTTP reads it once the answer is out.
  bool closeAfter = false;
};

std::string proxyStatusLine(int code) {
  return fmt::format("HTTP/1.1 {} {}\r\n", code, platform::http::StatusText(code));
}

// The plain-text error format: the text and a line feed.
std::string plainTextError(int code, std::string_view text) {
  const std::string body = std::string(text) + "\n";
  return proxyStatusLine(code) +
         fmt::format("Content-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n"
                     "Content-Length: {}\r\n\r\n{}",
                     body.size(), body);
}

std::string blockedResponse() {
  return proxyStatusLine(403) + fmt::format("Content-Type: text/plain\r\nX-Proxy-Error: blocked-by-allowlist\r\n"
                                            "Content-Length: {}\r\n\r\n{}",
                                            kBlockedBody.size(), kBlockedBody);
}

// Looks through each value of a repeated header and each comma-separated part of a value, ignoring
// case and surrounding blanks. "keep-alive, Close" therefore holds the token "close", while
// "closed" does not match it.
bool headerHasToken(const platform::http::Headers& header, std::string_view name, std::string_view token) {
  for (const std::string& value : header.Values(name)) {
    std::string_view rest = value;
    while (!rest.empty()) {
      size_t comma = rest.find(',');
      if (platform::EqualFold(platform::TrimSpaceView(rest.substr(0, comma)), token)) return true;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return false;
}

// The size line of one chunk, extensions dropped.
platform::Result<size_t> readChunkSize(BufferedNetConn& conn) {
  auto sizeLine = conn.ReadLine(kProxyLineLimit);
  if (!sizeLine) return platform::Fail(sizeLine.error());
  std::string_view digits = platform::TrimTrailingLineEnds(*sizeLine);
  digits = platform::TrimSpaceView(digits.substr(0, digits.find(';')));
  // Fifteen hex digits are at most 60 bits, so the multiplication below cannot overflow a 64-bit
  // size_t. An empty size is refused here instead of being taken for the final zero chunk.
  if (digits.empty() || digits.size() > 15) return platform::Fail("bad chunk size");
  size_t size = 0;
  for (char c : digits) {
    size_t value = 0;
    if (c >= '0' && c <= '9') {
      value = static_cast<size_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      value = static_cast<size_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      value = static_cast<size_t>(c - 'A' + 10);
    } else {
      return platform::Fail("bad chunk size");
    }
    // "1A;x=1" has lost its extension by now, leaving "1A": 0 * 16 + 1 = 1, then 1 * 16 + 10 = 26
    // bytes.
    size = size * 16 + value;
  }
  return size;
}

// A message body read off a connection by its framing. Closing a response
// body from a dedicated connection closes that connection; a request body
// leaves the client's connection open.
class SandboxFramedBody final : public platform::ReadCloser {
 public:
  using Framing = BodyFraming;
  SandboxFramedBody(std::shared_ptr<BufferedNetConn> conn, Framing framing, size_t length, bool ownsConnection)
      : conn_(std::move(conn)), framing_(framing), remaining_(length), ownsConnection_(ownsConnection) {}

  platform::Result<size_t> Read(char* data, size_t size) override {
    // This is an ordinary error and not EndOfInput, so a caller cannot mistake a closed body for
    // one read to its end.
    if (closed_) return platform::Fail("read on closed body");
    switch (framing_) {
      case Framing::kNone:
        return platform::Fail(platform::EndOfInput());
      case Framing::kUntilClose:
        return conn_->ReadSome(data, size);
      case Framing::kLength:
        if (remaining_ == 0) return platform::Fail(platform::EndOfInput());
        return readPart(data, size);
      case Framing::kChunked:
        if (remaining_ == 0) {
          if (finished_) return platform::Fail(platform::EndOfInput());
          // The data of a chunk is followed by its own line end, which has to go before the next
          // size line. In "5\r\nhello\r\n0\r\n\r\n" the first call skips this step and reads size
          // 5; once the five bytes are used up, the next call drops "\r\n" here and then reads
          // size 0.
          if (started_) {
            auto end = conn_->ReadLine(kProxyLineLimit);
            if (!end) return platform::Fail(end.error());
          }
          started_ = true;
          auto chunkSize = readChunkSize(*conn_);
          if (!chunkSize) return platform::Fail(chunkSize.error());
          if (*chunkSize == 0) {
            // Remembered so that further reads report the end again; without it they would take
            // the bytes of the next message for a chunk size.
            finished_ = true;
            while (true) {  // trailers, dropped
              auto line = conn_->ReadLine(kProxyLineLimit);
              if (!line || platform::TrimTrailingLineEnds(*line).empty()) break;
            }
            return platform::Fail(platform::EndOfInput());
          }
          remaining_ = *chunkSize;
        }
        return readPart(data, size);
    }
    return platform::Fail(platform::EndOfInput());
  }

  platform::Result<void> Close() override {
    // Closing twice does nothing the second time. The flag is set even when the connection belongs
    // to someone else, so later reads fail although the connection stays open.
    if (!closed_) {
      closed_ = true;
      if (ownsConnection_) conn_->conn().Shutdown();
    }
    return {};
  }

 private:
  platform::Result<size_t> readPart(char* data, size_t size) {
    // Never asks for more than remaining_, so bytes of a following chunk or a following request
    // stay in the connection's buffer for their own reader.
    auto n = conn_->ReadSome(data, std::min(size, remaining_));
    if (!n) {
      // The connection ended before the promised bytes arrived. Passing EndOfInput on would make a
      // truncated body look complete to drainRequestBody and to the relay loops, hence the
      // different error.
      return platform::Fail(n.error().Is(platform::EndOfInput()) ? platform::Error("unexpected end of body")
                                                                 : n.error());
    }
    remaining_ -= *n;
    return n;
  }

  std::shared_ptr<BufferedNetConn> conn_;
  Framing framing_;
  // Bytes left of the whole body with kLength, but of the current chunk with kChunked; the other
  // framings do not use it.
  size_t remaining_;
  bool started_ = false;
  bool finished_ = false;
  bool ownsConnection_;
  bool closed_ = false;
};

// One request head; its body stays on the connection. EndOfInput when
// the client is done.
platform::Result<ProxyRequest> readProxyRequest(BufferedNetConn& client) {
  ProxyRequest request;
  std::string line;
  do {  // empty lines before a request are tolerated
    auto read = client.ReadLine(kProxyLineLimit);
    if (!read) return platform::Fail(read.error());
    line = std::string(platform::TrimTrailingLineEnds(*read));
  } while (line.empty());
  // The method ends at the first space and the protocol starts after the last one; what lies
  // between is the target. "GET /" has a single space, so first equals last and the line is
  // refused.
  size_t first = line.find(' ');
  size_t last = line.rfind(' ');
  if (first == std::string::npos || last == first) return platform::Fail("malformed request line");
  request.method = line.substr(0, first);
  request.target = line.substr(first + 1, last - first - 1);
  request.proto = line.substr(last + 1);
  if (!request.proto.starts_with("HTTP/1.")) return platform::Fail("unsupported protocol");
  size_t headerBytes = 0;
  while (true) {
    auto read = client.ReadLine(kProxyLineLimit);
    if (!read) return platform::Fail(read.error());
    // Counts the raw lines with their line ends, so many short fields reach the limit just as a
    // few long ones do.
    headerBytes += read->size();
    if (headerBytes > kProxyHeaderLimit) return platform::Fail("header too large");
    std::string_view field = platform::TrimTrailingLineEnds(*read);
    if (field.empty()) break;
    size_t colon = field.find(':');
    if (colon == std::string_view::npos || colon == 0) return platform::Fail("malformed header");
    request.header.Add(field.substr(0, colon), std::string(platform::TrimSpaceView(field.substr(colon + 1))));
  }
  // HTTP/1.0 closes after one exchange unless the client asks for keep-alive; for the other
  // accepted HTTP/1 versions the connection stays open unless "close" is given.
  const bool http10 = request.proto == "HTTP/1.0";
  request.closeAfter = headerHasToken(request.header, "Connection", "close") ||
                       (http10 && !headerHasToken(request.header, "Connection", "keep-alive"));
  // Chunked coding is tested first and wins over a Content-Length sent with it.
  // forwardProxyRequest drops both headers, and the framing chosen here decides what goes
  // upstream.
  if (headerHasToken(request.header, "Transfer-Encoding", "chunked")) {
    request.bodyFraming = BodyFraming::kChunked;
  } else if (request.header.Has("Content-Length")) {
    auto length = platform::ParseInt(platform::TrimSpaceView(request.header.Get("Content-Length")));
    if (!length.ok() || length.value < 0) return platform::Fail("bad content length");
    request.bodyFraming = BodyFraming::kLength;
    request.bodyLength = static_cast<size_t>(length.value);
  }
  return request;
}

// These answers end at their header block whatever length their headers state. The test is used
// both when reading from the MITM proxy and when writing to the client, so the two sides agree on
// where the answer ends.
bool responseHasNoBody(const std::string& method, int code) {
  return platform::EqualFold(method, "HEAD") || (code >= 100 && code < 200) || code == 204 || code == 304;
}

}  // namespace

namespace {

// Writes the request in proxy form, as an HTTP/1.1 client writes it to a
// proxy, its body from memory or streamed from its reader.
platform::Result<void> writeProxyFormRequest(platform::net::Conn& conn, const platform::http::Request& request,
                                             const std::string& hostHeader) {
  std::string head = fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\n", request.Method, request.URL, hostHeader);
  // Relies on the caller having removed Host, Content-Length and Transfer-Encoding from the
  // header, because this function writes its own; otherwise they would appear twice.
  for (const auto& [name, value] : request.Header) head += name + ": " + value + "\r\n";
  // A negative BodyLength means the size is not known beforehand, which leaves chunked coding as
  // the way to mark the end.
  const bool chunked = request.BodyReader && request.BodyLength < 0;
  if (chunked) {
    head += "Transfer-Encoding: chunked\r\n";
  } else if (request.BodyReader) {
    head += fmt::format("Content-Length: {}\r\n", request.BodyLength);
  } else if (!request.Body.empty()) {
    head += fmt::format("Content-Length: {}\r\n", request.Body.size());
  }
  head += "\r\n";
  if (!request.BodyReader) return conn.WriteAll(head + request.Body);
  if (auto written = conn.WriteAll(head); !written) return written;
  char chunk[32 * 1024];
  while (true) {
    auto n = request.BodyReader->Read(chunk, sizeof(chunk));
    if (!n) {
      // Only EndOfInput counts as a finished body. Any other error returns before the closing zero
      // chunk is written, so the receiver is not told that a cut-off chunked body is complete.
      if (!n.error().Is(platform::EndOfInput())) return platform::Fail(n.error());
      break;
    }
    std::string_view data(chunk, *n);
    auto written = chunked ? conn.WriteAll(fmt::format("{:x}\r\n{}\r\n", data.size(), data)) : conn.WriteAll(data);
    if (!written) return written;
  }
  return chunked ? conn.WriteAll("0\r\n\r\n") : platform::Result<void>{};
}

// Performs one exchange over a new Unix-socket connection to the MITM proxy: the whole request is
// written, then the status line and headers are read, and the body is left on the connection for
// the caller to read.
platform::Result<platform::http::Response> roundTripSandboxMITM(const platform::Context& ctx,
                                                                const platform::http::Request& request,
                                                                const std::string& hostHeader,
                                                                const std::string& socketPath) {
  auto dialled = platform::net::DialUnix(ctx, socketPath, kMITMDialTimeout);
  if (!dialled) return platform::Fail(dialled.error());
  auto conn = std::make_shared<BufferedNetConn>(std::shared_ptr<platform::net::Conn>(std::move(*dialled)));
  if (auto written = writeProxyFormRequest(conn->conn(), request, hostHeader); !written) {
    return platform::Fail(written.error());
  }
  auto statusLine = conn->ReadLine(kProxyReadBuffer);
  if (!statusLine) return platform::Fail(statusLine.error());
  std::string_view status = platform::TrimTrailingLineEnds(*statusLine);
  // "HTTP/1.1 200 OK": the version, the code, an optional reason.
  if (!status.starts_with("HTTP/1.") || status.size() < 12 || status[8] != ' ') {
    return platform::Fail(fmt::format("malformed HTTP response {:?}", std::string(status)));
  }
  auto code = platform::ParseInt(status.substr(9, 3));
  if (!code.ok() || code.value < 100 || code.value > 999) {
    return platform::Fail(fmt::format("malformed HTTP status code {:?}", std::string(status.substr(9, 3))));
  }
  platform::http::Response response;
  response.StatusCode = static_cast<int>(code.value);
  response.Proto = std::string(status.substr(0, 8));
  response.Status = std::string(platform::TrimSpaceView(status.substr(9)));
  while (true) {
    auto line = conn->ReadLine(kProxyLineLimit);
    if (!line) return platform::Fail(line.error());
    std::string_view field = platform::TrimTrailingLineEnds(*line);
    if (field.empty()) break;
    size_t colon = field.find(':');
    if (colon == std::string_view::npos) return platform::Fail("malformed MIME header line");
    response.Header.Add(field.substr(0, colon), std::string(platform::TrimSpaceView(field.substr(colon + 1))));
  }
  // With neither chunked coding nor a length, the end of the connection is the end of the body.
  BodyFraming framing = BodyFraming::kUntilClose;
  size_t length = 0;
  if (responseHasNoBody(request.Method, response.StatusCode)) {
    framing = BodyFraming::kNone;
  } else if (headerHasToken(response.Header, "Transfer-Encoding", "chunked")) {
    framing = BodyFraming::kChunked;
  } else if (response.Header.Has("Content-Length")) {
    auto parsed = platform::ParseInt(response.Header.Get("Content-Length"));
    if (!parsed.ok() || parsed.value < 0) return platform::Fail("bad Content-Length");
    framing = BodyFraming::kLength;
    length = static_cast<size_t>(parsed.value);
  }
  // The body takes over the last reference to the connection and, as its owner, shuts it down on
  // Close, so the connection lasts as long as the response is being read.
  response.Body = std::make_unique<SandboxFramedBody>(std::move(conn), framing, length, true);
  return response;
}

// Reads what is left of a request body, so the next request on the
// connection starts where it should; false when that failed.
bool drainRequestBody(platform::Reader& body) {
  char chunk[16 * 1024];
  while (true) {
    auto n = body.Read(chunk, sizeof(chunk));
    if (!n) return n.error().Is(platform::EndOfInput());
  }
}

// Forwards one absolute-form request; false when the client connection
// cannot be used any more.
bool forwardProxyRequest(NetworkRuntime::State& state, const std::shared_ptr<BufferedNetConn>& client,
                         ProxyRequest& request) {
  platform::net::Conn& conn = client->conn();
  // Reads from the client's own buffered connection without owning it. The same object is shared
  // with the outbound request and drained afterwards, so draining goes on exactly where the
  // upstream stopped taking bytes.
  auto body = std::make_shared<SandboxFramedBody>(client, request.bodyFraming, request.bodyLength, false);
  // Answers without a relayed response: the request body is consumed first, so that the next
  // request can be read from the same connection. If draining fails, nothing is written and false
  // ends the connection.
  auto answer = [&](const std::string& response) {
    return drainRequestBody(*body) && conn.WriteAll(response).has_value();
  };
  auto parsed = platform::ParseURL(request.target);
  // An origin-form target such as "/index.html" has no scheme and ends here; this proxy needs the
  // full URL to know where to connect.
  if (!parsed || parsed->scheme.empty()) return answer(plainTextError(400, "absolute-form HTTP proxy request is required"));
  auto target = sandboxHTTPURLHostPort(request.target);
  if (!target) return answer(plainTextError(400, "invalid HTTP proxy target"));
  const platform::Context& ctx = state.lifetime.ctx;
  // Comes before any connection is opened, and TargetAllowed also records the refusal, so there is
  // nothing to log here.
  if (!state.TargetAllowed(ctx, target->host, target->port)) return answer(blockedResponse());

  platform::http::Request outbound;
  outbound.Method = request.method;
  outbound.URL = parsed->String();
  outbound.Header = request.header;
  // The two Proxy- headers are meant for this proxy and not for the target. The other three
  // describe the host and the framing, which are set anew for the outbound message.
  for (std::string_view dropped : {"Proxy-Connection", "Proxy-Authorization", "Host", "Content-Length",
                                   "Transfer-Encoding"}) {
    outbound.Header.Del(dropped);
  }
  if (request.bodyFraming != BodyFraming::kNone) {
    if (platform::EqualFold(request.method, "GET") || platform::EqualFold(request.method, "HEAD")) {
      auto whole = platform::ReadAtMost(*body, kProxyBodyLimit);
      // After a failed read the position in the client's stream is unknown, so no answer is tried
      // and the connection is given up.
      if (!whole) return false;
      outbound.Body = std::move(*whole);
    } else {
      // Streamed as the upstream takes it.
      outbound.BodyReader = body;
      // The -1 makes writeProxyFormRequest use chunked coding, since a chunked request does not
      // tell its total size in advance.
      outbound.BodyLength = request.bodyFraming == BodyFraming::kLength ? static_cast<int64_t>(request.bodyLength) : -1;
    }
  }
  // A fresh transport for each request: no upstream proxy, no redirects
  // followed, no connection reused. It outlives the response it reads.
  platform::http::ClientOptions options;
  options.Proxy = platform::http::ProxyConfig{};
  options.MaxRedirects = 0;
  platform::http::Client transport(options);
  const SandboxMITMProxyConfig* mitm = state.MITMForHost(target->host);
  auto response = mitm != nullptr ? roundTripSandboxMITM(ctx, outbound, parsed->host, mitm->SocketPath)
                                  : transport.Do(ctx, outbound);
  if (!response) return answer(plainTextError(502, response.error().message()));
  // An upstream may answer before it has taken the whole request body. Leftover bytes would be
  // parsed as the next request line; if they cannot be read off, this response is still delivered
  // but the connection closes after it.
  if (!drainRequestBody(*body)) request.closeAfter = true;

  const bool noBody = responseHasNoBody(request.method, response->StatusCode);
  const bool knownLength = response->Header.Has("Content-Length") && !response->Header.Has("Transfer-Encoding");
  // A response with a plain Content-Length is passed on as it is. One that was chunked or ran
  // until close is chunked anew, so its end is marked without closing the client's connection.
  const bool chunked = !noBody && !knownLength;
  std::string head = proxyStatusLine(response->StatusCode);
  for (const auto& [name, value] : response->Header) {
    const std::string key = platform::http::CanonicalHeaderKey(name);
    // SandboxFramedBody has already removed the chunk framing, so the old Transfer-Encoding no
    // longer describes the bytes. Content-Length goes only when chunking; for a HEAD answer it
    // stays, though no body follows.
    if (key == "Transfer-Encoding" || (chunked && key == "Content-Length")) continue;
    head += key + ": " + value + "\r\n";
  }
  if (chunked) head += "Transfer-Encoding: chunked\r\n";
  head += "\r\n";
  if (headerHasToken(response->Header, "Connection", "close")) request.closeAfter = true;
  if (!conn.WriteAll(head)) return false;
  bool ok = true;
  if (!noBody) {
    char chunk[32 * 1024];
    while (ok) {
      auto n = response->Body->Read(chunk, sizeof(chunk));
      if (!n) {
        ok = n.error().Is(platform::EndOfInput());
        break;
      }
      // An empty read must not be written as a chunk: a chunk of size 0 marks the end of the body.
      if (*n == 0) continue;
      std::string_view data(chunk, *n);
      ok = chunked ? conn.WriteAll(fmt::format("{:x}\r\n{}\r\n", data.size(), data)).has_value()
                   : conn.WriteAll(data).has_value();
    }
    // The end marker is sent only after a clean end. After an upstream failure the chunked body
    // stays open and false closes the connection, which lets the client notice the truncation.
    if (ok && chunked) ok = conn.WriteAll("0\r\n\r\n").has_value();
  }
  platform::IgnoreResult(response->Body->Close());
  return ok;
}

// Every failure before the tunnel stands is answered in plain HTTP or by dropping out; ServeHTTP
// leaves its loop after this call in either case, because the stream no longer carries requests
// for this proxy.
void tunnelProxyConnect(NetworkRuntime::State& state, BufferedNetConn& client, const ProxyRequest& request) {
  platform::net::Conn& conn = client.conn();
  auto target = parseSandboxConnectTarget(request.target);
  if (!target) {
    platform::IgnoreResult(conn.WriteAll(plainTextError(400, "invalid CONNECT target")));
    return;
  }
  const platform::Context& ctx = state.lifetime.ctx;
  if (!state.TargetAllowed(ctx, target->host, target->port)) {
    platform::IgnoreResult(conn.WriteAll(blockedResponse()));
    return;
  }
  auto dialled = state.DialTarget(ctx, target->host, target->port);
  if (!dialled) {
    platform::IgnoreResult(conn.WriteAll(plainTextError(502, dialled.error().message())));
    return;
  }
  std::shared_ptr<platform::net::Conn> upstream = dialled->first;
  TrackedConn tracked(&state, upstream);
  if (!tracked.live()) return;
  // Sent only after the dial succeeded, since a failed dial can be reported as 502 only while the
  // client still waits for its CONNECT answer.
  if (!conn.WriteAll("HTTP/1.1 200 Connection Established\r\n\r\n")) return;
  // A client may send its first tunnel bytes together with the CONNECT head. They sit in the read
  // buffer and would be lost to the relay, which reads the raw connection. The bytes in
  // dialled->second are the same case for the other direction.
  proxyBidirectional(&state, conn, *upstream, client.TakeBuffered(), std::move(dialled->second));
}

}  // namespace

void NetworkRuntime::State::ServeHTTP(std::shared_ptr<platform::net::Conn> client) {
  TrackedConn tracked(this, client);
  if (!tracked.live()) return;
  auto buffered = std::make_shared<BufferedNetConn>(client);
  while (!lifetime.ctx.Done()) {
    auto request = readProxyRequest(*buffered);
    if (!request) {
      // EndOfInput means the client has finished, which is the normal end and gets no answer.
      // Other errors mean the head was not usable, and no further request can be located behind
      // it.
      if (!request.error().Is(platform::EndOfInput())) {
        platform::IgnoreResult(client->WriteAll(plainTextError(400, "Bad Request")));
      }
      break;
    }
    if (platform::EqualFold(request->method, "CONNECT")) {
      tunnelProxyConnect(*this, *buffered, *request);
      break;  // the connection was taken over
    }
    // The call comes first in the condition because it may itself set closeAfter.
    if (!forwardProxyRequest(*this, buffered, *request) || request->closeAfter) break;
  }
  client->Shutdown();
}

}  // namespace quarn::sandboxexec
