/*
 * Recovers from a transcript the files that its Edit and Write tool calls changed. A call stands
 * in an assistant message and its outcome in a user message, so one pass indexes the outcomes by
 * tool-use id and a second looks up each call there. The test of a single block is shared with
 * HasMemoryWritesSince, which applies it without consulting results.
 */
#include "memory/extraction/extraction.h"

#include <map>
#include <set>

#include "memory/extraction/internal.h"
#include "platform/path/path.h"
#include "protocol/jsonvalue/accessors.h"
#include "protocol/jsonvalue/value.h"

namespace quarn::extraction {

std::string writtenFilePathFromBlock(const protocol::ContentBlock& block) {
  const auto* use = block.Get<protocol::ToolUseBlock>();
  if (use == nullptr || (use->Name != "Edit" && use->Name != "Write")) return "";
  auto input = jsonvalue::DecodeStrict(use->Input);
  if (!input || !input->IsObject()) return "";
  const jsonvalue::Value& path = input->Get("file_path");
  return path.IsString() ? std::string(path.AsString()) : "";
}

std::vector<std::string> ExtractMemoryPaths(const std::vector<protocol::ReceivedMessage>& messages) {
  // Tool-use id to whether its result was an error.
  std::map<std::string, bool, std::less<>> results;
  // A complete pass of its own, so that no call is judged before its result is known. A repeated
  // id keeps the flag of its last result.
  for (const protocol::ReceivedMessage& message : messages) {
    if (message.Type != protocol::kMessageUser || message.User() == nullptr) continue;
    for (const protocol::ContentBlock& block : message.User()->Message.Content) {
      if (const auto* result = block.Get<protocol::ToolResultBlock>()) results[result->ToolUseID] = result->IsError;
    }
  }
  std::vector<std::string> out;
  std::set<std::string, std::less<>> seen;
  for (const protocol::ReceivedMessage& message : messages) {
    if (message.Type != protocol::kMessageAssistant || message.Assistant() == nullptr) continue;
    for (const protocol::ContentBlock& block : message.Assistant()->Message.Content) {
      std::string path = writtenFilePathFromBlock(block);
      if (path.empty() || path.find_first_not_of(" \t\r\n") == std::string::npos) continue;
      // The Get cannot be null here: a non-empty path comes only from a ToolUseBlock.
      auto result = results.find(block.Get<protocol::ToolUseBlock>()->ID);
      if (result == results.end() || result->second) continue;
      if (platform::Base(path) == "MEMORY.md") continue;
      // The insert copies the path, so moving it afterwards leaves the set intact.
      if (seen.insert(path).second) out.push_back(std::move(path));
    }
  }
  return out;
}

}  // namespace quarn::extraction
