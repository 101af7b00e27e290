/*
 * Builds scripted replies and registers each as a GET route on the server member. The redirect
 * chain and the oversized body are composed from the plain page and redirect helpers, while
 * counting goes through the requests the server reports.
 */
#include "support/fake_pages.h"

namespace quarn::testing {

void FakePageServer::Page(std::string path, std::string body, std::string contentType, int status) {
  HttpResponse r;
  r.status = status;
  r.content_type = std::move(contentType);
  r.body = std::move(body);
  server_.Route("GET", std::move(path), std::move(r));
}

void FakePageServer::Redirect(std::string path, int status, std::string location) {
  HttpResponse r;
  r.status = status;
  r.content_type = "text/html";
  r.body = "<a href=\"" + location + "\">moved</a>";
  // The body above copies the location, so this move has to come after it.
  r.headers.emplace_back("Location", std::move(location));
  server_.Route("GET", std::move(path), std::move(r));
}

// With prefix "/r" and 2 hops, /r0 leads to /r1 and /r1 to /r2, which holds the body. With 0 hops
// the loop adds nothing and /r0 is the page.
void FakePageServer::RedirectChain(const std::string& prefix, int hops, std::string body) {
  for (int i = 0; i < hops; ++i) Redirect(prefix + std::to_string(i), 302, prefix + std::to_string(i + 1));
  Page(prefix + std::to_string(hops), std::move(body));
}

void FakePageServer::Oversized(std::string path, std::size_t bytes) {
  Page(std::move(path), std::string(bytes, 'x'), "text/plain");
}

void FakePageServer::EgressRefusal(std::string path) {
  HttpResponse r;
  r.status = 403;
  r.content_type = "text/plain";
  r.body = "Connection blocked by network allowlist";
  r.headers.emplace_back("X-Proxy-Error", "blocked-by-allowlist");
  server_.Route("GET", std::move(path), std::move(r));
}

std::size_t FakePageServer::RequestsFor(std::string_view path) const {
  std::size_t n = 0;
  for (const HttpRequest& r : server_.Requests()) n += r.path == path ? 1 : 0;
  return n;
}

}  // namespace quarn::testing
