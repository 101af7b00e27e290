#pragma once

// The session's read-file state (what the model read, by ReadStateKey) and
// the files tools changed, with their one lock. The store takes keys that
// are already resolved; files are examined and read outside the lock.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tool/executor/guarded.h"
#include "tool/read_state.h"

namespace quarn::executor {

// A file the model read that changed on disk since.
struct ChangedReadFile {
  std::string Path;     // the read-state key
  std::string Snippet;  // numbered excerpt of the changed region
};

class ReadFileStore {
 public:
  void put(std::string key, tool::ReadState state);
  // The entry of |key| as given.
  std::optional<tool::ReadState> find(std::string_view key) const;
  // The same without its content.
  std::optional<tool::ReadState> findWithoutContent(std::string_view key) const;
  bool contains(std::string_view key) const;
  // All keys in ascending byte order.
  std::vector<std::string> keys() const;
  // Files read in full whose content changed on disk since, in key order;
  // each examined entry newer on disk is refreshed, reported or not.
  std::vector<ChangedReadFile> detectChanged();

  void addPersistenceCandidate(tool::PersistenceCandidate candidate);
  // The candidates recorded since the last drain, compacted.
  std::vector<tool::PersistenceCandidate> drainPersistenceCandidates();

 private:
  Guarded<tool::FileState> state_;
};

}  // namespace quarn::executor
