/*
 * Converts page fetch requests and responses to JSON objects and back, field by field. The two
 * directions are tied together only by the spelling of the keys, so a key added or renamed on one
 * side needs the same change on the other, or the field is lost on the way. The functions hold no
 * state and return no errors.
 */
#include "tool/builtin/web/provider/provider.h"

namespace quarn::web {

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
  // Null metadata leaves the key out, so a reader can tell it from an empty object.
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

// The counterpart of FetchResponseToMap, written for objects from less strict sources too: numbers
// are read leniently.
protocol::WebFetchResponse FetchResponseFromMap(const jsonvalue::Object& o) {
  protocol::WebFetchResponse r;
  r.Bytes = jsonvalue::IntValueLenient(o.Get("bytes"));
  r.Code = jsonvalue::IntValueLenient(o.Get("code"));
  r.CodeText = jsonvalue::StringValue(o.Get("code_text"));
  r.Content = jsonvalue::StringValue(o.Get("content"));
  r.ContentType = jsonvalue::StringValue(o.Get("content_type"));
  // Metadata of another type is ignored, and the field keeps its default.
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

}  // namespace quarn::web
