#pragma once

// A repository's objects read as files: loose objects and packs with
// version-2 indexes. Whatever this reader does not follow exactly as git
// reads it (alternates, a multi-pack index, a commit graph, a promisor
// pack, an index or object that is corrupt or of another form), and
// whatever lies past a bound of its ReadLimits, makes it answer nullopt.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/runtime/gitobjects/git_objects.h"

namespace quarn::gitobjects {

std::string objectHex(const ObjectID& id);

struct GitObject {
  std::string Type;  // "commit", "tree", "blob" or "tag"
  std::string Content;
};

class ObjectStore {
 public:
  // The store of |objectsDir|; nullptr when its layout is one git may
  // read otherwise, or past the limits.
  static std::unique_ptr<ObjectStore> open(const std::string& objectsDir, const ReadLimits& limits);
  ~ObjectStore();
  ObjectStore(const ObjectStore&) = delete;
  ObjectStore& operator=(const ObjectStore&) = delete;

  // The object, its content checked against its id; nullopt when it is
  // missing, corrupt, stored in a form this reader does not follow, or
  // when reading it would pass a limit.
  std::optional<GitObject> read(const ObjectID& id);

  // The hex length git's automatic abbreviation gives |id|: from the
  // number of packed objects (at least 7), extended until no other object
  // shares the prefix; nullopt when a directory cannot be listed.
  std::optional<size_t> abbreviationLength(const ObjectID& id);

  // The bytes the reading has inflated and built so far.
  uint64_t spent() const { return spent_; }

  // Whether an object read declined is one git cannot read either: the
  // only copy of it, whose deltas come back to one already met (git
  // follows them without end) or build more than ReadLimits::Unbuildable.
  bool gitCannotRead() const { return gitCannotRead_; }

 private:
  struct Pack;
  explicit ObjectStore(const ReadLimits& limits);
  bool expired() const;
  // Counts |bytes| against the budget; false when they do not fit.
  bool spend(uint64_t bytes);
  uint64_t left() const { return limits_.Bytes - spent_; }
  std::optional<GitObject> readLoose(const ObjectID& id);
  std::optional<GitObject> readPacked(Pack& pack, uint64_t offset, const ObjectID& id);
  // Whether |pack| holds the only copy of |id|.
  bool onlyCopy(const Pack& pack, const ObjectID& id) const;

  std::string dir_;
  ReadLimits limits_;
  uint64_t spent_ = 0;
  size_t reads_ = 0;
  bool gitCannotRead_ = false;
  std::vector<std::unique_ptr<Pack>> packs_;
};

struct WalkedCommit {
  ObjectID ID{};
  uint64_t Date = 0;  // the committer's time
  std::vector<ObjectID> Parents;
  std::string Subject;
};

// A commit object's parents, committer time and subject; nullopt for any
// layout git might read otherwise (a missing or odd header, a NUL byte,
// an encoding other than UTF-8).
std::optional<WalkedCommit> parseCommitObject(const ObjectID& id, std::string_view text);

}  // namespace quarn::gitobjects
