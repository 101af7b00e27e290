#pragma once

// Search services on 127.0.0.1 for the WebSearch tests: a SearXNG instance
// answering GET /search with scripted results, and a generic JSON service
// for the other providers' search and extraction paths. Builds without
// GoogleTest.

#include <string>
#include <vector>

#include "protocol/jsonvalue/value.h"
#include "support/http_server.h"

namespace quarn::testing {

struct FakeSearchHit {
  std::string title;
  std::string url;
  std::string content;
};

class FakeSearXNG {
 public:
  FakeSearXNG();
  // HTTPS with the certificate and key of |options|.
  explicit FakeSearXNG(HttpServerOptions options);
  std::string url() const { return server_.url(); }
  // The results of every later search.
  void SetResults(std::vector<FakeSearchHit> hits);
  std::vector<HttpRequest> Requests() const { return server_.Requests(); }
  HttpServer& server() { return server_; }

 private:
  HttpServer server_;
};

}  // namespace quarn::testing
