/*
 * Runs whole queries end to end inside one process and lets tests inspect both sides of the
 * exchange. SetUp isolates the environment, builds the loop through LoopFixture and points a
 * client at the fake server. A test then picks a model or tool if needed, calls Prompt to queue
 * the user message and RunQuery to run the loop. Afterwards Emitted and ToolResults read what the
 * loop sent out, and Body reads what the server received.
 */
#pragma once

// Run of a loop over the fake conversation, with the real Diredizar client
// against a fake Messages server. The emitter carries every message through
// incoming handling as the agent runtime does.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "agent/query/loop/loop_fixture.h"
#include "provider/diredizar/client.h"
#include "support/fake_diredizar.h"
#include "support/temp_dir.h"
#include "tool/result_message.h"

namespace quarn::loop {

inline constexpr const char* kRunSession = "s1";
inline constexpr const char* kRunModel = "zadivo-mezzo-4-5";

// Member order matters: fake is built before client and options and destroyed after them, and the
// guards in env go last of all.
struct RunFixture : LoopFixture {
  std::vector<std::unique_ptr<testing::ScopedEnv>> env;
  testing::FakeDiredizar fake;
  std::shared_ptr<diredizar::Client> client;
  MessageEmitter emitter;
  RunOptions options;

  void SetUp() override {
    // Proxy variables could divert requests away from the fake server, and the others could change
    // keys, timeouts or retry counts.
    for (const char* name :
         {"DIREDIZAR_API_KEY", "DIREDIZAR_BASE_URL", "DIREDIZAR_BETAS", "HTTP_PROXY", "http_proxy",
          "HTTPS_PROXY", "https_proxy", "API_TIMEOUT_MS", "QUARN_PROVIDER_MAX_RETRIES",
          "QUARN_MAX_RETRIES", "QUARN_DISABLE_NONSTREAMING_FALLBACK",
          "QUARN_ENABLE_STREAM_WATCHDOG"}) {
      env.push_back(std::make_unique<testing::ScopedEnv>(name, std::nullopt));
    }
    env.push_back(
        std::make_unique<testing::ScopedEnv>("QUARN_PROVIDER_RETRY_BASE_DELAY_MS", "0"));
    // Comes after the guards so that whatever the base sets up already sees the cleaned
    // environment.
    LoopFixture::SetUp();
    SetModel(kRunModel);
    diredizar::Options o;
    o.APIKey = "sk-test";
    o.BaseURL = fake.url();
    client = diredizar::NewClient(o);
    options.Provider = client;
    options.SessionID = kRunSession;
    emitter = [this](const protocol::ReceivedMessage& m) { return Dispatch(m); };
  }

  // Builds a fresh Config each time, so a later call that omits the fallback or budget resets it.
  void SetModel(std::string model, std::string fallback = "", double budget = 0) {
    provider::Config c;
    c.Model = std::move(model);
    c.FallbackModel = std::move(fallback);
    c.MaxBudgetUSD = budget;
    conversation->SetModel(c);
  }

  void AddEcho() {
    tool::Definition echo;
    echo.Name = "Echo";
    echo.Description = "Echoes its text.";
    echo.ConcurrencySafe = true;
    // The handler captures echo by value because it runs after this function has returned.
    tools->AddTool(echo, [echo](const tool::Request& request) {
      tool::Result result;
      protocol::ResultContentBlock text;
      text.Type = "text";
      text.Text = "echo:" + jsonvalue::StringValue(request.Input.Get("text"));
      result.Content.push_back(std::move(text));
      return platform::Result<tool::ExecutionResult>(tool::NewExecution(echo, request, result));
    });
  }

  // The text is spliced into JSON as it stands, so quotes and backslashes must arrive escaped.
  void Prompt(std::string_view text = "hello") {
    auto prepared = loop->PrepareOutbound(
        Obj(std::string(R"({"type":"user","session_id":"s1","message":{"role":"user","content":")") +
            std::string(text) + "\"}}"),
        kRunSession);
    ASSERT_TRUE(prepared.has_value()) << prepared.error().message();
  }

  platform::Result<QueryResult> RunQuery(
      const platform::Context& ctx = platform::Context::Background()) {
    return loop->Run(ctx, emitter, options);
  }

  std::vector<protocol::ReceivedMessage> Emitted(std::string_view type,
                                                 std::string_view subtype = "") const {
    std::vector<protocol::ReceivedMessage> out;
    for (const auto& m : emitted) {
      if (m.Type == type && (subtype.empty() || m.Subtype == subtype)) out.push_back(m);
    }
    return out;
  }

  jsonvalue::Object Body(size_t i) const {
    auto requests = fake.Requests();
    // EXPECT is used since ASSERT needs a void function; the check below then avoids indexing past
    // the end.
    EXPECT_LT(i, requests.size());
    return i < requests.size() ? requests[i].body.AsObject() : jsonvalue::Object::New();
  }

  // The texts of the tool results in the emitted user messages, by id.
  std::map<std::string, std::string> ToolResults() const {
    std::map<std::string, std::string> out;
    for (const auto& m : emitted) {
      const auto* user = m.User();
      if (!user) continue;
      for (const auto& block : user->Message.Content) {
        if (auto r = protocol::AsToolResultBlock(block)) {
          // Holds the content as JSON text, and a repeated id keeps the last result.
          out[r->ToolUseID] = jsonvalue::Stringify(r->RawPayload().Get("content"));
        }
      }
    }
    return out;
  }

  static std::string Text(const jsonvalue::Value& v) { return jsonvalue::StringValue(v); }
};

}  // namespace quarn::loop
