/*
 * Assembles message JSON as text and passes it through the protocol decoder, so the tests get
 * messages with the same raw and typed views as decoded input. The builders differ in the text
 * they put together, and all of them end in Msg, which reports text that fails to decode. Plain
 * strings go through Quoted, whereas parameters named as JSON are spliced in unchanged.
 */
#pragma once

// Small builders of decoded messages and JSON values for the compaction tests.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "support/json.h"
#include "protocol/jsonvalue/value.h"
#include "quarn/protocol/message.h"

namespace quarn::compact::testing {

using quarn::testing::Json;
using quarn::testing::Obj;
using quarn::testing::Parse;

inline protocol::ReceivedMessage Msg(std::string_view json) {
  auto m = protocol::DecodeMessage(Obj(json));
  // A decoding failure marks the test as failed but does not stop it; an empty message is returned
  // so that the caller can go on.
  EXPECT_TRUE(m.has_value()) << json;
  return m ? *m : protocol::ReceivedMessage{};
}

// The result includes the surrounding quotes and any escapes, so callers must not add quotes of
// their own.
inline std::string Quoted(std::string_view s) { return jsonvalue::Stringify(jsonvalue::Value(s)); }

inline protocol::ReceivedMessage UserText(std::string_view text, bool meta = false) {
  return Msg(std::string(R"({"type":"user","is_meta":)") + (meta ? "true" : "false") +
             R"(,"message":{"role":"user","content":[{"type":"text","text":)" + Quoted(text) +
             "}]}}");
}

// A user message with one tool result whose content is the given JSON.
inline protocol::ReceivedMessage ToolResult(std::string_view toolUseID,
                                            std::string_view contentJSON = R"("some output text")",
                                            std::string_view uuid = "") {
  std::string json = R"({"type":"user",)";
  // Without a uuid the key is left out entirely, not written as an empty string.
  if (!uuid.empty()) json += R"("uuid":)" + Quoted(uuid) + ",";
  // The content must be valid JSON by itself, so a text needs its own quotes, as in the default
  // argument.
  json += R"("message":{"role":"user","content":[{"type":"tool_result","tool_use_id":)" +
          Quoted(toolUseID) + R"(,"content":)" + std::string(contentJSON) + "}]}}";
  return Msg(json);
}

// The default name lets a test write just an id when the tool does not matter.
struct ToolUseSpec {
  std::string ID;
  std::string Name = "Bash";
};

// An assistant message with the given tool uses; optional message id, model,
// usage and timestamp.
inline protocol::ReceivedMessage Assistant(std::vector<ToolUseSpec> uses, std::string_view text = "",
                                           std::string_view messageID = "",
                                           std::string_view usageJSON = "",
                                           std::string_view timestamp = "",
                                           std::string_view model = "model-a") {
  std::string content;
  if (!text.empty()) content += R"({"type":"text","text":)" + Quoted(text) + "}";
  for (const ToolUseSpec& u : uses) {
    // The comma depends on what has been collected so far, so the list is valid with or without a
    // leading text. With neither text nor uses it stays an empty array.
    if (!content.empty()) content += ",";
    content += R"({"type":"tool_use","id":)" + Quoted(u.ID) + R"(,"name":)" + Quoted(u.Name) +
               R"(,"input":{"command":"ls"}})";
  }
  std::string json = R"({"type":"assistant",)";
  if (!timestamp.empty()) json += R"("timestamp":)" + Quoted(timestamp) + ",";
  json += R"("message":{"role":"assistant","model":)" + Quoted(model);
  if (!messageID.empty()) json += R"(,"id":)" + Quoted(messageID);
  // The usage is raw JSON and must be a complete value; when blank, the key is absent.
  if (!usageJSON.empty()) json += R"(,"usage":)" + std::string(usageJSON);
  json += R"(,"content":[)" + content + "]}}";
  return Msg(json);
}

inline protocol::ReceivedMessage CompactBoundaryMsg(std::string_view uuid = "b1") {
  return Msg(R"({"type":"system","subtype":"compact_boundary","uuid":)" + Quoted(uuid) +
             R"(,"compact_metadata":{"trigger":"auto"}})");
}

}  // namespace quarn::compact::testing
