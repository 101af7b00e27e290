/*
 * Builds a runtime whose surroundings a test controls and can inspect. Harness shares the hooks
 * runner with the runtime, so a test can change its scripts between calls and read its runs
 * afterwards, and it routes the configured diagnostics callback into the recorder. FakeHost is not
 * connected by Harness; a test passes on its Handler() itself. The free functions make or read the
 * small values such tests exchange with the runtime.
 */
#pragma once

// An executor wired to a scripted hooks runner, a diagnostics recorder and
// an in-process host permission handler, for the road's tests.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/diagnostic_recorder.h"
#include "support/fake_hooks.h"
#include "support/test_tools.h"
#include "tool/executor/runtime.h"

namespace quarn::executor {

// Answers permission requests in process and keeps what it was asked.
class FakeHost {
 public:
  using Answer = std::function<platform::Result<permission::Decision>(const permission::Request&)>;
  explicit FakeHost(Answer answer = allowAll()) : answer_(std::move(answer)) {}

  static Answer allowAll() {
    return [](const permission::Request&) -> platform::Result<permission::Decision> {
      permission::Decision d;
      d.Behavior = "allow";
      return d;
    };
  }
  // The decision is copied into the callback, so each request gets the same answer.
  static Answer answerWith(permission::Decision decision) {
    return [decision](const permission::Request&) -> platform::Result<permission::Decision> {
      return decision;
    };
  }

  // The handler captures this, so the host must outlive whoever holds it.
  permission::Handler Handler() {
    return [this](const platform::Context&,
                  const permission::Request& request) -> platform::Result<permission::Decision> {
      {
        // The lock covers the recording only. An answer may therefore call Asked() itself, which
        // would deadlock if mu_ were still held; in return, answers to concurrent requests can
        // overlap.
        std::lock_guard lock(mu_);
        asked_.push_back(request);
      }
      return answer_(request);
    };
  }
  // Returns a copy made under the lock, so a caller can walk through it while more requests come
  // in.
  std::vector<permission::Request> Asked() {
    std::lock_guard lock(mu_);
    return asked_;
  }

 private:
  Answer answer_;
  std::mutex mu_;
  std::vector<permission::Request> asked_;
};

struct Harness {
  std::shared_ptr<testing::FakeHooks> hooks = std::make_shared<testing::FakeHooks>();
  testing::DiagnosticRecorder diagnostics;
  // Declared last and so released first, while the recorder that its callback feeds still exists.
  std::shared_ptr<Runtime> rt;

  explicit Harness(Config config = {}, ToolEntryPoints tools = {}) {
    auto handler = diagnostics.Handler();
    // Overwrites a callback already present in config, so a test cannot bring its own through this
    // constructor.
    config.Observability.Diagnostics = [handler](const std::string& component,
                                                 const std::string& event,
                                                 const jsonvalue::Object& attributes) {
      handler({component, event, attributes});
    };
    Services services;
    services.Hooks = hooks;
    services.Tools = std::move(tools);
    rt = NewRuntime(config, services);
  }

  // The request id is fixed; a test that needs distinct ids calls rt->Run directly.
  tool::ExecutionResult run(std::string name, jsonvalue::Object input = jsonvalue::Object::New(),
                            PermissionContext context = {}) {
    return rt->Run(platform::Context::Background(),
                   testing::ToolRequest(std::move(name), "toolu_1", std::move(input)), context);
  }
};

// Entry points whose Bash runners, plain and streaming, call |handler| with
// the request as the adapter passes it.
inline ToolEntryPoints bashRunner(tool::Handler handler) {
  // Both runners ignore the command string, the timeout and the environment, and the streaming one
  // also its progress callback, so no progress is reported from here. Each holds its own copy of
  // handler: state they should share must be captured by reference or pointer.
  ToolEntryPoints tools;
  tools.BashRun = [handler](const platform::Context& ctx, const std::string&, std::chrono::milliseconds,
                            const tool::Request& request, const bash::BashRunEnv&) {
    return handler(ctx, request);
  };
  tools.BashRunStreaming = [handler](const platform::Context& ctx, const std::string&, std::chrono::milliseconds,
                                     const tool::ProgressCallback&, const tool::Request& request,
                                     const bash::BashRunEnv&) { return handler(ctx, request); };
  return tools;
}

// Reads the first content block only, and gives an empty string for a result without content.
inline std::string text(const tool::ExecutionResult& r) {
  return r.Result.Content.empty() ? std::string() : r.Result.Content.front().Text;
}

// Succeeded describes the hook, not its verdict: a hook that answers "deny" has still succeeded.
inline hooks::CommandResult withDecision(std::string behavior, std::string message = "") {
  hooks::CommandResult r;
  r.Succeeded = true;
  permission::Decision d;
  d.Behavior = std::move(behavior);
  d.Message = std::move(message);
  r.PermissionDecision = d;
  return r;
}

}  // namespace quarn::executor
