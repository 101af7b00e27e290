/*
 * Answers HTTP or HTTPS requests on loopback from scripts that a test sets up, using a listener
 * thread and a pool of workers. A worker enters at Serve, which copies the request, lets Pick
 * choose a handler, records the request, runs the handler with no lock held and passes the result
 * to Respond. Respond sets a plain body or installs a provider that writes chunks and may pause,
 * stall or drop the connection. One mutex and one condition variable cover the scripts, the
 * records and the stall counters, so a single notify wakes tests and stalled workers alike, and
 * each rechecks its own condition. Destruction first raises the stopping flag, then stops the
 * listener and shuts sockets down until it has returned.
 */
#include "support/http_server.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <exception>
#include <future>
#include <map>
#include <mutex>
#include <chrono>
#include <thread>

#include <httplib.h>

namespace quarn::testing {
namespace {

// Folds only ASCII letters, whatever the locale; other bytes must be equal as they are.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The first match wins. The pointer refers into |headers| and holds only while that list is
// unchanged.
const std::string* FindHeader(const HttpHeaders& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (EqualFold(key, name)) return &value;
  }
  return nullptr;
}

// Gives one chunk per event, so that a response's delay falls between events and not inside one.
std::vector<std::string> EncodeAll(const std::vector<SseEvent>& events) {
  std::vector<std::string> out;
  out.reserve(events.size());
  for (const SseEvent& e : events) out.push_back(e.Encode());
  return out;
}

// httplib adds these pseudo headers to every request; the client never sent them.
bool IsPseudoHeader(const std::string& name) {
  return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
         name == "LOCAL_PORT";
}

bool PathMatches(const std::string& pattern, const std::string& path) {
  if (!pattern.empty() && pattern.back() == '*') {
    return path.compare(0, pattern.size() - 1, pattern, 0, pattern.size() - 1) == 0;
  }
  return pattern == path;
}

}  // namespace

std::string HttpRequest::Header(std::string_view name) const {
  const std::string* value = FindHeader(headers, name);
  return value ? *value : std::string();
}

bool HttpRequest::HasHeader(std::string_view name) const {
  return FindHeader(headers, name) != nullptr;
}

// The loop writes a "data:" line before it looks for the end, so empty data still gives one.
// "a\nb" gives two lines, and "a\n" gives "a" and an empty one. The blank line at the end is what
// completes the event for a client.
std::string SseEvent::Encode() const {
  std::string out;
  if (!event.empty()) out += "event: " + event + "\n";
  std::size_t start = 0;
  while (true) {
    std::size_t nl = data.find('\n', start);
    out += "data: ";
    out.append(data, start, nl == std::string::npos ? std::string::npos : nl - start);
    out += '\n';
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  out += '\n';
  return out;
}

HttpResponse HttpResponse::Json(std::string body, int status) {
  HttpResponse r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

// Json is used for the common fields; only the content type differs.
HttpResponse HttpResponse::Text(std::string body, int status) {
  HttpResponse r = Json(std::move(body), status);
  r.content_type = "text/plain";
  return r;
}

HttpResponse HttpResponse::Stream(std::vector<std::string> chunks, std::chrono::milliseconds delay,
                                  std::string content_type) {
  HttpResponse r;
  r.content_type = std::move(content_type);
  r.streamed = true;
  r.chunks = std::move(chunks);
  r.delay = delay;
  return r;
}

HttpResponse HttpResponse::Sse(const std::vector<SseEvent>& events,
                               std::chrono::milliseconds delay) {
  HttpResponse r = Stream(EncodeAll(events), delay);
  r.headers.emplace_back("Cache-Control", "no-cache");
  return r;
}

// The delay stays zero here, so neither |before| nor |after| is paced.
HttpResponse HttpResponse::SseStall(const std::vector<SseEvent>& before,
                                    const std::vector<SseEvent>& after) {
  HttpResponse r = Sse(before);
  r.end = End::kStall;
  r.after_release = EncodeAll(after);
  return r;
}

HttpResponse HttpResponse::SseDrop(const std::vector<SseEvent>& before,
                                   std::chrono::milliseconds delay) {
  HttpResponse r = Sse(before, delay);
  r.end = End::kDrop;
  return r;
}

// Appends without replacing, so a name given twice is sent twice. Content-Type is the exception:
// Respond takes it as the type of the body.
HttpResponse& HttpResponse::WithHeader(std::string name, std::string value) {
  headers.emplace_back(std::move(name), std::move(value));
  return *this;
}

// State shared by the test's threads, the listener and the workers. Those that script or wait take
// |mu|; |port|, |tls| and |keep_requests| are set during construction and only read afterwards, so
// they need no lock.
struct HttpServer::Impl {
  struct Route {
    std::string method;
    std::string path;
    HttpHandler handler;
  };
  // A queue stays in the list when its handlers run out; Pick passes over it and a later Enqueue
  // fills it again.
  struct Queue {
    std::string method;
    std::string path;
    std::deque<HttpHandler> handlers;
  };

  // Must be declared before |server|: members are initialized in this order, and the reference is
  // bound to what this points to.
  std::unique_ptr<httplib::Server> owned;
  httplib::Server& server;
  bool tls = false;
  std::thread thread;
  // Becomes ready when the listener has returned, which is how the destructor knows when to end
  // its sweep.
  std::future<void> finished;
  int port = -1;

  // Mutable, so that the const queries and waits can lock and sleep.
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::vector<Route> routes;
  std::vector<Queue> queues;
  std::vector<HttpRequest> requests;
  // Kept apart from requests.size(), which stays 0 when requests are not kept.
  std::size_t request_count = 0;
  bool keep_requests = true;
  // A counter and not a flag: each stall remembers the value it began with and ends when it
  // changes, so nothing has to be reset for the next stall.
  std::uint64_t release_generation = 0;
  // A running total; it does not go down when a stall is released.
  std::size_t stalls_reached = 0;
  bool stopping = false;

  void Serve(const httplib::Request& req, httplib::Response& res);
  HttpHandler Pick(const std::string& method, const std::string& path);
  void Respond(const HttpResponse& scripted, httplib::Response& res);
  // Waits |delay| unless the server stops first; false when it stops.
  bool Pause(std::chrono::milliseconds delay);
  bool Stall();
  void ShutDownConnections() const;

  explicit Impl(const HttpServerOptions& options);
};

namespace {

// An empty |cert| selects plain HTTP. Files that cannot be loaded end the process with a message,
// since no test could go on without its server.
std::unique_ptr<httplib::Server> MakeServer(const HttpServerOptions& options) {
  if (options.cert.empty()) return std::make_unique<httplib::Server>();
  auto server = std::make_unique<httplib::SSLServer>(options.cert.c_str(), options.key.c_str());
  if (!server->is_valid()) {
    std::fprintf(stderr, "test server: cannot load %s / %s\n", options.cert.c_str(),
                 options.key.c_str());
    std::abort();
  }
  if (!options.client_ca.empty()) {
    SSL_CTX* ctx = server->ssl_context();
    if (SSL_CTX_load_verify_locations(ctx, options.client_ca.c_str(), nullptr) != 1) {
      std::fprintf(stderr, "test server: cannot load %s\n", options.client_ca.c_str());
      std::abort();
    }
    // This list only tells clients which authorities are acceptable; the check itself uses the
    // locations loaded above. The context takes ownership of the list.
    SSL_CTX_set_client_CA_list(ctx, SSL_load_client_CA_file(options.client_ca.c_str()));
    // Ask for a certificate and verify one that is sent, but serve without one.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  }
  return server;
}

// Empty for plain HTTP and for a client that sent no certificate. The get1 call adds a reference,
// hence the X509_free. The subject is cut to fit the buffer, at 255 characters.
std::string PeerSubject(const httplib::Request& req) {
  if (req.ssl == nullptr) return {};
  X509* cert = SSL_get1_peer_certificate(req.ssl);
  if (cert == nullptr) return {};
  char buf[256] = {};
  X509_NAME_oneline(X509_get_subject_name(cert), buf, sizeof buf);
  X509_free(cert);
  return buf;
}

}  // namespace

HttpServer::Impl::Impl(const HttpServerOptions& options)
    : owned(MakeServer(options)),
      server(*owned),
      tls(!options.cert.empty()),
      keep_requests(options.keep_requests) {}

HttpHandler HttpServer::Impl::Pick(const std::string& method, const std::string& path) {
  std::lock_guard lock(mu);
  for (Queue& q : queues) {
    if (q.method == method && PathMatches(q.path, path) && !q.handlers.empty()) {
      // Taken out under the lock, so two simultaneous requests cannot get the same queued handler.
      // A route's handler is copied instead, as it serves again.
      HttpHandler h = std::move(q.handlers.front());
      q.handlers.pop_front();
      return h;
    }
  }
  for (const Route& r : routes) {
    if (r.method == method && PathMatches(r.path, path)) return r.handler;
  }
  return nullptr;
}

void HttpServer::Impl::Serve(const httplib::Request& req, httplib::Response& res) {
  HttpRequest recorded;
  recorded.method = req.method;
  recorded.path = req.path;
  // The query is cut from the raw target, so its percent escapes stay as sent, while |path| comes
  // decoded.
  if (std::size_t q = req.target.find('?'); q != std::string::npos) {
    recorded.query = req.target.substr(q + 1);
  }
  for (const auto& [key, value] : req.headers) {
    if (!IsPseudoHeader(key)) recorded.headers.emplace_back(key, value);
  }
  recorded.body = req.body;
  recorded.remote_port = req.remote_port;
  recorded.client_cert_subject = PeerSubject(req);

  // Picked before the request is counted: once WaitForRequests sees this request, its script is
  // settled and a later Enqueue goes to a later request.
  HttpHandler handler = Pick(recorded.method, recorded.path);
  {
    std::lock_guard lock(mu);
    ++request_count;
    if (keep_requests) requests.push_back(recorded);
  }
  cv.notify_all();

  HttpResponse scripted;
  if (!handler) {
    scripted = HttpResponse::Text(
        "test server: nothing scripted for " + recorded.method + " " + recorded.path, 404);
  } else {
    // Runs without |mu|, so a handler may block or call the server's own methods. An exception
    // becomes a 500 that carries its text, which lets the test see it in the response.
    try {
      scripted = handler(recorded);
    } catch (const std::exception& e) {
      scripted = HttpResponse::Text(std::string("test server: handler threw: ") + e.what(), 500);
    } catch (...) {
      scripted = HttpResponse::Text("test server: handler threw", 500);
    }
  }
  Respond(scripted, res);
}

void HttpServer::Impl::Respond(const HttpResponse& scripted, httplib::Response& res) {
  res.status = scripted.status;
  std::string content_type = scripted.content_type;
  for (const auto& [key, value] : scripted.headers) {
    // Passed on as the type of the body and not as a header of its own, so that the response
    // carries the type once. Given several times, the last one counts.
    if (EqualFold(key, "Content-Type")) {
      content_type = value;
    } else {
      res.headers.emplace(key, value);
    }
  }
  if (!scripted.streamed) {
    res.set_content(scripted.body, content_type);
    return;
  }
  // The provider runs after this function has returned and the caller's response is gone, so it
  // shares ownership of a copy.
  auto plan = std::make_shared<const HttpResponse>(scripted);
  res.set_chunked_content_provider(
      content_type, [this, plan](std::size_t, httplib::DataSink& sink) {
        auto send = [&](const std::vector<std::string>& chunks) {
          // The index restarts with each list: three chunks have two pauses, and the first chunk
          // after a release has none before it.
          for (std::size_t i = 0; i < chunks.size(); ++i) {
            if (i > 0 && plan->delay.count() > 0 && !Pause(plan->delay)) {
              return false;
            }
            if (chunks[i].empty()) continue;  // an empty chunk would end the body
            if (!sink.write(chunks[i].data(), chunks[i].size())) return false;
          }
          return true;
        };
        if (!send(plan->chunks)) return false;
        if (plan->producer) {
          // Once a write fails this stays false and no further write is tried, even if the
          // producer ignores the answer and goes on.
          bool open = true;
          plan->producer([&](std::string_view chunk) {
            if (chunk.empty()) return open;  // an empty chunk would end the body
            open = open && sink.write(chunk.data(), chunk.size());
            return open;
          });
          if (!open) return false;
        }
        switch (plan->end) {
          case HttpResponse::End::kDrop:
            return false;  // httplib closes without the terminating chunk
          case HttpResponse::End::kStall:
            if (!Stall()) return false;
            if (!send(plan->after_release)) return false;
            break;
          case HttpResponse::End::kComplete:
            break;
        }
        // Sends the terminating chunk. The paths that return false skip it, so the client sees a
        // body cut short.
        sink.done();
        return true;
      });
}

// The predicate is checked again on each wake, so notifications meant for other waiters neither
// end the pause nor lengthen it.
bool HttpServer::Impl::Pause(std::chrono::milliseconds delay) {
  std::unique_lock lock(mu);
  return !cv.wait_for(lock, delay, [this] { return stopping; });
}

// The generation is read and the stall counted under one lock. A test that has seen this stall
// through WaitForStalls therefore has a generation to raise: begun at 0, it ends when
// ReleaseStalls makes it 1, and a stall begun at 1 waits for 2. When the server stops the answer
// is false, even if a release came as well.
bool HttpServer::Impl::Stall() {
  std::unique_lock lock(mu);
  const std::uint64_t generation = release_generation;
  ++stalls_reached;
  cv.notify_all();
  cv.wait(lock, [&] { return stopping || release_generation != generation; });
  return !stopping;
}

// Idle keep-alive connections would hold a worker for seconds after stop();
// shutting down every accepted socket of this port wakes them at once. An fd
// reused meanwhile can only match if it is another connection of this server.
void HttpServer::Impl::ShutDownConnections() const {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return;
  while (dirent* entry = readdir(dir)) {
    char* end = nullptr;
    // Skips "." and "..", which are not numbers, and the descriptor that this listing itself uses.
    long fd = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || fd == dirfd(dir)) continue;
    sockaddr_in local{};
    sockaddr_in peer{};
    socklen_t local_len = sizeof local;
    socklen_t peer_len = sizeof peer;
    // Matches the local end only. A client in the same process has this port as its peer, so its
    // own socket is left alone.
    if (getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&local), &local_len) != 0 ||
        local.sin_family != AF_INET || ntohs(local.sin_port) != port ||
        local.sin_addr.s_addr != htonl(INADDR_LOOPBACK)) {
      continue;
    }
    // The listening socket has the same local address but no peer, so it is passed over here and
    // left to stop().
    if (getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0) {
      continue;  // not a connection
    }
    // Shut down but not closed: httplib still owns the descriptor, and its blocked read returns.
    shutdown(static_cast<int>(fd), SHUT_RDWR);
  }
  closedir(dir);
}

HttpServer::HttpServer() : HttpServer(HttpServerOptions{}) {}

HttpServer::HttpServer(HttpServerOptions options) : impl_(std::make_unique<Impl>(options)) {
  Impl& impl = *impl_;
  // Stalled responses each hold a worker; leave room for several.
  impl.server.new_task_queue = [] { return new httplib::ThreadPool(16); };
  // Small chunks go out at once instead of being held back to be joined with later ones.
  impl.server.set_tcp_nodelay(true);
  // The reference stays good because the destructor joins the listener before |impl_| is freed.
  auto serve = [&impl](const httplib::Request& req, httplib::Response& res) {
    impl.Serve(req, res);
  };
  // One catch-all per method; routing by exact path happens in Serve.
  impl.server.Get(".*", serve);
  impl.server.Post(".*", serve);
  impl.server.Put(".*", serve);
  impl.server.Patch(".*", serve);
  impl.server.Delete(".*", serve);
  impl.server.Options(".*", serve);

  // Bound before the thread starts, so the port is known when the constructor returns.
  impl.port = impl.server.bind_to_any_port("127.0.0.1");
  if (impl.port <= 0) {
    std::fprintf(stderr, "test server: cannot bind 127.0.0.1\n");
    std::abort();
  }
  // The future is taken before the promise moves into the thread, which fulfils it after the
  // listener has returned.
  std::promise<void> done;
  impl.finished = done.get_future();
  impl.thread = std::thread([&impl, done = std::move(done)]() mutable {
    impl.server.listen_after_bind();
    done.set_value();
  });
  // A stop() before the listener runs is lost and the destructor would wait
  // forever: serve before returning.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!impl.server.is_running() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

// The order matters: stopping is raised first so that paused and stalled workers give up, then the
// listener is stopped, then idle connections are woken. A worker still waiting would keep the
// listener from returning.
HttpServer::~HttpServer() {
  Impl& impl = *impl_;
  {
    // Set under the lock, so that a waiter cannot miss it between checking its condition and going
    // to sleep.
    std::lock_guard lock(impl.mu);
    impl.stopping = true;
  }
  impl.cv.notify_all();
  if (!impl.thread.joinable()) return;
  impl.server.stop();
  // Connections accepted just before stop() may register late; sweep until
  // the listener has drained its workers.
  do {
    impl.ShutDownConnections();
  } while (impl.finished.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready);
  impl.thread.join();
}

int HttpServer::port() const { return impl_->port; }

std::string HttpServer::url() const {
  return (impl_->tls ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(impl_->port);
}

// Same means the same method and the same pattern text. The replaced route keeps its place in the
// list, and with it its precedence over others.
void HttpServer::Route(std::string method, std::string path, HttpHandler handler) {
  std::lock_guard lock(impl_->mu);
  for (Impl::Route& r : impl_->routes) {
    if (r.method == method && r.path == path) {
      r.handler = std::move(handler);
      return;
    }
  }
  impl_->routes.push_back({std::move(method), std::move(path), std::move(handler)});
}

// Wraps the fixed response in a handler that returns a fresh copy for each request.
void HttpServer::Route(std::string method, std::string path, HttpResponse response) {
  Route(std::move(method), std::move(path),
        [response = std::move(response)](const HttpRequest&) { return response; });
}

// One queue per method and pattern text. Its place in the list is set by the first call and
// decides which of several matching queues Pick tries first.
void HttpServer::Enqueue(std::string method, std::string path, HttpHandler handler) {
  std::lock_guard lock(impl_->mu);
  for (Impl::Queue& q : impl_->queues) {
    if (q.method == method && q.path == path) {
      q.handlers.push_back(std::move(handler));
      return;
    }
  }
  Impl::Queue q{std::move(method), std::move(path), {}};
  q.handlers.push_back(std::move(handler));
  impl_->queues.push_back(std::move(q));
}

void HttpServer::Enqueue(std::string method, std::string path, HttpResponse response) {
  Enqueue(std::move(method), std::move(path),
          [response = std::move(response)](const HttpRequest&) { return response; });
}

// A copy, so later requests do not change what the caller holds.
std::vector<HttpRequest> HttpServer::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

std::size_t HttpServer::RequestCount() const {
  std::lock_guard lock(impl_->mu);
  return impl_->request_count;
}

// Returns at once if enough have already arrived. Arrival comes before the handler runs, so a
// response may still be on its way.
bool HttpServer::WaitForRequests(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, limit, [&] { return impl_->request_count >= count; });
}

// Affects only stalls already begun; with none waiting, the call leaves no release behind for a
// later one.
void HttpServer::ReleaseStalls() {
  {
    std::lock_guard lock(impl_->mu);
    ++impl_->release_generation;
  }
  impl_->cv.notify_all();
}

bool HttpServer::WaitForStalls(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, limit, [&] { return impl_->stalls_reached >= count; });
}

}  // namespace quarn::testing
