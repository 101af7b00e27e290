#pragma once

// Attachments for the renderer tests, decoded from JSON as the loop decodes
// them.

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "support/json.h"

namespace quarn::query::fixture {

inline protocol::AttachmentMessage DecodedAttachment(std::string_view json) {
  auto message = protocol::DecodeMessage(
      quarn::testing::Parse(R"({"type":"attachment","attachment":)" + std::string(json) + "}"));
  EXPECT_TRUE(message.has_value());
  if (!message || !message->Attachment()) return {};
  return *message->Attachment();
}

// The content of a meta user message as compact JSON.
inline std::string ContentJSON(const protocol::ReceivedMessage& message) {
  return jsonvalue::Stringify(message.Raw.Get("message").Get("content"));
}

// The text content of a meta user message.
inline std::string ContentText(const protocol::ReceivedMessage& message) {
  return std::string(message.Raw.Get("message").Get("content").AsString());
}

}  // namespace quarn::query::fixture
