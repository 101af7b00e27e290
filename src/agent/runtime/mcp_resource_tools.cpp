// The tools that read what MCP servers hold without calling their own
// tools: ListMcpResourcesTool, ReadMcpResourceTool, and read_result, which
// pages through a large tool result the registry stored.

#include <algorithm>

#include "agent/runtime/facts.h"
#include "agent/runtime/mcp_servers.h"
#include "tool/executor/runtime.h"
#include "mcp/client/tool_calls.h"
#include "platform/text/text.h"
#include "protocol/jsonvalue/accessors.h"
#include "protocol/jsonvalue/codec.h"

namespace quarn::runtime {

// Compact JSON with "<", ">", "&", U+2028 and U+2029 escaped.
platform::Result<std::string> marshalToolJSON(const jsonvalue::Value& value);

namespace {

// Answers three tool calls from the MCP registry: listing resources, reading one resource, and
// paging through a stored result. Each handler checks its input before it calls the registry, and
// on success gives the same data as text and as structured output. Bad input and known failures
// become tool results marked as errors, which the model can read and act on, while other failures
// go back as platform errors. Paging differs in that a failed registry read also becomes a tool
// result, with an error code.
constexpr std::string_view kNoResources =
    "No resources found. MCP servers may still provide tools even if they have no resources.";
constexpr std::string_view kInvalidInput = "invalid_input";

// Does not mark errors: a caller that reports a failure sets IsError on the result itself.
tool::Result textResult(std::string text) {
  tool::Result result;
  protocol::ResultContentBlock block;
  block.Type = "text";
  block.Text = std::move(text);
  result.Content.push_back(std::move(block));
  return result;
}

// A present value of |key| that is not a string (null included) is an error.
std::optional<std::string> stringInputError(const jsonvalue::Object& input, std::string_view key) {
  if (input.Has(key) && !input.Get(key).IsString()) return std::string(key) + " must be a string";
  return std::nullopt;
}

// A missing key and a value of the wrong type both give an empty string, so only stringInputError
// can tell the two apart.
std::string stringInput(const jsonvalue::Object& input, std::string_view key) {
  const jsonvalue::Value& v = input.Get(key);
  return v.IsString() ? std::string(v.AsString()) : std::string();
}

// The members of a record in its own order, each written as tool JSON.
platform::Result<std::string> orderedToolJSON(const jsonvalue::Object& record,
                                              std::initializer_list<std::string_view> order) {
  std::string out = "{";
  for (std::string_view key : order) {
    // Absent members are skipped, and members of the record that are not named in the order are
    // left out of the text.
    if (!record.Has(key)) continue;
    // A length above 1 means a member already follows the opening brace. Counting loop steps
    // instead would put a comma first whenever the first key is absent.
    if (out.size() > 1) out.push_back(',');
    auto name = marshalToolJSON(jsonvalue::Value(key));
    auto value = marshalToolJSON(record.Get(key));
    if (!name) return name;
    if (!value) return value;
    out += *name + ":" + *value;
  }
  out.push_back('}');
  return out;
}

std::string joinServerNames(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& name : names) {
    if (!out.empty()) out += ", ";
    out += name;
  }
  return out;
}

// The message appears twice, as the text and beside its code in the structured output, so a reader
// of either form learns the reason.
tool::Result readResultError(std::string code, std::string message) {
  tool::Result result = textResult(message);
  result.IsError = true;
  result.ErrorCode = code;
  result.StructuredOutput = jsonvalue::Object{{"error_code", code}, {"message", message}};
  return result;
}

}  // namespace

// Defined outside the unnamed namespace to match its declaration above, which the helpers need
// before this point. The escapes change only the spelling: a JSON parser reads the same value
// back.
platform::Result<std::string> marshalToolJSON(const jsonvalue::Value& value) {
  auto text = jsonvalue::Encode(value, jsonvalue::WriteOptions{.EscapeHTML = true, .EscapeLineSeparators = true});
  if (!text) return platform::Fail(platform::Error::Wrap("runtime: marshal tool result failed: ", text.error()));
  return text;
}

// Lists registry keys without regard to status, so disabled and failed servers appear too, unlike
// in connectedMCPServerNames. Sorting keeps the error texts that quote the list in a steady order.
std::vector<std::string> McpServers::availableMCPServerNames() const {
  std::vector<std::string> names;
  if (!registry_) return names;
  for (const auto& [name, snapshot] : registry_->Snapshot()) names.push_back(name);
  std::sort(names.begin(), names.end());
  return names;
}

platform::Result<std::vector<mcpclient::ReadResourceContent>> McpServers::ReadMCPResource(const platform::Context& ctx,
                                                                                       std::string_view server,
                                                                                       std::string_view uri) {
  // A missing registry is an error here, not an empty answer, so the caller cannot mistake it for
  // a resource without contents.
  if (!registry_) return platform::Fail("runtime: mcp registry is not configured");
  return registry_->ReadResource(ctx, sessionProjectRoot(), server, uri);
}

// Recognises failures by the wording of the error message, so these phrases must stay in step with
// the errors the registry returns. When none matches, the caller passes the original error on.
std::optional<tool::Result> McpServers::readMCPResourceToolError(std::string_view server,
                                                              const platform::Error& err) const {
  const std::string& text = err.message();
  const std::string name(server);
  // Includes the quoted server name, so that a message about something else not being found does
  // not count as an unknown server.
  if (text.find("server \"" + name + "\" not found") != std::string::npos) {
    tool::Result result =
        textResult("Server \"" + name + "\" not found. Available servers: " +
                   joinServerNames(availableMCPServerNames()));
    result.IsError = true;
    return result;
  }
  // These three causes get one answer, since for the model they come to the same thing: the server
  // cannot be read from now.
  for (std::string_view marker : {"not ready for resource reads", "is disabled", "does not have an active resource client"}) {
    if (text.find(marker) == std::string::npos) continue;
    tool::Result result = textResult("Server \"" + name + "\" is not connected");
    result.IsError = true;
    return result;
  }
  return std::nullopt;
}

platform::Result<tool::Result> McpServers::listMCPResourcesTool(const platform::Context& ctx,
                                                             const tool::Request& request) {
  const jsonvalue::Object& input = request.Input;
  if (auto bad = stringInputError(input, "server")) {
    tool::Result refused = textResult(*bad);
    refused.IsError = true;
    return refused;
  }
  // Checked after the input, so a wrongly typed server is reported as such even when there is no
  // registry.
  if (!registry_) return platform::Fail("runtime: mcp registry is not configured");
  const std::string server = stringInput(input, "server");
  auto listed = registry_->ListResources(ctx, server);
  if (!listed) {
    // Applies only when the call named a server; with a blank name there is none to report as
    // missing, and the error is passed on as it is.
    if (!platform::IsBlank(server) && listed.error().message().find("not found") != std::string::npos) {
      tool::Result missing = textResult("Server \"" + server + "\" not found. Available servers: " +
                                        joinServerNames(availableMCPServerNames()));
      missing.IsError = true;
      return missing;
    }
    return std::unexpected(listed.error());
  }
  jsonvalue::List resources = jsonvalue::List::New(listed->size());
  for (const mcpclient::ListedResource& resource : *listed) resources.Append(jsonvalue::Value(resource.ToMap()));
  auto text = marshalToolJSON(jsonvalue::Value(resources));
  if (!text) return std::unexpected(text.error());
  // An empty list encodes to exactly "[]" and is replaced by a sentence for the model. The
  // structured output still holds the empty list.
  tool::Result result = textResult(*text == "[]" ? std::string(kNoResources) : std::move(*text));
  result.StructuredOutput = jsonvalue::Object{{"resources", jsonvalue::Value(std::move(resources))}};
  return result;
}

platform::Result<tool::Result> McpServers::readMCPResourceTool(const platform::Context& ctx,
                                                            const tool::Request& request) {
  const jsonvalue::Object& input = request.Input;
  // The first problem found is kept, and type errors are tested before blanks: a server given as 5
  // is reported as "server must be a string", not as missing, although stringInput makes it empty.
  std::optional<std::string> bad = stringInputError(input, "server");
  if (!bad) bad = stringInputError(input, "uri");
  const std::string server = stringInput(input, "server");
  const std::string uri = stringInput(input, "uri");
  if (!bad && platform::IsBlank(server)) bad = "missing required server";
  if (!bad && platform::IsBlank(uri)) bad = "missing required uri";
  if (bad) {
    tool::Result refused = textResult(*bad);
    refused.IsError = true;
    return refused;
  }
  auto contents = ReadMCPResource(ctx, server, uri);
  if (!contents) {
    // Known failures become a tool result for the model; the rest remain errors of the call.
    if (auto handled = readMCPResourceToolError(server, contents.error())) return std::move(*handled);
    return std::unexpected(contents.error());
  }
  mcpclient::ReadResourceOutput output{.Contents = std::move(*contents)};
  jsonvalue::Object object = output.ToMap();
  // The text is made before the object is moved into the structured output; the other way round it
  // would encode a moved-from value.
  auto text = marshalToolJSON(jsonvalue::Value(object));
  if (!text) return std::unexpected(text.error());
  tool::Result result = textResult(std::move(*text));
  result.StructuredOutput = std::move(object);
  return result;
}

// Input is checked in the order result_ref, selector, cursor, limit, and the first problem is
// reported. Up to the registry's answer, failures become results with an error code; a failure to
// encode or decode the page afterwards is a platform error.
platform::Result<tool::Result> McpServers::readMCPResultTool(const platform::Context&, const tool::Request& request) {
  const jsonvalue::Object& input = request.Input;
  std::optional<std::string> bad = stringInputError(input, "result_ref");
  const std::string ref = stringInput(input, "result_ref");
  if (!bad && platform::IsBlank(ref)) bad = "missing required result_ref";
  if (!bad) bad = stringInputError(input, "selector");
  if (!bad) bad = stringInputError(input, "cursor");
  // Stays 0 when the call gives no limit, and is handed to the registry like that.
  int64_t limit = 0;
  if (!bad && input.Has("limit")) {
    std::optional<int64_t> parsed = jsonvalue::IntValueStrict(input.Get("limit"));
    if (parsed) {
      limit = *parsed;
    } else {
      bad = "limit must be an integer";
    }
  }
  if (bad) return readResultError(std::string(kInvalidInput), *bad);
  if (!registry_) return readResultError("result_read_failed", "runtime: mcp registry is not configured");
  const std::string projectRoot = sessionProjectRoot();
  // The reference alone does not select a result: the owner and session go with it, as does the
  // project root.
  auto [owner, session] = mcpResultScope();
  auto page = registry_->ReadResult(projectRoot, owner, session, ref, stringInput(input, "selector"),
                               stringInput(input, "cursor"), limit);
  if (!page) return readResultError(mcpclient::ResultReadErrorCode(page.error()), page.error().message());
  jsonvalue::Object record = page->ToMap();
  // Fixes both the members and their order in the text. The structured output is made from the
  // whole record, so a new member must be added here to show up in the text.
  auto text = orderedToolJSON(record, {"result_ref", "sha256", "format", "selector", "data", "offset", "count",
                                       "total_count", "has_more", "next_cursor", "expires_at"});
  if (!text) return std::unexpected(text.error());
  // The structured output goes through JSON and back, so it holds just what a strict decoder
  // accepts; anything but an object is refused.
  auto encoded = jsonvalue::Encode(jsonvalue::Value(record));
  if (!encoded) return platform::Fail(platform::Error::Wrap("runtime: encode read_result output failed: ", encoded.error()));
  auto decoded = jsonvalue::DecodeStrict(*encoded);
  if (!decoded || !decoded->IsObject()) {
    // Two failures meet here, and the decoder has an error to wrap only when decoding itself
    // failed.
    return platform::Fail(decoded ? platform::Error("runtime: decode read_result output failed: not an object")
                                  : platform::Error::Wrap("runtime: decode read_result output failed: ", decoded.error()));
  }
  tool::Result result = textResult(std::move(*text));
  result.StructuredOutput = decoded->AsObject();
  return result;
}

// The model reads a stored large result back page by page.
void McpServers::installMCPResultHandler() {
  if (!tools_) return;
  // The handler holds a plain pointer to this owner, so it must not touch it before the holder is
  // locked.
  tools_->catalog().SetBuiltinHandler("read_result", [weak = holder_, self = this](const platform::Context& ctx,
                                                                                   const tool::Request& request)
                                               -> platform::Result<tool::Result> {
    // Kept in a local until the call returns, so the holder cannot be destroyed while a page is
    // being read.
    auto alive = weak.lock();
    if (!alive) return tool::ErrorResult("runtime: session is closed");
    return self->readMCPResultTool(ctx, request);
  });
}

}  // namespace quarn::runtime
