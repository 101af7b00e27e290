#pragma once

// Drives a child process (usually the real `qrn`) over its standard streams,
// line by line, the way a host does.

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarn::testing {

struct ChildOptions {
  // "K=V" entries given exactly; unset inherits the test's environment.
  std::optional<std::vector<std::string>> env;
  std::string dir;  // working directory; empty keeps the test's
};

// The child leads a process group of its own with stdin, stdout and stderr on
// pipes. stderr is drained in the background so a chatty child never blocks.
// Destruction kills the whole group and reaps the child, so nothing it
// started outlives the test. A failure to start is reported to the running
// test; every call then fails quietly. Drive one Child from one thread; only
// the stderr calls may come from others.
class Child {
 public:
  enum class ReadStatus { kLine, kTimeout, kEof };

  explicit Child(std::vector<std::string> args, ChildOptions options = {});
  ~Child();

  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool started() const;
  pid_t pid() const;  // also the process group id; -1 when not started

  // Writes |line| and a '\n'. False once the child no longer reads its stdin.
  bool WriteLine(std::string_view line);
  bool Write(std::string_view data);
  void CloseStdin();

  // The next stdout line without its '\n' (a last line without one counts).
  // nullopt when |limit| passes or stdout has ended; last_read_status() says
  // which. A timeout keeps the partial line for the next call.
  std::optional<std::string> ReadLine(std::chrono::milliseconds limit);
  ReadStatus last_read_status() const;

  // Everything the child wrote to stderr, once stderr has ended or |limit|
  // has passed.
  std::string ReadAllStderr(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // What has arrived on stderr so far.
  std::string StderrSoFar() const;

  // Sends |sig| to the child alone, or to its whole process group.
  bool Signal(int sig);
  bool SignalGroup(int sig);

  // The exit code once the child has ended, -1 when a signal ended it
  // (term_signal() names it). nullopt when |limit| passes first; the child is
  // left running.
  std::optional<int> Wait(std::chrono::milliseconds limit = std::chrono::seconds(10));
  int term_signal() const;  // 0 unless a signal ended the child

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// True while a live process (not a zombie) has |arg| among its arguments.
bool ProcessWithArgumentAlive(std::string_view arg);
// Waits until ProcessWithArgumentAlive(|arg|) is |alive|; false when |limit|
// passes first.
bool WaitProcessWithArgument(std::string_view arg, bool alive, std::chrono::milliseconds limit);

// True while any process of group |pgid| is alive (zombies do not count).
bool ProcessGroupAlive(pid_t pgid);
// Waits until no process of group |pgid| is alive; false when |limit| passes.
bool WaitProcessGroupGone(pid_t pgid, std::chrono::milliseconds limit);
// Waits until process |pid| has ended (a zombie counts); false when |limit| passes.
bool WaitProcessGone(pid_t pid, std::chrono::milliseconds limit);

}  // namespace quarn::testing
