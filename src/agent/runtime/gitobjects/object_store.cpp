// git's object store read as files: loose objects, packs and deltas, each
// step within the reading's limits.

#include "agent/runtime/gitobjects/internal.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <functional>
#include <set>

#include "platform/crypto/digest.h"
#include "platform/scope/scope_exit.h"

namespace quarn::gitobjects {

namespace {

constexpr size_t kIDSize = 20;
constexpr size_t kIndexHeader = 8 + 256 * 4;
// "commit 18446744073709551615\0" and then some: a loose header is shorter.
constexpr size_t kLooseHeaderLimit = 64;

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool upperHex(char c) { return c >= 'A' && c <= 'F'; }

uint32_t bigEndian32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

uint64_t bigEndian64(const uint8_t* p) { return (uint64_t{bigEndian32(p)} << 32) | bigEndian32(p + 4); }

std::string joinPath(std::string_view dir, std::string_view name) {
  std::string path(dir);
  if (!path.empty() && path.back() != '/') path.push_back('/');
  path.append(name);
  return path;
}

// The number of leading hex digits |a| and |b| share.
size_t commonHexDigits(const ObjectID& a, const ObjectID& b) {
  size_t n = 0;
  for (size_t i = 0; i < kIDSize; ++i) {
    if (a[i] == b[i]) {
      n += 2;
      continue;
    }
    if ((a[i] >> 4) == (b[i] >> 4)) ++n;
    break;
  }
  return n;
}

const char* typeName(int type) {
  switch (type) {
    case 1: return "commit";
    case 2: return "tree";
    case 3: return "blob";
    case 4: return "tag";
    default: return nullptr;
  }
}

// Whether |content| is the object |id| names.
bool matchesID(const ObjectID& id, std::string_view type, std::string_view content) {
  std::string head(type);
  head.append(" ").append(std::to_string(content.size()));
  head.push_back('\0');
  return platform::SHA1(head, content) == id;
}

// The most a zlib stream of |size| bytes takes, as the library's own
// writer makes it, with room for a writer's small differences: a longer
// one is none git wrote, and is not read through.
uint64_t deflatedBound(uint64_t size) { return compressBound(static_cast<uLong>(std::min<uint64_t>(size, UINT_MAX))) + 64; }

// A zlib inflater used for one stream after another: its state and window
// are made once for a chain of entries.
class Inflater {
 public:
  Inflater() { ready_ = inflateInit(&zs_) == Z_OK; }
  ~Inflater() {
    if (ready_) inflateEnd(&zs_);
  }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  // The first |n| bytes (or fewer, all there are) of the zlib stream at
  // the start of |in|, which announces |size|.
  std::optional<std::string> prefix(std::string_view in, size_t size, size_t n) {
    if (!ready_ || inflateReset(&zs_) != Z_OK) return std::nullopt;
    std::string out(std::min(size, n), '\0');
    zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    zs_.avail_in = static_cast<uInt>(std::min<uint64_t>(in.size(), deflatedBound(size)));
    zs_.next_out = reinterpret_cast<Bytef*>(out.data());
    zs_.avail_out = static_cast<uInt>(out.size());
    const int rc = inflate(&zs_, Z_SYNC_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) return std::nullopt;
    out.resize(zs_.total_out);
    return out;
  }

  // One zlib stream of exactly |size| bytes at the start of |in|.
  std::optional<std::string> exactly(std::string_view in, size_t size) {
    if (!ready_ || inflateReset(&zs_) != Z_OK) return std::nullopt;
    std::string out(size + 1, '\0');
    zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    zs_.avail_in = static_cast<uInt>(std::min<uint64_t>(in.size(), deflatedBound(size)));
    zs_.next_out = reinterpret_cast<Bytef*>(out.data());
    zs_.avail_out = static_cast<uInt>(out.size());
    if (inflate(&zs_, Z_FINISH) != Z_STREAM_END || zs_.total_out != size) return std::nullopt;
    out.resize(size);
    return out;
  }

 private:
  z_stream zs_{};
  bool ready_ = false;
};

// A size of a delta's header.
std::optional<uint64_t> deltaSize(std::string_view delta, size_t& at) {
  uint64_t value = 0;
  for (int shift = 0; at < delta.size() && shift < 64; shift += 7) {
    const uint8_t c = static_cast<uint8_t>(delta[at++]);
    value |= uint64_t{c & 0x7fu} << shift;
    if (!(c & 0x80)) return value;
  }
  return std::nullopt;
}

// The sizes a delta's header gives: its base's and its result's.
struct DeltaSizes {
  uint64_t From = 0;
  uint64_t To = 0;
  size_t Ops = 0;  // where its instructions start
};

std::optional<DeltaSizes> deltaSizes(std::string_view delta) {
  DeltaSizes sizes;
  std::optional<uint64_t> from = deltaSize(delta, sizes.Ops);
  std::optional<uint64_t> to = deltaSize(delta, sizes.Ops);
  if (!from || !to) return std::nullopt;
  sizes.From = *from;
  sizes.To = *to;
  return sizes;
}

// |base| with |delta| applied (its sizes already read and the result's
// counted): copies from the base and inserted bytes.
std::optional<std::string> applyDelta(std::string_view base, std::string_view delta, const DeltaSizes& sizes) {
  if (sizes.From != base.size()) return std::nullopt;
  size_t at = sizes.Ops;
  std::string out;
  out.reserve(sizes.To);
  while (at < delta.size()) {
    const uint8_t op = static_cast<uint8_t>(delta[at++]);
    if (op & 0x80) {
      uint64_t offset = 0;
      uint64_t size = 0;
      for (int i = 0; i < 4; ++i) {
        if (!(op & (1u << i))) continue;
        if (at >= delta.size()) return std::nullopt;
        offset |= uint64_t{static_cast<uint8_t>(delta[at++])} << (8 * i);
      }
      for (int i = 0; i < 3; ++i) {
        if (!(op & (0x10u << i))) continue;
        if (at >= delta.size()) return std::nullopt;
        size |= uint64_t{static_cast<uint8_t>(delta[at++])} << (8 * i);
      }
      if (size == 0) size = 0x10000;
      if (offset + size > base.size() || out.size() + size > sizes.To) return std::nullopt;
      out.append(base.substr(offset, size));
    } else if (op != 0) {
      if (at + op > delta.size() || out.size() + op > sizes.To) return std::nullopt;
      out.append(delta.substr(at, op));
      at += op;
    } else {
      return std::nullopt;
    }
  }
  if (out.size() != sizes.To) return std::nullopt;
  return out;
}

// A file mapped read-only for as long as it lives. Pages are read as
// they are touched, so a large file costs only what is read of it.
class MappedFile {
 public:
  static std::unique_ptr<MappedFile> map(const std::string& path) {
    // Not blocking: a named pipe in the repository must not hold the
    // reader at its opening.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return nullptr;
    platform::ScopeExit close([fd] { ::close(fd); });
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) return nullptr;
    void* at = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    if (at == MAP_FAILED) return nullptr;
    return std::unique_ptr<MappedFile>(new MappedFile(static_cast<const uint8_t*>(at), static_cast<size_t>(st.st_size)));
  }
  ~MappedFile() { ::munmap(const_cast<uint8_t*>(data_), size_); }
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  std::string_view view() const { return std::string_view(reinterpret_cast<const char*>(data_), size_); }

 private:
  MappedFile(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  const uint8_t* data_;
  size_t size_;
};

enum class ListStatus { Listed, Missing, Failed };

// Each name in |dir| but "." and ".." to |visit|, which may stop the
// listing (and fail it) by answering false.
ListStatus listDirectory(const std::string& dir, const std::function<bool(std::string_view)>& visit) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return errno == ENOENT ? ListStatus::Missing : ListStatus::Failed;
  platform::ScopeExit close([d] { ::closedir(d); });
  errno = 0;
  while (const dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    if (!visit(name)) return ListStatus::Failed;
  }
  return errno == 0 ? ListStatus::Listed : ListStatus::Failed;
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}

}  // namespace

std::optional<ObjectID> ParseObjectID(std::string_view hex) {
  if (hex.size() != 2 * kIDSize) return std::nullopt;
  ObjectID id{};
  for (size_t i = 0; i < kIDSize; ++i) {
    const int hi = hexValue(hex[2 * i]);
    const int lo = hexValue(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    id[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return id;
}

std::string objectHex(const ObjectID& id) { return platform::HexEncode(id); }

// A pack and its version-2 index: object names sorted, their offsets in
// the pack (past 2 GiB through a table of 64-bit ones).
struct ObjectStore::Pack {
  std::string PackPath;
  std::unique_ptr<MappedFile> Index;
  std::unique_ptr<MappedFile> Data;  // mapped and checked at its first read
  bool DataChecked = false;
  uint32_t Count = 0;
  size_t LargeOffsets = 0;

  static std::unique_ptr<Pack> open(const std::string& indexPath, std::string packPath) {
    auto pack = std::make_unique<Pack>();
    pack->PackPath = std::move(packPath);
    pack->Index = MappedFile::map(indexPath);
    if (!pack->Index || pack->Index->size() < kIndexHeader + 2 * kIDSize) return nullptr;
    const uint8_t* d = pack->Index->data();
    if (std::memcmp(d, "\377tOc", 4) != 0 || bigEndian32(d + 4) != 2) return nullptr;
    uint32_t last = 0;
    for (int i = 0; i < 256; ++i) {
      const uint32_t n = bigEndian32(d + 8 + 4 * i);
      if (n < last) return nullptr;
      last = n;
    }
    pack->Count = last;
    const uint64_t minimum = kIndexHeader + uint64_t{last} * (kIDSize + 8) + 2 * kIDSize;
    const uint64_t size = pack->Index->size();
    if (size < minimum || (size - minimum) % 8 != 0) return nullptr;
    pack->LargeOffsets = (size - minimum) / 8;
    if (last == 0 ? pack->LargeOffsets != 0 : pack->LargeOffsets > last - 1) return nullptr;
    return pack;
  }

  ObjectID nameAt(uint32_t i) const {
    ObjectID id;
    std::memcpy(id.data(), Index->data() + kIndexHeader + size_t{i} * kIDSize, kIDSize);
    return id;
  }

  // The first position whose name is not below |id|.
  uint32_t lowerBound(const ObjectID& id) const {
    const uint8_t* fan = Index->data() + 8;
    uint32_t lo = id[0] == 0 ? 0 : bigEndian32(fan + 4 * (id[0] - 1));
    uint32_t hi = bigEndian32(fan + 4 * id[0]);
    const uint8_t* names = Index->data() + kIndexHeader;
    while (lo < hi) {
      const uint32_t mid = lo + (hi - lo) / 2;
      if (std::memcmp(names + size_t{mid} * kIDSize, id.data(), kIDSize) < 0) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    return lo;
  }

  std::optional<uint32_t> find(const ObjectID& id) const {
    const uint32_t at = lowerBound(id);
    if (at < Count && nameAt(at) == id) return at;
    return std::nullopt;
  }

  std::optional<uint64_t> offsetAt(uint32_t i) const {
    const uint8_t* table = Index->data() + kIndexHeader + size_t{Count} * (kIDSize + 4);
    const uint32_t small = bigEndian32(table + size_t{i} * 4);
    if (!(small & 0x80000000u)) return small;
    const uint32_t large = small & 0x7fffffffu;
    if (large >= LargeOffsets) return std::nullopt;
    return bigEndian64(table + size_t{Count} * 4 + size_t{large} * 8);
  }

  // The pack's bytes once its header and trailing checksum agree with
  // the index.
  const MappedFile* data() {
    if (!DataChecked) {
      DataChecked = true;
      Data = MappedFile::map(PackPath);
      const uint8_t* indexEnd = Index->data() + Index->size();
      if (Data && (Data->size() < 12 + kIDSize || std::memcmp(Data->data(), "PACK", 4) != 0 ||
                   (bigEndian32(Data->data() + 4) != 2 && bigEndian32(Data->data() + 4) != 3) ||
                   bigEndian32(Data->data() + 8) != Count ||
                   std::memcmp(Data->data() + Data->size() - kIDSize, indexEnd - 2 * kIDSize, kIDSize) != 0)) {
        Data.reset();
      }
    }
    return Data.get();
  }
};

ObjectStore::ObjectStore(const ReadLimits& limits) : limits_(limits) {}

ObjectStore::~ObjectStore() = default;

bool ObjectStore::expired() const { return std::chrono::steady_clock::now() >= limits_.Deadline; }

bool ObjectStore::spend(uint64_t bytes) {
  if (bytes > left()) return false;
  spent_ += bytes;
  return true;
}

std::unique_ptr<ObjectStore> ObjectStore::open(const std::string& objectsDir, const ReadLimits& limits) {
  // Other object directories, another index of the packs, commits read
  // from a graph rather than their objects: git's reading may differ.
  for (std::string_view other : {"info/alternates", "info/commit-graph", "info/commit-graphs",
                                 "pack/multi-pack-index"}) {
    if (exists(joinPath(objectsDir, other))) return nullptr;
  }
  std::unique_ptr<ObjectStore> store(new ObjectStore(limits));
  store->dir_ = objectsDir;
  const std::string packDir = joinPath(objectsDir, "pack");
  // Only the names that make the store's layout: its packs, their
  // indexes and what marks them.
  std::vector<std::string> names;
  size_t listed = 0;
  const ListStatus status = listDirectory(packDir, [&](std::string_view name) {
    if ((++listed & 255) == 0 && store->expired()) return false;
    if (name.starts_with("tmp_")) return true;
    if (name.ends_with(".idx") || name.ends_with(".pack") || name.ends_with(".promisor")) {
      names.emplace_back(name);
    }
    return names.size() <= 3 * limits.Packs;
  });
  if (status == ListStatus::Failed) return nullptr;
  std::sort(names.begin(), names.end());
  auto has = [&names](const std::string& name) { return std::binary_search(names.begin(), names.end(), name); };
  for (const std::string& name : names) {
    // Objects a promisor remote may still have to fetch.
    if (name.ends_with(".promisor")) return nullptr;
    const bool index = name.ends_with(".idx");
    const std::string stem = name.substr(0, name.size() - (index ? 4 : 5));
    // A half of a pair is one git would skip, or a pack being written.
    if (!has(stem + (index ? ".pack" : ".idx"))) return nullptr;
    if (!index) continue;
    if (store->packs_.size() >= limits.Packs || store->expired()) return nullptr;
    std::unique_ptr<Pack> pack = Pack::open(joinPath(packDir, name), joinPath(packDir, stem + ".pack"));
    if (!pack) return nullptr;
    store->packs_.push_back(std::move(pack));
  }
  return store;
}

std::optional<GitObject> ObjectStore::read(const ObjectID& id) {
  if (++reads_ > limits_.Objects || expired()) return std::nullopt;
  std::optional<GitObject> object;
  bool packed = false;
  for (const std::unique_ptr<Pack>& pack : packs_) {
    if (std::optional<uint32_t> at = pack->find(id)) {
      std::optional<uint64_t> offset = pack->offsetAt(*at);
      if (!offset) return std::nullopt;
      object = readPacked(*pack, *offset, id);
      packed = true;
      break;
    }
  }
  // A packed object that cannot be read is left to git, which may find
  // another copy or fail.
  if (!packed) object = readLoose(id);
  if (!object || !matchesID(id, object->Type, object->Content)) return std::nullopt;
  return object;
}

std::optional<GitObject> ObjectStore::readLoose(const ObjectID& id) {
  const std::string hex = objectHex(id);
  std::unique_ptr<MappedFile> file = MappedFile::map(joinPath(joinPath(dir_, hex.substr(0, 2)), hex.substr(2)));
  // A file longer than any stream the budget's bytes make is not read
  // through.
  if (!file || file->size() > deflatedBound(left() + kLooseHeaderLimit)) return std::nullopt;
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) return std::nullopt;
  platform::ScopeExit end([&zs] { inflateEnd(&zs); });
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<uint8_t*>(file->data()));
  zs.avail_in = static_cast<uInt>(file->size());
  // "<type> <decimal size>\0<content>": the header first, so that a size
  // past the budget is refused before anything is built.
  char header[kLooseHeaderLimit];
  zs.next_out = reinterpret_cast<Bytef*>(header);
  zs.avail_out = sizeof header;
  int rc = Z_OK;
  while (rc == Z_OK && zs.avail_out > 0 && std::memchr(header, '\0', sizeof header - zs.avail_out) == nullptr) {
    const uInt before = zs.avail_in + zs.avail_out;
    rc = inflate(&zs, Z_NO_FLUSH);
    if (rc == Z_OK && zs.avail_in + zs.avail_out == before) return std::nullopt;
  }
  if (rc != Z_OK && rc != Z_STREAM_END) return std::nullopt;
  const std::string_view head(header, sizeof header - zs.avail_out);
  const size_t space = head.find(' ');
  const size_t nul = head.find('\0');
  if (space == std::string_view::npos || nul == std::string_view::npos || space > nul || nul == space + 1) {
    return std::nullopt;
  }
  GitObject object;
  object.Type = head.substr(0, space);
  if (object.Type != "commit" && object.Type != "tree" && object.Type != "blob" && object.Type != "tag") {
    return std::nullopt;
  }
  const std::string_view digits = head.substr(space + 1, nul - space - 1);
  if (digits.size() > 1 && digits[0] == '0') return std::nullopt;
  uint64_t size = 0;
  for (char c : digits) {
    if (c < '0' || c > '9' || size > left()) return std::nullopt;
    size = size * 10 + static_cast<uint64_t>(c - '0');
  }
  if (!spend(size)) return std::nullopt;
  const std::string_view begun = head.substr(nul + 1);
  if (begun.size() > size) return std::nullopt;
  // One byte more than announced: a longer stream shows.
  object.Content.resize(size + 1);
  std::memcpy(object.Content.data(), begun.data(), begun.size());
  size_t have = begun.size();
  if (rc != Z_STREAM_END) {
    zs.next_out = reinterpret_cast<Bytef*>(object.Content.data() + have);
    zs.avail_out = static_cast<uInt>(size + 1 - have);
    rc = inflate(&zs, Z_FINISH);
    have = size + 1 - zs.avail_out;
  }
  // The stream ends with the content and the file with the stream.
  if (rc != Z_STREAM_END || have != size || zs.avail_in != 0) return std::nullopt;
  object.Content.resize(size);
  return object;
}

std::optional<GitObject> ObjectStore::readPacked(Pack& pack, uint64_t offset, const ObjectID& id) {
  const MappedFile* file = pack.data();
  if (file == nullptr) return std::nullopt;
  const uint8_t* bytes = file->data();
  const uint64_t end = file->size() - kIDSize;
  // The chain of deltas down to its base, applied from the base up: on
  // the way down only their places and the sizes their headers give are
  // kept, so a long chain costs one delta at a time. A chain that comes
  // back to an entry or a name already met is a cycle, which git's own
  // reading follows without end.
  struct Step {
    uint64_t Data = 0;  // where the deflated delta starts
    uint64_t Size = 0;
    DeltaSizes Sizes;
  };
  std::vector<Step> deltas;
  std::set<uint64_t> offsets;
  std::set<ObjectID> names{id};
  Inflater inflater;
  auto from = [&](uint64_t at) { return std::string_view(reinterpret_cast<const char*>(bytes + at), end - at); };
  // Past the budget the chain is still walked, by its delta headers alone,
  // to tell whether git could build the object in its time at all.
  bool overBudget = false;
  uint64_t built = 0;  // what git builds on the way up
  auto gitCannotRead = [&]() -> std::optional<GitObject> {
    if (onlyCopy(pack, id)) gitCannotRead_ = true;
    return std::nullopt;
  };
  for (int depth = 0; depth <= limits_.DeltaDepth; ++depth) {
    if (offset < 12 || offset >= end || expired()) return std::nullopt;
    if (!offsets.insert(offset).second) return gitCannotRead();
    uint64_t at = offset;
    uint8_t c = bytes[at++];
    const int type = (c >> 4) & 7;
    uint64_t size = c & 15;
    for (int shift = 4; c & 0x80; shift += 7) {
      if (at >= end || shift > 57) return std::nullopt;
      c = bytes[at++];
      size += uint64_t{c & 0x7fu} << shift;
    }
    uint64_t base = 0;
    if (type == 6) {
      if (at >= end) return std::nullopt;
      c = bytes[at++];
      uint64_t back = c & 127;
      while (c & 128) {
        if (at >= end || back >= (uint64_t{1} << 56)) return std::nullopt;
        c = bytes[at++];
        back = ((back + 1) << 7) | (c & 127);
      }
      if (back == 0 || back > offset) return std::nullopt;
      base = offset - back;
    } else if (type == 7) {
      // The base of a delta by name is in the same pack.
      if (at + kIDSize > end) return std::nullopt;
      ObjectID baseID;
      std::memcpy(baseID.data(), bytes + at, kIDSize);
      at += kIDSize;
      if (!names.insert(baseID).second) return gitCannotRead();
      std::optional<uint32_t> found = pack.find(baseID);
      if (!found) return std::nullopt;
      std::optional<uint64_t> baseOffset = pack.offsetAt(*found);
      if (!baseOffset) return std::nullopt;
      base = *baseOffset;
    }
    // An entry announcing more than is left is not inflated.
    if (!overBudget && !spend(size)) overBudget = true;
    if (type == 6 || type == 7) {
      // Nor is a result built that would pass the budget. Two sizes of
      // at most ten bytes each start a delta.
      std::optional<std::string> head = inflater.prefix(from(at), size, 20);
      std::optional<DeltaSizes> sizes = head ? deltaSizes(*head) : std::nullopt;
      if (!sizes) return std::nullopt;
      if (sizes->To > limits_.Unbuildable - built) return gitCannotRead();
      built += sizes->To;
      if (!overBudget && !spend(sizes->To)) overBudget = true;
      if (!overBudget) deltas.push_back({at, size, *sizes});
      offset = base;
      continue;
    }
    // The chain ends at a base git can build on within its time.
    if (overBudget) return std::nullopt;
    const char* name = typeName(type);
    std::optional<std::string> content = inflater.exactly(from(at), size);
    if (name == nullptr || !content) return std::nullopt;
    GitObject object{name, std::move(*content)};
    for (auto delta = deltas.rbegin(); delta != deltas.rend(); ++delta) {
      if (expired()) return std::nullopt;
      std::optional<std::string> data = inflater.exactly(from(delta->Data), delta->Size);
      if (!data) return std::nullopt;
      std::optional<std::string> next = applyDelta(object.Content, *data, delta->Sizes);
      if (!next) return std::nullopt;
      object.Content = std::move(*next);
    }
    return object;
  }
  return std::nullopt;
}

bool ObjectStore::onlyCopy(const Pack& pack, const ObjectID& id) const {
  for (const std::unique_ptr<Pack>& other : packs_) {
    if (other.get() != &pack && other->find(id)) return false;
  }
  const std::string hex = objectHex(id);
  return !exists(joinPath(joinPath(dir_, hex.substr(0, 2)), hex.substr(2)));
}

std::optional<size_t> ObjectStore::abbreviationLength(const ObjectID& id) {
  // On the order of 2^bits objects make a collision likely at 2^(bits/2),
  // four bits per digit; loose objects are not counted.
  uint64_t count = 0;
  for (const std::unique_ptr<Pack>& pack : packs_) count += pack->Count;
  const size_t bits = count == 0 ? 0 : static_cast<size_t>(64 - __builtin_clzll(count));
  size_t length = std::max<size_t>(7, (bits + 1) / 2);
  auto extend = [&](const ObjectID& other) {
    if (other == id) return;
    const size_t shared = commonHexDigits(id, other);
    if (shared < 32 && shared >= length) length = shared + 1;
  };
  // Within a pack the nearest names share the longest prefix.
  for (const std::unique_ptr<Pack>& pack : packs_) {
    if (pack->Count == 0) continue;
    const uint32_t at = pack->lowerBound(id);
    const bool match = at < pack->Count && pack->nameAt(at) == id;
    if (!match && at < pack->Count) extend(pack->nameAt(at));
    if (match && at + 1 < pack->Count) extend(pack->nameAt(at + 1));
    if (at > 0) extend(pack->nameAt(at - 1));
  }
  const std::string hex = objectHex(id);
  size_t listed = 0;
  const ListStatus status = listDirectory(joinPath(dir_, hex.substr(0, 2)), [&](std::string_view name) {
    if ((++listed & 255) == 0 && expired()) return false;
    if (name.size() != 2 * kIDSize - 2) return true;
    // git reads such a name as an object's too.
    if (std::any_of(name.begin(), name.end(), upperHex)) return false;
    if (std::optional<ObjectID> other = ParseObjectID(hex.substr(0, 2) + std::string(name))) extend(*other);
    return true;
  });
  if (status == ListStatus::Failed) return std::nullopt;
  return length;
}

}  // namespace quarn::gitobjects
