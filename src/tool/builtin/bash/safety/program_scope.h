#pragma once

// Where the programs a command names are looked up, and which places the
// session itself may have written: a program found there runs code no rule
// has read.

#include <cstdint>
#include <string>
#include <vector>

namespace quarn::bash {

struct ProgramScope {
  std::string WorkingDirectory;            // where the command starts
  std::vector<std::string> WritableRoots;  // working and additional directories, temporary folders
  std::vector<std::string> SessionRoots;   // the session's own files (its configuration folder)
  std::string SearchPath;                  // the PATH command names are looked up in
  // A program file (or the link that names it) whose inode changed at or
  // after this time, in nanoseconds since the epoch, may be one the session
  // wrote anywhere it could; 0 for no such test.
  int64_t ChangedSinceNs = 0;
};

// The process's: its working directory and PATH, the temporary folders, the
// configuration folder, and the time the process started.
ProgramScope ProcessProgramScope();
// When the process started, in nanoseconds since the epoch.
int64_t ProcessStartNs();

// The temporary folders every command may write: $TMPDIR, /tmp, /var/tmp,
// /dev/shm.
std::vector<std::string> TemporaryRoots();

}  // namespace quarn::bash
