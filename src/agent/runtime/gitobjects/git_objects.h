#pragma once

// A repository's recent commits read from its object files, as
// `git log --oneline` prints them. The reading is bounded: whatever lies
// past a bound, or that this reader does not follow exactly as git reads
// it, makes it decline, and the caller asks git.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quarn::gitobjects {

using ObjectID = std::array<uint8_t, 20>;

// Forty lower-case hexadecimal digits and nothing else.
std::optional<ObjectID> ParseObjectID(std::string_view hex);

// What one reading of a store may spend; each bound counts from the
// store's opening.
struct ReadLimits {
  // Bytes inflated and built from deltas, for the whole reading: five
  // commits and their parents need a few KiB. An object or a delta
  // result whose announced size exceeds what is left is not built.
  uint64_t Bytes = 4 << 20;
  // Deltas followed to reach one object. git's pack writer makes no
  // longer chain, so every pack it wrote is read.
  int DeltaDepth = 4095;
  // Objects read: the commits shown and their parents.
  size_t Objects = 1000;
  // Packs in the store.
  size_t Packs = 1000;
  // Bytes git builds from the deltas of one object, past which it cannot
  // read the object within the few seconds it is given: more than memory
  // copies at any speed. Then git's answer is its failure and it is not
  // asked.
  uint64_t Unbuildable = uint64_t{64} << 30;
  std::chrono::steady_clock::time_point Deadline = std::chrono::steady_clock::time_point::max();
};

struct RecentCommits {
  enum class Outcome {
    Read,       // Text is what git prints
    InDoubt,    // git may print otherwise, or a bound was reached: ask git
    OutOfTime,  // the deadline passed
    GitFails,   // git cannot read the commits either: a delta cycle, or
                // more to build than it can in its time
  };
  Outcome Kind = Outcome::InDoubt;
  std::string Text;
  // With GitFails: the object git cannot read is HEAD's commit, which
  // every git command that compares with HEAD reads.
  bool HeadUnreadable = false;
};

// What `git log --oneline -<count>` prints to a pipe for the store at
// |objectsDir| with HEAD at |head|: the newest commits by committer time
// (parents of one time kept in the order met), each as its abbreviated
// name and subject. Replaced objects, grafts, settings and the
// environment are the caller's to rule out.
RecentCommits ReadRecentCommits(const std::string& objectsDir, const ObjectID& head, size_t count,
                                const ReadLimits& limits);

}  // namespace quarn::gitobjects
