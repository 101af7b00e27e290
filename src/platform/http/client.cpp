/*
 * Runs HTTP requests through libcurl on the calling thread and reuses connections between calls.
 * Do loops over redirects, and doOnce checks a request, picks its connect target or proxy, takes
 * an engine (a curl multi handle) from the pool and pumps it until the response head is complete.
 * The Transfer then passes to a CurlBody, whose reads pump the same engine for more bytes. Finish
 * is the one place that gives an engine back, so each way out of a transfer must reach it. Other
 * threads may just set the closed flag and wake the poll; the curl handles belong to whoever is
 * pumping.
 */
#include "platform/http/client.h"

#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "platform/http/curl_library_internal.h"
#include "platform/text/text.h"
#include "platform/url/url.h"

namespace quarn::platform::http {
namespace {

// What a body reader holds before the transfer is paused.
constexpr std::size_t kBodyBufferLimit = 64 * 1024;
// The longest single wait of the poll loop; wake-ups end it sooner.
constexpr int kMaxPollMillis = 10000;

// Lets other threads interrupt a poll loop; detached before the engine is
// handed back, so a late wake never reaches another call's loop.
struct Waker {
  const CurlLibrary& curl;
  std::mutex mu;
  CURLM* multi = nullptr;

  explicit Waker(const CurlLibrary& lib) : curl(lib) {}

  // Holds the mutex during the wake-up itself, so Detach cannot return, and the engine cannot
  // change hands, while a wake is still using the handle.
  void Wake() {
    std::lock_guard lock(mu);
    if (multi != nullptr) curl.multi_wakeup(multi);
  }
  void Detach() {
    std::lock_guard lock(mu);
    multi = nullptr;
  }
};

// libcurl calls this while it sets up a new TLS connection, before the handshake; a reused
// connection does not come here again.
CURLcode InstallTLS(CURL*, void* sslCtx, void* userdata) {
  const TLSConfig* tls = static_cast<const TLSConfig*>(userdata);
  SSL_CTX* ctx = static_cast<SSL_CTX*>(sslCtx);
  if (tls->RootCAs) {
    // The set1 form takes a reference of its own, so the pool in RootCAs keeps its store when the
    // SSL_CTX is freed.
    SSL_CTX_set1_cert_store(ctx, static_cast<X509_STORE*>(tls->RootCAs->NativeStore()));
  }
  // This code ends the connection attempt, and doOnce maps it to a failure that wraps
  // ErrRequestCannotSucceed.
  if (tls->Certificate && !tls->Certificate->InstallInto(ctx)) return CURLE_SSL_CERTPROBLEM;
  return CURLE_OK;
}

}  // namespace

// The part of a client that transfers share. Each Transfer holds a shared_ptr to it, so the
// options and the pool outlive the last open response body. poolMu guards the idle list alone; an
// engine in use is not in the list and belongs to its transfer.
struct Client::Impl {
  ClientOptions options;
  ProxyConfig proxy;

  // An engine holds the one connection it last used (its cache is one
  // connection large) and serves only the destination it was made for.
  struct IdleEngine {
    std::string key;
    CURLM* multi = nullptr;
    TimePoint since;
  };
  std::mutex poolMu;
  std::vector<IdleEngine> idle;  // oldest first

  // Needs no lock: a running transfer would still own a reference, so nobody else can reach the
  // pool by now.
  ~Impl() {
    if (idle.empty()) return;
    // Engines in the pool mean the library is loaded.
    const CurlLibrary& curl = **Curl();
    for (IdleEngine& e : idle) curl.multi_cleanup(e.multi);
  }

  // Under poolMu: engines idle past the timeout, handed back for cleanup.
  void dropExpired(TimePoint now, std::vector<CURLM*>& dropped) {
    if (options.IdleTimeout.count() <= 0) return;
    std::erase_if(idle, [&](const IdleEngine& e) {
      // An engine idle for exactly the timeout goes too: with 1000 ms, one idle for 999 ms stays
      // and one idle for 1000 ms is dropped.
      if (now - e.since < options.IdleTimeout) return false;
      dropped.push_back(e.multi);
      return true;
    });
  }

  // Gives the caller sole use of an engine for this key, a pooled one if there is one and a new
  // one otherwise. Null when libcurl cannot create one. The caller owes it to ReturnEngine or
  // multi_cleanup.
  CURLM* TakeEngine(const CurlLibrary& curl, const std::string& key) {
    std::vector<CURLM*> dropped;
    CURLM* found = nullptr;
    {
      std::lock_guard lock(poolMu);
      dropExpired(Clock::now(), dropped);
      // Searches from the newest end, since the connection used last is the least likely to have
      // been closed by the server meanwhile.
      for (auto it = idle.rbegin(); it != idle.rend(); ++it) {
        if (it->key != key) continue;
        found = it->multi;
        // A reverse iterator's base() points one element past it, so it is advanced first to erase
        // the very element found.
        idle.erase(std::next(it).base());
        break;
      }
    }
    // Cleanup may close connections, so it runs after poolMu is released and does not hold up
    // other calls.
    for (CURLM* m : dropped) curl.multi_cleanup(m);
    if (found != nullptr) return found;
    CURLM* m = curl.multi_init();
    if (m != nullptr) curl.multi_setopt(m, CURLMOPT_MAXCONNECTS, 1L);
    return m;
  }

  // Takes ownership of the engine and may destroy it at once when the limits leave no room for it.
  void ReturnEngine(const CurlLibrary& curl, const std::string& key, CURLM* m) {
    std::vector<CURLM*> dropped;
    {
      std::lock_guard lock(poolMu);
      const TimePoint now = Clock::now();
      dropExpired(now, dropped);
      idle.push_back(IdleEngine{key, m, now});
      if (const int perHost = options.MaxIdleConnectionsPerHost; perHost > 0) {
        auto same = [&](const IdleEngine& e) { return e.key == key; };
        // The list was within the limit before this push, so it can exceed it by one at most and
        // dropping one engine is enough. The first match is the oldest, because engines are
        // appended as they come back.
        if (std::count_if(idle.begin(), idle.end(), same) > perHost) {
          auto oldest = std::find_if(idle.begin(), idle.end(), same);
          dropped.push_back(oldest->multi);
          idle.erase(oldest);
        }
      }
      // A negative limit counts as zero, and with zero the engine just pushed is dropped as well,
      // so nothing is kept. With a limit of 4 and five idle, the front one goes.
      const std::size_t total = static_cast<std::size_t>(std::max(0, options.MaxIdleConnections));
      while (idle.size() > total) {
        dropped.push_back(idle.front().multi);
        idle.erase(idle.begin());
      }
    }
    for (CURLM* dead : dropped) curl.multi_cleanup(dead);
  }
};

namespace {

// One exchange: owned by Do until the head arrives, then by the body.
struct Transfer {
  // libcurl is given the address of this object for its callbacks and of errbuf for its messages,
  // so a Transfer must stay where it was allocated; ownership moves by unique_ptr. It has no
  // destructor that cleans up: Finish must be called before it goes.
  Transfer(const CurlLibrary& lib, std::shared_ptr<Client::Impl> owner)
      : curl(lib), client(std::move(owner)), waker(std::make_shared<Waker>(lib)) {}

  const CurlLibrary& curl;
  std::shared_ptr<Client::Impl> client;
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  curl_slist* headerList = nullptr;
  curl_slist* connectTo = nullptr;
  // POSTFIELDS does not copy, so the bytes must stay alive and unchanged until the easy handle is
  // cleaned up.
  std::shared_ptr<const std::string> requestBody;  // never null
  std::shared_ptr<Reader> bodyReader;  // streams the body instead of requestBody
  std::string method;
  std::string displayURL;
  std::string poolKey;  // the destination whose engines this one joins
  char errbuf[CURL_ERROR_SIZE] = {};

  // Response head, filled by the header callback.
  bool inHead = false;
  bool headDone = false;
  int status = 0;
  std::string reason;
  std::string proto;
  Headers header;

  // Body, filled by the write callback.
  std::string buffer;
  // Bytes of buffer before this index were already handed to the reader; the rest is pending.
  std::size_t offset = 0;
  // While set, Pending() is at least kBodyBufferLimit: Read resumes the transfer as soon as it
  // drops below. A pump, which starts with nothing pending, therefore never waits on a paused
  // transfer.
  bool paused = false;
  bool done = false;
  // Has a meaning once done is set.
  CURLcode result = CURLE_OK;

  Context ctx;
  std::shared_ptr<Waker> waker;
  Context::Registration onDone;
  // Atomic because Close sets it without the body's lock, while another thread may be inside Pump.
  std::atomic<bool> closed{false};
  bool finished = false;

  std::size_t Pending() const { return buffer.size() - offset; }

  std::string CurlReason(CURLcode code) const {
    // The error buffer says more than the generic text but may quote a URL, so URLs in it are
    // redacted.
    if (errbuf[0] != '\0') return RedactURLsIn(TrimTrailingLineEnds(errbuf));
    return curl.easy_strerror(code);
  }

  // Hands everything back; the engine returns to the client's pool.
  void Finish() {
    if (finished) return;
    finished = true;
    // Wake-ups are cut off before the engine goes to the pool, where another call can take it at
    // once.
    waker->Detach();
    onDone.Stop();
    if (easy != nullptr) {
      // An easy handle has to leave its multi handle before it is cleaned up. If the transfer is
      // still running, this ends it.
      curl.multi_remove_handle(multi, easy);
      curl.easy_cleanup(easy);
    }
    // libcurl uses both lists without copying them, so they are freed after the easy handle.
    // Freeing a null list does nothing.
    curl.slist_free_all(headerList);
    curl.slist_free_all(connectTo);
    if (multi != nullptr) client->ReturnEngine(curl, poolKey, multi);
    multi = nullptr;
    easy = nullptr;
  }

  // Gets one header line per call. Returning anything but the full size would make libcurl fail
  // the transfer, so lines that are not wanted are still reported as consumed.
  static size_t OnHeader(char* data, size_t size, size_t count, void* userdata) {
    Transfer& t = *static_cast<Transfer*>(userdata);
    const size_t total = size * count;
    if (t.headDone) return total;  // trailers
    std::string_view line = TrimTrailingLineEnds(std::string_view(data, total));
    if (line.starts_with("HTTP/")) {
      // A new head (after a 1xx one) starts over.
      t.inHead = true;
      t.header = Headers();
      std::size_t sp = line.find(' ');
      t.proto = std::string(line.substr(0, sp));
      std::string_view rest = sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1);
      std::size_t sp2 = rest.find(' ');
      // "HTTP/1.1 503 Service Unavailable" gives proto "HTTP/1.1", status 503 and reason "Service
      // Unavailable". "HTTP/2 200" has no second space and leaves the reason empty; a code that
      // does not parse becomes 0.
      IntParse code = ParseInt(rest.substr(0, sp2));
      t.status = code.ok() ? static_cast<int>(code.value) : 0;
      t.reason = sp2 == std::string_view::npos ? std::string() : TrimSpace(rest.substr(sp2 + 1));
      return total;
    }
    if (!t.inHead) return total;
    if (line.empty()) {
      t.inHead = false;
      // The blank line after a 1xx head leaves headDone unset, so the pump goes on until the final
      // head arrives.
      if (t.status >= 200) t.headDone = true;
      return total;
    }
    if ((line.front() == ' ' || line.front() == '\t') && !t.header.empty()) {
      // An obsolete folded line continues the previous value.
      auto entries = t.header.entries();
      entries.back().second += " " + TrimSpace(line);
      Headers rebuilt;
      for (auto& [k, v] : entries) rebuilt.Add(k, std::move(v));
      t.header = std::move(rebuilt);
      return total;
    }
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return total;
    t.header.Add(TrimSpaceView(line.substr(0, colon)), TrimSpace(line.substr(colon + 1)));
    return total;
  }

  static size_t OnRead(char* data, size_t size, size_t count, void* userdata) {
    Transfer& t = *static_cast<Transfer*>(userdata);
    Result<std::size_t> n = t.bodyReader->Read(data, size * count);
    if (n) return *n;
    // Zero tells libcurl that the body is complete. A reader's failure must abort instead, or a
    // cut-off chunked body would look whole to the server.
    return n.error().Is(EndOfInput()) ? 0 : CURL_READFUNC_ABORT;
  }

  static size_t OnBody(char* data, size_t size, size_t count, void* userdata) {
    Transfer& t = *static_cast<Transfer*>(userdata);
    const size_t total = size * count;
    // The check comes before the append, so the buffer can pass the limit by one chunk: with 65535
    // bytes pending, a 16384-byte chunk is still taken. After a pause libcurl keeps the refused
    // chunk and delivers it again on resume.
    if (t.Pending() >= kBodyBufferLimit) {
      t.paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    // Once all was read, the buffer restarts from the front and keeps its memory.
    if (t.offset > 0 && t.offset == t.buffer.size()) {
      t.buffer.clear();
      t.offset = 0;
    }
    t.buffer.append(data, total);
    return total;
  }

  // Runs the transfer until |ready| holds, the transfer ends, the body is
  // closed, |ctx| is done or |deadline| passes. An error only for the last
  // three (and engine failures); the caller inspects the state otherwise.
  template <class Ready>
  Result<void> Pump(Ready ready, std::optional<TimePoint> deadline, const char* timeoutReason) {
    while (true) {
      // Checked before any work, so what is already buffered is served even if the context has
      // ended meanwhile.
      if (ready() || done) return {};
      if (closed.load()) return Fail("http: read on closed response body");
      // A wake that comes between this check and the poll is not lost: curl_multi_wakeup makes the
      // next poll return at once.
      if (std::optional<Error> err = ctx.Err()) return Fail(*err);
      int running = 0;
      CURLMcode mc = curl.multi_perform(multi, &running);
      if (mc != CURLM_OK) return Fail(std::string(curl.multi_strerror(mc)));
      int queued = 0;
      // The queue is drained each round; the completion message is the one place where the
      // transfer's result appears.
      while (CURLMsg* msg = curl.multi_info_read(multi, &queued)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) {
          done = true;
          result = msg->data.result;
        }
      }
      if (ready() || done) return {};
      int waitMillis = kMaxPollMillis;
      if (deadline) {
        // Rounded up, so 0.4 ms left waits 1 ms instead of failing early. With 25 s left the poll
        // waits 10000 ms and the loop computes the rest again. The deadline is tested after
        // multi_perform, so a head that arrived in this round still counts.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
        if (left.count() <= 0) return Fail(timeoutReason);
        waitMillis = static_cast<int>(std::min<long long>(left.count(), kMaxPollMillis));
      }
      mc = curl.multi_poll(multi, nullptr, 0, waitMillis, nullptr);
      if (mc != CURLM_OK) return Fail(std::string(curl.multi_strerror(mc)));
    }
  }
};

// The response body, and the last owner of its Transfer. io_ serializes reads and the release of
// the transfer; closed is the one signal that gets past it.
class CurlBody final : public ReadCloser {
 public:
  explicit CurlBody(std::unique_ptr<Transfer> t) : t_(std::move(t)) {}
  ~CurlBody() override {
    t_->closed.store(true);
    std::lock_guard lock(io_);
    t_->Finish();
  }

  Result<std::size_t> Read(char* data, std::size_t size) override {
    std::lock_guard lock(io_);
    Transfer& t = *t_;
    if (t.closed.load() || t.finished) return Fail("http: read on closed response body");
    if (size == 0) return 0;
    // Pumps just when nothing is buffered, so network work happens at the reader's pace. No
    // deadline applies here; the context and Close can still end the wait.
    if (t.Pending() == 0 && !t.done) {
      Result<void> pumped = t.Pump([&t] { return t.Pending() > 0; }, std::nullopt, "");
      if (!pumped) {
        const Error& err = pumped.error();
        if (t.closed.load()) return Fail(err);
        // Wraps the cause, so a caller can still recognize the context's error under the added
        // text.
        return Fail(Error("http: read response body: " + err.message(), err));
      }
    }
    if (t.Pending() > 0) {
      std::size_t n = std::min(size, t.Pending());
      std::memcpy(data, t.buffer.data() + t.offset, n);
      t.offset += n;
      // The flag is cleared before resuming because libcurl may call OnBody from inside
      // easy_pause, and that call may pause again.
      if (t.paused && t.Pending() < kBodyBufferLimit) {
        t.paused = false;
        t.curl.easy_pause(t.easy, CURLPAUSE_CONT);
      }
      return n;
    }
    // Reached when nothing is pending, so bytes received before a broken connection are delivered
    // first and the error follows.
    if (t.result == CURLE_OK) return Fail(EndOfInput());
    return Fail("http: read response body: " + t.CurlReason(t.result));
  }

  Result<void> Close() override {
    t_->closed.store(true);
    t_->waker->Wake();
    // A read in progress on another thread sees the flag and returns; the
    // transfer is then released here or by the destructor.
    if (io_.try_lock()) {
      t_->Finish();
      io_.unlock();
    }
    return {};
  }

 private:
  std::mutex io_;
  std::unique_ptr<Transfer> t_;
};

}  // namespace

void PreloadLibrary() { IgnoreResult(Curl()); }

const Error& ErrRequestCannotSucceed() {
  // Allocated once and never destroyed, so it stays usable while other static objects are torn
  // down at exit.
  static const auto* err = new Error("http: request cannot succeed");
  return *err;
}

Client::Client(ClientOptions options) : impl_(std::make_shared<Impl>()) {
  // Must come before the move below, which empties options. The environment is read here and not
  // per request.
  impl_->proxy = options.Proxy ? *options.Proxy : ProxyConfig::FromEnvironment();
  impl_->options = std::move(options);
}

// Drops one reference to Impl; a response body still open holds another and can be read on.
Client::~Client() = default;

const ClientOptions& Client::options() const { return impl_->options; }

namespace {

bool isRedirect(int code) { return code == 301 || code == 302 || code == 303 || code == 307 || code == 308; }

// |location| against the URL it came from: absolute, scheme-relative,
// host-relative or relative to the last path element.
std::string resolveLocation(const URL& base, const std::string& location) {
  if (auto parsed = ParseURL(location); parsed && !parsed->scheme.empty()) return location;
  if (location.starts_with("//")) return base.scheme + ":" + location;
  const std::string origin = base.scheme + "://" + base.host;
  if (location.starts_with('/')) return origin + location;
  std::string dir = base.EscapedPath();
  dir = dir.substr(0, dir.rfind('/') + 1);
  if (dir.empty()) dir = "/";
  return origin + dir + location;
}

}  // namespace

Result<Response> Client::Do(const Context& ctx, const Request& request) {
  const int limit = impl_->options.MaxRedirects;
  if (limit <= 0) return doOnce(ctx, request);
  Request current = request;
  // hops counts the redirects already followed. With a limit of 2, up to three requests are sent,
  // and a third redirect is the failure. The response-head time limit starts anew for each of
  // them.
  for (int hops = 0;; ++hops) {
    Result<Response> response = doOnce(ctx, current);
    if (!response || !isRedirect(response->StatusCode) || current.BodyReader) return response;
    const std::string location = response->Header.Get("Location");
    Result<URL> base = ParseURL(current.URL);
    // Tested before the body is closed, so a redirect that cannot be followed reaches the caller
    // with a readable body.
    if (location.empty() || !base) return response;
    // Releases the engine first, so a next hop to the same destination can take it from the pool.
    IgnoreResult(response->Body->Close());
    if (hops >= limit) {
      return Fail(fmt::format("http: {} {}: stopped after {} redirects", current.Method.empty() ? "GET" : current.Method,
                              base->Redacted(), limit));
    }
    current.URL = resolveLocation(*base, location);
    const std::string method = ToUpper(current.Method.empty() ? std::string("GET") : current.Method);
    // A POST answered with 302 goes on as a GET without a body; a POST answered with 307, or a PUT
    // with 302, is sent again with method and body unchanged.
    if (response->StatusCode == 303 || ((response->StatusCode == 301 || response->StatusCode == 302) && method == "POST")) {
      current.Method = "GET";
      current.Body.clear();
      current.SharedBody.reset();
    }
  }
}

// Performs one request without following redirects. Up to the creation of the Transfer, a return
// needs no cleanup; after it, each failure path calls Finish.
Result<Response> Client::doOnce(const Context& ctx, const Request& request) {
  const TimePoint start = Clock::now();
  std::string method = request.Method.empty() ? std::string("GET") : ToUpper(request.Method);
  Result<URL> parsed = ParseURL(request.URL);
  std::string display = RedactURL(request.URL);
  auto failure = [&](std::string_view reason) {
    return Fail(fmt::format("http: {} {}: {}", method, display, reason));
  };
  auto permanent = [&](std::string_view reason) {
    return Fail(Error(fmt::format("http: {} {}: {}", method, display, reason), ErrRequestCannotSucceed()));
  };
  if (!parsed) return permanent(parsed.error().message());
  if (parsed->scheme != "http" && parsed->scheme != "https") {
    return permanent(fmt::format("unsupported protocol scheme {}", Quote(parsed->scheme)));
  }
  if (parsed->host.empty()) return permanent("no host in request URL");

  const ClientOptions& opts = impl_->options;
  std::string port = parsed->Port();
  if (port.empty()) port = parsed->scheme == "https" ? "443" : "80";
  const ConnectOverride* override = nullptr;
  auto applies = [&](const ConnectOverride& o) {
    return EqualFold(o.Host, parsed->Hostname()) && std::to_string(o.Port) == port;
  };
  // No break, so the last matching entry wins; the request's own override is looked at afterwards
  // and beats them all.
  for (const ConnectOverride& o : opts.ConnectTo) {
    if (applies(o)) override = &o;
  }
  if (request.ConnectTo && applies(*request.ConnectTo)) override = &*request.ConnectTo;
  std::string proxy;
  // A connect override goes straight to its target: the proxy settings are not consulted for it.
  if (override == nullptr) {
    Result<std::string> p = impl_->proxy.ProxyFor(*parsed);
    if (!p) return failure(p.error().message());
    proxy = std::move(*p);
  }

  Result<const CurlLibrary*> loaded = Curl();
  if (!loaded) return Fail(loaded.error());
  const CurlLibrary& curl = **loaded;

  auto t = std::make_unique<Transfer>(curl, impl_);
  t->method = method;
  t->displayURL = display;
  t->requestBody = request.SharedBody ? request.SharedBody : std::make_shared<const std::string>(request.Body);
  t->ctx = ctx;
  t->poolKey = fmt::format("{}://{}:{} {} {}", ToLower(parsed->scheme), ToLower(parsed->Hostname()), port,
                           override ? fmt::format("{}:{}", override->ToAddress, override->ToPort) : std::string(),
                           proxy);
  t->multi = impl_->TakeEngine(curl, t->poolKey);
  t->easy = curl.easy_init();
  if (t->multi == nullptr || t->easy == nullptr) {
    t->Finish();
    return failure("cannot create a transfer");
  }
  CURL* e = t->easy;
  curl.easy_setopt(e, CURLOPT_URL, request.URL.c_str());
  // Keeps libcurl from using signals for its time-outs, which would be unsafe in a program with
  // several threads.
  curl.easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl.easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf);
  curl.easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::OnHeader);
  curl.easy_setopt(e, CURLOPT_HEADERDATA, t.get());
  curl.easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::OnBody);
  curl.easy_setopt(e, CURLOPT_WRITEDATA, t.get());
  curl.easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  // Do follows redirects itself, so overrides, proxy and pool key are worked out again for each
  // hop.
  curl.easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl.easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl.easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  if (opts.KeepAlive.count() > 0) {
    curl.easy_setopt(e, CURLOPT_TCP_KEEPIDLE, static_cast<long>(opts.KeepAlive.count()));
    curl.easy_setopt(e, CURLOPT_TCP_KEEPINTVL, static_cast<long>(opts.KeepAlive.count()));
  }
  if (opts.ConnectTimeout.count() > 0) {
    curl.easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(opts.ConnectTimeout.count()));
  }
  if (opts.IdleTimeout.count() > 0) {
    // Whole seconds, at least one: a connection idle longer is not reused.
    const auto age = std::max<long long>(1, std::chrono::duration_cast<std::chrono::seconds>(opts.IdleTimeout).count());
    curl.easy_setopt(e, CURLOPT_MAXAGE_CONN, static_cast<long>(age));
  }
  // The proxy is ours to choose: "" switches curl's own environment lookup off.
  curl.easy_setopt(e, CURLOPT_PROXY, proxy.c_str());
  curl.easy_setopt(e, CURLOPT_NOPROXY, "");
  // Otherwise the proxy's own "200" reply to CONNECT would reach OnHeader and be taken for the
  // response head.
  curl.easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (override != nullptr) {
    // An IPv6 address, on either side, goes in brackets, as curl reads the entry.
    const auto bracketed = [](const std::string& host) {
      return host.find(':') != std::string::npos && !host.starts_with('[') ? "[" + host + "]" : host;
    };
    std::string entry = fmt::format("{}:{}:{}:{}", bracketed(parsed->Hostname()), override->Port,
                                    bracketed(override->ToAddress), override->ToPort);
    t->connectTo = curl.slist_append(nullptr, entry.c_str());
    curl.easy_setopt(e, CURLOPT_CONNECT_TO, t->connectTo);
  }
  if (opts.TLS.RootCAs || opts.TLS.Certificate) {
    if (opts.TLS.RootCAs) {
      // The pool replaces the default roots; nothing else is loaded.
      curl.easy_setopt(e, CURLOPT_CAINFO, nullptr);
      curl.easy_setopt(e, CURLOPT_CAPATH, nullptr);
    }
    curl.easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &InstallTLS);
    // Points into the client's options, which t->client keeps alive. The cast merely fits
    // libcurl's parameter; InstallTLS reads it as const again.
    curl.easy_setopt(e, CURLOPT_SSL_CTX_DATA, const_cast<TLSConfig*>(&opts.TLS));
  }

  // POST, PUT and PATCH count even with an empty body, so that they announce a length of zero.
  const bool sendsBody = !t->requestBody->empty() || method == "POST" || method == "PUT" ||
                         method == "PATCH";
  if (method == "GET") {
    curl.easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    curl.easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    // Replaces just the method word; the body options below make libcurl send it as a POST would
    // be sent.
    if (method != "POST") curl.easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  if (request.BodyReader && method != "GET" && method != "HEAD") {
    t->bodyReader = request.BodyReader;
    curl.easy_setopt(e, CURLOPT_POST, 1L);
    curl.easy_setopt(e, CURLOPT_READFUNCTION, &Transfer::OnRead);
    curl.easy_setopt(e, CURLOPT_READDATA, t.get());
    curl.easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.BodyLength));
  } else if (sendsBody && method != "GET" && method != "HEAD") {
    // The explicit size lets a body contain zero bytes; libcurl would otherwise measure it as a C
    // string.
    curl.easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->requestBody->size()));
    curl.easy_setopt(e, CURLOPT_POSTFIELDS, t->requestBody->data());
  }
  for (const auto& [name, value] : request.Header) {
    // libcurl reads "Name;" as a header with an empty value, whereas "Name:" would remove the
    // header.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    t->headerList = curl.slist_append(t->headerList, line.c_str());
  }
  // curl adds these on its own unless told not to.
  if (!request.Header.Has("Expect")) t->headerList = curl.slist_append(t->headerList, "Expect:");
  // For a body libcurl would otherwise claim application/x-www-form-urlencoded.
  if (sendsBody && !request.Header.Has("Content-Type")) {
    t->headerList = curl.slist_append(t->headerList, "Content-Type:");
  }
  curl.easy_setopt(e, CURLOPT_HTTPHEADER, t->headerList);

  if (curl.multi_add_handle(t->multi, e) != CURLM_OK) {
    curl.multi_cleanup(t->multi);
    // The engine was just destroyed; null keeps Finish from putting it into the pool.
    t->multi = nullptr;
    t->Finish();
    return failure("cannot start the transfer");
  }
  // Set without the lock because no other thread knows the waker until OnDone below registers it.
  t->waker->multi = t->multi;
  if (ctx.Cancelable()) {
    // Captures the waker and not the transfer, so a callback that runs late finds a detached waker
    // instead of freed memory.
    t->onDone = ctx.OnDone([w = t->waker] { w->Wake(); });
  }

  std::optional<TimePoint> deadline;
  if (opts.ResponseHeaderTimeout.count() > 0) deadline = start + opts.ResponseHeaderTimeout;
  Transfer& tr = *t;
  Result<void> pumped =
      tr.Pump([&tr] { return tr.headDone; }, deadline, "timeout awaiting response headers");
  if (!pumped) {
    Error cause = pumped.error();
    t->Finish();
    return Fail(Error(fmt::format("http: {} {}: {}", method, display, cause.message()), cause));
  }
  // The transfer ended before a full head. If it broke after the head, the response is returned
  // all the same and the error shows up when the body is read.
  if (!t->headDone) {
    std::string reason = t->result != CURLE_OK ? t->CurlReason(t->result)
                                               : std::string("server sent no response");
    const bool badTLSFiles = t->result == CURLE_SSL_CERTPROBLEM || t->result == CURLE_SSL_CACERT_BADFILE ||
                             t->result == CURLE_SSL_CRL_BADFILE;
    t->Finish();
    return badTLSFiles ? permanent(reason) : failure(reason);
  }

  Response resp;
  resp.StatusCode = t->status;
  // HTTP/2 sends no reason phrase, so a 503 gets its standard one and reads "503 Service
  // Unavailable". Without any phrase the status is the bare number.
  std::string phrase = t->reason.empty() ? std::string(StatusText(t->status)) : t->reason;
  resp.Status = phrase.empty() ? std::to_string(t->status) : fmt::format("{} {}", t->status, phrase);
  resp.Proto = t->proto;
  resp.Header = std::move(t->header);
  // The move comes last because the lines above still read from t. From here on the body must
  // finish the transfer.
  resp.Body = std::make_unique<CurlBody>(std::move(t));
  return resp;
}

}  // namespace quarn::platform::http
