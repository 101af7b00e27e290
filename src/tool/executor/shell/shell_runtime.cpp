#include "tool/executor/shell/shell_runtime.h"

#include "tool/executor/runtime.h"

namespace quarn::executor {

bash::BashRunEnv ShellRuntime::bashEnv() const {
  bash::BashRunEnv e;
  e.ImageProcessor = d_.tools->ImageProcessorWithDefault(d_.fileAdapter.ImageProcessor);
  e.SandboxOptions = d_.bashSandboxOptions();
  e.SandboxViolationHandler = d_.sandboxViolationHandler;
  e.RecordFileChange = d_.recordFileChange;
  e.RecordReadState = d_.recordReadFileState;
  e.StartBackground = d_.startBackgroundBash;
  e.PrepareBackground = d_.prepareBackgroundBash;
  return e;
}

powershell::PowerShellOptions ShellRuntime::powerShellEnv() const {
  powershell::PowerShellOptions e;
  e.ImageProcessor = d_.tools->ImageProcessorWithDefault(d_.fileAdapter.ImageProcessor);
  e.SandboxViolationHandler = d_.sandboxViolationHandler;
  e.SandboxOptions = d_.bashSandboxOptions();
  e.Environment = d_.environment();
  e.StartBackground = d_.startBackgroundPowerShell;
  e.PrepareBackground = d_.prepareBackgroundPowerShell;
  return e;
}

platform::Result<tool::Result> ShellRuntime::runBash(const platform::Context& ctx,
                                                     const tool::Request& request) const {
  return d_.tools->BashRun(ctx, d_.workingDirectory(), d_.shellTimeout, request, {bashEnv()});
}

platform::Result<tool::Result> ShellRuntime::runBashStreaming(const platform::Context& ctx,
                                                              const tool::ProgressCallback& progress,
                                                              const tool::Request& request) const {
  return d_.tools->BashRunStreaming(ctx, d_.workingDirectory(), d_.shellTimeout, progress, request, {bashEnv()});
}

platform::Result<tool::Result> ShellRuntime::runPowerShell(const platform::Context& ctx,
                                                           const tool::Request& request) const {
  return d_.tools->RunPowerShell(ctx, d_.workingDirectory(), d_.shellTimeout, request, {powerShellEnv()});
}

platform::Result<tool::Result> ShellRuntime::runPowerShellStreaming(const platform::Context& ctx,
                                                                    const tool::ProgressCallback& progress,
                                                                    const tool::Request& request) const {
  return d_.tools->RunPowerShellStreaming(ctx, d_.workingDirectory(), d_.shellTimeout, progress, request,
                                          {powerShellEnv()});
}

std::unique_ptr<ShellRuntime> Runtime::buildShellRuntime() {
  Runtime* self = this;
  ShellRuntimeDependencies d;
  d.bashSandboxOptions = [self] { return self->bashSandboxOptions(); };
  d.fileAdapter = adapters_.File;
  d.sandboxViolationHandler = permission_.sandboxViolationHandler_;
  d.powerShellToolEnabled = shellCaps_.PowerShellToolEnabled();
  d.recordFileChange = [self](const platform::Context& ctx, const protocol::FileChangeEvent& e) {
    self->recordFileChange(ctx, e);
  };
  d.recordReadFileState = [self](std::string_view p, std::string_view c, bool partial) {
    self->recordReadFileState(p, tool::SharedText(c), partial);
  };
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
  d.workingDirectory = [self] { return self->CurrentWorkingDirectory(); };
  d.environment = [self] { return self->environmentSnapshot(); };
  d.shellTimeout = workspace_.bashTimeout_;
  d.tools = &services_.Tools;
  return std::make_unique<ShellRuntime>(std::move(d));
}

}  // namespace quarn::executor
