#pragma once

// Where the programs a command names are looked up, and which places the
// session itself may have written: a program found there runs code no rule
// has read.

#include <string>
#include <vector>

namespace quarn::bash {

struct ProgramScope {
  std::string WorkingDirectory;            // where the command starts
  std::vector<std::string> WritableRoots;  // working and additional directories, temporary folders
  std::vector<std::string> SessionRoots;   // the session's own files (its configuration folder)
  std::string SearchPath;                  // the PATH command names are looked up in
};

// The process's: its working directory and PATH, the temporary folders and
// the configuration folder.
ProgramScope ProcessProgramScope();

// The temporary folders every command may write: $TMPDIR, /tmp, /var/tmp,
// /dev/shm.
std::vector<std::string> TemporaryRoots();

}  // namespace quarn::bash
