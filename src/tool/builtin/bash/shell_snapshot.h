#pragma once

// The process-wide table of shell-environment snapshots: files that capture
// the user's shell set-up once so that later commands can source them.

#include <memory>
#include <string>
#include <string_view>

namespace quarn::bash {

// One snapshot, being taken or taken. Complete() is called once by whoever
// takes it, with the file's path (empty when the snapshot failed).
class ShellSnapshot {
 public:
  virtual ~ShellSnapshot() = default;
  virtual void Complete(std::string path) = 0;
  // Waits until Complete() has run and returns its path.
  virtual std::string WaitPath() const = 0;
  virtual bool Completed() const = 0;
};

// The entry for |key| (one per shell), made on first use; |created| tells
// the caller that it is the one to take the snapshot.
std::shared_ptr<ShellSnapshot> RegisterShellSnapshot(std::string_view key, bool* created = nullptr);

// Empties the table, then waits for each taken entry's snapshot and removes
// its file (trimmed path; none when empty; a failed removal is ignored).
void ShutdownShellSnapshots();

}  // namespace quarn::bash
