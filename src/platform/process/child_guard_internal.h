#pragma once

// How children are started so that none outlives this process: every fork
// happens on one thread that lives as long as the process (a parent-death
// signal follows the thread that forked, not the process), and a guard
// process kills the groups of the children still running when this process
// dies, however it dies.

#include <sys/types.h>

#include <string>
#include <vector>

namespace quarn::platform::childguard {

// What the child does between fork and exec. Every descriptor in |sources|
// is at or above |firstFree|; -1 keeps the inherited descriptor.
struct ExecPlan {
  const char* path = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* dir = nullptr;  // null keeps the working directory
  std::vector<int> sources;   // target descriptor i gets sources[i]
  int firstFree = 3;
};

// Starts |plan| on the spawning thread (as a vfork: the child borrows this
// memory until it execs). The child leads a process
// group of its own, gets SIGKILL when this process dies, and is known to the
// guard until Release. Returns the pid, or -errno when it could not start.
pid_t ForkExec(const ExecPlan& plan);

// Starts the spawning thread, which starts the guard first.
void Prepare();

// The child |pid| (and its group) is no longer this process's to guard.
void Release(pid_t pid);

// The children that Spawn started and that are not released yet: the ones
// EndOrphanedChildren leaves alone. The guard is no child of this process.
bool Owned(pid_t pid);

// The groups of released children that still have members (what their
// commands left running, in the group they were started in), each handed
// out once: once ended, none of their members runs any more, and a member
// that is not this process's to reap (a zombie of a parent outside the
// group) must not bring its group back to every later look.
std::vector<pid_t> TakeLeftOverGroups();

}  // namespace quarn::platform::childguard
