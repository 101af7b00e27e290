// The start of a foreground subagent through an in-process session: from the
// moment the fake server has handed the parent's Agent tool use to the
// moment the child's first model request arrives (input check, permission,
// task record, lifecycle hooks, the child runtime and its first request).

#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "quarn/client/options.h"
#include "quarn/client/session.h"
#include "quarn/protocol/message.h"
#include "support/fake_diredizar.h"

namespace quarn::client {
namespace {

using Clock = std::chrono::steady_clock;

// Recognises the child by the prompt of the "helper" definition registered below, looked for in
// the request's system field. The two texts must stay alike: if they differ, a child's first
// request falls through to the parent's branches and childArrived is not set.
bool isChild(const testing::DiredizarRequest& r) {
  return jsonvalue::Stringify(r.body.AsObject().Get("system")).find("You help.") != std::string::npos;
}

// Searches the whole serialized body, so it holds once the conversation carries a tool result, as
// the parent's second request does.
bool answersATool(const testing::DiredizarRequest& r) {
  return jsonvalue::Stringify(r.body).find("\"tool_result\"") != std::string::npos;
}

void BM_ForegroundSubagentStart(benchmark::State& state) {
  std::string dir = (std::filesystem::temp_directory_path() / "qrn-bench-agent-XXXXXX").string();
  // mkdtemp replaces the X's in place, so from here on dir names the directory it created.
  if (mkdtemp(dir.data()) == nullptr) {
    state.SkipWithError("no temporary directory");
    return;
  }
  setenv("QUARN_CONFIG_DIR", (dir + "/.quarn").c_str(), 1);
  std::mutex mu;
  Clock::time_point handedOut;
  Clock::time_point childArrived;
  testing::FakeDiredizar fake;
  // The order of the tests picks the reply: the child gets plain text, a parent with a tool result
  // gets its closing text, and what remains is the parent's first request, answered with the Agent
  // tool use.
  fake.SetHandler([&](const testing::DiredizarRequest& r) {
    std::lock_guard lock(mu);
    if (isChild(r)) {
      childArrived = Clock::now();
      return testing::StreamReply(testing::SseTurn::TextTurn({"child done"}));
    }
    if (answersATool(r)) return testing::StreamReply(testing::SseTurn::TextTurn({"parent done"}));
    // Taken before the reply is built, so the measured span includes building and sending it.
    handedOut = Clock::now();
    return testing::StreamReply(
        testing::SseTurn()
            .Start("msg_agent")
            .ToolUse("toolu_agent", "Agent", {R"({"description":"d","prompt":"Count","subagent_type":"helper"})"})
            .Stop("tool_use"));
  });
  Options options;
  options.CWD = dir;
  options.Model = "zadivo-mezzo-4-6";
  options.Session.Persist = false;
  options.Provider = DiredizarProvider({.APIKey = "bench-key", .BaseURL = fake.url()});
  agent::Definitions agents;
  agents["helper"] = agent::Definition{.AgentType = "helper", .Description = "Helps", .Prompt = "You help."};
  options = options.WithAgents(agents).WithAllowedTools({"Agent"});
  const platform::Context& ctx = platform::Context::Background();

  for (auto _ : state) {
    auto session = NewSession(ctx, options);
    if (!session) {
      state.SkipWithError(session.error().message().c_str());
      break;
    }
    auto input = std::make_shared<InputQueue>(kInputQueueCapacity);
    auto stream = (*session)->StreamInput(ctx, input);
    if (!stream || !input->Send(ctx, protocol::UserTextMessage{.Text = "delegate"})) {
      state.SkipWithError("cannot send the prompt");
      break;
    }
    bool ok = false;
    // Reads up to the result message; if Recv yields nothing first, ok stays false.
    for (;;) {
      auto message = (*stream)->Recv(ctx);
      if (!message) break;
      if (message->Type != protocol::kMessageResult) continue;
      ok = message->Result() != nullptr && !message->Result()->IsError;
      break;
    }
    input->Close();
    (void)(*session)->Close(ctx);
    std::lock_guard lock(mu);
    // Both time points outlive an iteration. If the child sends nothing, childArrived is still the
    // earlier iteration's value, or the clock's epoch in the first one, and so lies before
    // handedOut.
    if (!ok || childArrived < handedOut) {
      state.SkipWithError("the turn failed or the child never asked the model");
      break;
    }
    // Manual time counts this span alone, in seconds, leaving out session creation and closing.
    state.SetIterationTime(std::chrono::duration<double>(childArrived - handedOut).count());
  }
  unsetenv("QUARN_CONFIG_DIR");
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}
BENCHMARK(BM_ForegroundSubagentStart)->Unit(benchmark::kMillisecond)->UseManualTime();

}  // namespace
}  // namespace quarn::client
