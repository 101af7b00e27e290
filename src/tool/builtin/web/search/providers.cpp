// The six search providers: how each turns a search (and, for three of
// them, a page extraction) into its service's HTTP request, and its JSON
// reply into results. Replies are read by their declared keys: unknown keys
// are ignored, null is the zero value and a wrong type is an error.

#include <fmt/format.h>

#include "platform/text/text.h"
#include "tool/builtin/web/search/internal.h"

namespace quarn::websearch {

namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;
using Results = std::vector<protocol::WebSearchResult>;

// The text names the field and the type that was expected, and leaves out the value received, so
// no reply content reaches the error. For key "title" and want "a string" it ends in: field
// "title" must be a string.
platform::Error replyTypeError(std::string_view key, std::string_view want) {
  return platform::Error(fmt::format("解析 provider JSON 失败: json: field \"{}\" must be {}", key, want));
}

// Typed readers of a reply object; |o| may be absent.
platform::Result<std::string> textOf(const jsonvalue::Value& o, std::string_view key) {
  // One arm of the conditional is a temporary, so the whole expression is a temporary too, and
  // binding it to a const reference keeps it alive until the function returns. A non-object |o|
  // reads like an object without the key, so a bare string in a result list gives an empty title
  // and url here, not an error.
  const jsonvalue::Value& v = o.IsObject() ? o.AsObject().Get(key) : jsonvalue::Value();
  if (v.IsAbsent()) return std::string();
  if (!v.IsString()) return platform::Fail(replyTypeError(key, "a string"));
  return std::string(v.AsString());
}

// With |integer| set, the number goes through its text form and ParseInt, so 1.5 is refused with
// "must be an integer" and the caller gets an int64. Without it the value is handed back as it
// came, which keeps the fraction of a score. A missing number reads as 0 in both cases.
platform::Result<jsonvalue::Value> numberOf(const jsonvalue::Value& o, std::string_view key, bool integer) {
  const jsonvalue::Value& v = o.IsObject() ? o.AsObject().Get(key) : jsonvalue::Value();
  if (v.IsAbsent()) return jsonvalue::Value(int64_t{0});
  if (!v.IsNumber()) return platform::Fail(replyTypeError(key, "a number"));
  if (integer) {
    auto parsed = platform::ParseInt(jsonvalue::StringValue(v));
    if (parsed.error != platform::NumError::kNone) return platform::Fail(replyTypeError(key, "an integer"));
    return jsonvalue::Value(static_cast<int64_t>(parsed.value));
  }
  return v;
}

// An absent object is returned as a success, so reads can be chained without a test between them:
// if "data" is missing, listOf(data, "results") gives an empty list and the search ends with no
// results instead of an error.
platform::Result<jsonvalue::Value> objectOf(const jsonvalue::Value& o, std::string_view key) {
  const jsonvalue::Value& v = o.IsObject() ? o.AsObject().Get(key) : jsonvalue::Value();
  if (v.IsAbsent() || v.IsObject()) return v;
  return platform::Fail(replyTypeError(key, "an object"));
}

// Copies the items out in order, keeping null ones, so positions still match the reply. Objects
// serve the result lists and strings serve plain text lists such as Exa's "highlights"; a number,
// a boolean or a nested list among the items fails the whole read, under the name of the list
// itself.
platform::Result<std::vector<jsonvalue::Value>> listOf(const jsonvalue::Value& o, std::string_view key) {
  const jsonvalue::Value& v = o.IsObject() ? o.AsObject().Get(key) : jsonvalue::Value();
  std::vector<jsonvalue::Value> out;
  if (v.IsAbsent()) return out;
  if (!v.IsList()) return platform::Fail(replyTypeError(key, "a list"));
  for (const jsonvalue::Value& item : v.AsList().Items()) {
    if (!item.IsAbsent() && !item.IsObject() && !item.IsString()) return platform::Fail(replyTypeError(key, "a list"));
    out.push_back(item);
  }
  return out;
}

// Declares |var| from a Result, or returns its error from the enclosing function; inside a lambda
// that means from the lambda, which is why those spell out their Result return type. It expands to
// several statements, so it can't be the unbraced body of an if, and it also declares |var|_r, so
// both names must be free in the scope. |expr| is evaluated once.
#define QRN_TRY(var, expr)                            \
  auto var##_r = (expr);                              \
  if (!var##_r) return platform::Fail(var##_r.error()); \
  auto var = std::move(*var##_r)

// The views must stay valid during the call; the result is an owned, trimmed copy. For {"  ", " en
// "} it gives "en", and when all the values are blank it gives the empty string, which callers
// test to leave a field out.
std::string firstNonBlankTrimmed(std::initializer_list<std::string_view> values) {
  for (std::string_view v : values) {
    if (!platform::IsBlank(v)) return platform::TrimSpace(v);
  }
  return "";
}

// For exchanges that send a body. The GET providers list their own Accept header instead, as they
// have no content to declare.
Headers jsonHeaders() { return {{"Accept", "application/json"}, {"Content-Type", "application/json"}}; }

// Builds the fetch response for text that a provider extracted. The 200 and "OK" are filled in
// here and aren't the status of the page itself, and Bytes is the length of the extracted text,
// not of the original page.
protocol::WebFetchResponse extracted(std::string content, std::string contentType, std::string url) {
  protocol::WebFetchResponse r;
  r.Code = 200;
  r.CodeText = "OK";
  r.ContentType = std::move(contentType);
  // The size has to be read before the next line moves |content| away.
  r.Bytes = static_cast<int64_t>(content.size());
  r.Content = std::move(content);
  r.URL = std::move(url);
  return r;
}

// The result items of a reply in order: each one's title and url, its rank,
// and what |fill| reads of the rest.
template <class Fill>
platform::Result<Results> decodeItems(const std::vector<jsonvalue::Value>& items, Fill fill) {
  // One malformed item fails the whole reply; the results decoded before it are dropped. |fill|
  // runs after the title, URL and rank are set, so it may read or replace them.
  Results out;
  for (const jsonvalue::Value& item : items) {
    protocol::WebSearchResult result;
    QRN_TRY(title, textOf(item, "title"));
    QRN_TRY(url, textOf(item, "url"));
    result.Title = title;
    result.URL = url;
    // Ranks start at 1 and follow the reply's order. An item is either appended or ends the
    // function, so the third one sees two results in |out| and gets rank 3.
    result.Rank = static_cast<int64_t>(out.size()) + 1;
    if (auto filled = fill(item, result); !filled) return platform::Fail(filled.error());
    out.push_back(std::move(result));
  }
  return out;
}

// Where an extraction reply lists pages under "results" and failures under
// |failuresKey|: the first page's |textKey| text, else the first failure's
// |messageKey| text.
struct ExtractReplyKeys {
  // The first three name fields of the reply, while |contentType| is the label put on the
  // response. The members are views, so the strings behind them must outlive the call that uses
  // them; callers pass literals. Initialization is by position, so the order here matters to them.
  std::string_view failuresKey, textKey, messageKey, contentType;
};

// Picks the outcome of an extraction of one page. A page takes precedence over a failure: the
// failures are looked at when there are no pages, and a blank first page is an error of its own,
// even if a failure or a second page is also present.
platform::Result<protocol::WebFetchResponse> firstExtractedPage(const jsonvalue::Value& reply,
                                                                const ExtractReplyKeys& keys,
                                                                const std::string& requested) {
  QRN_TRY(results, listOf(reply, "results"));
  // Read before the choice is made, so a failure list of the wrong type is an error even when a
  // page was returned.
  QRN_TRY(failures, listOf(reply, keys.failuresKey));
  if (!results.empty()) {
    QRN_TRY(text, textOf(results[0], keys.textKey));
    QRN_TRY(url, textOf(results[0], "url"));
    if (platform::IsBlank(text)) return platform::Fail("provider 返回空内容");
    // The text is passed on untrimmed; the blank test above is just a test. The URL is the one the
    // provider reports, or the requested one if that is blank.
    return extracted(text, std::string(keys.contentType), firstNonBlankTrimmed({url, requested}));
  }
  if (!failures.empty()) {
    QRN_TRY(message, textOf(failures[0], keys.messageKey));
    return platform::Fail(message);
  }
  return platform::Fail("provider 未返回内容");
}

// What every provider holds: its client and its key, which every exchange
// redacts from its errors.
class ProviderBase : public SearchProvider {
 protected:
  // The key is a separate argument, not taken from |o|, so that a provider without one can pass an
  // empty string.
  ProviderBase(const SearchProviderOptions& o, std::string key) : client_(o.Client), key_(std::move(key)) {}

  platform::Result<void> get(const platform::Context& ctx, const std::string& url, const Headers& headers,
                             jsonvalue::Value& reply) const {
    return client_->DoJSON(ctx, "GET", url, headers, nullptr, &reply, {key_});
  }
  // A JSON body with the JSON headers and |auth|, when it has a name.
  platform::Result<void> post(const platform::Context& ctx, const std::string& endpoint, const jsonvalue::Object& body,
                              const std::pair<std::string, std::string>& auth, jsonvalue::Value& reply) const {
    // The test below is on the header's name, not its value: an empty pair adds no header, which
    // is how Tavily posts, while a named header with an empty value is still added to the list.
    Headers headers = jsonHeaders();
    if (!auth.first.empty()) headers.push_back(auth);
    // DoJSON takes the body by pointer, so it needs a named value that lives through the call.
    const jsonvalue::Value sent(body);
    return client_->DoJSON(ctx, "POST", endpoint, headers, &sent, &reply, {key_});
  }

  std::shared_ptr<const SearchHTTPClient> client_;
  std::string key_;
};

// Searches with one POST. Its reply has a status code of its own in the JSON, which is checked
// apart from the HTTP exchange, and its metadata describes the whole search, so it is copied into
// the results one by one. The domain filters of the request aren't sent.
class AnySearchProvider final : public ProviderBase {
 public:
  explicit AnySearchProvider(const SearchProviderOptions& o)
      : ProviderBase(o, o.APIKey), endpoint_(providerEndpoint(o.BaseURL, "/v1/search")), config_(o.Config) {}

  platform::Result<Results> Search(const platform::Context& ctx, const protocol::WebSearchRequest& r,
                                   const SearchProgress&) override {
    auto body = jsonvalue::Object::New();
    body.Set("query", r.Query);
    body.Set("max_results", r.Count);
    const AnySearchConfig& any = config_.AnySearch;
    if (!any.Domain.empty()) body.Set("domain", any.Domain);
    if (!any.Tag.empty()) body.Set("tag", any.Tag);
    if (!any.ContentTypes.empty()) body.Set("content_types", jsonStringList(any.ContentTypes));
    // Optional fields are left out when unset, so the service sees no empty values. Params is
    // tested for null before it is asked whether it is empty; both cases omit the key.
    if (!any.Params.IsNull() && !any.Params.empty()) body.Set("params", any.Params);
    if (std::string zone = anySearchZone(r.Country); !zone.empty()) body.Set("zone", zone);
    // The general language wins over the search language. With Language blank and SearchLanguage
    // "en", "en" is sent; with both blank the key is omitted.
    if (std::string language = firstNonBlankTrimmed({r.Language, r.SearchLanguage}); !language.empty()) {
      body.Set("language", language);
    }
    jsonvalue::Value reply;
    if (auto ok = post(ctx, endpoint_, body, {"Authorization", bearerToken(key_)}, reply); !ok) {
      return platform::Fail(ok.error());
    }
    // The code is examined before "data" is read, so a refusal is reported with the service's own
    // message and not as an empty search. A missing code reads as 0, which counts as success. Code
    // 7 with a blank message gives "AnySearch API error 7: unknown error".
    QRN_TRY(code, numberOf(reply, "code", true));
    QRN_TRY(message, textOf(reply, "message"));
    if (jsonvalue::IntValueLenient(code) != 0) {
      std::string shown = platform::TrimSpace(message);
      return platform::Fail(fmt::format("AnySearch API error {}: {}", jsonvalue::IntValueLenient(code),
                                        shown.empty() ? "unknown error" : shown));
    }
    QRN_TRY(data, objectOf(reply, "data"));
    QRN_TRY(items, listOf(data, "results"));
    QRN_TRY(meta, objectOf(data, "metadata"));
    QRN_TRY(requestID, textOf(meta, "request_id"));
    QRN_TRY(searchTime, numberOf(meta, "search_time_ms", true));
    QRN_TRY(total, numberOf(meta, "total_results", true));
    // The captures by reference are valid because decodeItems calls the lambda before it returns
    // and doesn't keep it.
    return decodeItems(items, [&](const jsonvalue::Value& item, protocol::WebSearchResult& result) -> platform::Result<void> {
      QRN_TRY(snippet, textOf(item, "snippet"));
      QRN_TRY(content, textOf(item, "content"));
      result.Snippet = firstNonBlankTrimmed({snippet, content});
      // Created anew for each result. The two numbers are added when above zero, so a missing or
      // zero count leaves its key out instead of showing 0.
      result.Metadata = jsonvalue::Object::New();
      if (!requestID.empty()) result.Metadata.Set("request_id", requestID);
      if (jsonvalue::IntValueLenient(total) > 0) result.Metadata.Set("total_results", jsonvalue::IntValueLenient(total));
      if (jsonvalue::IntValueLenient(searchTime) > 0) {
        result.Metadata.Set("search_time_ms", jsonvalue::IntValueLenient(searchTime));
      }
      return {};
    });
  }

 private:
  std::string endpoint_;
  SearchServiceConfig config_;
};

// Searches with one GET, all parameters in the query and the key in a header, so the key isn't
// part of the URL. The domain filters of the request aren't sent.
class BraveProvider final : public ProviderBase {
 public:
  explicit BraveProvider(const SearchProviderOptions& o)
      : ProviderBase(o, o.APIKey), endpoint_(providerEndpoint(o.BaseURL, "/res/v1/web/search")) {}

  platform::Result<Results> Search(const platform::Context& ctx, const protocol::WebSearchRequest& r,
                                   const SearchProgress&) override {
    std::vector<std::pair<std::string, std::string>> params = {{"q", r.Query}, {"count", std::to_string(r.Count)}};
    if (!r.Country.empty()) params.emplace_back("country", r.Country);
    if (!r.SearchLanguage.empty()) params.emplace_back("search_lang", r.SearchLanguage);
    if (!r.Freshness.empty()) params.emplace_back("freshness", r.Freshness);
    jsonvalue::Value reply;
    if (auto ok = get(ctx, addQuery(endpoint_, params), {{"Accept", "application/json"}, {"X-Subscription-Token", key_}},
                      reply);
        !ok) {
      return platform::Fail(ok.error());
    }
    // Results sit one level down, under "web". A reply without that object gives an empty list and
    // still succeeds.
    QRN_TRY(web, objectOf(reply, "web"));
    QRN_TRY(items, listOf(web, "results"));
    return decodeItems(items, [](const jsonvalue::Value& item, protocol::WebSearchResult& result) -> platform::Result<void> {
      QRN_TRY(description, textOf(item, "description"));
      QRN_TRY(age, textOf(item, "page_age"));
      // The profile may be missing; its name then reads as an empty string and the result is kept.
      QRN_TRY(profile, objectOf(item, "profile"));
      QRN_TRY(site, textOf(profile, "long_name"));
      result.Snippet = description;
      // The age text is stored as received, both as the publication date and in the metadata; it
      // isn't parsed as a date.
      result.PublishedAt = age;
      result.SiteName = site;
      result.Metadata = jsonvalue::Object{{"page_age", age}};
      return {};
    });
  }

 private:
  std::string endpoint_;
};

class SearXNGProvider final : public ProviderBase {
 public:
  // The service takes no key: nothing is sent, nothing to redact.
  explicit SearXNGProvider(const SearchProviderOptions& o)
      : ProviderBase(o, ""), endpoint_(providerEndpoint(o.BaseURL, "/search")) {}

  platform::Result<Results> Search(const platform::Context& ctx, const protocol::WebSearchRequest& r,
                                   const SearchProgress&) override {
    // The JSON format has to be requested because DoJSON decodes the reply as JSON. The first page
    // is asked for and r.Count isn't sent, so the number of results here is whatever that page
    // holds.
    std::vector<std::pair<std::string, std::string>> params = {
        {"q", r.Query}, {"format", "json"}, {"categories", "general"}, {"pageno", "1"}};
    if (!r.Language.empty()) params.emplace_back("language", r.Language);
    jsonvalue::Value reply;
    if (auto ok = get(ctx, addQuery(endpoint_, params), {{"Accept", "application/json"}}, reply); !ok) {
      return platform::Fail(ok.error());
    }
    QRN_TRY(items, listOf(reply, "results"));
    return decodeItems(items, [](const jsonvalue::Value& item, protocol::WebSearchResult& result) -> platform::Result<void> {
      QRN_TRY(content, textOf(item, "content"));
      QRN_TRY(engine, textOf(item, "engine"));
      QRN_TRY(published, textOf(item, "publishedDate"));
      // Read as a plain number so that a fractional score is kept; a missing one becomes 0.
      QRN_TRY(score, numberOf(item, "score", false));
      result.Snippet = content;
      result.PublishedAt = published;
      result.Metadata = jsonvalue::Object{{"engine", engine}, {"score", score}};
      return {};
    });
  }

 private:
  std::string endpoint_;
};

// Searches and extracts through two endpoints of the same base URL, both by POST with the key in a
// header. Unlike some of the other providers, it passes the allowed and blocked domains on to the
// service.
class ExaProvider final : public ProviderBase {
 public:
  explicit ExaProvider(const SearchProviderOptions& o)
      : ProviderBase(o, o.APIKey),
        searchEndpoint_(providerEndpoint(o.BaseURL, "/search")),
        contentsEndpoint_(providerEndpoint(o.BaseURL, "/contents")) {}

  platform::Result<Results> Search(const platform::Context& ctx, const protocol::WebSearchRequest& r,
                                   const SearchProgress&) override {
    auto body = jsonvalue::Object::New();
    body.Set("query", r.Query);
    body.Set("numResults", r.Count);
    // Asks for highlights along with the hits; they are what the snippet is built from when an
    // item has no summary.
    body.Set("contents", jsonvalue::Object{{"highlights", true}});
    if (!r.AllowedDomains.empty()) body.Set("includeDomains", jsonStringList(r.AllowedDomains));
    if (!r.BlockedDomains.empty()) body.Set("excludeDomains", jsonStringList(r.BlockedDomains));
    jsonvalue::Value reply;
    if (auto ok = post(ctx, searchEndpoint_, body, {"x-api-key", key_}, reply); !ok) return platform::Fail(ok.error());
    QRN_TRY(items, listOf(reply, "results"));
    return decodeItems(items, [](const jsonvalue::Value& item, protocol::WebSearchResult& result) -> platform::Result<void> {
      QRN_TRY(summary, textOf(item, "summary"));
      QRN_TRY(author, textOf(item, "author"));
      QRN_TRY(published, textOf(item, "publishedDate"));
      QRN_TRY(score, numberOf(item, "score", false));
      QRN_TRY(highlights, listOf(item, "highlights"));
      // Highlights are joined with single spaces: "first" and "second" become "first second". The
      // separator depends on |joined| being non-empty, so there is none at the front, even when
      // the first highlight is empty.
      std::string joined;
      for (const auto& h : highlights) {
        if (!joined.empty()) joined += ' ';
        joined += jsonvalue::StringValue(h);
      }
      result.Snippet = summary.empty() ? joined : summary;
      result.PublishedAt = published;
      result.Metadata = jsonvalue::Object{{"author", author}, {"score", score}};
      return {};
    });
  }

  bool CanExtract() const override { return true; }
  platform::Result<protocol::WebFetchResponse> Extract(const platform::Context& ctx,
                                                       const protocol::WebFetchRequest& r) override {
    auto body = jsonvalue::Object::New();
    // The endpoint takes a list; sending a single URL is what lets firstExtractedPage look at just
    // the first page or failure.
    body.Set("ids", jsonStringList({r.URL}));
    body.Set("contents", jsonvalue::Object{{"text", true}});
    jsonvalue::Value reply;
    if (auto ok = post(ctx, contentsEndpoint_, body, {"x-api-key", key_}, reply); !ok) {
      return platform::Fail(ok.error());
    }
    // By position: failures are listed under "errors", a page's text is in "text" and a failure's
    // reason is in "message". The response is labelled plain text.
    return firstExtractedPage(reply, {"errors", "text", "message", "text/plain"}, r.URL);
  }

 private:
  std::string searchEndpoint_;
  std::string contentsEndpoint_;
};

// Searches and scrapes with the key as a bearer token. The "data" field of a search reply is a
// list of hits, while that of a scrape reply is a single object, so extraction is decoded here and
// not through firstExtractedPage.
class FirecrawlProvider final : public ProviderBase {
 public:
  explicit FirecrawlProvider(const SearchProviderOptions& o)
      : ProviderBase(o, o.APIKey),
        searchEndpoint_(providerEndpoint(o.BaseURL, "/v1/search")),
        scrapeEndpoint_(providerEndpoint(o.BaseURL, "/v1/scrape")) {}

  platform::Result<Results> Search(const platform::Context& ctx, const protocol::WebSearchRequest& r,
                                   const SearchProgress&) override {
    auto body = jsonvalue::Object::New();
    body.Set("query", r.Query);
    body.Set("limit", r.Count);
    // Requests each hit's page as markdown, which decodeResults uses as the snippet when the
    // description is blank.
    body.Set("scrapeOptions", jsonvalue::Object{{"formats", jsonStringList({"markdown"})}});
    jsonvalue::Value reply;
    if (auto ok = post(ctx, searchEndpoint_, body, auth(), reply); !ok) return platform::Fail(ok.error());
    // Decoding is a function of its own so that any error in it comes back to one place and gets
    // the prefix below. Errors of the exchange itself are returned before this point, without that
    // prefix.
    auto decoded = decodeResults(reply);
    if (!decoded) return platform::Fail(platform::Error::Wrap("解析 firecrawl 搜索结果失败: ", decoded.error()));
    return decoded;
  }

  bool CanExtract() const override { return true; }
  platform::Result<protocol::WebFetchResponse> Extract(const platform::Context& ctx,
                                                       const protocol::WebFetchRequest& r) override {
    auto body = jsonvalue::Object::New();
    body.Set("url", r.URL);
    body.Set("formats", jsonStringList({"markdown"}));
    body.Set("onlyMainContent", true);
    jsonvalue::Value reply;
    if (auto ok = post(ctx, scrapeEndpoint_, body, auth(), reply); !ok) return platform::Fail(ok.error());
    QRN_TRY(data, objectOf(reply, "data"));
    QRN_TRY(markdown, textOf(data, "markdown"));
    QRN_TRY(content, textOf(data, "content"));
    QRN_TRY(title, textOf(data, "title"));
    QRN_TRY(source, textOf(data, "sourceURL"));
    // Markdown is preferred to "content". The helper trims what it picks, so an empty result means
    // both were blank, and no further blank test is needed.
    std::string text = firstNonBlankTrimmed({markdown, content});
    if (text.empty()) return platform::Fail("provider 未返回内容");
    protocol::WebFetchResponse response = extracted(std::move(text), "text/markdown", firstNonBlankTrimmed({source, r.URL}));
    // The title is set even when the reply has none; it is then an empty string.
    response.Metadata = jsonvalue::Object{{"title", title}};
    return response;
  }

 private:
  std::pair<std::string, std::string> auth() const { return {"Authorization", bearerToken(key_)}; }
  static platform::Result<Results> decodeResults(const jsonvalue::Value& reply) {
    QRN_TRY(items, listOf(reply, "data"));
    return decodeItems(items, [](const jsonvalue::Value& item, protocol::WebSearchResult& result) -> platform::Result<void> {
      QRN_TRY(description, textOf(item, "description"));
      QRN_TRY(markdown, textOf(item, "markdown"));
      result.Snippet = firstNonBlankTrimmed({description, markdown});
      return {};
    });
  }
  std::string searchEndpoint_;
  std::string scrapeEndpoint_;
};

// Searches and extracts by POST. As the key is part of the body, the calls to post pass an empty
// header pair; the key is still redacted from errors, since post hands it to the client regardless
// of where it is sent.
class TavilyProvider final : public ProviderBase {
 public:
  // The key travels in the body, as "api_key".
  explicit TavilyProvider(const SearchProviderOptions& o)
      : ProviderBase(o, o.APIKey),
        searchEndpoint_(providerEndpoint(o.BaseURL, "/search")),
        extractEndpoint_(providerEndpoint(o.BaseURL, "/extract")),
        searchDepth_(o.SearchDepth),
        extractDepth_(o.ExtractDepth) {}

  platform::Result<Results> Search(const platform::Context& ctx, const protocol::WebSearchRequest& r,
                                   const SearchProgress&) override {
    auto body = jsonvalue::Object::New();
    body.Set("api_key", key_);
    body.Set("query", r.Query);
    body.Set("max_results", r.Count);
    // Sent even when empty, unlike the extraction depth, which Extract omits in that case.
    body.Set("search_depth", searchDepth_);
    // The generated answer and the raw page text are switched off because nothing below reads
    // them; the snippet comes from "content".
    body.Set("include_answer", false);
    body.Set("include_raw_content", false);
    if (!r.Freshness.empty()) body.Set("time_range", r.Freshness);
    if (!r.AllowedDomains.empty()) body.Set("include_domains", jsonStringList(r.AllowedDomains));
    if (!r.BlockedDomains.empty()) body.Set("exclude_domains", jsonStringList(r.BlockedDomains));
    jsonvalue::Value reply;
    if (auto ok = post(ctx, searchEndpoint_, body, {}, reply); !ok) return platform::Fail(ok.error());
    QRN_TRY(items, listOf(reply, "results"));
    return decodeItems(items, [](const jsonvalue::Value& item, protocol::WebSearchResult& result) -> platform::Result<void> {
      QRN_TRY(content, textOf(item, "content"));
      QRN_TRY(published, textOf(item, "published_date"));
      QRN_TRY(score, numberOf(item, "score", false));
      result.Snippet = content;
      result.PublishedAt = published;
      result.Metadata = jsonvalue::Object{{"score", score}};
      return {};
    });
  }

  bool CanExtract() const override { return true; }
  platform::Result<protocol::WebFetchResponse> Extract(const platform::Context& ctx,
                                                       const protocol::WebFetchRequest& r) override {
    auto body = jsonvalue::Object::New();
    body.Set("api_key", key_);
    body.Set("urls", jsonStringList({r.URL}));
    if (!extractDepth_.empty()) body.Set("extract_depth", extractDepth_);
    jsonvalue::Value reply;
    if (auto ok = post(ctx, extractEndpoint_, body, {}, reply); !ok) return platform::Fail(ok.error());
    // By position: failures are listed under "failed_results", a page's text is in "raw_content"
    // and a failure's reason is in "error". The response is labelled markdown.
    return firstExtractedPage(reply, {"failed_results", "raw_content", "error", "text/markdown"}, r.URL);
  }

 private:
  std::string searchEndpoint_;
  std::string extractEndpoint_;
  std::string searchDepth_;
  std::string extractDepth_;
};

#undef QRN_TRY

}  // namespace

// The provider classes are local to this source file, so other files create them through these six
// functions. The functions have external linkage but no declaration in internal.h: a declaration
// elsewhere must match the signature and namespace exactly, or the program won't link.
std::shared_ptr<SearchProvider> newAnySearchProvider(const SearchProviderOptions& o) {
  return std::make_shared<AnySearchProvider>(o);
}
std::shared_ptr<SearchProvider> newBraveSearchProvider(const SearchProviderOptions& o) {
  return std::make_shared<BraveProvider>(o);
}
std::shared_ptr<SearchProvider> newSearXNGSearchProvider(const SearchProviderOptions& o) {
  return std::make_shared<SearXNGProvider>(o);
}
std::shared_ptr<SearchProvider> newExaSearchProvider(const SearchProviderOptions& o) {
  return std::make_shared<ExaProvider>(o);
}
std::shared_ptr<SearchProvider> newFirecrawlSearchProvider(const SearchProviderOptions& o) {
  return std::make_shared<FirecrawlProvider>(o);
}
std::shared_ptr<SearchProvider> newTavilySearchProvider(const SearchProviderOptions& o) {
  return std::make_shared<TavilyProvider>(o);
}

// Appends |path| to the base's own path with exactly one slash at the joint: base path "/api//"
// with "/v1/search" gives "/api/v1/search", and an empty base path gives "/v1/search". A base with
// neither scheme nor host gives an empty string.
std::string providerEndpoint(const platform::URL& base, std::string_view path) {
  if (base.scheme.empty() && base.host.empty()) return "";
  platform::URL u = base;
  std::string basePath = u.path;
  while (!basePath.empty() && basePath.back() == '/') basePath.pop_back();
  size_t lead = 0;
  while (lead < path.size() && path[lead] == '/') ++lead;
  u.path = basePath + "/" + std::string(path.substr(lead));
  // The raw path describes the old path, so it must go when the path changes. Any query or
  // fragment of the base is dropped as well; parameters are added later, by addQuery.
  u.rawPath.clear();
  u.rawQuery.clear();
  u.forceQuery = false;
  u.fragment.clear();
  u.rawFragment.clear();
  return u.String();
}

// Adds to the URL's existing parameters: a name that is already there gets a second value instead
// of being replaced. Encoding keeps a query such as "a&b" within one parameter. A URL that can't
// be parsed is returned unchanged, without the parameters.
std::string addQuery(std::string_view url, const std::vector<std::pair<std::string, std::string>>& params) {
  auto u = platform::ParseURL(url);
  if (!u) return std::string(url);
  platform::QueryValues query = platform::ParseQueryLenient(u->rawQuery);
  for (const auto& [name, value] : params) query.Add(name, value);
  u->rawQuery = query.Encode();
  return u->String();
}

// " k1 " becomes "Bearer k1". A blank key gives an empty string, not a scheme with nothing after
// it.
std::string bearerToken(std::string_view key) {
  std::string trimmed = platform::TrimSpace(key);
  return trimmed.empty() ? "" : "Bearer " + trimmed;
}

// Maps a country to one of two zones after trimming and lowercasing: " CN " gives "cn" and "us"
// gives "intl". A blank country gives an empty string, which makes the AnySearch provider omit the
// zone.
std::string anySearchZone(std::string_view country) {
  const std::string c = platform::ToLower(platform::TrimSpace(country));
  if (c.empty()) return "";
  if (c == "cn" || c == "china" || c == "中国") return "cn";
  return "intl";
}

// Builds a provider in dependent steps: the descriptor comes first because it supplies the
// fallback base URL, then the URL is validated, and the client and the provider are made from the
// result. A failure at any step returns its error and builds nothing further.
platform::Result<BuiltProvider> buildSearchProvider(std::string_view apiKey, const SearchServiceConfig& config,
                                                    const HostResolver& resolver) {
  const SearchProviderDescriptor* d = lookupSearchProvider(config.Provider);
  if (d == nullptr) return platform::Fail(fmt::format("WebSearch provider 不支持: {}", config.Provider));
  auto base = validateProviderBaseURL(config.BaseURL.empty() ? d->DefaultBaseURL : config.BaseURL,
                                      config.AllowPrivateNetwork);
  if (!base) return platform::Fail(base.error());
  SearchProviderOptions options;
  options.APIKey = std::string(apiKey);
  options.BaseURL = *base;
  // The client and the provider options get the same validated URL, so the host used by the
  // redirect policy is the one the endpoints are built on.
  options.Client = std::make_shared<SearchHTTPClient>(*base, std::chrono::seconds(config.TimeoutSeconds),
                                                      config.AllowPrivateNetwork, resolver);
  options.Config = config;
  options.ProviderID = d->ID;
  options.SearchDepth = config.SearchDepth;
  options.ExtractDepth = config.ExtractDepth;
  auto provider = d->NewProvider(options);
  if (!provider) return platform::Fail(provider.error());
  // The descriptor is passed on as a plain pointer and isn't owned by the result, so what
  // lookupSearchProvider points to must outlive it.
  return BuiltProvider{d, std::move(*provider)};
}

}  // namespace quarn::websearch
