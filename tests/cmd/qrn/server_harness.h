#pragma once

// Runs a RuntimeServer in this process on a pipe for its input, with every
// output and diagnostic line captured, the way the host would see them.

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cmd/qrn/server.h"
#include "support/client/fake_session.h"

namespace quarn::qrn::testing {

using quarn::testing::FakeBehaviour;
using quarn::testing::FakeFactory;
using quarn::testing::FakeSession;

class ServerHarness {
 public:
  struct Settings {
    RuntimeCLI cli = streamJSON();
    // Output writes fail from this line on (0-based); never when unset.
    std::optional<size_t> failWritesFrom;
    client::SessionFactory factory;
    // The end of input also stops the server, as SIGTERM does: the end
    // alone waits for every pending turn, which a fake session that never
    // answers does not end.
    bool shutDownAtEndOfInput = true;
  };
  static RuntimeCLI streamJSON() {
    RuntimeCLI cli;
    cli.InputFormat = "stream-json";
    return cli;
  }
  // Settings for a server whose sessions come from |f|.
  static Settings With(FakeFactory& f, RuntimeCLI cli = streamJSON()) {
    Settings s;
    s.cli = std::move(cli);
    s.factory = f.factory();
    return s;
  }

  explicit ServerHarness(Settings settings);
  ~ServerHarness();

  RuntimeServer& server() { return *server_; }

  void Start();
  bool Write(std::string_view line);
  void CloseInput();
  // Waits for run() to return and gives its result.
  platform::Result<void> Finish(std::chrono::milliseconds limit = std::chrono::seconds(20));
  bool Finished() const;

  std::vector<std::string> Lines() const;  // raw output lines, without "\n"
  std::vector<jsonvalue::Object> Objects() const;
  std::vector<jsonvalue::Object> OfType(std::string_view type) const;
  std::string Stderr() const;

  // Waits until some output line satisfies |pred|; returns it.
  std::optional<jsonvalue::Object> WaitFor(const std::function<bool(const jsonvalue::Object&)>& pred,
                                           std::chrono::milliseconds limit = std::chrono::seconds(10),
                                           size_t fromLine = 0);
  // Waits until the server has begun shutting down and has finished.
  bool WaitShutdown(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // The control reply for |id|, once written.
  std::optional<jsonvalue::Object> WaitReply(std::string_view id,
                                             std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Sends a request that is answered at once and waits for its reply: every
  // line written before the reply is then in Lines().
  void Barrier();

 private:
  std::unique_ptr<RuntimeServer> server_;
  int in_[2] = {-1, -1};
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::vector<std::string> lines_;
  std::string stderr_;
  std::thread runner_;
  std::optional<platform::Result<void>> result_;
  int barriers_ = 0;
};

}  // namespace quarn::qrn::testing
