#pragma once

// A loopback web site on 127.0.0.1 for the WebFetch tests: HTML and other
// pages, redirect chains, error pages, oversized and binary bodies, and the
// sandbox network proxy's refusal of a host. Builds without GoogleTest.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "support/http_server.h"

namespace quarn::testing {

class FakePageServer {
 public:
  FakePageServer() = default;

  std::string url() const { return server_.url(); }
  int port() const { return server_.port(); }
  // "http://127.0.0.1:<port>" followed by |path|.
  std::string URL(std::string_view path) const { return server_.url() + std::string(path); }

  void Page(std::string path, std::string body, std::string contentType = "text/html; charset=utf-8",
            int status = 200);
  void Redirect(std::string path, int status, std::string location);
  // |prefix|0 redirects (302) to |prefix|1 and so on; |prefix|<hops> is the
  // page |body|.
  void RedirectChain(const std::string& prefix, int hops, std::string body);
  // |bytes| of 'x' as text/plain.
  void Oversized(std::string path, std::size_t bytes);
  // The answer of the sandbox's network proxy for a host outside its list.
  void EgressRefusal(std::string path);

  std::vector<HttpRequest> Requests() const { return server_.Requests(); }
  // The requests for |path| so far.
  std::size_t RequestsFor(std::string_view path) const;

 private:
  HttpServer server_;
};

}  // namespace quarn::testing
