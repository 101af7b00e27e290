/*
 * Turns an attached MCP resource into a message for the model. The formatter finds the resource
 * object, then maps each content entry to text blocks or a note about binary data, falling back to
 * a one-line placeholder when nothing can be shown. BuildMCPResourceAttachmentMessages passes the
 * result to BuildUserMessage, which wraps it in reminder tags.
 */
#include "agent/query/mcp.h"

#include <string>

#include "agent/query/internal.h"
#include "agent/query/meta.h"
#include "platform/text/text.h"
#include "protocol/jsonvalue/accessors.h"

namespace quarn::query {

namespace {

jsonvalue::Object mcpTextBlock(std::string text) {
  return jsonvalue::Object{{"type", "text"}, {"text", std::move(text)}};
}

std::string mcpResourcePlaceholder(std::string_view server, std::string_view uri,
                                   std::string_view what) {
  return "<mcp-resource server=" + platform::Quote(server) + " uri=" + platform::Quote(uri) +
         ">" + std::string(what) + "</mcp-resource>";
}

}  // namespace

jsonvalue::Value formatMCPResourceAttachmentContent(const protocol::AttachmentMessage& attachment) {
  // The candidates are tried in this order, so the attachment's own Content wins over Data and
  // over the same names among the additional members.
  const jsonvalue::Object resource = jsonvalue::MapValue(
      jsonvalue::FirstNonNil(attachment.Content, attachment.Data, attachment.Additional.Get("content"),
                             attachment.Additional.Get("data")));
  // Server and uri given on the attachment take precedence over those inside the resource.
  const std::string server = jsonvalue::FirstNonEmptyTrimmedString(
      attachment.Additional.Get("server"), resource.Get("server"));
  const std::string uri =
      jsonvalue::FirstNonEmptyTrimmedString(attachment.Additional.Get("uri"), resource.Get("uri"));
  const jsonvalue::List contents = jsonvalue::SliceValue(resource.Get("contents"));
  if (contents.empty()) {
    return jsonvalue::Value(mcpResourcePlaceholder(server, uri, "(No content)"));
  }
  jsonvalue::List blocks;
  for (const auto& item : contents) {
    const jsonvalue::Object entry = jsonvalue::MapValue(item);
    if (entry.empty()) continue;
    // Text wins when an entry carries both text and a blob; blank text falls through to the blob
    // branch. Each text entry yields three blocks, and each of these is later wrapped in its own
    // pair of tags.
    if (std::string text = jsonvalue::TrimmedStringValue(entry.Get("text")); !text.empty()) {
      blocks.Append(mcpTextBlock("Full contents of resource:"));
      blocks.Append(mcpTextBlock(std::move(text)));
      blocks.Append(mcpTextBlock(
          "Do NOT read this resource again unless you think it may have changed, since you "
          "already have the full contents."));
    } else if (entry.Get("blob").IsPresent()) {
      // The binary data itself is left out; the model sees only its type.
      std::string mime = jsonvalue::TrimmedStringValue(entry.Get("mime_type"));
      if (mime.empty()) mime = "application/octet-stream";
      blocks.Append(mcpTextBlock("[Binary content: " + mime + "]"));
    }
  }
  // Reached when there were entries but none had text or a blob, hence wording different from the
  // empty case above.
  if (blocks.empty()) {
    return jsonvalue::Value(mcpResourcePlaceholder(server, uri, "(No displayable content)"));
  }
  return jsonvalue::Value(std::move(blocks));
}

std::vector<protocol::ReceivedMessage> BuildMCPResourceAttachmentMessages(
    std::string_view sessionID, const protocol::AttachmentMessage& attachment) {
  std::vector<protocol::ReceivedMessage> out;
  // The flags ask for wrapping and a meta message, and the last argument leaves out the uuid.
  if (auto message = BuildUserMessage(sessionID, formatMCPResourceAttachmentContent(attachment), true, true, {})) {
    out.push_back(std::move(*message));
  }
  return out;
}

}  // namespace quarn::query
