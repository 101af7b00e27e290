// The domain preflight of a WebFetch call: on only when the session's inline
// settings hold "skipWebFetchPreflight": false. It asks the host's checker,
// else an operator's endpoint, else (for a host that is not local) the
// built-in endpoint, and keeps allowed hosts for five minutes per checker.

#include <fmt/format.h>

#include "platform/env/env.h"
#include "platform/http/client.h"
#include "platform/io/io.h"
#include "platform/scope/scope_exit.h"
#include "platform/text/text.h"
#include "platform/url/url.h"
#include "protocol/jsonvalue/value.h"
#include "tool/builtin/web/fetch/internal.h"
#include "tool/builtin/web/fetch/rules.h"

namespace quarn::webfetch {

namespace {

constexpr std::string_view kSkipPreflightKey = "skipWebFetchPreflight";
constexpr std::string_view kDomainCheckEndpointEnv = "QUARN_WEBFETCH_DOMAIN_CHECK_ENDPOINT";
constexpr std::string_view kDomainCheckMethodEnv = "QUARN_WEBFETCH_DOMAIN_CHECK_METHOD";
constexpr std::string_view kDomainCheckAPIKeyEnv = "QUARN_WEBFETCH_DOMAIN_CHECK_API_KEY";
constexpr std::string_view kStatusAllowed = "allowed";
constexpr std::string_view kStatusBlocked = "blocked";
constexpr std::string_view kStatusCheckFailed = "check_failed";
// One mebibyte (1024 * 1024 bytes), the ceiling handed to ReadAtMost for replies of the operator's
// endpoint and of the built-in one alike.
constexpr size_t kDomainCheckReplyLimit = 1048576;
constexpr std::string_view kAcceptJSONOrText = "application/json, text/plain";
const auto kBuiltinCheckTimeout = std::chrono::seconds(10);

// Trimmed, so a variable holding nothing but blanks counts as unset; callers test the result for
// being empty.
std::string processEnv(std::string_view name) { return platform::TrimSpace(platform::GetenvOr(name, "")); }

protocol::WebFetchDomainCheckResult checkResult(std::string_view status, std::string error) {
  return protocol::WebFetchDomainCheckResult{.Error = std::move(error), .Status = std::string(status)};
}

// A member that is absent or null, or of the wanted kind.
bool optionalOf(const jsonvalue::Object& o, std::string_view key, bool (jsonvalue::Value::*is)() const) {
  // The kind test comes in as a member pointer, so one helper serves both the bool and the string
  // members of an endpoint's reply.
  const jsonvalue::Value* v = o.Find(key);
  return v == nullptr || v->IsAbsent() || (v->*is)();
}

}  // namespace

// Anything but a literal JSON false under the key leaves the preflight off: empty settings, text
// that does not parse, a root that is not an object, a missing key, or the string "false". A
// settings text of {"skipWebFetchPreflight": false} turns it on.
bool shouldRunWebFetchDomainPreflight(std::string_view settings) {
  const std::string text = platform::TrimSpace(settings);
  if (text.empty()) return false;
  auto parsed = jsonvalue::DecodeStrict(text);
  if (!parsed || !parsed->IsObject()) return false;
  const jsonvalue::Value* skip = parsed->AsObject().Find(kSkipPreflightKey);
  return skip != nullptr && skip->IsBool() && !skip->AsBool();
}

// Folds the words an endpoint may answer with into the three statuses used here, ignoring case and
// outer blanks: " Deny " gives "blocked". An unknown word gives an empty string rather than a
// failure, so the parser below can go on to its next source of an answer.
std::string normalizeWebFetchDomainCheckStatus(std::string_view text) {
  const std::string word = platform::ToLower(platform::TrimSpace(text));
  if (word == "ok" || word == "true" || word == "allow" || word == "allowed") return std::string(kStatusAllowed);
  if (word == "deny" || word == "false" || word == "block" || word == "denied" || word == "blocked") {
    return std::string(kStatusBlocked);
  }
  if (word == "error" || word == "failed" || word == "check_failed") return std::string(kStatusCheckFailed);
  return "";
}

// Reads a reply in falling order of preference: the "status" word of a JSON object, its
// "can_fetch" flag, then the whole body taken as one word. A body of plain "allow" or "true" is
// therefore enough. When none of these yields a status, the result is check_failed with the
// trimmed body as its error text.
protocol::WebFetchDomainCheckResult parseWebFetchDomainCheckEndpointResponse(std::string_view body) {
  auto parsed = jsonvalue::DecodeStrict(body);
  if (parsed && parsed->IsObject()) {
    const jsonvalue::Object o = parsed->AsObject();
    // One member of the wrong kind discards the object as a whole. {"can_fetch":"yes"} is not
    // shaped, and since the full body is no known word either, it ends as check_failed.
    const bool shaped = optionalOf(o, "can_fetch", &jsonvalue::Value::IsBool) &&
                        optionalOf(o, "status", &jsonvalue::Value::IsString) &&
                        optionalOf(o, "error", &jsonvalue::Value::IsString) &&
                        optionalOf(o, "message", &jsonvalue::Value::IsString);
    if (shaped) {
      std::string status = normalizeWebFetchDomainCheckStatus(jsonvalue::StringValue(o.Get("status")));
      const jsonvalue::Value& canFetch = o.Get("can_fetch");
      // The flag counts only when the status word is missing or unknown:
      // {"status":"maybe","can_fetch":false} gives blocked, while a known status word is taken
      // without looking at the flag.
      if (status.empty() && canFetch.IsBool()) {
        status = std::string(canFetch.AsBool() ? kStatusAllowed : kStatusBlocked);
      }
      if (!status.empty()) {
        return checkResult(status, jsonvalue::FirstNonBlankString(o.Get("error"), o.Get("message")));
      }
    }
  }
  if (std::string status = normalizeWebFetchDomainCheckStatus(body); !status.empty()) return checkResult(status, "");
  return checkResult(kStatusCheckFailed, platform::TrimSpace(body));
}

// Sends domain and URL as a JSON body for POST and as query parameters for any other method word.
// Transport, URL and read errors come back as a failed Result, whereas an HTTP error status comes
// back as a check_failed answer; runWebFetchDomainPreflight treats both alike.
platform::Result<protocol::WebFetchDomainCheckResult> callWebFetchDomainCheckEndpoint(
    const platform::Context& ctx, std::string_view endpoint, std::string_view method, std::string_view host,
    std::string_view fetchURL) {
  platform::http::Request request;
  if (platform::ToUpper(platform::TrimSpace(method)) == "POST") {
    request.Method = "POST";
    request.URL = std::string(endpoint);
    auto body = jsonvalue::Object::New();
    body.Set("domain", std::string(host));
    body.Set("url", std::string(fetchURL));
    request.Body = jsonvalue::Stringify(body);
    request.Header.Set("Content-Type", "application/json");
  } else {
    auto u = platform::ParseURL(endpoint);
    if (!u) return platform::Fail(u.error());
    // Starts from the endpoint's own query, so parameters the operator put there, say team=a,
    // travel along with domain and url.
    platform::QueryValues query = platform::ParseQueryLenient(u->rawQuery);
    query.Set("domain", std::string(host));
    query.Set("url", std::string(fetchURL));
    u->rawQuery = query.Encode();
    u->forceQuery = false;
    request.Method = "GET";
    request.URL = u->String();
  }
  request.Header.Set("Accept", std::string(kAcceptJSONOrText));
  // The Authorization header is left out when no key is set, so an endpoint without authentication
  // gets no empty Bearer value.
  if (std::string key = processEnv(kDomainCheckAPIKeyEnv); !key.empty()) {
    request.Header.Set("Authorization", "Bearer " + key);
  }
  platform::http::Client client;
  auto response = client.Do(ctx, request);
  if (!response) return platform::Fail(response.error());
  auto body = platform::ReadAtMost(*response->Body, kDomainCheckReplyLimit);
  if (!body) return platform::Fail(body.error());
  // The status line becomes the error text, and the body of an error reply is not parsed: an
  // "allowed" inside a 500 page must not count as an answer.
  if (response->StatusCode >= 400) return checkResult(kStatusCheckFailed, response->Status);
  return parseWebFetchDomainCheckEndpointResponse(*body);
}

// Turns every failure on the way into a check_failed answer that carries the error text, so the
// caller gets a status in all cases. The call runs under its own time limit derived from the
// caller's context, and the scope guard cancels that limit on whichever return is taken.
protocol::WebFetchDomainCheckResult defaultWebFetchDomainChecker(const platform::Context& ctx,
                                                                 const protocol::WebFetchDomainCheckRequest& request,
                                                                 std::string_view base) {
  auto limited = platform::WithTimeout(ctx, kBuiltinCheckTimeout);
  platform::ScopeExit release([&] { limited.cancel(); });
  platform::http::Client client;
  platform::http::Request get;
  // Escaped, so characters of the host cannot add parameters or end the query early.
  get.URL = std::string(base) + "/api/web/domain_info?domain=" + platform::QueryEscape(request.Domain);
  auto response = client.Do(limited.ctx, get);
  if (!response) return checkResult(kStatusCheckFailed, response.error().message());
  if (response->StatusCode != 200) return checkResult(kStatusCheckFailed, response->Status);
  auto body = platform::ReadAtMost(*response->Body, kDomainCheckReplyLimit);
  if (!body) return checkResult(kStatusCheckFailed, body.error().message());
  auto parsed = jsonvalue::DecodeFirst(*body);
  if (!parsed) return checkResult(kStatusCheckFailed, parsed.error().message());
  if (!parsed->IsObject()) return checkResult(kStatusCheckFailed, "domain check reply is not an object");
  const jsonvalue::Value& canFetch = parsed->AsObject().Get("can_fetch");
  // Only a JSON true allows the host. A missing flag, a null or the string "true" all give
  // blocked, unlike the endpoint parser, which reports check_failed when it finds no verdict.
  return checkResult(canFetch.IsBool() && canFetch.AsBool() ? kStatusAllowed : kStatusBlocked, "");
}

// An empty optional lets the fetch go on; a string is the message to refuse it with. The order is:
// settings, choice of checker, cache, question. An unknown answer refuses the fetch just as a
// failed check does.
std::optional<std::string> runWebFetchDomainPreflight(const platform::Context& ctx, std::string_view fetchURL,
                                                      std::string_view hostText, const WebFetchDomainChecker& checker,
                                                      std::string_view settings, std::string_view builtinBase) {
  const std::string host = platform::ToLower(platform::TrimSpace(hostText));
  if (host.empty() || !shouldRunWebFetchDomainPreflight(settings)) return std::nullopt;

  // Allowed hosts are remembered per checker: an answer of one session's
  // checker never stands for another's.
  WebFetchDomainChecker chosen;
  std::string scope;
  const std::string endpoint = processEnv(kDomainCheckEndpointEnv);
  if (checker) {
    chosen = checker;
    scope = fmt::format("host:{}", static_cast<const void*>(&checker));
  } else if (!endpoint.empty()) {
    std::string method = processEnv(kDomainCheckMethodEnv);
    // The default is set before the scope is built, so an unset method and an explicit GET share
    // their remembered hosts.
    if (method.empty()) method = "GET";
    chosen = [endpoint, method](const platform::Context& c, const protocol::WebFetchDomainCheckRequest& r) {
      return callWebFetchDomainCheckEndpoint(c, endpoint, method, r.Domain, r.URL);
    };
    scope = "endpoint:" + platform::ToUpper(method) + " " + endpoint;
  } else if (IsLocalFetchHost(host)) {
    // Reached only without a checker and without an endpoint: those two are asked about local
    // hosts as well, while the built-in service is not.
    return std::nullopt;
  } else {
    chosen = [base = std::string(builtinBase)](const platform::Context& c, const protocol::WebFetchDomainCheckRequest& r)
        -> platform::Result<protocol::WebFetchDomainCheckResult> { return defaultWebFetchDomainChecker(c, r, base); };
    scope = "builtin:" + std::string(builtinBase);
  }
  // The scope holds the method and endpoint, or the built-in base, so changing either starts with
  // no remembered hosts for the new one.
  const std::string cacheKey = scope + "\n" + host;
  if (cachedWebFetchAllowedDomain(cacheKey, platform::Now())) return std::nullopt;

  auto answer = chosen(ctx, protocol::WebFetchDomainCheckRequest{.Domain = host, .URL = std::string(fetchURL)});
  // The status is compared as it stands, without normalizing. A checker that returns "ok" instead
  // of "allowed" therefore ends in the message for an unverified domain.
  const std::string status = answer ? answer->Status : std::string(kStatusCheckFailed);
  if (status == kStatusAllowed) {
    // Only an allowed host is stored, so a blocked or failed one is asked about again on the next
    // call. The clock is read anew because the question itself may have taken seconds.
    putWebFetchAllowedDomain(cacheKey, platform::Now());
    return std::nullopt;
  }
  if (status == kStatusBlocked) return fmt::format("Quarn is unable to fetch from {}", host);
  return fmt::format(
      "Unable to verify if domain {} is safe to fetch. This may be due to network restrictions or enterprise "
      "security policies blocking the Quarn web fetch safety check.",
      host);
}

}  // namespace quarn::webfetch
