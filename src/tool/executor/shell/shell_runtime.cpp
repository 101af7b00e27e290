/*
 * Turns a Bash or PowerShell request into a run of the matching tool, with an environment record
 * built for that run. The run methods copy the request, take the host's approval mark out of the
 * copy, and pass the copy and the record to the tool entry points. An approved run gets the
 * approved command environment, and its background starter puts the mark back, so the approval
 * reaches the task as well. The builder at the end binds the callbacks to the session's Shells and
 * Runtime, which must outlive the result.
 */
#include "tool/executor/shell/shell_runtime.h"

#include "tool/call_context.h"
#include "tool/executor/internal.h"
#include "tool/executor/runtime.h"
#include "tool/executor/shell/shells.h"
#include "tool/input.h"

namespace quarn::executor {

namespace {

// The input is cloned before the mark is written, so the mark lands in the copy and not in the
// caller's request. A null input is replaced by an empty object, which gives the mark something to
// be written into.
tool::Request withHostApproval(const tool::Request& request) {
  tool::Request marked = request;
  marked.Input = request.Input.IsNull() ? jsonvalue::Object::New() : jsonvalue::CloneMap(request.Input);
  tool::WriteCallContext(marked.Input, tool::CallContext{.HostApproved = true});
  return marked;
}

}  // namespace

// Reads the mark before stripping it, since afterwards the input no longer tells whether the host
// approved. The request changes in place, so callers pass their own copy and keep the returned
// flag.
bool TakeHostApproval(tool::Request& request) {
  const bool approved = tool::ReadCallContext(request.Input).HostApproved;
  request.Input = tool::WithoutHostApproval(request.Input);
  return approved;
}

bash::BashRunEnv ShellRuntime::bashEnv(bool hostApproved) const {
  bash::BashRunEnv e;
  e.ImageProcessor = d_.tools->ImageProcessorWithDefault(d_.fileAdapter.ImageProcessor);
  e.SandboxOptions = d_.bashSandboxOptions();
  // Without approval, or with no callback set, the options keep the environment they were built
  // with a line earlier.
  if (hostApproved && d_.commandEnvironment) e.SandboxOptions.Environment = d_.commandEnvironment(true);
  e.SandboxViolationHandler = d_.sandboxViolationHandler;
  e.RecordFileChange = d_.recordFileChange;
  e.RecordReadState = d_.recordReadFileState;
  e.StartBackground = d_.startBackgroundBash;
  if (hostApproved && e.StartBackground) {
    // The current starter is captured by value before the member is overwritten; calling through
    // the member instead would make the wrapper call itself. The mark is added again because the
    // run methods have already taken it out of the request.
    e.StartBackground = [start = e.StartBackground](const platform::Context& ctx, const std::string& command,
                                                    const std::string& workingDirectory,
                                                    std::chrono::nanoseconds timeout, const tool::Request& request) {
      return start(ctx, command, workingDirectory, timeout, withHostApproval(request));
    };
  }
  e.PrepareBackground = d_.prepareBackgroundBash;
  return e;
}

// The kept parse is looked up by the command's text. With no store, or no command text in the
// input, the record goes out just as bashEnv built it.
bash::BashRunEnv ShellRuntime::bashRunEnv(const tool::Request& request, bool hostApproved) const {
  bash::BashRunEnv e = bashEnv(hostApproved);
  if (d_.arrivedParses == nullptr) return e;
  if (auto command = tool::StringInput(request.Input, "command")) e.ArrivedParse = d_.arrivedParses->find(*command);
  return e;
}

powershell::PowerShellOptions ShellRuntime::powerShellEnv(bool hostApproved) const {
  powershell::PowerShellOptions e;
  e.ImageProcessor = d_.tools->ImageProcessorWithDefault(d_.fileAdapter.ImageProcessor);
  e.SandboxViolationHandler = d_.sandboxViolationHandler;
  e.SandboxOptions = d_.bashSandboxOptions();
  e.Environment = d_.environment();
  // One result serves both the tool and the sandbox options, so the two cannot differ for an
  // approved command.
  if (hostApproved && d_.commandEnvironment) {
    e.Environment = d_.commandEnvironment(true);
    e.SandboxOptions.Environment = e.Environment;
  }
  e.StartBackground = d_.startBackgroundPowerShell;
  if (hostApproved && e.StartBackground) {
    e.StartBackground = [start = e.StartBackground](const platform::Context& ctx, const tool::Request& request,
                                                    const powershell::BackgroundCommand& command,
                                                    const std::string& workingDirectory,
                                                    std::chrono::nanoseconds timeout) {
      return start(ctx, withHostApproval(request), command, workingDirectory, timeout);
    };
  }
  e.PrepareBackground = d_.prepareBackgroundPowerShell;
  return e;
}

platform::Result<tool::Result> ShellRuntime::runBash(const platform::Context& ctx,
                                                     const tool::Request& request) const {
  tool::Request r = request;
  // Must come before the record is built: bashRunEnv and the tool then see the same stripped
  // request, and the approval goes on only as the flag.
  const bool approved = TakeHostApproval(r);
  return d_.tools->BashRun(ctx, d_.workingDirectory(), d_.shellTimeout, r, bashRunEnv(r, approved));
}

platform::Result<tool::Result> ShellRuntime::runBashStreaming(const platform::Context& ctx,
                                                              const tool::ProgressCallback& progress,
                                                              const tool::Request& request) const {
  tool::Request r = request;
  const bool approved = TakeHostApproval(r);
  return d_.tools->BashRunStreaming(ctx, d_.workingDirectory(), d_.shellTimeout, progress, r,
                                    bashRunEnv(r, approved));
}

platform::Result<tool::Result> ShellRuntime::runPowerShell(const platform::Context& ctx,
                                                           const tool::Request& request) const {
  tool::Request r = request;
  const bool approved = TakeHostApproval(r);
  return d_.tools->RunPowerShell(ctx, d_.workingDirectory(), d_.shellTimeout, r, powerShellEnv(approved));
}

platform::Result<tool::Result> ShellRuntime::runPowerShellStreaming(const platform::Context& ctx,
                                                                    const tool::ProgressCallback& progress,
                                                                    const tool::Request& request) const {
  tool::Request r = request;
  const bool approved = TakeHostApproval(r);
  return d_.tools->RunPowerShellStreaming(ctx, d_.workingDirectory(), d_.shellTimeout, progress, r,
                                          powerShellEnv(approved));
}

// Called from the constructor of Shells, so rt_, config_ and arrivedParses_ must be initialised by
// then. The captured self pointer relies on Shells staying at one address, which its deleted
// copying helps to ensure.
std::unique_ptr<ShellRuntime> Shells::buildShellRuntime() {
  Runtime* rt = &rt_;
  Shells* self = this;
  ShellRuntimeDependencies d;
  d.bashSandboxOptions = [self] { return self->bashSandboxOptions(); };
  d.fileAdapter = config_.FileAdapter;
  d.sandboxViolationHandler = config_.ViolationHandler;
  d.powerShellToolEnabled = config_.Caps.PowerShellToolEnabled();
  d.recordFileChange = [rt](const platform::Context& ctx, const protocol::FileChangeEvent& e) {
    rt->readFiles().recordFileChange(ctx, e);
  };
  d.recordReadFileState = [rt](std::string_view p, std::string_view c, bool partial) {
    rt->readFiles().recordReadFileState(p, tool::SharedText(c), partial);
  };
  // The Bash callbacks take the request last, while the task methods take it right after the
  // context, so the arguments are reordered here.
  d.startBackgroundBash = [self](const platform::Context& ctx, const std::string& command,
                                 const std::string& workingDirectory, std::chrono::nanoseconds timeout,
                                 const tool::Request& request) {
    return self->startBackgroundBashTask(ctx, request, command, workingDirectory, timeout);
  };
  d.prepareBackgroundBash = [self](const platform::Context& ctx, const std::string& command,
                                   const std::string& workingDirectory, std::chrono::nanoseconds timeout,
                                   const tool::Request& request) {
    return self->prepareBackgroundBashTask(ctx, request, command, workingDirectory, timeout);
  };
  d.startBackgroundPowerShell = [self](const platform::Context& ctx, const tool::Request& request,
                                      const powershell::BackgroundCommand& command,
                                      const std::string& workingDirectory, std::chrono::nanoseconds timeout) {
    return self->startBackgroundPowerShellTask(ctx, request, command, workingDirectory, timeout);
  };
  d.prepareBackgroundPowerShell = [self](const platform::Context& ctx, const tool::Request& request,
                                        const std::string& command, const std::string& workingDirectory,
                                        std::chrono::nanoseconds timeout) {
    return self->prepareBackgroundPowerShellTask(ctx, request, command, workingDirectory, timeout);
  };
  // Asked anew at each call, so a change of the session's directory or environment shows in the
  // next run; the timeout below is read once and stays fixed.
  d.workingDirectory = [rt] { return rt->CurrentWorkingDirectory(); };
  d.environment = [rt] { return rt->environmentSnapshot(); };
  d.commandEnvironment = [rt](bool hostApproved) { return rt->commandEnvironment(hostApproved); };
  d.shellTimeout = rt_.BashTimeout();
  d.tools = config_.Tools;
  // Points at a member of Shells declared before runner_, which is therefore destroyed after the
  // runtime that reads it.
  d.arrivedParses = &arrivedParses_;
  return std::make_unique<ShellRuntime>(std::move(d));
}

}  // namespace quarn::executor
