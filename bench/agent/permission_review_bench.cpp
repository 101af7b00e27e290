// The automatic permission review's request, built without a model call.
// BM_PermissionReviewRequest100: the transcript entries of a 100-message
// conversation (user texts, assistant tool calls) and the review request
// with the action; goal: under 2 ms.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "agent/runtime/permission_review.h"
#include "protocol/jsonvalue/value.h"

namespace {

using namespace quarn;

// Builds up to count messages, alternating user and assistant from a user message at index 0, so
// 100 gives 50 of each. Each is written as a JSON object and then decoded, so the benchmark works
// on decoded messages and not on hand-filled structs.
std::vector<protocol::ReceivedMessage> conversation(int count) {
  std::vector<protocol::ReceivedMessage> messages;
  for (int i = 0; i < count; ++i) {
    jsonvalue::Object raw;
    if (i % 2 == 0) {
      raw = jsonvalue::Object{{"type", "user"},
                              {"session_id", "s"},
                              {"uuid", fmt::format("u{}", i)},
                              {"message", jsonvalue::Object{{"role", "user"},
                                                            {"content", fmt::format("please look at file {} {}", i,
                                                                                    std::string(200, 'x'))}}}};
    } else {
      // For i = 1 the call is tu_1 with the command "cat file1.txt"; in the content list it
      // follows 300 characters of text.
      jsonvalue::Object use{{"type", "tool_use"},
                            {"id", fmt::format("tu_{}", i)},
                            {"name", "Bash"},
                            {"input", jsonvalue::Object{{"command", fmt::format("cat file{}.txt", i)}}}};
      jsonvalue::Object text{{"type", "text"}, {"text", std::string(300, 'y')}};
      raw = jsonvalue::Object{{"type", "assistant"},
                              {"session_id", "s"},
                              {"uuid", fmt::format("a{}", i)},
                              {"message", jsonvalue::Object{{"role", "assistant"},
                                                            {"content", jsonvalue::List{text, use}}}}};
    }
    // A message that fails to decode is left out without an error, so the result can be shorter
    // than count.
    auto decoded = protocol::DecodeMessage(raw);
    if (decoded) messages.push_back(std::move(*decoded));
  }
  return messages;
}

// The messages and the action are made once, before timing starts, and reused by every pass.
void BM_PermissionReviewRequest100(benchmark::State& state) {
  std::vector<protocol::ReceivedMessage> messages = conversation(100);
  permission::Request action;
  action.ToolName = "Bash";
  action.Input = jsonvalue::Object{{"command", "rm -rf build"}};
  // This ID differs from those in the conversation, which run over the odd numbers from tu_1 to
  // tu_99, so the action is not one of the calls already made.
  action.ToolUseID = "tu_next";
  for (auto _ : state) {
    std::vector<jsonvalue::Object> entries = runtime::permissionReviewTranscript(messages);
    auto request = runtime::permissionReviewRequest("model", "session", entries, action);
    if (!request) state.SkipWithError(request.error().message().c_str());
    benchmark::DoNotOptimize(request);
  }
}
// Results print in microseconds, so the 2 ms goal reads as 2000 here.
BENCHMARK(BM_PermissionReviewRequest100)->Unit(benchmark::kMicrosecond);

}  // namespace
