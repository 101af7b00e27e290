#include "tool/builtin/web/provider/provider.h"

namespace quarn::web {

namespace {

class searchService final : public Provider {
 public:
  explicit searchService(env::Map environment) : env_(std::move(environment)) {}

  // Handles no page: WebFetch goes on with its own request.
  platform::Result<std::pair<jsonvalue::Object, bool>> Fetch(const platform::Context&,
                                                             const jsonvalue::Object&) override {
    return std::pair<jsonvalue::Object, bool>{jsonvalue::Object::New(), false};
  }
  platform::Result<jsonvalue::List> Search(const platform::Context&,
                                           const jsonvalue::Object&) override {
    return std::unexpected(platform::Error("web: no search provider configured"));
  }
  platform::Result<void> UpdateEnvironment(const env::Map& changes) override {
    if (changes.empty()) return {};
    std::lock_guard lock(mu_);
    for (const auto& [k, v] : changes) env_[k] = v;
    return {};
  }

 private:
  std::mutex mu_;
  env::Map env_;
};

}  // namespace

jsonvalue::Object FetchRequestToMap(const protocol::WebFetchRequest& request) {
  auto o = jsonvalue::Object::New();
  o.Set("prompt", request.Prompt);
  o.Set("url", request.URL);
  return o;
}

protocol::WebFetchRequest FetchRequestFromMap(const jsonvalue::Object& request) {
  return protocol::WebFetchRequest{.Prompt = jsonvalue::StringValue(request.Get("prompt")),
                                   .URL = jsonvalue::StringValue(request.Get("url"))};
}

jsonvalue::Object FetchResponseToMap(const protocol::WebFetchResponse& r) {
  auto o = jsonvalue::Object::New();
  o.Set("bytes", r.Bytes);
  o.Set("code", r.Code);
  o.Set("code_text", r.CodeText);
  o.Set("content", r.Content);
  o.Set("content_type", r.ContentType);
  if (!r.Metadata.IsNull()) o.Set("metadata", jsonvalue::CloneMap(r.Metadata));
  o.Set("original_url", r.OriginalURL);
  o.Set("persisted_path", r.PersistedPath);
  o.Set("persisted_size", r.PersistedSize);
  o.Set("provider", r.Provider);
  o.Set("redirect_url", r.RedirectURL);
  o.Set("result", r.Result);
  o.Set("truncated", r.Truncated);
  o.Set("url", r.URL);
  return o;
}

protocol::WebFetchResponse FetchResponseFromMap(const jsonvalue::Object& o) {
  protocol::WebFetchResponse r;
  r.Bytes = jsonvalue::IntValueLenient(o.Get("bytes"));
  r.Code = jsonvalue::IntValueLenient(o.Get("code"));
  r.CodeText = jsonvalue::StringValue(o.Get("code_text"));
  r.Content = jsonvalue::StringValue(o.Get("content"));
  r.ContentType = jsonvalue::StringValue(o.Get("content_type"));
  if (o.Get("metadata").IsObject()) r.Metadata = jsonvalue::CloneMap(o.Get("metadata").AsObject());
  r.OriginalURL = jsonvalue::StringValue(o.Get("original_url"));
  r.PersistedPath = jsonvalue::StringValue(o.Get("persisted_path"));
  r.PersistedSize = jsonvalue::IntValueLenient(o.Get("persisted_size"));
  r.Provider = jsonvalue::StringValue(o.Get("provider"));
  r.RedirectURL = jsonvalue::StringValue(o.Get("redirect_url"));
  r.Result = jsonvalue::StringValue(o.Get("result"));
  r.Truncated = o.Get("truncated").AsBool();
  r.URL = jsonvalue::StringValue(o.Get("url"));
  return r;
}

std::shared_ptr<Provider> NewSearchServiceFromEnv(const env::Map& environment) {
  return std::make_shared<searchService>(environment);
}

}  // namespace quarn::web
