#pragma once

// git's object files made by hand, for the tests and the fuzz driver of
// their reader: loose objects, pack entries (whole, deltas, or any bytes
// at all) and a pack with its version-2 index. Only the standard library,
// zlib and the digests, so that the fuzz driver builds with it alone.

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/crypto/digest.h"

namespace quarn::testing::gitpacks {

using Name = std::array<uint8_t, 20>;

inline constexpr std::string_view kEmptyTree = "4b825dc642cb6eb9a060e54bf8d69288fbee4904";

inline std::string deflated(std::string_view data) {
  z_stream zs{};
  // Small data gets a small window: setting a large one up costs more
  // than compressing it.
  const bool small = data.size() < 4096;
  deflateInit2(&zs, 6, Z_DEFLATED, small ? 9 : 15, small ? 1 : 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&zs, static_cast<uLong>(data.size())), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// "<type> <size>\0<content>": what a name is the digest of, and what a
// loose file holds deflated.
inline std::string framed(std::string_view type, std::string_view content) {
  std::string whole(type);
  whole += ' ' + std::to_string(content.size());
  whole.push_back('\0');
  whole.append(content);
  return whole;
}

inline Name nameOf(std::string_view type, std::string_view content) {
  return platform::SHA1(framed(type, content));
}

inline std::string hexOf(const Name& name) { return platform::HexEncode(name); }

inline std::string bytesOf(const Name& name) {
  return std::string(reinterpret_cast<const char*>(name.data()), name.size());
}

// The path below the objects directory of a loose object.
inline std::string loosePath(const Name& name) {
  const std::string hex = hexOf(name);
  return hex.substr(0, 2) + "/" + hex.substr(2);
}

// A commit of the empty tree, by one author at |seconds|.
inline std::string commitText(std::string_view message, const std::vector<Name>& parents = {}, int seconds = 1000) {
  std::string text = "tree " + std::string(kEmptyTree) + "\n";
  for (const Name& p : parents) text += "parent " + hexOf(p) + "\n";
  const std::string who = "A U Thor <a@example.com> " + std::to_string(seconds) + " +0000\n";
  text += "author " + who + "committer " + who + "\n";
  text.append(message);
  return text;
}

// A pack entry's header: type and size, four bits then seven at a time.
inline std::string entryHeader(int type, uint64_t size) {
  std::string out;
  uint8_t c = static_cast<uint8_t>((type << 4) | (size & 15));
  size >>= 4;
  while (size != 0) {
    out.push_back(static_cast<char>(c | 0x80));
    c = size & 0x7f;
    size >>= 7;
  }
  out.push_back(static_cast<char>(c));
  return out;
}

// An offset delta's distance back to its base.
inline std::string offsetBack(uint64_t back) {
  std::string out(1, static_cast<char>(back & 127));
  while (back >>= 7) {
    --back;
    out.insert(out.begin(), static_cast<char>(0x80 | (back & 127)));
  }
  return out;
}

// A size of a delta's header.
inline std::string deltaSize(uint64_t n) {
  std::string out;
  do {
    const uint8_t c = n & 0x7f;
    n >>= 7;
    out.push_back(static_cast<char>(c | (n != 0 ? 0x80 : 0)));
  } while (n != 0);
  return out;
}

// A delta that copies the whole of a base of |size| bytes.
inline std::string copyAll(uint64_t size) {
  std::string delta = deltaSize(size) + deltaSize(size);
  for (uint64_t at = 0; at < size;) {
    const uint64_t n = std::min<uint64_t>(size - at, 0xffffff);
    delta.push_back(static_cast<char>(0xff));
    for (int i = 0; i < 4; ++i) delta.push_back(static_cast<char>((at >> (8 * i)) & 0xff));
    for (int i = 0; i < 3; ++i) delta.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
    at += n;
  }
  return delta;
}

// A delta making |target| from |base|: their common start copied, the
// rest inserted.
inline std::string deltaFrom(std::string_view base, std::string_view target) {
  std::string delta = deltaSize(base.size()) + deltaSize(target.size());
  size_t common = 0;
  while (common < std::min<size_t>({base.size(), target.size(), 0xff}) && base[common] == target[common]) ++common;
  if (common > 0) delta += std::string{static_cast<char>(0x80 | 0x10), static_cast<char>(common)};
  for (size_t at = common; at < target.size(); at += 127) {
    const std::string_view part = target.substr(at, 127);
    delta.push_back(static_cast<char>(part.size()));
    delta.append(part);
  }
  return delta;
}

// One entry of a pack, named in its index as |ID|.
struct Entry {
  Name ID{};
  std::string Bytes;  // header and data
};

inline void putBig32(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xff));
}

// A pack made entry by entry; each add answers the entry's position.
// Types: 1..4 whole objects, 6 a delta by offset, 7 by name.
class PackWriter {
 public:
  size_t add(Entry entry) {
    offsets_.push_back(end_);
    end_ += entry.Bytes.size();
    entries_.push_back(std::move(entry));
    return entries_.size() - 1;
  }
  size_t addWhole(int type, std::string_view typeName, std::string_view content) {
    return add({nameOf(typeName, content), entryHeader(type, content.size()) + deflated(content)});
  }
  size_t addNameDelta(const Name& name, const Name& base, std::string_view delta) {
    return add({name, entryHeader(7, delta.size()) + bytesOf(base) + deflated(delta)});
  }
  // On the entry at |base|; at the position it takes itself, on itself.
  size_t addOffsetDelta(const Name& name, size_t base, std::string_view delta) {
    return addDeflatedOffsetDelta(name, base, delta.size(), deflated(delta));
  }
  // The same of a delta of |size| bytes already deflated.
  size_t addDeflatedOffsetDelta(const Name& name, size_t base, uint64_t size, std::string_view data) {
    const uint64_t from = base < offsets_.size() ? offsets_[base] : end_;
    return add({name, entryHeader(6, size) + offsetBack(end_ - from) + std::string(data)});
  }
  const std::vector<Entry>& entries() const { return entries_; }
  uint64_t bytes() const { return end_; }
  Entry& at(size_t i) { return entries_[i]; }

  // The pack and its version-2 index.
  std::pair<std::string, std::string> files() const {
    std::string pack = "PACK";
    pack.reserve(end_ + 20);
    putBig32(pack, 2);
    putBig32(pack, static_cast<uint32_t>(entries_.size()));
    std::vector<std::pair<Name, uint32_t>> names;
    for (const Entry& e : entries_) {
      names.emplace_back(e.ID, static_cast<uint32_t>(pack.size()));
      pack += e.Bytes;
    }
    const Name sum = platform::SHA1(pack);
    pack += bytesOf(sum);
    std::sort(names.begin(), names.end());
    std::string index = "\377tOc";
    index.reserve(8 + 256 * 4 + names.size() * 28 + 40);
    putBig32(index, 2);
    size_t below = 0;
    for (int b = 0; b < 256; ++b) {
      while (below < names.size() && names[below].first[0] <= b) ++below;
      putBig32(index, static_cast<uint32_t>(below));
    }
    for (const auto& n : names) index += bytesOf(n.first);
    for (size_t i = 0; i < names.size(); ++i) putBig32(index, 0);
    for (const auto& n : names) putBig32(index, n.second & 0x7fffffffu);
    index += bytesOf(sum);
    index += bytesOf(platform::SHA1(index));
    return {std::move(pack), std::move(index)};
  }

 private:
  std::vector<Entry> entries_;
  std::vector<uint64_t> offsets_;
  uint64_t end_ = 12;
};

// A pack of |entries| as they are.
inline PackWriter packOf(std::vector<Entry> entries) {
  PackWriter pack;
  for (Entry& e : entries) pack.add(std::move(e));
  return pack;
}

// A chain of |depth| offset deltas over |commit|, each copying the whole
// of the one before; the last is named as the commit.
inline PackWriter deltaChain(const std::string& commit, int depth) {
  PackWriter pack;
  pack.addWhole(1, "commit", commit);
  pack.at(0).ID = nameOf("blob", "base");
  const std::string delta = copyAll(commit.size());
  const std::string data = deflated(delta);
  for (int i = 1; i <= depth; ++i) {
    pack.addDeflatedOffsetDelta(i == depth ? nameOf("commit", commit) : nameOf("blob", std::to_string(i)), i - 1,
                                delta.size(), data);
  }
  return pack;
}

}  // namespace quarn::testing::gitpacks
