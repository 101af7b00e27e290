// git's object store read as files: loose objects, packs and deltas.

#include "agent/runtime/git_objects_internal.h"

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

#include "platform/crypto/crypto.h"
#include "platform/file/file.h"
#include "platform/path/path.h"
#include "platform/scope/scope_exit.h"

namespace quarn::runtime {

namespace {

// Larger objects (and longer delta chains) are not those of a commit
// walk: they are left to git.
constexpr size_t kObjectLimit = 64 << 20;
// Bounds the compressed file on disk, while kObjectLimit bounds what comes out of it.
constexpr size_t kLooseFileLimit = 64 << 20;
constexpr int kDeltaChainLimit = 10000;
constexpr size_t kIDSize = 20;
// Four bytes of magic, four of version and 256 four-byte counts: 1032 bytes before the first name.
constexpr size_t kIndexHeader = 8 + 256 * 4;

// Upper-case digits give -1 too, so parseGitObjectID accepts lower case only; upperHex finds the
// others.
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

// The number of leading hex digits |a| and |b| share.
size_t commonHexDigits(const GitObjectID& a, const GitObjectID& b) {
  size_t n = 0;
  for (size_t i = 0; i < kIDSize; ++i) {
    if (a[i] == b[i]) {
      n += 2;
      continue;
    }
    // The high half of a byte is its first digit: 0xab and 0xac differ as bytes but still share
    // the "a".
    if ((a[i] >> 4) == (b[i] >> 4)) ++n;
    break;
  }
  return n;
}

// Type numbers of pack entries. The delta types 6 and 7 have no name here, because readPacked
// resolves them to their base's type first.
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
bool matchesID(const GitObjectID& id, std::string_view type, std::string_view content) {
  // An object's id is the SHA-1 of "<type> <size>", a NUL and the content, so packed objects are
  // put back into that form too. The 24 spare bytes hold the space, the NUL and up to 20 digits.
  std::string whole;
  whole.reserve(type.size() + 24 + content.size());
  whole.append(type).append(" ").append(std::to_string(content.size()));
  whole.push_back('\0');
  whole.append(content);
  return platform::SHA1(whole) == id;
}

// One zlib stream of exactly |size| bytes at the start of |in|.
std::optional<std::string> inflateExactly(std::string_view in, size_t size) {
  if (size > kObjectLimit) return std::nullopt;
  // The spare byte exposes a stream longer than |size|: it writes into that byte and then fails
  // the total_out test. It also keeps the buffer non-empty for an empty object.
  std::string out(size + 1, '\0');
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) return std::nullopt;
  platform::ScopeExit end([&zs] { inflateEnd(&zs); });
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  // zlib counts its input in uInt, so a longer tail of a pack is cut to UINT_MAX instead of
  // wrapping. Input left after the stream is fine here, as further pack entries follow it.
  zs.avail_in = static_cast<uInt>(std::min<size_t>(in.size(), UINT_MAX));
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  if (inflate(&zs, Z_FINISH) != Z_STREAM_END || zs.total_out != size) return std::nullopt;
  out.resize(size);
  return out;
}

// A whole zlib stream that must use all of |in|.
std::optional<std::string> inflateAll(std::string_view in) {
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) return std::nullopt;
  platform::ScopeExit end([&zs] { inflateEnd(&zs); });
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  std::string out;
  for (;;) {
    const size_t have = out.size();
    // Tested before each growth, so the output can pass the limit by at most one 64 KiB step.
    if (have > kObjectLimit) return std::nullopt;
    out.resize(have + (64 << 10));
    zs.next_out = reinterpret_cast<Bytef*>(out.data() + have);
    zs.avail_out = static_cast<uInt>(out.size() - have);
    const int rc = inflate(&zs, Z_NO_FLUSH);
    // Drops the part zlib did not fill, which makes out.size() the next write position.
    out.resize(out.size() - zs.avail_out);
    if (rc == Z_STREAM_END) return zs.avail_in == 0 ? std::optional<std::string>(std::move(out)) : std::nullopt;
    // Output room left over with no input remaining means the stream was cut short; looping again
    // would make no progress. A full output buffer may still have data pending, so that case goes
    // round again.
    if (rc != Z_OK || (zs.avail_in == 0 && zs.avail_out != 0)) return std::nullopt;
  }
}

// A size of a delta's header.
std::optional<uint64_t> deltaSize(std::string_view delta, size_t& at) {
  // Seven bits per byte, lowest group first, with the top bit set while more follow: 0x90 0x01 is
  // 16 + (1 << 7) = 144. |at| is left on the byte after the size.
  uint64_t value = 0;
  for (int shift = 0; at < delta.size() && shift < 64; shift += 7) {
    const uint8_t c = static_cast<uint8_t>(delta[at++]);
    value |= uint64_t{c & 0x7fu} << shift;
    if (!(c & 0x80)) return value;
  }
  return std::nullopt;
}

// |base| with |delta| applied: copies from the base and inserted bytes.
std::optional<std::string> applyDelta(std::string_view base, std::string_view delta) {
  size_t at = 0;
  std::optional<uint64_t> from = deltaSize(delta, at);
  std::optional<uint64_t> to = deltaSize(delta, at);
  // The delta records the length of the base it was made from, so a base of another length is
  // refused before anything is copied.
  if (!from || !to || *from != base.size() || *to > kObjectLimit) return std::nullopt;
  std::string out;
  out.reserve(*to);
  while (at < delta.size()) {
    const uint8_t op = static_cast<uint8_t>(delta[at++]);
    // A copy: the low four bits of |op| tell which offset bytes follow, the next three which size
    // bytes, and absent ones count as zero. For 0x91 0x0a 0x05 the offset is 10 and the size 5,
    // copying bytes 10 to 14 of the base.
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
      // The format writes a copy of 65536 bytes as size zero.
      if (size == 0) size = 0x10000;
      // The offset is below 2^32 and the size below 2^24, so the 64-bit sum cannot wrap. Both ends
      // are checked before the append.
      if (offset + size > base.size() || out.size() + size > *to) return std::nullopt;
      out.append(base.substr(offset, size));
    } else if (op != 0) {
      // An insert: |op| is itself the number of literal bytes that follow, 1 to 127.
      if (at + op > delta.size() || out.size() + op > *to) return std::nullopt;
      out.append(delta.substr(at, op));
      at += op;
    } else {
      // Opcode zero is reserved in the delta format.
      return std::nullopt;
    }
  }
  if (out.size() != *to) return std::nullopt;
  return out;
}

// A file mapped read-only for as long as it lives.
class MappedFile {
 public:
  static std::unique_ptr<MappedFile> map(const std::string& path) {
    // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return nullptr;
    // The mapping outlives the descriptor, so the file can be closed on every way out.
    platform::ScopeExit close([fd] { ::close(fd); });
    struct stat st {};
    // An empty file is refused here because mmap rejects a length of zero.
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

 private:
  MappedFile(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  const uint8_t* data_;
  size_t size_;
};

enum class ListStatus { Listed, Missing, Failed };

// The names in |dir|, without "." and "..".
ListStatus listDirectory(const std::string& dir, std::vector<std::string>& names) {
  DIR* d = ::opendir(dir.c_str());
  // A missing directory is told apart from an unreadable one, so that callers can take the former
  // as empty and give up on the latter.
  if (d == nullptr) return errno == ENOENT ? ListStatus::Missing : ListStatus::Failed;
  platform::ScopeExit close([d] { ::closedir(d); });
  // readdir returns null both at the end and on an error; only errno, cleared beforehand, tells
  // which.
  errno = 0;
  while (const dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  return errno == 0 ? ListStatus::Listed : ListStatus::Failed;
}

// Any failure other than ENOENT counts as existing, and so does a dangling link. The doubt thus
// falls on the side where GitObjectStore::open declines the directory.
bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}

}  // namespace

std::optional<GitObjectID> parseGitObjectID(std::string_view hex) {
  if (hex.size() != 2 * kIDSize) return std::nullopt;
  GitObjectID id{};
  for (size_t i = 0; i < kIDSize; ++i) {
    const int hi = hexValue(hex[2 * i]);
    const int lo = hexValue(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    id[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return id;
}

std::string gitObjectHex(const GitObjectID& id) { return platform::HexEncode(id); }

// A pack and its version-2 index: object names sorted, their offsets in
// the pack (past 2 GiB through a table of 64-bit ones).
struct GitObjectStore::Pack {
  std::string PackPath;
  std::unique_ptr<MappedFile> Index;
  std::unique_ptr<MappedFile> Data;  // mapped and checked at its first read
  // Set at the first attempt, even a failed one, so a bad pack is not mapped again on each read.
  bool DataChecked = false;
  uint32_t Count = 0;
  // The number of entries in the table of 64-bit offsets, worked out from the file's size in open.
  size_t LargeOffsets = 0;

  static std::unique_ptr<Pack> open(const std::string& indexPath, std::string packPath) {
    auto pack = std::make_unique<Pack>();
    pack->PackPath = std::move(packPath);
    pack->Index = MappedFile::map(indexPath);
    // The smallest index has no objects: the header plus two checksums, 1072 bytes. This must come
    // before the header is read.
    if (!pack->Index || pack->Index->size() < kIndexHeader + 2 * kIDSize) return nullptr;
    const uint8_t* d = pack->Index->data();
    if (std::memcmp(d, "\377tOc", 4) != 0 || bigEndian32(d + 4) != 2) return nullptr;
    uint32_t last = 0;
    for (int i = 0; i < 256; ++i) {
      const uint32_t n = bigEndian32(d + 8 + 4 * i);
      // Each count covers all names up to that first byte, so the counts cannot fall. lowerBound
      // relies on this to keep its range ordered and within Count.
      if (n < last) return nullptr;
      last = n;
    }
    pack->Count = last;
    // Each object takes 20 bytes of name, 4 of CRC and 4 of offset. Three objects need 1032 + 84 +
    // 40 = 1156 bytes, so an index of 1164 holds one 64-bit offset.
    const uint64_t minimum = kIndexHeader + uint64_t{last} * (kIDSize + 8) + 2 * kIDSize;
    const uint64_t size = pack->Index->size();
    if (size < minimum || (size - minimum) % 8 != 0) return nullptr;
    pack->LargeOffsets = (size - minimum) / 8;
    // The first object sits right behind the pack's header and never needs a 64-bit offset, hence
    // at most one fewer than the objects. Zero is handled apart because last - 1 would wrap.
    if (last == 0 ? pack->LargeOffsets != 0 : pack->LargeOffsets > last - 1) return nullptr;
    return pack;
  }

  GitObjectID nameAt(uint32_t i) const {
    GitObjectID id;
    std::memcpy(id.data(), Index->data() + kIndexHeader + size_t{i} * kIDSize, kIDSize);
    return id;
  }

  // The first position whose name is not below |id|.
  uint32_t lowerBound(const GitObjectID& id) const {
    const uint8_t* fan = Index->data() + 8;
    // The fan-out entry for a byte counts the names starting with that byte or a lower one. Names
    // sharing the id's first byte therefore lie between the previous entry and its own, and byte 0
    // has no previous entry.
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

  std::optional<uint32_t> find(const GitObjectID& id) const {
    const uint32_t at = lowerBound(id);
    // lowerBound may return Count, or the position of a greater name, so both are ruled out before
    // it counts as found.
    if (at < Count && nameAt(at) == id) return at;
    return std::nullopt;
  }

  std::optional<uint64_t> offsetAt(uint32_t i) const {
    // The offsets come after all the names and all the four-byte CRCs.
    const uint8_t* table = Index->data() + kIndexHeader + size_t{Count} * (kIDSize + 4);
    const uint32_t small = bigEndian32(table + size_t{i} * 4);
    // With the top bit set, the rest is a position in the 64-bit table: 0x80000002 means its third
    // entry. That position comes from the file and is checked before use.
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
      // A pack has at least a 12-byte header and a 20-byte checksum. Its checksum is compared with
      // the copy stored in the index, which ties the two files together, but is not recomputed;
      // the content is checked object by object in read.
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

// Defined here because destroying the packs needs the complete Pack type.
GitObjectStore::~GitObjectStore() = default;

std::unique_ptr<GitObjectStore> GitObjectStore::open(const std::string& objectsDir) {
  // Other object directories, another index of the packs, commits read
  // from a graph rather than their objects: git's reading may differ.
  for (std::string_view other : {"info/alternates", "info/commit-graph", "info/commit-graphs",
                                 "pack/multi-pack-index"}) {
    if (exists(platform::Join(objectsDir, other))) return nullptr;
  }
  std::unique_ptr<GitObjectStore> store(new GitObjectStore());
  store->dir_ = objectsDir;
  const std::string packDir = platform::Join(objectsDir, "pack");
  std::vector<std::string> names;
  const ListStatus listed = listDirectory(packDir, names);
  // A missing pack directory is accepted: the store then has loose objects only.
  if (listed == ListStatus::Failed) return nullptr;
  // The binary search in |has| needs the names sorted.
  std::sort(names.begin(), names.end());
  auto has = [&names](const std::string& name) { return std::binary_search(names.begin(), names.end(), name); };
  for (const std::string& name : names) {
    if (name.starts_with("tmp_")) continue;
    // Objects a promisor remote may still have to fetch.
    if (name.ends_with(".promisor")) return nullptr;
    const bool index = name.ends_with(".idx");
    const bool data = name.ends_with(".pack");
    if (!index && !data) continue;
    const std::string stem = name.substr(0, name.size() - (index ? 4 : 5));
    // A half of a pair is one git would skip, or a pack being written.
    if (!has(stem + (index ? ".pack" : ".idx"))) return nullptr;
    // A .pack was only checked for its partner. The pair is opened at its .idx name, and so just
    // once.
    if (!index) continue;
    std::unique_ptr<Pack> pack = Pack::open(platform::Join(packDir, name), platform::Join(packDir, stem + ".pack"));
    // One unusable index turns down the whole store; skipping it would make its objects look
    // absent.
    if (!pack) return nullptr;
    store->packs_.push_back(std::move(pack));
  }
  return store;
}

std::optional<GitObject> GitObjectStore::read(const GitObjectID& id) {
  std::optional<GitObject> object;
  for (const std::unique_ptr<Pack>& pack : packs_) {
    // The first pack that lists the id decides, and the others are not tried. If its entry cannot
    // be read, the loose copy is the fallback, but a bad offset ends the lookup at once.
    if (std::optional<uint32_t> at = pack->find(id)) {
      std::optional<uint64_t> offset = pack->offsetAt(*at);
      if (!offset) return std::nullopt;
      object = readPacked(*pack, *offset);
      break;
    }
  }
  if (!object) object = readLoose(id);
  // Packed and loose results both pass the hash test, so a damaged object comes back as nullopt.
  if (!object || !matchesID(id, object->Type, object->Content)) return std::nullopt;
  return object;
}

std::optional<GitObject> GitObjectStore::readLoose(const GitObjectID& id) {
  const std::string hex = gitObjectHex(id);
  // The first two hex digits name the directory and the other 38 the file.
  auto file = platform::ReadRegularFile(platform::Join(platform::Join(dir_, hex.substr(0, 2)), hex.substr(2)),
                                        kLooseFileLimit);
  if (!file) return std::nullopt;
  std::optional<std::string> whole = inflateAll(*file);
  if (!whole) return std::nullopt;
  // "<type> <decimal size>\0<content>"
  const size_t space = whole->find(' ');
  const size_t nul = whole->find('\0');
  if (space == std::string::npos || nul == std::string::npos || space > nul || nul == space + 1) {
    return std::nullopt;
  }
  GitObject object;
  object.Type = whole->substr(0, space);
  if (object.Type != "commit" && object.Type != "tree" && object.Type != "blob" && object.Type != "tag") {
    return std::nullopt;
  }
  const std::string_view digits = std::string_view(*whole).substr(space + 1, nul - space - 1);
  // A size has a single spelling: "0" is accepted, "012" is not.
  if (digits.size() > 1 && digits[0] == '0') return std::nullopt;
  uint64_t size = 0;
  for (char c : digits) {
    // Testing the limit before the multiplication keeps a long run of digits from overflowing
    // |size|.
    if (c < '0' || c > '9' || size > kObjectLimit) return std::nullopt;
    size = size * 10 + static_cast<uint64_t>(c - '0');
  }
  if (size != whole->size() - nul - 1) return std::nullopt;
  object.Content = whole->substr(nul + 1);
  return object;
}

std::optional<GitObject> GitObjectStore::readPacked(Pack& pack, uint64_t offset) {
  const MappedFile* file = pack.data();
  if (file == nullptr) return std::nullopt;
  const uint8_t* bytes = file->data();
  // The trailing checksum is not entry data, so no entry may start in it or read into it.
  const uint64_t end = file->size() - kIDSize;
  // The chain of deltas down to its base, applied from the base up.
  std::vector<std::string> deltas;
  // Each round reads one entry: a delta moves |offset| to its base, anything else ends the chain.
  // The limit also stops deltas by name that refer to each other in a circle.
  for (int depth = 0; depth <= kDeltaChainLimit; ++depth) {
    if (offset < 12 || offset >= end) return std::nullopt;
    uint64_t at = offset;
    uint8_t c = bytes[at++];
    const int type = (c >> 4) & 7;
    // The first byte holds the type in bits 4 to 6 and the low four bits of the size; later bytes
    // add seven bits each. 0x95 0x0a is type 1 with size 5 + (10 << 4) = 165.
    uint64_t size = c & 15;
    for (int shift = 4; c & 0x80; shift += 7) {
      // Seven bits shifted by at most 57 still fit in 64.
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
        // Highest group first, with one added at every continuation: 0x81 0x00 gives (1 + 1) << 7
        // = 256. The bound of 2^56 above keeps the shift from overflowing.
        back = ((back + 1) << 7) | (c & 127);
      }
      // Zero would make the entry its own base, and a distance beyond |offset| would wrap below
      // zero.
      if (back == 0 || back > offset) return std::nullopt;
      base = offset - back;
    } else if (type == 7) {
      // The base of a delta by name is in the same pack.
      if (at + kIDSize > end) return std::nullopt;
      GitObjectID baseID;
      std::memcpy(baseID.data(), bytes + at, kIDSize);
      at += kIDSize;
      std::optional<uint32_t> found = pack.find(baseID);
      if (!found) return std::nullopt;
      std::optional<uint64_t> baseOffset = pack.offsetAt(*found);
      if (!baseOffset) return std::nullopt;
      base = *baseOffset;
    }
    // For a delta, |size| is the length of the inflated delta itself, not of the object it
    // produces.
    std::optional<std::string> content =
        inflateExactly(std::string_view(reinterpret_cast<const char*>(bytes + at), end - at), size);
    if (!content) return std::nullopt;
    if (type == 6 || type == 7) {
      deltas.push_back(std::move(*content));
      offset = base;
      continue;
    }
    const char* name = typeName(type);
    if (name == nullptr) return std::nullopt;
    GitObject object{name, std::move(*content)};
    // Deltas were collected from the wanted object downwards, so the last one applies to the base
    // and the first one yields the result. The type stays that of the base.
    for (auto delta = deltas.rbegin(); delta != deltas.rend(); ++delta) {
      std::optional<std::string> next = applyDelta(object.Content, *delta);
      if (!next) return std::nullopt;
      object.Content = std::move(*next);
    }
    return object;
  }
  return std::nullopt;
}

std::optional<size_t> GitObjectStore::abbreviationLength(const GitObjectID& id) {
  // On the order of 2^bits objects make a collision likely at 2^(bits/2),
  // four bits per digit; loose objects are not counted.
  uint64_t count = 0;
  for (const std::unique_ptr<Pack>& pack : packs_) count += pack->Count;
  // The bit length of |count|, with zero kept away from __builtin_clzll, which is undefined for
  // it. 100000 objects take 17 bits and so start at 9 digits; small stores start at 7.
  const size_t bits = count == 0 ? 0 : static_cast<size_t>(64 - __builtin_clzll(count));
  size_t length = std::max<size_t>(7, (bits + 1) / 2);
  auto extend = [&](const GitObjectID& other) {
    // The same object may be stored both loose and in several packs, which is no collision.
    if (other == id) return;
    const size_t shared = commonHexDigits(id, other);
    // Sharing 9 digits when the length is 7 raises it to 10, the first digit that tells the two
    // apart.
    if (shared < 32 && shared >= length) length = shared + 1;
  };
  // Within a pack the nearest names share the longest prefix.
  for (const std::unique_ptr<Pack>& pack : packs_) {
    if (pack->Count == 0) continue;
    const uint32_t at = pack->lowerBound(id);
    const bool match = at < pack->Count && pack->nameAt(at) == id;
    // Without a match, |at| is already the nearest greater name; with one, that neighbour is a
    // place further on.
    if (!match && at < pack->Count) extend(pack->nameAt(at));
    if (match && at + 1 < pack->Count) extend(pack->nameAt(at + 1));
    if (at > 0) extend(pack->nameAt(at - 1));
  }
  const std::string hex = gitObjectHex(id);
  std::vector<std::string> names;
  // Only this directory can hold loose objects that share more than the first two digits. If it is
  // missing, nothing is added.
  const ListStatus listed = listDirectory(platform::Join(dir_, hex.substr(0, 2)), names);
  // An unlisted name might collide, so no length is given.
  if (listed == ListStatus::Failed) return std::nullopt;
  for (const std::string& name : names) {
    if (name.size() != 2 * kIDSize - 2) continue;
    // git reads such a name as an object's too.
    if (std::any_of(name.begin(), name.end(), upperHex)) return std::nullopt;
    if (std::optional<GitObjectID> other = parseGitObjectID(hex.substr(0, 2) + name)) extend(*other);
  }
  return length;
}

}  // namespace quarn::runtime
