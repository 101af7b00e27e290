#pragma once

// The HTTP engine for every HTTP user of the runtime. Each call runs the
// transfer on the calling thread under its own poll loop; the response body
// is pulled by its reader, and the transfer pauses while the reader's buffer
// is full.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/context/context.h"
#include "platform/error/error.h"
#include "platform/http/headers.h"
#include "platform/http/proxy.h"
#include "platform/http/tls.h"
#include "platform/io/io.h"

namespace quarn::platform::http {

// "host:port" whose connections go to "127.0.0.1:port" (or any address)
// instead; set from code only, never from the environment.
struct ConnectOverride {
  std::string Host;  // host name as in the URL
  int Port = 0;
  std::string ToAddress;  // e.g. "127.0.0.1"
  int ToPort = 0;
};

struct Request {
  std::string Method = "GET";
  std::string URL;
  Headers Header;
  std::string Body;  // sent from memory as it is
  // Sent instead of Body when set, and held by the transfer instead of a
  // copy: a body its maker keeps costs no second buffer.
  std::shared_ptr<const std::string> SharedBody;
  // When set, the body is read from here while the request is sent, and
  // Body is ignored; BodyLength is its size, or -1 to send it chunked. It is
  // read once, so a redirect of such a request is handed back, never followed.
  std::shared_ptr<Reader> BodyReader;
  int64_t BodyLength = -1;
  // Like an entry of ClientOptions::ConnectTo, for this request alone and
  // before those; applies when its host and port are the URL's. The target
  // is part of the pool's key, so a connection made for one address is
  // never reused for another.
  std::optional<ConnectOverride> ConnectTo;
};

struct Response {
  int StatusCode = 0;
  std::string Status;  // "503 Service Unavailable": the code and its standard phrase
  std::string Proto;   // "HTTP/1.1", "HTTP/2"
  Headers Header;
  // Never null. Owns the transfer: closing (or destroying) it ends the
  // exchange; the connection goes back to the client when the body was read
  // to its end.
  std::unique_ptr<ReadCloser> Body;
};


struct ClientOptions {
  // From the start of a request to the end of its response head; zero means
  // no limit. Nothing limits how long a body may take.
  std::chrono::milliseconds ResponseHeaderTimeout{0};
  TLSConfig TLS;
  std::optional<ProxyConfig> Proxy;  // nullopt: ProxyConfig::FromEnvironment() at construction
  std::vector<ConnectOverride> ConnectTo;
  // Redirects (301, 302, 303, 307, 308 with a Location) followed per
  // request; zero follows none and hands the redirect back.
  int MaxRedirects = 0;
  // The connection pool. Connections are kept per destination (scheme, host,
  // port, connect target and proxy) and reused only for the same one: at
  // most MaxIdleConnections idle in all, at most MaxIdleConnectionsPerHost
  // per destination (zero: no limit beyond the total), and none idle longer
  // than IdleTimeout (zero: the engine's own limit, about two minutes).
  int MaxIdleConnections = 4;
  int MaxIdleConnectionsPerHost = 0;
  std::chrono::milliseconds IdleTimeout{0};
  // Time allowed to set up a connection (TCP and TLS); zero: the engine's
  // default of 300 s.
  std::chrono::milliseconds ConnectTimeout{0};
  // TCP keep-alive probes after this much quiet and at this interval;
  // zero: the engine's default of 60 s.
  std::chrono::seconds KeepAlive{0};
};

// Loads the HTTP engine's library on the calling thread, so that a later
// first request need not wait for it; a no-op once loaded. A library that
// cannot be loaded is reported by every request instead.
void PreloadLibrary();

// Wrapped by the failures of Do that no retry can mend: a URL that does not
// parse, has no host or another scheme than "http" and "https", and TLS
// files that cannot be loaded.
const Error& ErrRequestCannotSucceed();

// Safe to share between threads: calls may run at once. Connections are kept
// and reused by later calls of the same client; redirects are followed only
// up to ClientOptions::MaxRedirects;
// HTTP/2 is used over TLS when the server offers it, HTTP/1.1 otherwise.
class Client {
 public:
  explicit Client(ClientOptions options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends |request| and waits for the response head. Fails with
  // "http: <METHOD> <url>: <reason>" (password of the URL redacted) for a
  // bad URL, a connection, TLS or protocol failure, the response-head
  // time-out ("timeout awaiting response headers"), or a done |ctx|; the
  // last wraps ctx's error. The body's reads stop at once when |ctx| is done.
  Result<Response> Do(const Context& ctx, const Request& request);

  const ClientOptions& options() const;

  struct Impl;

 private:
  Result<Response> doOnce(const Context& ctx, const Request& request);

 public:

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace quarn::platform::http
