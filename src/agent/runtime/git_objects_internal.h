#pragma once

// A repository's objects read as files, for the git section's recent
// commits: loose objects and packs with version-2 indexes. Whatever this
// reader does not follow exactly as git reads it (alternates, a
// multi-pack index, a commit graph, a promisor pack, an index or object
// that is corrupt or of another form) makes it answer nullopt, and the
// caller asks git.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarn::runtime {

using GitObjectID = std::array<uint8_t, 20>;

// Forty lower-case hexadecimal digits and nothing else.
std::optional<GitObjectID> parseGitObjectID(std::string_view hex);
std::string gitObjectHex(const GitObjectID& id);

struct GitObject {
  std::string Type;  // "commit", "tree", "blob" or "tag"
  std::string Content;
};

class GitObjectStore {
 public:
  // The store of |objectsDir|; nullptr when its layout is one git may
  // read otherwise.
  static std::unique_ptr<GitObjectStore> open(const std::string& objectsDir);
  ~GitObjectStore();
  GitObjectStore(const GitObjectStore&) = delete;
  GitObjectStore& operator=(const GitObjectStore&) = delete;

  // The object, its content checked against its id; nullopt when it is
  // missing, corrupt or stored in a form this reader does not follow.
  std::optional<GitObject> read(const GitObjectID& id);

  // The hex length git's automatic abbreviation gives |id|: from the
  // number of packed objects (at least 7), extended until no other object
  // shares the prefix; nullopt when a directory cannot be listed.
  std::optional<size_t> abbreviationLength(const GitObjectID& id);

 private:
  struct Pack;
  GitObjectStore() = default;
  std::optional<GitObject> readLoose(const GitObjectID& id);
  std::optional<GitObject> readPacked(Pack& pack, uint64_t offset);

  std::string dir_;
  std::vector<std::unique_ptr<Pack>> packs_;
};

}  // namespace quarn::runtime
