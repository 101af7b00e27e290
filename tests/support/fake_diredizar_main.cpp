// The fake Diredizar server as a program of its own, for the tests that run
// the examples: it prints its URL on one line and serves until its standard
// input ends. Each answer follows from the request's last message:
// - it carries a tool_result: "The tool said: " and the result's text;
// - its text asks for "a tool": one Bash tool use of `touch greeting.txt`
//   (a command that changes files, so qrn asks the host first);
// - its text asks to answer "slowly": a text that starts and then stalls
//   until the server ends (for interrupts);
// - anything else: "Hello from the fake server."
#include <atomic>
#include <cstdio>
#include <iostream>
#include <string>

#include "support/fake_diredizar.h"

namespace {

using quarn::jsonvalue::StringValue;
using quarn::jsonvalue::Value;
using quarn::testing::SseTurn;

// The last message's text and its tool result's text, when it has one.
struct LastMessage {
  std::string text;
  std::string toolResult;
  bool hasToolResult = false;
};

std::string blockText(const Value& content) {
  if (content.IsString()) return std::string(content.AsString());
  std::string text;
  if (!content.IsList()) return text;
  for (const Value& part : content.AsList().Items()) text += StringValue(part.Get("text"));
  return text;
}

LastMessage lastMessage(const Value& body) {
  LastMessage out;
  const Value& messages = body.Get("messages");
  if (!messages.IsList() || messages.size() == 0) return out;
  const Value& content = messages.At(messages.size() - 1).Get("content");
  if (content.IsString()) {
    out.text = std::string(content.AsString());
    return out;
  }
  if (!content.IsList()) return out;
  for (const Value& block : content.AsList().Items()) {
    const std::string type = StringValue(block.Get("type"));
    if (type == "text") out.text += StringValue(block.Get("text"));
    if (type == "tool_result") {
      out.hasToolResult = true;
      out.toolResult += blockText(block.Get("content"));
    }
  }
  return out;
}

}  // namespace

int main() {
  quarn::testing::FakeDiredizar fake;
  std::atomic<int> turn = 0;
  fake.SetHandler([&turn](const quarn::testing::DiredizarRequest& request) {
    const LastMessage last = lastMessage(request.body);
    SseTurn reply;
    reply.Start("msg_fake_" + std::to_string(++turn));
    if (last.hasToolResult) {
      reply.Text({"The tool said: ", last.toolResult}).Stop();
    } else if (last.text.find("a tool") != std::string::npos) {
      reply.ToolUse("toolu_fake_" + std::to_string(turn), "Bash",
                    {R"({"command":"touch greeting.txt","description":"Create greeting.txt"})"})
          .Stop("tool_use");
    } else if (last.text.find("slowly") != std::string::npos) {
      reply.Text({"Let me think"}).Stop();
      return quarn::testing::StallAfter(reply, 3);
    } else {
      reply.Text({"Hello from the fake server."}).Stop();
    }
    return quarn::testing::StreamReply(reply);
  });
  std::printf("%s\n", fake.url().c_str());
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}
