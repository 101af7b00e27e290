#include "tool/executor/hooks/command_exec.h"

#include <fmt/format.h>

#include <charconv>
#include <condition_variable>
#include <mutex>

#include "config/config.h"
#include "platform/process/process.h"
#include "platform/task/task_pool.h"
#include "platform/text/text.h"
#include "tool/builtin/powershell/definition.h"
#include "tool/builtin/powershell/environment.h"
#include "tool/input_values.h"
#include "tool/process_group.h"

namespace quarn::hooks {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kLabelBash = "bash";
constexpr std::string_view kLabelExec = "exec";
constexpr std::string_view kLabelPowerShell = "powershell";


std::optional<double> numberOf(const jsonvalue::Value& v) {
  if (v.IsNativeFloat()) return v.AsDouble();
  if (v.IsSignedInt()) return static_cast<double>(v.AsInt64());
  if (v.IsUnsignedInt()) return static_cast<double>(v.AsUint64());
  if (v.IsNumber()) {
    std::string_view text = v.NumberText();
    double out = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    if (ec == std::errc() && ptr == text.data() + text.size()) return out;
  }
  return std::nullopt;
}

std::string workingDirectory(const CommandSpec& spec) {
  std::string dir = platform::TrimSpace(spec.WorkingDirectory);
  return dir.empty() ? std::string(".") : dir;
}

// The program, its arguments and the environment recipe of one hook.
struct Resolved {
  std::string Program;
  std::vector<std::string> Args;  // after the program
  std::string_view Label;
};

platform::Result<Resolved> resolveShell(std::string_view script, std::string_view rawShell,
                                        std::string_view defaultShell) {
  std::string name = platform::ToLower(platform::TrimSpaceView(rawShell));
  if (name.empty()) name = platform::ToLower(platform::TrimSpaceView(defaultShell));
  if (powershell::IsShellName(name)) {
    auto exe = powershell::FindPowerShellExecutable();
    if (!exe) return std::unexpected(exe.error());
    return Resolved{*exe, {"-NoProfile", "-NonInteractive", "-Command", std::string(script)},
                    kLabelPowerShell};
  }
  if (name.empty() || name == "sh" || name == "bash") {
    return Resolved{"sh", {"-c", std::string(script)}, kLabelBash};
  }
  return std::unexpected(platform::Error(fmt::format(
      "unsupported command hook shell {}; use bash or powershell", platform::Quote(rawShell))));
}

// A prepared child and its bounded context.
struct Prepared {
  platform::Command Cmd;
  platform::RunOptions Options;
  platform::Context Ctx;
  platform::CancelFunc Release;
};

platform::Result<Prepared> prepareCommand(const platform::Context& parent, std::string_view command,
                                          const jsonvalue::Object& payload, Duration fallback,
                                          const CommandSpec& spec) {
  auto [ctx, release] = platform::WithTimeout(
      parent, std::chrono::duration_cast<platform::Clock::duration>(Timeout(spec.Hook, fallback)));
  auto fail = [&release](platform::Error err) -> platform::Result<Prepared> {
    release();
    return std::unexpected(std::move(err));
  };
  jsonvalue::WriteOptions write;
  write.EscapeHTML = true;
  auto input = jsonvalue::Encode(payload.IsNull() ? jsonvalue::Object::New() : payload, write);
  if (!input) return fail(input.error());
  const std::string shell = tool::StringValue(spec.Hook.Get("shell"));
  auto args = commandHookArgs(spec.Hook);
  if (!args) return fail(args.error());
  Resolved resolved;
  if (*args) {
    std::string program = platform::TrimSpace(command);
    if (program.empty()) {
      return fail(platform::Error("command hook executable is required when args is present"));
    }
    resolved = Resolved{std::move(program), std::move(**args), kLabelExec};
  } else {
    auto shellChoice = resolveShell(command, shell, spec.DefaultShell);
    if (!shellChoice) return fail(shellChoice.error());
    resolved = std::move(*shellChoice);
  }
  Prepared p;
  // A bare name is found on the runtime's own search path, not the hook's.
  std::string path = resolved.Program;
  if (path.find('/') == std::string::npos) {
    auto found = platform::LookPath(path);
    if (!found) return fail(found.error());
    p.Cmd.argv0 = resolved.Program;
    path = std::move(*found);
  }
  p.Cmd.args.reserve(resolved.Args.size() + 1);
  p.Cmd.args.push_back(std::move(path));
  for (auto& a : resolved.Args) p.Cmd.args.push_back(std::move(a));
  p.Cmd.dir = workingDirectory(spec);
  p.Cmd.env = commandEnvironmentForShell(resolved.Label, spec);
  p.Cmd.wait_delay = std::chrono::duration_cast<platform::Clock::duration>(kCommandWaitDelay);
  p.Cmd.kill_group_after_wait_delay = true;
  tool::ConfigureCommand(&p.Cmd);
  p.Options.input = std::move(*input) + "\n";
  p.Options.output_limit = kCommandOutputLimit;
  p.Ctx = ctx;
  p.Release = release;
  return p;
}

// What running a prepared child gave.
struct Finished {
  int ExitCode = 0;
  std::optional<platform::Error> Error;
  std::string Stdout;
  std::string Stderr;
};

Finished finishRun(const platform::Result<platform::RunOutput>& run, const platform::Context& ctx) {
  Finished f;
  std::optional<platform::Error> runError;
  std::optional<int> code;
  if (run) {
    code = run->status.code;
    f.Stdout = run->std_out;
    f.Stderr = run->std_err;
  } else if (const auto* partial = run.error().As<platform::RunOutput>()) {
    code = partial->status.code;
    f.Stdout = partial->std_out;
    f.Stderr = partial->std_err;
    runError = run.error();
  } else {
    runError = run.error();
  }
  auto [exit, err] = CommandExit(runError, code, ctx.Err());
  f.ExitCode = exit;
  f.Error = std::move(err);
  return f;
}

CommandRunResult resultOf(Finished f, int64_t durationMS) {
  CommandRunResult r;
  r.DurationMS = durationMS;
  r.Error = std::move(f.Error);
  r.ExitCode = f.ExitCode;
  r.Stderr = std::move(f.Stderr);
  r.Stdout = std::move(f.Stdout);
  return r;
}

CommandRunResult prepareFailure(platform::Error err, Clock::time_point start) {
  CommandRunResult r;
  r.DurationMS = MillisecondsSince(start);
  r.Error = std::move(err);
  r.ExitCode = 1;
  return r;
}

// Finds the first line of a stream as it arrives, looking only at new bytes
// for the line break.
class FirstLineScanner {
 public:
  // The first line once it is complete; afterwards nothing more.
  std::optional<std::string> Feed(std::string_view chunk) {
    if (found_) return std::nullopt;
    if (size_t nl = chunk.find('\n'); nl != std::string_view::npos) {
      pending_.append(chunk.substr(0, nl));
      found_ = true;
      return std::move(pending_);
    }
    pending_.append(chunk);
    if (chunk.find('}') == std::string_view::npos) return std::nullopt;
    auto line = FirstOutputLine(pending_);
    if (line) found_ = true;
    return line;
  }

 private:
  std::string pending_;
  bool found_ = false;
};

// The state the caller and the waiter of one detecting run share.
struct DetectingRun {
  std::mutex mu;
  std::condition_variable cv;
  bool asyncLine = false;
  bool done = false;
  bool returnedAsync = false;
  Finished finished;
};

}  // namespace

std::optional<Duration> TimeoutValue(const jsonvalue::Object& entry) {
  auto seconds = numberOf(entry.Get("timeout"));
  if (!seconds || !(*seconds > 0)) return std::nullopt;
  double ns = *seconds * 1e9;
  if (ns >= static_cast<double>(Duration::max().count())) return Duration::max();
  return Duration(static_cast<int64_t>(ns));
}

Duration Timeout(const jsonvalue::Object& entry, Duration fallback) {
  return TimeoutValue(entry).value_or(fallback);
}

std::pair<int, std::optional<platform::Error>> CommandExit(
    const std::optional<platform::Error>& runError, std::optional<int> exitCode,
    const std::optional<platform::Error>& contextError) {
  if (exitCode && *exitCode == 0) return {0, std::nullopt};
  if (contextError) return {1, contextError};
  if (exitCode) return {*exitCode, std::nullopt};
  return {1, runError};
}

std::optional<std::string> FirstOutputLine(std::string_view output) {
  if (size_t nl = output.find('\n'); nl != std::string_view::npos) {
    return std::string(output.substr(0, nl));
  }
  std::string_view trimmed = platform::TrimSpaceView(output);
  if (!trimmed.starts_with('{')) return std::nullopt;
  size_t close = trimmed.find('}');
  if (close == std::string_view::npos) return std::nullopt;
  return std::string(trimmed.substr(0, close + 1));
}

bool OutputLineIsAsync(std::string_view line) {
  std::string_view trimmed = platform::TrimSpaceView(line);
  if (trimmed.empty()) return false;
  // Only the flag is read: numbers as floats, so 1 counts as true.
  auto decoded = jsonvalue::DecodeStrict(trimmed, jsonvalue::NumbersAsFloat64);
  if (!decoded || !decoded->IsObject()) return false;
  return tool::BoolValue(decoded->Get("async"));
}

platform::Result<std::optional<std::vector<std::string>>> commandHookArgs(
    const jsonvalue::Object& entry) {
  const jsonvalue::Value* v = entry.Find("args");
  // A key holding null is present: it is no list.
  if (v == nullptr) return std::optional<std::vector<std::string>>();
  if (const auto* strings = v->AsStringList()) return std::optional(*strings);
  if (!v->IsList()) return std::unexpected(platform::Error("command hook args must be an array of strings"));
  std::vector<std::string> out;
  out.reserve(v->Items().size());
  for (size_t i = 0; i < v->Items().size(); ++i) {
    const jsonvalue::Value& item = v->Items()[i];
    if (!item.IsString()) {
      return std::unexpected(platform::Error(fmt::format("command hook args[{}] must be a string", i)));
    }
    out.emplace_back(item.AsString());
  }
  return std::optional(std::move(out));
}

std::vector<std::string> commandEnvironmentForShell(std::string_view label, const CommandSpec& spec) {
  const std::string projectDir = workingDirectory(spec);
  if (label == kLabelPowerShell) {
    auto entries = powershell::PowerShellEnvironment(spec.Environment);
    powershell::SetEnvironmentEntry(entries, kProjectDirEnv, projectDir);
    return entries;
  }
  std::vector<std::string> entries = env::SubprocessEnvironment();
  for (const auto& [k, v] : spec.Environment) powershell::SetEnvironmentEntry(entries, k, v);
  powershell::SetEnvironmentEntry(entries, kProjectDirEnv, projectDir);
  return env::FilterSubprocessEnvironmentWithOverrides(entries, env::Map{});
}

CommandRunResult RunCommandBlocking(const platform::Context& ctx, std::string_view command,
                                    const jsonvalue::Object& payload, Duration fallback,
                                    const CommandSpec& spec) {
  const config::SettingsChangeScope mayChangeSettings;
  const auto start = Clock::now();
  auto prepared = prepareCommand(ctx, command, payload, fallback, spec);
  if (!prepared) return prepareFailure(prepared.error(), start);
  auto run = platform::Run(prepared->Ctx, std::move(prepared->Cmd), std::move(prepared->Options));
  Finished f = finishRun(run, prepared->Ctx);
  prepared->Release();
  return resultOf(std::move(f), MillisecondsSince(start));
}

CommandRunResult RunCommandDetectingAsync(const platform::Context& ctx, std::string_view command,
                                          const jsonvalue::Object& payload, Duration fallback,
                                          const AsyncCommandHandler& handler,
                                          const CommandSpec& spec, AsyncCommandEvent event,
                                          platform::TaskPool& tasks) {
  const auto start = Clock::now();
  auto prepared = prepareCommand(ctx, command, payload, fallback, spec);
  if (!prepared) return prepareFailure(prepared.error(), start);
  auto shared = std::make_shared<DetectingRun>();
  auto scanner = std::make_shared<FirstLineScanner>();
  prepared->Options.on_stdout = [shared, scanner](std::string_view chunk) {
    auto line = scanner->Feed(chunk);
    if (!line || !OutputLineIsAsync(*line)) return;
    std::lock_guard lock(shared->mu);
    shared->asyncLine = true;
    shared->cv.notify_all();
  };
  auto job = std::make_shared<Prepared>(std::move(*prepared));
  // The command may run on after the hook's answer, changing settings files.
  auto mayChangeSettings = std::make_shared<config::SettingsChangeScope>();
  auto submitted = tasks.TrySubmit([shared, job, handler, event, start,
                                    mayChangeSettings](const platform::Context& poolCtx) mutable {
    // A stopped pool ends the run too.
    auto stop = poolCtx.OnDone([release = job->Release] { release(); });
    auto run = platform::Run(job->Ctx, std::move(job->Cmd), std::move(job->Options));
    Finished f = finishRun(run, job->Ctx);
    job->Release();
    mayChangeSettings.reset();
    bool finishAsync = false;
    {
      std::lock_guard lock(shared->mu);
      shared->done = true;
      finishAsync = shared->returnedAsync;
      if (!finishAsync) shared->finished = std::move(f);
      shared->cv.notify_all();
    }
    if (!finishAsync) return;
    if (f.Error && platform::IsBlank(f.Stderr)) f.Stderr = f.Error->message();
    event.BlockingError.clear();
    event.DurationMS = MillisecondsSince(start);
    event.ExitCode = f.ExitCode;
    event.Stdout = std::move(f.Stdout);
    event.Stderr = std::move(f.Stderr);
    event.Succeeded = !f.Error && f.ExitCode == 0;
    if (handler) handler(platform::Context::Background(), event);
  });
  if (!submitted) {
    // No task to wait on: run to the end here.
    auto run = platform::Run(job->Ctx, std::move(job->Cmd), std::move(job->Options));
    Finished f = finishRun(run, job->Ctx);
    job->Release();
    return resultOf(std::move(f), MillisecondsSince(start));
  }
  std::unique_lock lock(shared->mu);
  shared->cv.wait(lock, [&] { return shared->done || shared->asyncLine; });
  if (shared->done) return resultOf(std::move(shared->finished), MillisecondsSince(start));
  shared->returnedAsync = true;
  CommandRunResult r;
  r.Async = true;
  r.DurationMS = MillisecondsSince(start);
  return r;
}

int64_t MillisecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
      .count();
}

platform::TaskPool& DefaultCommandTasks() {
  static platform::TaskPool pool(platform::TaskPool::Options{.maxWorkers = 256, .maxQueued = 0});
  return pool;
}

}  // namespace quarn::hooks
