#pragma once

// Small real tools for tests of the tool model, the scheduler and the
// executor, and a minimal run operation that looks a tool up in a table and
// calls its handler.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/context/context.h"
#include "tool/executor/stream/streaming.h"
#include "tool/tool.h"

namespace quarn::testing {

// A text block result.
tool::Result TextResult(std::string text);

// Returns its input "text" (or "" ) as one text block; concurrency-safe.
tool::Definition EchoTool(std::string name = "Echo");

// Holds waiter tools until the test releases them or their call is
// cancelled, and counts the calls that have started.
class Gate {
 public:
  void Release();
  // Waits until |n| calls have started; false when |limit| passes first.
  bool WaitStarted(int n, std::chrono::milliseconds limit = std::chrono::seconds(10));
  int Started() const;

  // For the tool: counts the start, then waits for Release() or, unless
  // |ignoreCancel|, the end of |ctx|; true when released first.
  bool Enter(const platform::Context& ctx, bool ignoreCancel = false);

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  int started_ = 0;
};

struct WaiterOptions {
  std::string name = "Wait";
  bool concurrencySafe = true;
  tool::InterruptBehavior interruptBehavior;  // blank: "block"
  bool ignoreCancel = false;  // waits for the release even when cancelled
};
// Waits on |gate|; answers "released <id>" or fails with "cancelled" when its
// call is cancelled first.
tool::Definition WaiterTool(std::shared_ptr<Gate> gate, WaiterOptions options = {});

// Answers the content of input "file_path", a relative path read below
// |baseDir|; a file that cannot be read gives an error result. Read-only.
tool::Definition FileReaderTool(std::string baseDir, std::string name = "Read");

struct ShellToolOptions {
  std::string name = "Bash";
  std::string cwd;  // empty: the test's current directory
  // Called with the shell's process id (also its process group) once started.
  std::function<void(pid_t)> onStart;
};
// Runs input "command" with `sh -c` in a process group of its own that is
// killed with SIGKILL when the call is cancelled. Metadata: "stdout",
// "stderr", "exit_code", "command", "cwd"; structured output "finalCwd" from
// a `pwd -P` after the command. A non-zero exit is an error result. Cancels
// its siblings on error; interrupt behaviour "cancel".
tool::Definition ShellTool(ShellToolOptions options = {});

// Reports |updates| in order through its progress callback, then answers
// "progress done". Streaming handler only.
tool::Definition ProgressTool(std::vector<tool::ProgressUpdate> updates,
                              std::string name = "Progress");

struct FailingOptions {
  std::string name = "Fail";
  std::string message = "boom";
  bool handlerError = false;  // fail with an error value instead of an error result
  bool cancelSiblingsOnError = true;
  bool concurrencySafe = true;
};
tool::Definition FailingTool(FailingOptions options = {});

// A table of tools and a run operation in place of the executor's road:
// lookup, the streaming handler or else the handler, NormalizeExecution and
// NewExecution. A handler's error is returned as the error; an unknown tool
// gets a tool-use error result.
class ToolTable {
 public:
  void Add(tool::Definition definition);
  std::optional<tool::Definition> Find(std::string_view name) const;
  platform::Result<tool::ExecutionResult> Run(const platform::Context& ctx,
                                              const tool::Request& request,
                                              const tool::ProgressCallback& progress) const;
  // FindTool and RunTool bound to this table (which must outlive the use).
  stream::Config Config(std::string workingDirectory = {}) const;

 private:
  std::map<std::string, tool::Definition, std::less<>> tools_;
};

// A request for |name| with |input| and id |id|.
tool::Request ToolRequest(std::string name, std::string id, jsonvalue::Object input = {});

}  // namespace quarn::testing
