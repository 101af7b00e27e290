/*
 * Runs a shell process whose two streams go straight into one temporary file, and tracks how it
 * ends. newBashOutputFile creates the file; startRunningBashCommand spawns the process on it and
 * starts a waiter thread, which appends the sandbox note, stores the outcome under the mutex and
 * then ends the done context that Wait blocks on. The process context is separate and serves to
 * stop the command. Reads go by position, because a seek would move the offset at which the
 * command writes.
 */
#include "tool/builtin/bash/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "platform/crypto/crypto.h"
#include "platform/env/env.h"
#include "platform/path/path.h"
#include "platform/process/process.h"
#include "tool/builtin/bash/internal.h"
#include "tool/process_group.h"

namespace quarn::bash {

BashOutputFile::BashOutputFile(platform::UniqueFd file, std::string path)
    : file_(std::move(file)), path_(std::move(path)) {}

int BashOutputFile::Fd() const {
  std::lock_guard lock(mu_);
  return file_.get();
}

platform::Result<void> BashOutputFile::Close() {
  std::lock_guard lock(mu_);
  if (!file_.valid()) return {};
  if (const int err = file_.close(); err != 0) {
    return std::unexpected(platform::MakePathError("close", path_, err));
  }
  return {};
}

// Takes no lock itself: Close locks mu_, and one thread must not lock a std::mutex twice.
void BashOutputFile::Cleanup() {
  platform::IgnoreResult(Close());
  ::unlink(path_.c_str());
}

// Holds the lock for the whole read, so Close cannot take the descriptor away midway. After Close
// the read fails with EINVAL.
platform::Result<std::string> BashOutputFile::ReadAll() const {
  std::lock_guard lock(mu_);
  auto read = readBashOutputHeadHandle(file_.get(), kBashOutputReadLimit);
  if (!read) return std::unexpected(read.error());
  return std::move(read->Text);
}

// O_EXCL refuses an existing name, and another is then tried, 101 at most; any other error ends
// the search. The file is opened for reading too, since the output is read back through the same
// descriptor.
platform::Result<std::shared_ptr<BashOutputFile>> newBashOutputFile() {
  std::string dir = platform::GetenvOr("TMPDIR", "");
  if (dir.empty()) dir = "/tmp";
  for (int attempt = 0;; ++attempt) {
    const std::string path = platform::Join(
        dir, "quarn-bash-output-" + platform::UniqueLongID("").substr(0, 16) + ".txt");
    const int fd = platform::RetryOnEintr(
        [&] { return ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600); });
    if (fd >= 0) {
      ::fchmod(fd, 0600);
      return std::make_shared<BashOutputFile>(platform::UniqueFd(fd), path);
    }
    if (errno != EEXIST || attempt >= 100) {
      return std::unexpected(platform::MakePathError("open", path, errno));
    }
  }
}

namespace {

platform::Result<int64_t> fileSize(int fd) {
  if (fd < 0) return std::unexpected(platform::MakeSysError("fstat", EINVAL));
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(platform::MakeSysError("fstat", errno));
  return static_cast<int64_t>(st.st_size);
}

// Loops because pread may return less than asked. Bytes added after the size was taken are not
// read, and a file that shrank gives a shorter text.
platform::Result<std::string> readAt(int fd, int64_t offset, int64_t count) {
  std::string out(static_cast<size_t>(count), '\0');
  size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = ::pread(fd, out.data() + got, out.size() - got, offset + static_cast<off_t>(got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(platform::MakeSysError("read", errno));
    }
    if (n == 0) break;  // ended early: what was read
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  return out;
}

}  // namespace

// A limit of 0 or less means everything. With 100 bytes and a limit of 40 it returns bytes 0 to 39
// plus the notice, so the text can be longer than the limit; Size stays 100.
platform::Result<OutputRead> readBashOutputHeadHandle(int fd, int64_t limit) {
  auto size = fileSize(fd);
  if (!size) return std::unexpected(size.error());
  const bool whole = limit <= 0 || limit >= *size;
  auto text = readAt(fd, 0, whole ? *size : limit);
  if (!text) return std::unexpected(text.error());
  if (!whole) text->append(kOutputTruncatedNotice);
  return OutputRead{std::move(*text), *size};
}

// With 100 bytes and a limit of 40 it reads from offset 60. No notice is added, so a cut shows
// only by comparing Size with the text. The offset cannot go negative, as a limit above the size
// reads the whole file.
platform::Result<OutputRead> readBashOutputTailHandle(int fd, int64_t limit) {
  auto size = fileSize(fd);
  if (!size) return std::unexpected(size.error());
  const bool whole = limit <= 0 || limit >= *size;
  auto text = readAt(fd, whole ? 0 : *size - limit, whole ? *size : limit);
  if (!text) return std::unexpected(text.error());
  return OutputRead{std::move(*text), *size};
}

struct RunningBashCommand::State {
  platform::Process process;
  platform::Context processCtx;
  platform::CancelFunc processCancel;
  std::shared_ptr<BashOutputFile> output;
  sandboxexec::ShellExecution execution;
  platform::Context done;
  platform::CancelFunc markDone;

  // Guards the flags and errors below; the fields above are filled before the waiter starts.
  mutable std::mutex mu;
  bool completed = false;
  bool adopted = false;
  std::optional<platform::Error> foregroundErr;
  std::optional<platform::Error> waitErr;
  std::optional<platform::Error> contextErr;
  std::once_flag closeOnce;
  // Declared last so that it is destroyed, and joined, before the members its thread uses.
  std::jthread waiter;
};

RunningBashCommand::RunningBashCommand(std::unique_ptr<State> state) : state_(std::move(state)) {}

// The waiter works on a raw pointer to the state, so it must end first. Cancelling the context it
// waits with comes before the join, which could otherwise last as long as the command.
RunningBashCommand::~RunningBashCommand() {
  if (!state_) return;
  state_->processCancel();
  if (state_->waiter.joinable()) state_->waiter.join();
}

void AppendSandboxSettleNote(int fd, const sandboxexec::ShellExecution& execution) {
  // Called before the descriptor is checked, so the sandbox is settled even when there is no file
  // for the note.
  std::string note = execution.SettleAfterExit();
  if (note.empty() || fd < 0) return;
  const off_t end = ::lseek(fd, 0, SEEK_END);
  if (end < 0) return;
  // An empty file or a failed read counts as ending in a newline: "abc" gets a line break before
  // the note, an empty file does not.
  char last = '\n';
  if (end > 0 && ::pread(fd, &last, 1, end - 1) != 1) last = '\n';
  if (last != '\n') note.insert(note.begin(), '\n');
  for (size_t done = 0; done < note.size();) {
    const ssize_t n = ::write(fd, note.data() + done, note.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

platform::Command ShellExecutionCommand(const sandboxexec::ShellExecution& execution,
                                        const std::string& workingDirectory) {
  platform::Command cmd;
  cmd.args.push_back(execution.Shell);
  cmd.args.insert(cmd.args.end(), execution.Args.begin(), execution.Args.end());
  cmd.env = execution.Env;
  cmd.dir = workingDirectory;
  cmd.extra_fds = execution.ExtraFiles;
  cmd.std_in = platform::Stdio::Null();
  tool::ConfigureCommand(&cmd);
  return cmd;
}

platform::Result<std::shared_ptr<RunningBashCommand>> startRunningBashCommand(
    const std::string& workingDirectory, std::shared_ptr<BashOutputFile> output,
    sandboxexec::ShellExecution execution) {
  if (!output || output->Fd() < 0) {
    return std::unexpected(platform::Error("Bash output file is not available"));
  }
  auto state = std::make_unique<RunningBashCommand::State>();
  // The process context descends from no call: an adopted command outlives it.
  auto [pctx, pcancel] = platform::WithCancel(platform::Context::Background());
  state->processCtx = pctx;
  state->processCancel = pcancel;
  auto [dctx, dcancel] = platform::WithCancel(platform::Context::Background());
  state->done = dctx;
  state->markDone = dcancel;

  platform::Command cmd = ShellExecutionCommand(execution, workingDirectory);
  // Both streams share one descriptor and so one file offset; their writes follow each other and
  // do not overwrite.
  cmd.std_out = platform::Stdio::Fd(output->Fd());
  cmd.std_err = platform::Stdio::Fd(output->Fd());
  auto proc = platform::Spawn(cmd);
  if (!proc) {
    pcancel();
    // The execution moves into the state only after a successful spawn, so on this path it is
    // still cleaned up here.
    execution.Close();
    return std::unexpected(proc.error());
  }
  state->process = std::move(*proc);
  state->output = std::move(output);
  state->execution = std::move(execution);
  // Stays valid when the unique_ptr is moved into the command below, because the state itself does
  // not move.
  RunningBashCommand::State* s = state.get();
  state->waiter = std::jthread([s] {
    auto outcome = s->process.Wait(s->processCtx);
    // What the sandbox undid once it had ended is part of the output.
    AppendSandboxSettleNote(s->output->Fd(), s->execution);
    std::optional<platform::Error> waitErr;
    if (!outcome) {
      waitErr = outcome.error();
    } else if (!outcome->Success()) {
      // Carries the exit status as detail, from which exitCodeOf gets the code back.
      waitErr = platform::Error::WithDetail(outcome->String(), *outcome);
    }
    {
      std::lock_guard lock(s->mu);
      s->waitErr = std::move(waitErr);
      s->contextErr = s->processCtx.Err();
      s->completed = true;
    }
    // Comes last: whoever wakes on done must find the note in the file and the outcome stored.
    s->markDone();
  });
  return std::shared_ptr<RunningBashCommand>(new RunningBashCommand(std::move(state)));
}

platform::Context RunningBashCommand::Done() const { return state_->done; }

CommandEnd RunningBashCommand::Wait() const {
  state_->done.Wait();
  std::lock_guard lock(state_->mu);
  // The foreground reason goes first, because cancelling also ends the process context, whose own
  // error would hide why it was stopped.
  return {state_->waitErr, state_->foregroundErr ? state_->foregroundErr : state_->contextErr};
}

// Succeeds once at most. Test and change happen under one lock, so adoption and CancelForeground
// cannot both win.
bool RunningBashCommand::TryAdopt() {
  std::lock_guard lock(state_->mu);
  if (state_->completed || state_->adopted || state_->foregroundErr) return false;
  state_->adopted = true;
  return true;
}

void RunningBashCommand::CancelForeground(std::optional<platform::Error> reason) {
  {
    std::lock_guard lock(state_->mu);
    if (state_->completed || state_->adopted) return;
    // Stored before the kill, since the waiter may finish right after it. The lock is released
    // before Cancel because the waiter needs it to record the end.
    state_->foregroundErr = reason ? *reason : platform::Canceled();
  }
  Cancel();
}

void RunningBashCommand::Cancel() {
  state_->processCancel();
  platform::IgnoreResult(tool::CancelProcessTree(&state_->process));
}

// Meant for after Done: with the output file closed earlier, the waiter has nowhere to write the
// sandbox note.
void RunningBashCommand::Close() {
  std::call_once(state_->closeOnce, [this] {
    state_->processCancel();
    platform::IgnoreResult(state_->output->Close());
    state_->execution.Close();
  });
}

int RunningBashCommand::OutputFile() const { return state_->output ? state_->output->Fd() : -1; }

const std::shared_ptr<BashOutputFile>& RunningBashCommand::Output() const { return state_->output; }

// No error gives 0 and a normal exit with status 3 gives 3. A process ended by a signal, or an
// error without an exit status, gives -1.
int exitCodeOf(const std::optional<platform::Error>& waitError) {
  if (!waitError) return 0;
  if (const auto* status = waitError->As<platform::ExitStatus>(); status && status->Exited()) {
    return status->code;
  }
  return -1;
}

}  // namespace quarn::bash
