// HTTP hooks: the payload posted to an allowed URL, the response body read as
// the hook's output.

#include "tool/executor/hooks/http_hook.h"

#include <fmt/format.h>

#include <map>

#include "config/env/env.h"
#include "platform/env/env.h"
#include "platform/http/client.h"
#include "platform/text/text.h"
#include "platform/url/url.h"
#include "config/settings/settings.h"
#include "tool/executor/hooks/executor.h"
#include "tool/executor/hooks/executor_internal.h"
#include "tool/executor/hooks/output_protocol.h"
#include "tool/input_values.h"

namespace quarn::hooks {

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kBodyPreview = 200;


// The URL to send to and the form texts show (its password hidden).
struct HookURL {
  std::string Request;
  std::string Shown;
};

std::optional<HookURL> parseHookURL(const jsonvalue::Object& entry) {
  std::string raw = platform::TrimSpace(tool::StringValue(entry.Get("url")));
  if (raw.empty()) return std::nullopt;
  auto parsed = platform::ParseURL(raw);
  if (!parsed || parsed->host.empty()) return std::nullopt;
  std::string scheme = platform::ToLower(parsed->scheme);
  if (scheme != "http" && scheme != "https") return std::nullopt;
  return HookURL{parsed->String(), parsed->Redacted()};
}

platform::http::Client& defaultClient() {
  static platform::http::Client client;
  return client;
}

// Reads at most the limit; an error past it or when the stream fails.
platform::Result<std::string> readBody(platform::ReadCloser& body, std::string& into) {
  char buf[65536];
  for (;;) {
    auto n = body.Read(buf, sizeof buf);
    if (!n) {
      if (n.error().Is(platform::EndOfInput())) return into;
      return std::unexpected(n.error());
    }
    if (into.size() + *n > kHTTPHookBodyLimit) {
      return platform::Fail(fmt::format("response body exceeds {} bytes", kHTTPHookBodyLimit));
    }
    into.append(buf, *n);
  }
}

}  // namespace

bool HTTPURLMatchesPattern(std::string_view url, std::string_view pattern) {
  pattern = platform::TrimSpaceView(pattern);
  if (pattern.empty()) return false;
  return platform::URLPatternMatches(url, pattern);
}

std::vector<std::string> StringSlice(const jsonvalue::Value& value) {
  std::vector<std::string> out;
  if (const auto* strings = value.AsStringList()) return NormalizeStrings(*strings);
  if (value.IsList()) {
    for (const auto& item : value.Items()) {
      std::string s = platform::TrimSpace(tool::StringValue(item));
      if (!s.empty()) out.push_back(std::move(s));
    }
    return out;
  }
  std::string s = platform::TrimSpace(tool::StringValue(value));
  if (!s.empty()) out.push_back(std::move(s));
  return out;
}

std::vector<std::string> NormalizeStrings(const std::vector<std::string>& values) {
  std::vector<std::string> out;
  out.reserve(values.size());
  for (const auto& v : values) {
    std::string s = platform::TrimSpace(v);
    if (!s.empty()) out.push_back(std::move(s));
  }
  return out;
}

std::string InterpolateHTTPEnvVars(std::string_view value, const std::set<std::string>& allowed) {
  std::string out;
  size_t at = 0;
  for (const auto& m : EnvReferencePattern().FindAllStringSubmatchIndex(value, -1)) {
    out.append(value.substr(at, static_cast<size_t>(m[0]) - at));
    size_t group = m[2] >= 0 ? 2 : 4;
    std::string name(value.substr(static_cast<size_t>(m[group]),
                                  static_cast<size_t>(m[group + 1] - m[group])));
    if (allowed.contains(name)) out += platform::Getenv(name).value_or("");
    at = static_cast<size_t>(m[1]);
  }
  out.append(value.substr(at));
  return SanitizeHTTPHeaderValue(out);
}

std::string SanitizeHTTPHeaderValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    if (c != '\0' && c != '\r' && c != '\n') out += c;
  }
  return platform::ValidUTF8(out) ? out : platform::RepairUTF8(out);
}

HTTPJSONOutput ParseHTTPJSONOutput(std::string_view body) {
  std::string_view trimmed = platform::TrimSpaceView(body);
  if (trimmed.empty()) return {jsonvalue::Object::New(), ""};
  if (trimmed.starts_with('{')) {
    auto decoded = jsonvalue::DecodeStrict(trimmed);
    if (!decoded) {
      return {{}, "HTTP hook must return valid JSON, but parsing failed: " + decoded.error().message()};
    }
    return {decoded->AsObject(), ""};
  }
  std::string preview(trimmed.substr(0, kBodyPreview));
  if (trimmed.size() > kBodyPreview) preview += "...";
  return {{}, "HTTP hook must return JSON, but got non-JSON response body: " + preview};
}

std::string Executor::httpHookURL(const jsonvalue::Object& entry) const {
  auto url = parseHookURL(entry);
  return url ? url->Request : std::string();
}

namespace {

bool fromRepository(const jsonvalue::Object& entry) {
  const jsonvalue::Value& mark = entry.Get(settings::kHookFromRepositoryKey);
  return mark.IsBool() && mark.AsBool();
}

}  // namespace

std::string Executor::httpHookURLPolicyError(std::string_view url, std::string_view shown, bool repository) const {
  // A repository's hook needs the user's allow list; the user's own hooks
  // post anywhere while there is none.
  if (!config_.HTTPAllowedURLsSet && !repository) return {};
  for (const auto& pattern : config_.HTTPAllowedURLs) {
    if (HTTPURLMatchesPattern(url, pattern)) return {};
  }
  return fmt::format("HTTP hook blocked: {} does not match any pattern in allowedHttpHookUrls",
                     shown.empty() ? url : shown);
}

std::set<std::string> Executor::effectiveHTTPHookAllowedEnvVars(const jsonvalue::Object& entry) const {
  std::set<std::string> own;
  for (auto& name : StringSlice(entry.Get("allowedEnvVars"))) own.insert(std::move(name));
  std::set<std::string> out;
  const bool repository = fromRepository(entry);
  if (config_.HTTPAllowedEnvVarsSet) {
    for (const auto& name : NormalizeStrings(config_.HTTPAllowedEnvVars)) {
      if (own.contains(name) && !(repository && env::ShouldScrubSubprocessEnvKey(name))) out.insert(name);
    }
    return out;
  }
  // Without the user's list a repository's hook expands nothing.
  if (repository) return out;
  // A credential the children never see is sent only when the settings name it.
  const bool scrubbing = env::SubprocessScrubEnabled(config_.Environment);
  for (const auto& name : own) {
    if (!scrubbing || !env::ShouldScrubSubprocessEnvKey(name)) out.insert(name);
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> Executor::httpHookHeaders(
    const jsonvalue::Object& entry) const {
  std::map<std::string, std::string, std::less<>> headers;
  headers["Content-Type"] = "application/json";
  const jsonvalue::Value& configured = entry.Get("headers");
  if (configured.IsObject()) {
    const auto allowed = effectiveHTTPHookAllowedEnvVars(entry);
    for (const auto& m : configured.AsObject()) {
      std::string name = platform::TrimSpace(m.key);
      if (name.empty() || !m.value.IsString()) continue;
      headers[platform::http::CanonicalHeaderKey(name)] =
          InterpolateHTTPEnvVars(m.value.AsString(), allowed);
    }
  } else if (const auto* strings = configured.AsStringMap()) {
    const auto allowed = effectiveHTTPHookAllowedEnvVars(entry);
    for (const auto& [k, v] : *strings) {
      std::string name = platform::TrimSpace(k);
      if (!name.empty()) headers[platform::http::CanonicalHeaderKey(name)] = InterpolateHTTPEnvVars(v, allowed);
    }
  }
  return {headers.begin(), headers.end()};
}

CommandResult Executor::executeHTTP(const platform::Context& ctx, const CommandRun& run) const {
  const jsonvalue::Object& entry = run.Command.Command;
  auto url = parseHookURL(entry);
  if (!url) return {};
  const std::string displayName = hookDisplayName(run.Event, run.Match);
  const auto start = Clock::now();
  int64_t duration = 0;
  auto failure = [&](std::string_view text, int exitCode, std::string_view shownStdout,
                     std::string outputStdout) {
    CommandResult r;
    r.Messages.push_back(AttachmentMessage(kHookNonBlockingError, displayName, run.Event,
                                           run.Request.ToolUseID, url->Shown, shownStdout, text,
                                           exitCode, duration ? duration : MillisecondsSince(start)));
    r.Outputs.push_back(NewCommandOutput(url->Shown, std::move(outputStdout), std::string(text),
                                         exitCode, false));
    return r;
  };
  if (std::string refused = httpHookURLPolicyError(url->Request, url->Shown, fromRepository(entry));
      !refused.empty()) {
    return failure(refused, 0, "", "");
  }
  jsonvalue::WriteOptions write;
  write.EscapeHTML = true;
  auto body = jsonvalue::Encode(run.Payload.IsNull() ? jsonvalue::Object::New() : run.Payload, write);
  if (!body) return failure("Failed to marshal hook input: " + body.error().message(), 1, "", "");
  auto [hookCtx, release] = platform::WithTimeout(
      ctx, std::chrono::duration_cast<platform::Clock::duration>(Timeout(entry, kDefaultCommandTimeout)));
  platform::http::Request request;
  request.Method = "POST";
  request.URL = url->Request;
  request.Body = std::move(*body);
  for (auto& [name, value] : httpHookHeaders(entry)) request.Header.Set(name, std::move(value));
  platform::http::Client& client = config_.HTTPClient ? *config_.HTTPClient : defaultClient();
  auto response = client.Do(hookCtx, request);
  duration = MillisecondsSince(start);
  if (!response) {
    std::string cause = hookCtx.Err() ? hookCtx.Err()->message() : response.error().message();
    release();
    return failure("Failed to run: " + cause, 1, "", "");
  }
  std::string text;
  auto read = readBody(*response->Body, text);
  platform::IgnoreResult(response->Body->Close());
  release();
  if (!read) {
    return failure("Failed to read HTTP hook response: " + read.error().message(), 1, text, text);
  }
  const int status = response->StatusCode;
  if (status < 200 || status > 299) {
    return failure(fmt::format("HTTP {} from {}", status, url->Shown), status, "", text);
  }
  HTTPJSONOutput parsed = ParseHTTPJSONOutput(text);
  if (!parsed.Error.empty()) return failure("JSON validation failed: " + parsed.Error, status, text, text);
  HookRunFacts facts{run.Event, displayName, run.Request.ToolUseID, url->Shown, status, text, "", duration};
  CommandResult result = ProcessCommandJSONOutput(facts, parsed.Output);
  result.Succeeded = true;
  result.Outputs.push_back(NewCommandOutput(url->Shown, std::move(text), "", status, true));
  return result;
}

}  // namespace quarn::hooks
