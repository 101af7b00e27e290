/*
 * Pins the JSON built for an MCP resource attachment, from decoded attachment text to the content
 * of the one message that results. A helper decodes, builds and serialises, so the test compares
 * whole strings, reminder wrapping included.
 */
#include "agent/query/mcp.h"

#include <gtest/gtest.h>

#include "attachment_fixture.h"

namespace quarn::query {
namespace {

using fixture::DecodedAttachment;

std::string mcpContentJSON(std::string_view attachment) {
  // The count check doesn't stop the test, so the return below guards the index on an empty list.
  auto messages = BuildMCPResourceAttachmentMessages("s", DecodedAttachment(attachment));
  EXPECT_EQ(messages.size(), 1u);
  return messages.empty() ? "" : fixture::ContentJSON(messages[0]);
}

TEST(BuildMCPResourceAttachmentMessages, TextBlobAndPlaceholders) {
  EXPECT_EQ(mcpContentJSON(R"({"type":"mcp_resource"})"),
            R"("<system-reminder>\n<mcp-resource server=\"\" uri=\"\">(No content)</mcp-resource>\n</system-reminder>")");
  // The outer server name wins over the one inside content, and entries with neither text nor blob
  // give a different placeholder from absent content.
  EXPECT_EQ(mcpContentJSON(R"({"type":"mcp_resource","server":"docs","content":{"server":"other","uri":"r://a",
                              "contents":[{},{"blob":null}]}})"),
            R"("<system-reminder>\n<mcp-resource server=\"docs\" uri=\"r://a\">(No displayable content)</mcp-resource>\n</system-reminder>")");
  // A blob yields a note with its MIME type, application/octet-stream by default, not its data.
  EXPECT_EQ(
      mcpContentJSON(R"({"type":"mcp_resource","data":{"contents":[{"text":" hi "},{"blob":"AA=="},
                         {"blob":"AA==","mime_type":"image/png"}]}})"),
      R"([{"text":"<system-reminder>\nFull contents of resource:\n</system-reminder>","type":"text"},)"
      R"({"text":"<system-reminder>\nhi\n</system-reminder>","type":"text"},)"
      R"({"text":"<system-reminder>\nDo NOT read this resource again unless you think it may have changed, since you already have the full contents.\n</system-reminder>","type":"text"},)"
      R"({"text":"<system-reminder>\n[Binary content: application/octet-stream]\n</system-reminder>","type":"text"},)"
      R"({"text":"<system-reminder>\n[Binary content: image/png]\n</system-reminder>","type":"text"}])");
}

}  // namespace
}  // namespace quarn::query
