/*
 * Builds small tool definitions whose handlers do real work: echo, read a file, block, spawn a
 * shell, report progress or fail. The builders keep their settings by value in the handler, so a
 * definition can be copied and used after the builder's arguments are gone. ToolTable stores
 * definitions by name; its Run passes a request to the handler and wraps the outcome, and its
 * Config exposes the same lookup and run as a stream configuration. Waiter tools meet the test at
 * a shared Gate, which counts a call first and then holds it.
 */
#include "support/test_tools.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <unistd.h>

#include "platform/process/process.h"
#include "tool/input.h"
#include "tool/process_group.h"
#include "tool/result_message.h"

namespace quarn::testing {

using jsonvalue::Value;
using JsonObject = jsonvalue::Object;

tool::Result TextResult(std::string text) {
  tool::Result r;
  r.Content.push_back(protocol::ResultContentBlock{.Text = std::move(text), .Type = "text"});
  return r;
}

tool::Definition EchoTool(std::string name) {
  tool::Definition d;
  d.Name = std::move(name);
  d.ConcurrencySafe = true;
  d.Handler = [](const platform::Context&, const tool::Request& req) -> platform::Result<tool::Result> {
    return TextResult(tool::StringInput(req.Input, "text").value_or(""));
  };
  return d;
}

tool::Definition FileReaderTool(std::string baseDir, std::string name) {
  tool::Definition d;
  d.Name = std::move(name);
  d.ConcurrencySafe = true;
  d.Handler = [baseDir](const platform::Context&,
                        const tool::Request& req) -> platform::Result<tool::Result> {
    std::filesystem::path path(tool::StringInput(req.Input, "file_path").value_or(""));
    // With baseDir "/data", "a.txt" opens "/data/a.txt", while an absolute path is opened as
    // given.
    if (path.is_relative()) path = std::filesystem::path(baseDir) / path;
    std::ifstream in(path, std::ios::binary);
    // An unreadable file is a normal answer marked as an error, so ToolTable::Run still produces
    // an execution for it.
    if (!in) return tool::ErrorResult("cannot read " + path.string());
    std::ostringstream content;
    // An empty file inserts no characters and sets the stream's failbit, but str() still returns
    // the empty text.
    content << in.rdbuf();
    return TextResult(content.str());
  };
  return d;
}

void Gate::Release() {
  {
    // The flag changes under the mutex so that a waiter cannot test it, miss the notification and
    // then sleep. It is never reset: calls that enter after the release do not block.
    std::lock_guard lock(mu_);
    released_ = true;
  }
  cv_.notify_all();
}

bool Gate::WaitStarted(int n, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  // Returns at once when the count is already at or above n; on timeout the result is the
  // predicate's last value.
  return cv_.wait_for(lock, limit, [&] { return started_ >= n; });
}

int Gate::Started() const {
  std::lock_guard lock(mu_);
  return started_;
}

bool Gate::Enter(const platform::Context& ctx, bool ignoreCancel) {
  {
    std::lock_guard lock(mu_);
    // Never decremented, so this counts the calls that ever entered, not those still waiting.
    ++started_;
  }
  // The test in WaitStarted and the waiting tools share one condition variable, so all of them are
  // woken and recheck their own predicate.
  cv_.notify_all();
  // Wakes the wait when the call is cancelled; the gate outlives the call.
  auto wake = ctx.OnDone([this] {
    // Taking the mutex orders this wake-up against the wait below: it cannot fall between the
    // predicate's check of ctx and the sleep. The registration happens before the mutex is taken,
    // since this callback needs it too.
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return released_ || (!ignoreCancel && ctx.Done()); });
  // The context is read again, so a call that was cancelled answers false even if the release
  // ended its wait. This also holds for ignoreCancel, which only changes how long the call waits.
  return released_ && !ctx.Done();
}

tool::Definition WaiterTool(std::shared_ptr<Gate> gate, WaiterOptions options) {
  tool::Definition d;
  d.Name = options.name;
  d.ConcurrencySafe = options.concurrencySafe;
  d.InterruptBehavior = options.interruptBehavior;
  // The handler holds a share of the gate, which keeps it alive as long as any copy of the
  // definition.
  d.Handler = [gate, ignore = options.ignoreCancel](
                  const platform::Context& ctx,
                  const tool::Request& req) -> platform::Result<tool::Result> {
    if (!gate->Enter(ctx, ignore)) return platform::Fail("cancelled");
    return TextResult("released " + req.ToolUseID);
  };
  return d;
}

namespace {

// The leading newline is the one printf adds, not the command's. Output "hi" becomes "hi" + marker
// + directory, and cutting at the marker gives back exactly "hi", with no newline invented.
constexpr std::string_view kCwdMarker = "\n__qrn_test_final_cwd__\n";

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A file name for captured output that the call removes afterwards.
std::string tempPath(std::string_view what) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "qrn-shell-XXXXXX").string();
  // mkstemp fills in the X's in place and creates the file, which claims a unique name; only the
  // name is needed, so the descriptor is closed at once.
  const int fd = ::mkstemp(tmpl.data());
  if (fd >= 0) ::close(fd);
  return tmpl + std::string(what);
}

}  // namespace

tool::Definition ShellTool(ShellToolOptions options) {
  tool::Definition d;
  d.Name = options.name;
  d.CancelSiblingsOnError = true;
  d.InterruptBehavior = std::string(tool::kInterruptCancel);
  d.Handler = [options](const platform::Context& ctx,
                        const tool::Request& req) -> platform::Result<tool::Result> {
    const std::string command = tool::StringInput(req.Input, "command").value_or("");
    const std::string cwd =
        options.cwd.empty() ? std::filesystem::current_path().string() : options.cwd;
    const std::string base = tempPath("");
    const std::string outPath = base + ".out", errPath = base + ".err";
    std::filesystem::remove(base);

    platform::Command cmd;
    // The command, then the marker and the final directory; the exit status
    // is the command's.
    cmd.args = {"sh", "-c",
                command + "\n__qrn_status=$?\nprintf '\\n%s\\n' __qrn_test_final_cwd__\npwd -P\n"
                          "exit $__qrn_status"};
    cmd.dir = cwd;
    cmd.std_out = platform::Stdio::File(outPath);
    cmd.std_err = platform::Stdio::File(errPath);
    tool::ConfigureCommand(&cmd);
    auto proc = platform::Spawn(cmd);
    if (!proc) return platform::Fail(proc.error());
    // Runs on the calling thread before the wait, so a test learns the pid while the command is
    // still running.
    if (options.onStart) options.onStart(proc->Pid());
    auto status = proc->Wait(ctx);
    // Read after the wait, when the shell has finished writing, and removed before the status is
    // checked, so a cancelled call leaves no capture files either.
    std::string out = readAll(outPath), err = readAll(errPath);
    std::filesystem::remove(outPath);
    std::filesystem::remove(errPath);
    if (!status) return platform::Fail(status.error());

    std::string finalCwd;
    // The last marker counts, in case the command prints the same text. A command such as "exit 3"
    // ends the shell before the printf: no marker is found, the output stays whole and no finalCwd
    // is reported.
    if (const size_t at = out.rfind(kCwdMarker); at != std::string::npos) {
      finalCwd = out.substr(at + kCwdMarker.size());
      while (!finalCwd.empty() && finalCwd.back() == '\n') finalCwd.pop_back();
      out.resize(at);
    }
    tool::Result r = TextResult(out);
    // A non-zero exit is still a completed call: "exit 3" gives IsError with exit_code 3, while a
    // failed spawn or wait is returned as an error value above.
    r.IsError = !status->Success();
    r.Metadata = JsonObject{{"stdout", Value(out)},
                            {"stderr", Value(err)},
                            {"exit_code", status->code},
                            {"command", Value(command)},
                            {"cwd", Value(cwd)}};
    if (!finalCwd.empty()) r.StructuredOutput = JsonObject{{"finalCwd", Value(finalCwd)}};
    return r;
  };
  return d;
}

tool::Definition ProgressTool(std::vector<tool::ProgressUpdate> updates, std::string name) {
  tool::Definition d;
  d.Name = std::move(name);
  d.ConcurrencySafe = true;
  d.StreamingHandler = [updates](const platform::Context&, const tool::Request&,
                                 const tool::ProgressCallback& progress)
      -> platform::Result<tool::Result> {
    for (const auto& u : updates) progress(u);
    return TextResult("progress done");
  };
  return d;
}

tool::Definition FailingTool(FailingOptions options) {
  tool::Definition d;
  d.Name = options.name;
  d.ConcurrencySafe = options.concurrencySafe;
  d.CancelSiblingsOnError = options.cancelSiblingsOnError;
  d.Handler = [options](const platform::Context&,
                        const tool::Request&) -> platform::Result<tool::Result> {
    if (options.handlerError) return platform::Fail(options.message);
    return tool::ErrorResult(options.message);
  };
  return d;
}

void ToolTable::Add(tool::Definition definition) {
  // Copied first, because the definition is moved into the table together with its Name. Adding a
  // name again replaces the earlier tool.
  std::string name = definition.Name;
  tools_.insert_or_assign(std::move(name), std::move(definition));
}

std::optional<tool::Definition> ToolTable::Find(std::string_view name) const {
  auto it = tools_.find(name);
  if (it == tools_.end()) return std::nullopt;
  return it->second;
}

platform::Result<tool::ExecutionResult> ToolTable::Run(
    const platform::Context& ctx, const tool::Request& request,
    const tool::ProgressCallback& progress) const {
  auto it = tools_.find(request.Name);
  if (it == tools_.end()) {
    // A bare definition with only the name stands in for the unknown tool, since NewExecution
    // needs one.
    tool::Definition unknown;
    unknown.Name = request.Name;
    return tool::NewExecution(
        unknown, request,
        tool::ErrorResult("<tool_use_error>Error: No such tool available: " + request.Name +
                          "</tool_use_error>"));
  }
  const tool::Definition& d = it->second;
  // A definition with neither handler keeps this empty, successful result.
  platform::Result<tool::Result> r = tool::Result{};
  if (d.StreamingHandler) {
    r = d.StreamingHandler(ctx, request, progress);
  } else if (d.Handler) {
    r = d.Handler(ctx, request);
  }
  if (!r) return platform::Fail(r.error());
  return tool::NewExecution(d, request, tool::NormalizeExecution(d.Name, *r));
}

stream::Config ToolTable::Config(std::string workingDirectory) const {
  stream::Config c;
  // Lookups happen at call time, so tools added after this call are found as well.
  c.FindTool = [this](std::string_view name) { return Find(name); };
  c.RunTool = [this](const platform::Context& ctx, const tool::Request& request,
                     const tool::ProgressCallback& progress) { return Run(ctx, request, progress); };
  c.WorkingDirectory = [workingDirectory] { return workingDirectory; };
  return c;
}

tool::Request ToolRequest(std::string name, std::string id, jsonvalue::Object input) {
  tool::Request r;
  r.Name = std::move(name);
  r.ToolUseID = std::move(id);
  // A null input becomes an empty object, so handlers read fields from an object in either case.
  r.Input = input.IsNull() ? JsonObject::New() : std::move(input);
  return r;
}

}  // namespace quarn::testing
