/*
 * Renders hits as one JSON body and installs it as the fixed reply for GET /search. Both
 * constructors install an empty result list, so the route is there before a test sets results.
 */
#include "support/fake_search.h"

#include <memory>
#include <mutex>

namespace quarn::testing {

namespace {

std::string resultsBody(const std::vector<FakeSearchHit>& hits) {
  auto results = jsonvalue::List::New();
  for (const FakeSearchHit& h : hits) {
    // Hits keep their order; engine, score and date are the same constants for each.
    results.Append(jsonvalue::Object{{"title", h.title},
                                     {"url", h.url},
                                     {"content", h.content},
                                     {"engine", "fake"},
                                     {"score", 1.5},
                                     {"publishedDate", ""}});
  }
  return jsonvalue::Stringify(jsonvalue::Object{{"query", "q"}, {"results", results}});
}

}  // namespace

FakeSearXNG::FakeSearXNG() { SetResults({}); }

FakeSearXNG::FakeSearXNG(HttpServerOptions options) : server_(std::move(options)) { SetResults({}); }

void FakeSearXNG::SetResults(std::vector<FakeSearchHit> hits) {
  server_.Route("GET", "/search", HttpResponse::Json(resultsBody(hits)));
}

}  // namespace quarn::testing
