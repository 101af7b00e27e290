/*
 * Sends tool calls and resource requests to connected MCP servers and shapes their replies. A
 * request begins with a RequestTarget copied out under the registry's shared lock, so mu_ is free
 * again before the server is asked. It then goes through sendWithLifecycle, which can resend once
 * over a recovered connection, and callers look for a JSON-RPC error inside the reply themselves.
 * Tool results go on to NormalizeToolResultScoped, while binary resource contents are saved to
 * disk and replaced by a message. CallToolWithURLRetryOutput wraps a call from outside and repeats
 * it after the user has accepted the URLs the server demanded.
 */
#include "mcp/client/tool_calls.h"

#include <algorithm>

#include <fmt/format.h>

#include "mcp/client/blobs.h"
#include "mcp/client/internal.h"
#include "mcp/client/local_discovery.h"
#include "mcp/client/names.h"
#include "platform/crypto/crypto.h"
#include "platform/text/text.h"
#include "platform/time/time.h"
#include "protocol/jsonvalue/accessors.h"
#include "protocol/jsonvalue/clone.h"
#include "quarn/protocol/outbound.h"

namespace quarn::mcpclient {

namespace {

// Counts the rounds of asking, not the calls: failures at attempts 0, 1 and 2 lead to a prompt,
// the one at attempt 3 is returned, so the call runs at most four times.
constexpr int kMaxURLElicitationAttempts = 3;
// Must stay 36 characters long, because randomPersistToken takes its index modulo 36 and derives
// its rejection bound from the same number.
constexpr std::string_view kPersistTokenAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789";

// Digits come out lowest first and are reversed at the end: 71 gives "z" (35), then "1", and so
// "1z". The do-while makes zero come out as "0" rather than as an empty string.
std::string base36(uint64_t value) {
  constexpr std::string_view kDigits = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string out;
  do {
    out.push_back(kDigits[value % 36]);
    value /= 36;
  } while (value > 0);
  std::reverse(out.begin(), out.end());
  return out;
}

// The cause is handed on as well as quoted, so the new error keeps the old one behind its text.
platform::Error callFailed(std::string_view tool, std::string_view server, const platform::Error& cause) {
  return platform::Error(fmt::format("mcp: call tool {} on {} failed: {}", platform::Quote(tool),
                                     platform::Quote(server), cause.message()),
                         cause);
}

// An empty value leaves its key out, so a reader of the map can't tell an empty field from a
// missing one.
void setIfNotEmpty(jsonvalue::Object& out, std::string_view key, const std::string& value) {
  if (!value.empty()) out.Set(key, value);
}

}  // namespace

// The text has to be built before detail is moved into the error, since it reads the names and the
// count from it. CallToolWithURLRetryOutput later finds the detail by its type, not by this text.
platform::Error MakeURLElicitationRequiredError(URLElicitationRequiredError detail) {
  std::string text = fmt::format("mcp: server {} tool {} requires {} url elicitation(s)",
                                 platform::Quote(detail.ServerName), platform::Quote(detail.ToolName),
                                 detail.Elicitations.size());
  return platform::Error::WithDetail(std::move(text), std::move(detail));
}

// Judges by the shape of "data" alone and gives nullopt unless at least one complete URL entry is
// found. The caller then reports the reply as an ordinary tool error.
std::optional<URLElicitationRequiredError> decodeURLElicitationRequiredError(std::string_view server,
                                                                           std::string_view tool,
                                                                           const jsonvalue::Object& error) {
  jsonvalue::Object data = jsonvalue::MapValue(error.Get("data"));
  if (data.IsNull() || data.empty()) return std::nullopt;
  const jsonvalue::Value& entries = data.Get("elicitations");
  if (!entries.IsList() && !entries.IsObjectList()) return std::nullopt;
  URLElicitationRequiredError out{std::string(server), std::string(tool), {}};
  for (const jsonvalue::Object& entry : jsonvalue::MapSliceValue(entries)) {
    if (entry.IsNull()) continue;
    // Compared exactly, without trimming. Entries of another mode are passed over and don't spoil
    // the URL entries beside them.
    if (jsonvalue::StringValue(entry.Get("mode")) != "url") continue;
    URLElicitation e;
    e.URL = jsonvalue::TrimmedStringValue(entry.Get("url"));
    e.ElicitationID = jsonvalue::TrimmedStringValue(entry.Get("elicitationId"));
    e.Message = jsonvalue::TrimmedStringValue(entry.Get("message"));
    // The URL, the id and the message are required after trimming; the other three fields may be
    // empty. An incomplete entry is dropped alone: of two entries where one lacks its id, the
    // other is still put to the user.
    if (e.URL.empty() || e.ElicitationID.empty() || e.Message.empty()) continue;
    e.Description = jsonvalue::StringValue(entry.Get("description"));
    e.DisplayName = jsonvalue::StringValue(entry.Get("displayName"));
    e.Title = jsonvalue::StringValue(entry.Get("title"));
    out.Elicitations.push_back(std::move(e));
  }
  if (out.Elicitations.empty()) return std::nullopt;
  return out;
}

// Turns the name a caller uses into the one the server knows. A discovered descriptor decides
// first, then the server's prefix is cut off, and a name that matches neither goes out unchanged.
// With a prefix "p_", an undiscovered "p_read" becomes "read".
std::string resolveServerToolName(std::string_view server, std::string_view tool, const ServerSnapshot& snapshot) {
  for (const ToolDescriptor& d : snapshot.Discovery.Tools) {
    std::string raw = platform::TrimSpace(d.RawName);
    // A descriptor without a raw name is skipped, so its tool still gets a name from the prefix
    // rule below. The tool argument isn't trimmed here; the caller must have done that.
    if (platform::TrimSpaceView(d.Name) == tool && !raw.empty()) return raw;
  }
  std::string prefix = mcpToolPrefix(server);
  if (tool.starts_with(prefix)) return std::string(tool.substr(prefix.size()));
  return std::string(tool);
}

// Either the published or the raw name counts. CallToolWithMetaAndScope uses the answer to choose
// its error text when there is no client; with a live client, an undiscovered tool is still sent
// to the server.
bool snapshotHasToolName(std::string_view tool, const ServerSnapshot& snapshot) {
  return std::ranges::any_of(snapshot.Discovery.Tools, [&](const ToolDescriptor& d) {
    return platform::TrimSpaceView(d.Name) == tool || platform::TrimSpaceView(d.RawName) == tool;
  });
}

// Takes everything a request needs in one pass under the shared lock, so status, client and names
// belong to the same moment. An empty tool marks a resource request. An unknown server gives the
// default target with Found unset.
Registry::RequestTarget Registry::requestTarget(std::string_view server, std::string_view tool) const {
  RequestTarget target;
  std::shared_lock lock(mu_);
  auto it = servers_.find(server);
  if (it == servers_.end()) return target;
  const ServerSnapshot& snapshot = it->second;
  target.Found = true;
  target.Disabled = snapshot.Config.Disabled;
  target.Status = snapshot.Status;
  // A client is handed out only for an enabled server in the ready state, so callers can test
  // Client alone and consult the other fields just to explain why it is null.
  if (!snapshot.Config.Disabled && snapshot.Status == kStatusReady) {
    // The local server wins when both maps hold the same name; active_ is consulted only if local_
    // has no entry.
    if (auto local = local_.find(server); local != local_.end()) {
      target.Client = local->second;
    } else if (auto active = active_.find(server); active != active_.end()) {
      target.Client = active->second;
    }
  }
  if (!tool.empty()) {
    target.HasTool = snapshotHasToolName(tool, snapshot);
    // The snapshot is a reference into servers_, so the name has to be resolved while the lock is
    // still held.
    target.ServerToolName = resolveServerToolName(server, tool, snapshot);
  } else if (snapshot.Status == kStatusReady) {
    target.Resources = snapshot.Discovery.Resources;
  }
  return target;
}

// Sends once and, if the send itself fails, lets handleOperationLifecycleError decide about a
// second try. A reply that carries a JSON-RPC error counts as delivered and isn't retried. There
// is no third send.
platform::Result<jsonvalue::Object> Registry::sendWithLifecycle(const platform::Context& ctx, std::string_view server,
                                                                const std::shared_ptr<LocalServer>& client,
                                                                std::string_view method,
                                                                const std::optional<jsonvalue::Object>& params) {
  auto response = client->HandleMessage(ctx, NewJSONRPCRequest(*client, method, params));
  if (response) return response;
  auto recovered = handleOperationLifecycleError(ctx, server, response.error());
  // If recovery itself fails, its error is returned in place of the first one.
  if (!recovered) return std::unexpected(recovered.error());
  const std::shared_ptr<LocalServer>& fresh = *recovered;
  // A null client without an error means there is no new connection to retry on, so the first
  // failure stands.
  if (!fresh) return std::unexpected(response.error());
  // The new connection counts its own ids.
  auto again = fresh->HandleMessage(ctx, NewJSONRPCRequest(*fresh, method, params));
  // The outcome of the resend is reported either way, with nullopt for success. The caller gets
  // the second answer even when it failed again.
  syncOperationFailureState(server, again ? std::nullopt : std::optional<platform::Error>(again.error()));
  return again;
}

// Failures before and during the call come back as errors, and so does a demand for URLs, which
// carries its typed detail. A tool that ran and reported its own failure is a successful return
// with IsError set. Owner and session are passed along to bind a result that is too large to
// return inline.
platform::Result<ToolCallOutput> Registry::CallToolWithMetaAndScope(
    const platform::Context& ctx, std::string_view projectRoot, std::string_view serverView, std::string_view toolView,
    const jsonvalue::Object& arguments, const jsonvalue::Object& meta, std::string_view owner,
    std::string_view session) {
  std::string server = platform::TrimSpace(serverView);
  std::string tool = platform::TrimSpace(toolView);
  if (server.empty()) return platform::Fail("mcp: tool server name is empty");
  if (tool.empty()) return platform::Fail("mcp: tool name is empty");
  RequestTarget target = requestTarget(server, tool);
  if (!target.Found) return platform::Fail(fmt::format("mcp: server {} not found", platform::Quote(server)));
  // The order of these checks picks the most telling reason: disabled first, then ready but
  // without a client, then ready but without such a tool, and last any other status, which is
  // quoted.
  if (!target.Client) {
    if (target.Disabled || target.Status == kStatusDisabled) {
      return platform::Fail(fmt::format("mcp: server {} is disabled", platform::Quote(server)));
    }
    if (target.Status == kStatusReady && target.HasTool) {
      return platform::Fail(fmt::format("mcp: server {} does not have an active tool client", platform::Quote(server)));
    }
    if (target.Status == kStatusReady) {
      return platform::Fail(
          fmt::format("mcp: tool {} not found on server {}", platform::Quote(tool), platform::Quote(server)));
    }
    return platform::Fail(fmt::format("mcp: server {} is not ready for tool calls (status={})",
                                      platform::Quote(server), target.Status));
  }
  // Servers check that "arguments" is an object: no input is an empty one.
  jsonvalue::Object params{{"name", target.ServerToolName}};
  params.Set("arguments", arguments.IsNull() ? jsonvalue::Object::New() : jsonvalue::CloneMap(arguments));
  if (!meta.IsNull() && !meta.empty()) params.Set("_meta", jsonvalue::CloneMap(meta));
  auto response = sendWithLifecycle(ctx, server, target.Client, "tools/call", params);
  if (!response) return std::unexpected(callFailed(tool, server, response.error()));
  jsonvalue::Object error = jsonvalue::MapValue(response->Get("error"));
  // An empty error object counts as no error, and the reply is then judged by its result.
  if (!error.IsNull() && !error.empty()) {
    // Must be tried before the plain message below. As plain text the demand would lose its typed
    // detail, and CallToolWithURLRetryOutput would return it without asking the user.
    if (auto elicitations = decodeURLElicitationRequiredError(server, tool, error)) {
      return std::unexpected(MakeURLElicitationRequiredError(std::move(*elicitations)));
    }
    std::string text = jsonvalue::StringValue(error.Get("message"));
    if (text.empty()) text = jsonvalue::StringValue(error.Get("error"));
    return platform::Fail(fmt::format("mcp: call tool {} on {} failed: {}", platform::Quote(tool),
                                      platform::Quote(server), text));
  }
  jsonvalue::Object result = jsonvalue::MapValue(response->Get("result"));
  // A missing result, one that is not an object and {} fail alike. An object holding just an empty
  // "content" list is not empty and goes on to be normalized.
  if (result.IsNull() || result.empty()) {
    return platform::Fail(
        fmt::format("mcp: server {} tool {} returned empty result", platform::Quote(server), platform::Quote(tool)));
  }
  auto payload = NormalizeToolResultScoped(projectRoot, server, tool, result, owner, session);
  if (!payload) return std::unexpected(payload.error());
  ToolCallOutput out;
  const jsonvalue::Value& isError = result.Get("isError");
  // Only a real boolean true sets the flag; a string "true" or a number leaves it false.
  out.IsError = isError.IsBool() && isError.AsBool();
  jsonvalue::Object resultMeta = jsonvalue::MapValue(result.Get("_meta"));
  if (!resultMeta.IsNull() && !resultMeta.empty()) out.Metadata = jsonvalue::CloneMap(resultMeta);
  out.Payload = std::move(*payload);
  return out;
}

// Runs call until it succeeds, fails for a reason other than a URL demand, or the user refuses.
// The same call is repeated unchanged after each fully accepted round.
platform::Result<ToolCallOutput> Registry::CallToolWithURLRetryOutput(const platform::Context& ctx,
                                                                      std::string_view serverView,
                                                                      std::string_view toolView,
                                                                      const ToolCallFunc& call) {
  std::string server = platform::TrimSpace(serverView);
  std::string tool = platform::TrimSpace(toolView);
  for (int attempt = 0;; ++attempt) {
    auto out = call(ctx);
    if (out) return out;
    // Points into the error held by out, so out must stay alive and untouched until the prompts
    // below are done.
    const auto* demand = out.error().As<URLElicitationRequiredError>();
    if (!demand || attempt >= kMaxURLElicitationAttempts || demand->Elicitations.empty()) return out;
    std::string askServer = platform::TrimSpace(demand->ServerName);
    if (askServer.empty()) askServer = server;
    for (const URLElicitation& e : demand->Elicitations) {
      protocol::ElicitationRequest request{.ServerName = askServer, .Message = e.Message, .Mode = "url",
                                           .URL = e.URL, .ElicitationID = e.ElicitationID, .Title = e.Title,
                                           .DisplayName = e.DisplayName, .Description = e.Description};
      auto answer = RequestElicitation(ctx, request);
      // When the user can't be asked, that error is returned, not the server's demand.
      if (!answer) return std::unexpected(answer.error());
      std::string action = platform::TrimSpace(answer->Action);
      if (action.empty()) action = "decline";
      // Every URL of the round has to be accepted before the call is repeated. The first other
      // answer ends the loop, and the URLs after it are not shown.
      if (action == "accept") continue;
      std::string named = platform::TrimSpace(demand->ToolName);
      if (named.empty()) named = tool;
      ToolCallOutput declined;
      declined.IsError = true;
      // A refusal is a normal output with IsError set, not an error. An empty action was turned
      // into "decline" above, and any action other than "cancel" is worded as "declined".
      declined.Payload = jsonvalue::Object{
          {"toolResult", fmt::format("URL elicitation was {} by the user. The tool {} could not complete because "
                                     "it requires the user to open a URL.",
                                     action == "cancel" ? "canceled" : "declined", platform::Quote(named))}};
      return declined;
    }
  }
}

// ---- resources ---------------------------------------------------------------

jsonvalue::Object ListedResource::ToMap() const {
  jsonvalue::Object out = jsonvalue::Object::New();
  setIfNotEmpty(out, "description", Description);
  setIfNotEmpty(out, "mimeType", MIMEType);
  setIfNotEmpty(out, "name", Name);
  setIfNotEmpty(out, "server", Server);
  setIfNotEmpty(out, "uri", URI);
  return out;
}

jsonvalue::Object ReadResourceContent::ToMap() const {
  jsonvalue::Object out = jsonvalue::Object::New();
  setIfNotEmpty(out, "blobSavedTo", BlobSavedTo);
  setIfNotEmpty(out, "mimeType", MIMEType);
  setIfNotEmpty(out, "text", Text);
  setIfNotEmpty(out, "uri", URI);
  return out;
}

jsonvalue::Object ReadResourceOutput::ToMap() const {
  jsonvalue::Object out = jsonvalue::Object::New();
  // With no contents the map is {} and has no "contents" key, rather than an empty list.
  if (Contents.empty()) return out;
  jsonvalue::List list = jsonvalue::List::New(Contents.size());
  for (const auto& c : Contents) list.Append(c.ToMap());
  out.Set("contents", list);
  return out;
}

// A length of zero or less gives an empty token. Otherwise one random byte picks a character: byte
// 37 gives index 1, "b".
std::string randomPersistToken(int length) {
  if (length <= 0) return "";
  std::string out;
  for (int i = 0; i < length; ++i) {
    uint8_t byte = 0;
    // Rejection sampling keeps every character equally likely.
    for (;;) {
      if (!platform::RandomBytes(std::span<uint8_t>(&byte, 1))) {
        // Without random bytes, the characters gathered so far are dropped and the clock in base
        // 36 is returned, so the length may then differ from the one asked for.
        return base36(static_cast<uint64_t>(platform::Now().UnixNano()));
      }
      // 252 is 7 times 36. Bytes 252 to 255 would map to "a" to "d" once more, giving those four 8
      // chances in 256 where the others have 7.
      if (byte < 252) break;
    }
    out.push_back(kPersistTokenAlphabet[byte % 36]);
  }
  return out;
}

// The position tells apart the blobs of one reply, which may be saved in the same millisecond; the
// token does so for separate reads.
std::string resourceBlobPersistID(size_t position) {
  return fmt::format("mcp-resource-{}-{}-{}", platform::Now().UnixMilli(), position, randomPersistToken(6));
}

// Without a client, the resources found at discovery are returned in their stored order, and they
// are empty unless the server is ready. With a client, the server is asked and its rows are
// sorted.
platform::Result<std::vector<ListedResource>> Registry::listResourcesForServer(const platform::Context& ctx,
                                                                               std::string_view server) {
  RequestTarget target = requestTarget(server, "");
  std::vector<ListedResource> rows;
  if (!target.Client) {
    for (const Resource& r : target.Resources) {
      // The values are positional and all strings, so they must follow the field order of
      // ListedResource; a swapped pair would still compile.
      rows.push_back(ListedResource{r.Description, r.MimeType, r.Name, std::string(server), r.URI});
    }
    return rows;
  }
  auto response = sendWithLifecycle(ctx, server, target.Client, "resources/list", std::nullopt);
  if (!response) return std::unexpected(response.error());
  for (const jsonvalue::Value& item : jsonvalue::SliceValue(jsonvalue::MapValue(response->Get("result")).Get("resources"))) {
    jsonvalue::Object entry = jsonvalue::MapValue(item);  // not an object: a row of the server alone
    rows.push_back(ListedResource{jsonvalue::StringValue(entry.Get("description")),
                                  jsonvalue::StringValue(entry.Get("mimeType")),
                                  jsonvalue::StringValue(entry.Get("name")), std::string(server),
                                  jsonvalue::StringValue(entry.Get("uri"))});
  }
  // Stable, so rows with equal URIs, the empty ones included, keep the order the server gave them.
  std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.URI < b.URI; });
  return rows;
}

platform::Result<std::vector<ListedResource>> Registry::ListResources(const platform::Context& ctx,
                                                                      std::string_view serverView) {
  std::string server = platform::TrimSpace(serverView);
  std::vector<std::string> names;
  {
    // Names are copied out and the lock is released before any request, because
    // listResourcesForServer takes mu_ again through requestTarget.
    std::shared_lock lock(mu_);
    for (const auto& [name, snapshot] : servers_) {
      // A disabled server is skipped even when it was asked for by name, and is then reported as
      // not found.
      if (snapshot.Config.Disabled || snapshot.Status == kStatusDisabled) continue;
      if (server.empty() || name == server) names.push_back(name);
    }
  }
  if (!server.empty() && names.empty()) {
    return platform::Fail(fmt::format("mcp: server {} not found", platform::Quote(server)));
  }
  std::vector<ListedResource> out;
  for (const std::string& name : names) {
    auto rows = listResourcesForServer(ctx, name);
    if (!rows) continue;  // a failing server is left out
    // Rows stay grouped by server in the order of servers_; the sorting by URI holds within a
    // server, not across the list.
    for (auto& row : *rows) out.push_back(std::move(row));
  }
  return out;
}

// Needs a live client: unlike listing, there is no fallback to discovered data. The output has one
// item for each entry the server sent, in the same order.
platform::Result<std::vector<ReadResourceContent>> Registry::ReadResource(const platform::Context& ctx,
                                                                          std::string_view projectRoot,
                                                                          std::string_view serverView,
                                                                          std::string_view uriView) {
  std::string server = platform::TrimSpace(serverView);
  std::string uri = platform::TrimSpace(uriView);
  if (server.empty()) return platform::Fail("mcp: resource server name is empty");
  if (uri.empty()) return platform::Fail("mcp: resource uri is empty");
  RequestTarget target = requestTarget(server, "");
  if (!target.Found) return platform::Fail(fmt::format("mcp: server {} not found", platform::Quote(server)));
  if (!target.Client) {
    if (target.Disabled || target.Status == kStatusDisabled) {
      return platform::Fail(fmt::format("mcp: server {} is disabled", platform::Quote(server)));
    }
    if (target.Status == kStatusReady) {
      return platform::Fail(
          fmt::format("mcp: server {} does not have an active resource client", platform::Quote(server)));
    }
    return platform::Fail(fmt::format("mcp: server {} is not ready for resource reads (status={})",
                                      platform::Quote(server), target.Status));
  }
  auto response = sendWithLifecycle(ctx, server, target.Client, "resources/read", jsonvalue::Object{{"uri", uri}});
  if (!response) {
    return std::unexpected(platform::Error(
        fmt::format("mcp: read resource from {} failed: {}", platform::Quote(server), response.error().message()),
        response.error()));
  }
  // A JSON-RPC error is a failed read, not an empty success.
  if (std::string text = jsonRPCErrorText(*response); !text.empty()) {
    jsonvalue::Object error = jsonvalue::MapValue(response->Get("error"));
    std::string message = jsonvalue::StringValue(error.Get("message"));
    if (message.empty()) message = jsonvalue::StringValue(error.Get("error"));
    return platform::Fail(fmt::format("mcp: read resource from {} failed: {}", platform::Quote(server), message));
  }
  std::vector<ReadResourceContent> out;
  jsonvalue::List contents = jsonvalue::SliceValue(jsonvalue::MapValue(response->Get("result")).Get("contents"));
  for (size_t i = 0; i < contents.size(); ++i) {
    ReadResourceContent item;
    jsonvalue::Object entry = jsonvalue::MapValue(contents.At(i));
    // An entry that is not an object still yields a blank item, which keeps the positions in step
    // with the server's list.
    if (entry.IsNull()) {
      out.push_back(std::move(item));
      continue;
    }
    item.MIMEType = jsonvalue::StringValue(entry.Get("mimeType"));
    item.URI = jsonvalue::StringValue(entry.Get("uri"));
    // The presence of "text" decides, not its content, so an empty text resource stays text and
    // its "blob", if there is one, is ignored.
    if (entry.Has("text")) {
      item.Text = jsonvalue::StringValue(entry.Get("text"));
    } else if (const jsonvalue::Value& blob = entry.Get("blob"); blob.IsString()) {
      auto bytes = platform::Base64Decode(blob.AsString());
      // A blob that can't be decoded fails the whole read, whereas a failure to save one is told
      // in that item's text and the other items are kept.
      if (!bytes) {
        return std::unexpected(
            platform::Error("mcp: decode resource blob failed: " + bytes.error().message(), bytes.error()));
      }
      auto path = persistBinaryBlob(projectRoot, server, resourceBlobPersistID(i), *bytes, item.MIMEType);
      if (path) {
        // The bytes themselves are not returned: the item carries the path, and a message with the
        // source, type and size takes the place of the text.
        item.BlobSavedTo = *path;
        item.Text = binaryBlobSavedMessage(fmt::format("[Resource from {} at {}] ", server, item.URI), *path,
                                           item.MIMEType, static_cast<int64_t>(bytes->size()));
      } else {
        item.Text = "Binary content could not be saved to disk: " + path.error().message();
      }
    }
    out.push_back(std::move(item));
  }
  return out;
}

}  // namespace quarn::mcpclient
