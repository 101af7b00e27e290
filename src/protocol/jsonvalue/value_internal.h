#pragma once

// Node layouts and helpers shared by the jsonvalue sources; not for other
// modules.

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "protocol/jsonvalue/tree.h"

namespace quarn::jsonvalue::detail {

// Whether a container's subtree may hold typed lists, which some copies
// convert. kUnknown is resolved (and cached) on demand; kTyped may be a
// conservative answer.
enum TypedState : uint8_t { kStateUnknown = 0, kStateClean = 1, kStateTyped = 2 };

struct StringNode : Node {
  explicit StringNode(std::string_view s) : text(s) {}
  explicit StringNode(std::string&& s) : text(std::move(s)) {}
  std::string text;
};

// A string stored right after the header: one allocation.
struct FlatStringNode : Node {
  uint32_t size;
  char* data() noexcept { return reinterpret_cast<char*>(this + 1); }
  const char* data() const noexcept { return reinterpret_cast<const char*>(this + 1); }
  std::string_view view() const noexcept { return std::string_view(data(), size); }
  static FlatStringNode* Make(std::string_view s);
  static void Free(FlatStringNode* n) noexcept;
};

// The members of an object or items of a list: a vector-like array whose
// first buffer is the storage right after it, allocated together with its
// node (or placed with it in a parsed document's block). When it grows past that
// buffer the elements move to the heap and the first word of the inline
// storage points at them, so a node must leave room for at least that word
// (InlineBytes).
template <class T>
class InlineArray {
 public:
  InlineArray() = default;
  InlineArray(const InlineArray&) = delete;
  InlineArray& operator=(const InlineArray&) = delete;
  ~InlineArray() {
    clear();
    if (heap_) ::operator delete(static_cast<void*>(data()));
  }

  // Bytes a node reserves after the array for |capacity| inline elements.
  static constexpr size_t InlineBytes(size_t capacity) noexcept {
    return capacity * sizeof(T) < sizeof(T*) ? sizeof(T*) : capacity * sizeof(T);
  }
  // The inline buffer holds |capacity| elements; only while empty.
  void SetInline(size_t capacity) noexcept { cap_ = static_cast<uint32_t>(capacity); }
  // Filling a new node at once: the inline buffer to construct elements in,
  // then their number.
  T* InlineSlots() noexcept { return inlineData(); }
  void SetFilled(size_t n) noexcept { size_ = static_cast<uint32_t>(n); }

  size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  T* data() noexcept { return heap_ ? heapData() : inlineData(); }
  const T* data() const noexcept { return const_cast<InlineArray*>(this)->data(); }
  T* begin() noexcept { return data(); }
  T* end() noexcept { return data() + size_; }
  const T* begin() const noexcept { return data(); }
  const T* end() const noexcept { return data() + size_; }
  T& operator[](size_t i) noexcept { return data()[i]; }
  const T& operator[](size_t i) const noexcept { return data()[i]; }
  T& back() noexcept { return data()[size_ - 1]; }

  void reserve(size_t n) {
    if (n > cap_) grow(n);
  }
  void push_back(T&& m) {
    if (size_ == cap_) grow(cap_ < 4 ? 4 : size_t{cap_} * 2);
    new (data() + size_) T(std::move(m));
    ++size_;
  }
  T* insert(T* pos, T&& m) {
    const size_t i = static_cast<size_t>(pos - data());
    if (size_ == cap_) grow(cap_ < 4 ? 4 : size_t{cap_} * 2);
    T* d = data();
    if (i == size_) {
      new (d + size_) T(std::move(m));
    } else {
      new (d + size_) T(std::move(d[size_ - 1]));
      for (size_t j = size_ - 1; j > i; --j) d[j] = std::move(d[j - 1]);
      d[i] = std::move(m);
    }
    ++size_;
    return d + i;
  }
  void erase(T* pos) noexcept {
    for (T* p = pos; p + 1 < end(); ++p) *p = std::move(p[1]);
    data()[size_ - 1].~T();
    --size_;
  }
  void resize(size_t n) {
    while (size_ > n) data()[--size_].~T();
    reserve(n);
    while (size_ < n) new (data() + size_++) T();
  }
  void clear() noexcept {
    T* d = data();
    for (uint32_t i = 0; i < size_; ++i) d[i].~T();
    size_ = 0;
  }

 private:
  T* inlineData() noexcept { return reinterpret_cast<T*>(this + 1); }
  T* heapData() noexcept {
    T* p;
    std::memcpy(&p, this + 1, sizeof p);
    return p;
  }
  // Elements move between buffers of one node only, so keys kept in the
  // node's block stay valid.
  void grow(size_t n) {
    auto* fresh = static_cast<T*>(::operator new(n * sizeof(T)));
    T* old = data();
    for (uint32_t i = 0; i < size_; ++i) {
      new (fresh + i) T(std::move(old[i]));
      old[i].~T();
    }
    if (heap_) ::operator delete(static_cast<void*>(old));
    std::memcpy(static_cast<void*>(this + 1), &fresh, sizeof fresh);
    cap_ = static_cast<uint32_t>(n);
    heap_ = 1;
  }

  uint32_t size_ = 0;
  uint32_t cap_ : 31 = 0;
  uint32_t heap_ : 1 = 0;
};

using MemberArray = InlineArray<Member>;

class DocArena;

// A parsed document's block: its header, then its containers' nodes, then its
// strings' texts. It holds one reference for each of its nodes and string
// pieces alive; a node of it that dies gives its reference back instead of
// being freed.
struct DocBlock : Node {
  uint32_t size = 0;  // bytes, header included
};
static_assert(sizeof(DocBlock) == 8);

// Where a node lives: 0 for a node of its own, else its distance in words
// from the start of its document's block (24 bits, low byte first, in the
// spare bytes of the node's header).
inline void SetHome(uint8_t (&home)[3], uint32_t words) noexcept {
  home[0] = static_cast<uint8_t>(words);
  home[1] = static_cast<uint8_t>(words >> 8);
  home[2] = static_cast<uint8_t>(words >> 16);
}
inline Node* HomeBlock(Node* n, const uint8_t (&home)[3]) noexcept {
  const uint32_t words = home[0] | (uint32_t{home[1]} << 8) | (uint32_t{home[2]} << 16);
  return words ? reinterpret_cast<Node*>(reinterpret_cast<char*>(n) - size_t{words} * 8) : nullptr;
}

struct ObjectNode : Node {
  // A node with room for |capacity| members and |keySpace| bytes of keys
  // (see PlaceKey) after it; |keyArea| receives the start of the latter. With
  // |arena| the node is made there, or null when it is full.
  static ObjectNode* Make(size_t capacity, size_t keySpace = 0, char** keyArea = nullptr,
                          DocArena* arena = nullptr);
  // A node holding copies of |other|'s members (children shared).
  static ObjectNode* MakeCopy(const ObjectNode& other);
  // Destroys |n|: frees a node of its own and returns null, or returns the
  // block of a document's node, whose reference the caller gives back.
  static Node* Free(ObjectNode* n) noexcept;

  mutable std::atomic<uint8_t> state{kStateClean};
  uint8_t home[3] = {0, 0, 0};  // see SetHome
  MemberArray members;  // ascending by key bytes, keys unique

 private:
  ObjectNode() = default;
};

// The members' storage follows the node.
static_assert(sizeof(ObjectNode) == 16 && sizeof(ObjectNode) % alignof(Member) == 0);

// A member before its object is built: the key's bytes belong to the caller.
struct PendingMember {
  std::string_view key;
  Value value;
  // The key's word when the reader knows it is inline or kept, else 0.
  uintptr_t keyWord = 0;
};

// The order of an object's members as the reader meets it line after line
// (the same keys in the same order): named by its keys' words, which name
// inline and kept keys exactly, so objects of one shape are sorted once.
constexpr size_t kShapeMax = 16;
// A key of a shape: its word and, for a short inline key, its bytes as
// compact input holds them from the quote to the colon (head), to compare
// under ShortKeyMask of the word; any other key has a head that no bytes
// under its mask (0) equal.
struct ShapeKey {
  uintptr_t word = 0;
  uint64_t head = 1;
};

// The bytes of a short inline key from quote to colon, by the word's tag
// byte (inline, up to 5 bytes long); 0 for any other tag. A table shared
// by all threads, so that shapes hold only the head.
inline constexpr std::array<uint64_t, 256> kShortKeyMasks = [] {
  std::array<uint64_t, 256> masks{};
  for (size_t n = 0; n <= 5; ++n) masks[(n << 1) | 1] = ~uint64_t{0} >> (8 * (5 - n));
  return masks;
}();
inline uint64_t ShortKeyMask(uintptr_t word) noexcept { return kShortKeyMasks[word & 0xFF]; }

// The head of a key word as ShapeKey holds it.
inline uint64_t ShortKeyHead(uintptr_t word) noexcept {
  if (!ShortKeyMask(word)) return 1;
  const size_t n = (word & 0xFF) >> 1;
  return (word & ~uint64_t{0xFF}) | '"' | (uint64_t{0x3A22} << (8 * n + 8));
}
struct ObjectShape {
  uint8_t n = 0;  // members read; 0: empty
  uint8_t kept = 0;  // members of the node (the last of equal keys wins)
  // No key holds a quote, backslash or control byte: the bytes of each key
  // before a quote in the input are that key, so the reader may expect them.
  bool plain = false;
  uint8_t order[kShapeMax];  // indices of the kept members, ascending by key
  // The keys in reading order, then one whose word is 0.
  ShapeKey keys[kShapeMax + 1] = {};
};

// Fills |shape| with the order of src[0..n): 2 <= n <= kShapeMax, every key
// word known.
void LearnShape(const PendingMember* src, size_t n, ObjectShape& shape) noexcept;

// A node holding src[0..n) sorted by key (the last of duplicates wins), its
// long keys copied into its own block unless kept (see InternKey); the values
// are moved out of |src|. With |arena| the node is made there and its
// members noted (see DocArena::Note), or null (nothing moved) when it is full.
ObjectNode* MakeObject(PendingMember* src, size_t n, DocArena* arena = nullptr);

struct ListNode : Node {
  // A node with room for |capacity| items after it; with |arena| made
  // there, or null when it is full.
  static ListNode* Make(size_t capacity, DocArena* arena = nullptr);
  // A node holding copies of |other|'s items (children shared).
  static ListNode* MakeCopy(const ListNode& other);
  // As ObjectNode::Free.
  static Node* Free(ListNode* n) noexcept;

  mutable std::atomic<uint8_t> state{kStateClean};
  uint8_t home[3] = {0, 0, 0};  // see SetHome
  InlineArray<Value> items;

 private:
  ListNode() = default;
};

// The items' storage follows the node.
static_assert(sizeof(ListNode) == 16 && sizeof(ListNode) % alignof(Value) == 0);

struct StringListNode : Node {
  std::vector<std::string> items;
};

struct ObjectListNode : Node {
  std::vector<Object> items;
};

struct StringMapNode : Node {
  StringMap map;
};

struct RecordNode : Node {
  std::shared_ptr<const Record> record;
};

// One text of a lines node (|size| bytes of a string value from |from|) and
// the prefix of each of its lines. Every part but the last of a node ends
// with a line break, so that no line spans two parts.
struct LinePart {
  std::string prefix;
  Value text;  // a string
  size_t from = 0;
  size_t size = 0;
  // The prefix is valid UTF-8: it escapes alone as it does before any line.
  bool prefixWhole = true;
  std::string_view view() const noexcept { return text.AsString().substr(from, size); }
};

struct LinesNode : Node {
  std::vector<LinePart> parts;
  size_t lines = 0;
};

// Reads a lines node's lines in order, without a string for any of them.
struct LineCursor {
  const LinesNode* node = nullptr;
  size_t part = 0;
  size_t at = 0;  // where the next line starts in the part's text
  std::string_view text;  // the part's text, read at its first line
  // The next line and its part's prefix; false past the last line.
  bool Next(std::string_view& prefix, std::string_view& line) noexcept {
    for (; part < node->parts.size(); ++part, at = 0) {
      if (at == 0) text = node->parts[part].view();
      if (at >= text.size()) continue;
      const void* lf = std::memchr(text.data() + at, '\n', text.size() - at);
      const size_t end = lf ? static_cast<size_t>(static_cast<const char*>(lf) - text.data()) : text.size();
      prefix = node->parts[part].prefix;
      line = text.substr(at, end - at);
      at = end + 1;
      return true;
    }
    return false;
  }
  // The next line's part and its text from where the line begins, the end
  // of the line left for the caller to find; then EndLine with its size.
  bool NextStart(const LinePart*& linePart, std::string_view& rest) noexcept {
    for (; part < node->parts.size(); ++part, at = 0) {
      if (at == 0) text = node->parts[part].view();
      if (at >= text.size()) continue;
      linePart = &node->parts[part];
      rest = text.substr(at);
      return true;
    }
    return false;
  }
  void EndLine(size_t size) noexcept { at += size + 1; }
  // The bytes of text from the next line on (line feeds included).
  size_t Remaining() const noexcept {
    size_t bytes = 0;
    for (size_t k = part; k < node->parts.size(); ++k) bytes += node->parts[k].size;
    return bytes - std::min(at, bytes);
  }
  size_t LongestPrefix() const noexcept {
    size_t most = 0;
    for (size_t k = part; k < node->parts.size(); ++k) most = std::max(most, node->parts[k].prefix.size());
    return most;
  }
};

// A line of a lines node as one string.
inline std::string JoinedLine(std::string_view prefix, std::string_view line) {
  std::string s;
  s.reserve(prefix.size() + line.size());
  s.append(prefix).append(line);
  return s;
}

// Calls |f| with the prefix and the text of each line of |n|, in order.
template <class F>
void ForEachLine(const LinesNode& n, F&& f) {
  LineCursor cursor{&n};
  std::string_view prefix, line;
  while (cursor.Next(prefix, line)) f(prefix, line);
}

inline void Retain(const Node* n) noexcept {
  if (n) n->refs.fetch_add(1, std::memory_order_relaxed);
}
// True when the caller held the last reference and must delete the node.
inline bool Unref(const Node* n) noexcept {
  if (n->refs.load(std::memory_order_acquire) == 1) return true;
  return n->refs.fetch_sub(1, std::memory_order_acq_rel) == 1;
}
inline bool Unique(const Node* n) noexcept {
  return n->refs.load(std::memory_order_acquire) == 1;
}

// Deletes a node whose last reference is gone.
void DestroyNode(uint8_t rep, Node* n) noexcept;
void ReleaseObjectNode(ObjectNode* n) noexcept;
void ReleaseListNode(ListNode* n) noexcept;

// The typed state of |v|'s subtree.
uint8_t StateOf(const Value& v) noexcept;  // kStateClean for scalars
uint8_t ResolveObject(const ObjectNode* n) noexcept;
uint8_t ResolveList(const ListNode* n) noexcept;
inline uint8_t CombineState(uint8_t a, uint8_t b) noexcept {
  if (a == kStateTyped || b == kStateTyped) return kStateTyped;
  if (a == kStateUnknown || b == kStateUnknown) return kStateUnknown;
  return kStateClean;
}

// Byte order of keys, with a quick answer when the first bytes differ.
inline bool KeyLess(std::string_view a, std::string_view b) noexcept {
  const size_t n = a.size() < b.size() ? a.size() : b.size();
  if (n <= 16) {
    // Keys are short: an inline loop beats a call.
    for (size_t i = 0; i < n; ++i) {
      if (a[i] != b[i]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
    }
    return a.size() < b.size();
  }
  const int c = n ? std::memcmp(a.data(), b.data(), n) : 0;
  return c < 0 || (c == 0 && a.size() < b.size());
}


// A UTF-8 sequence at p (p < end, *p >= 0x80): its length, or 0 when the
// byte does not start a valid sequence.
__attribute__((always_inline)) inline size_t ValidSequence(const unsigned char* p, const unsigned char* end) noexcept {
  const unsigned char c = p[0];
  const size_t avail = static_cast<size_t>(end - p);
  if (c < 0xC2) return 0;
  if (c < 0xE0) return (avail >= 2 && (p[1] & 0xC0) == 0x80) ? 2 : 0;
  if (c < 0xF0) {
    if (avail < 3) return 0;
    const unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = c == 0xED ? 0x9F : 0xBF;
    if (p[1] < lo || p[1] > hi || (p[2] & 0xC0) != 0x80) return 0;
    return 3;
  }
  if (c < 0xF5) {
    if (avail < 4) return 0;
    const unsigned char lo = c == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;
    if (p[1] < lo || p[1] > hi || (p[2] & 0xC0) != 0x80 || (p[3] & 0xC0) != 0x80) return 0;
    return 4;
  }
  return 0;
}

// A hash of a text of at least 8 bytes: whole words, the last one
// overlapping.
inline uint64_t TextHash(std::string_view s) noexcept {
  uint64_t h = s.size() * 0x9E3779B97F4A7C15ull;
  for (size_t i = 0;; i += 8) {
    uint64_t w;
    std::memcpy(&w, s.data() + (i + 8 <= s.size() ? i : s.size() - 8), 8);
    h = (h ^ w) * 0xBF58476D1CE4E5B9ull;
    h ^= h >> 31;
    if (i + 8 >= s.size()) return h;
  }
}

// A quick hash of a text of at least 8 bytes from its size and its first
// and last 8 bytes, for caches that compare the whole text on a hit; its
// top bits are the best mixed.
inline uint64_t EdgeHash(std::string_view s) noexcept {
  uint64_t first, last;
  std::memcpy(&first, s.data(), 8);
  std::memcpy(&last, s.data() + s.size() - 8, 8);
  return ((first * 0x9E3779B97F4A7C15ull) ^ last ^ s.size()) * 0xBF58476D1CE4E5B9ull;
}

// The first and last W bytes of n (W <= n <= 2W), both loaded before
// either is stored.
template <size_t W>
__attribute__((always_inline)) inline void CopyEnds(char* to, const char* from, size_t n) noexcept {
  char head[W], tail[W];
  std::memcpy(head, from, W);
  std::memcpy(tail, from + n - W, W);
  std::memcpy(to, head, W);
  std::memcpy(to + n - W, tail, W);
}

// Copies n bytes with a few overlapping loads and stores, inline: texts
// of a line are short, and a call to memcpy costs more than the copy.
__attribute__((always_inline)) inline void CopyText(char* to, const char* from, size_t n) noexcept {
  if (n > 32) {
    std::memcpy(to, from, n);
  } else if (n >= 16) {
    CopyEnds<16>(to, from, n);
  } else if (n >= 8) {
    CopyEnds<8>(to, from, n);
  } else if (n >= 4) {
    CopyEnds<4>(to, from, n);
  } else {
    for (size_t i = 0; i < n; ++i) to[i] = from[i];
  }
}

// Whether n bytes (8 or more) at a and b are equal: whole words, the last
// one overlapping; for short texts this beats a call.
inline bool SameText(const char* a, const char* b, size_t n) noexcept {
  for (size_t i = 0;; i += 8) {
    const size_t at = i + 8 <= n ? i : n - 8;
    uint64_t x, y;
    std::memcpy(&x, a + at, 8);
    std::memcpy(&y, b + at, 8);
    if (x != y) return false;
    if (i + 8 >= n) return true;
  }
}

// Kept keys: texts of 8 to kInternMax bytes, each stored once for the life of
// the process as a uint32 length and the text, in one fixed arena. The table
// takes keys first come first served until the arena is full, so hostile
// input costs a bounded amount; lookups take no lock.
constexpr size_t kInternMax = 64;
extern char gInternArena[];
extern const size_t kInternArenaBytes;
// The kept copy of |key| (added when there is room), or null.
const char* InternKey(std::string_view key) noexcept;
// Whether |p| points into the kept keys' arena.
inline bool IsInterned(const void* p) noexcept {
  return reinterpret_cast<uintptr_t>(p) - reinterpret_cast<uintptr_t>(gInternArena) < kInternArenaBytes;
}

// Kept string values: texts stored once for the life of the process in a
// fixed arena, taken first come first served until it is full. The reader
// keeps only values it saw come back (see RepeatCache in reader.cpp).
// A copy of |text| there, or null once the arena is full.
const char* KeepText(std::string_view text) noexcept;

// The exact-number grammar of JSON: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
bool IsJSONNumber(std::string_view s) noexcept;

}  // namespace quarn::jsonvalue::detail

namespace quarn::jsonvalue {

namespace detail {
// Up to 8 bytes at p as a little-endian word (zero above n), read with at
// most two overlapping loads and combined in registers: building a word
// through narrower stores to memory and reading it back stalls the CPU.
inline uint64_t LoadShort(const char* p, size_t n) noexcept {
  if (n >= 4) {
    uint32_t a, b;
    std::memcpy(&a, p, 4);
    std::memcpy(&b, p + n - 4, 4);
    return a | (uint64_t{b} << (8 * (n - 4)));
  }
  if (n >= 2) {
    uint16_t a, b;
    std::memcpy(&a, p, 2);
    std::memcpy(&b, p + n - 2, 2);
    return a | (uint64_t{b} << (8 * (n - 2)));
  }
  return n == 1 ? static_cast<unsigned char>(*p) : 0;
}
}  // namespace detail

struct DetailAccess {
  static constexpr size_t kKeyInlineMax = Key::kInlineMax;
  // The inline word of a key of at most kKeyInlineMax bytes.
  static uintptr_t InlineKeyWord(std::string_view k) noexcept {
    return (detail::LoadShort(k.data(), k.size()) << 8) | (static_cast<uintptr_t>(k.size()) << 1) | Key::kInlineBit;
  }
  static uintptr_t KeyWord(const Key& k) noexcept { return k.raw_; }
  // The word of a kept key whose text is at |text|.
  static uintptr_t KeptKeyWord(const char* text) noexcept {
    return reinterpret_cast<uintptr_t>(text - sizeof(uint32_t));
  }
  // A key from its word (inline or kept: nothing to own).
  static Key KeyOfWord(uintptr_t word) noexcept {
    Key key;
    key.raw_ = word;
    return key;
  }
  static Key PlaceKey(std::string_view k, char*& area) noexcept {
    Key key;
    if (k.size() <= Key::kInlineMax) {
      key.raw_ = InlineKeyWord(k);
      return key;
    }
    if (detail::IsInterned(k.data())) {
      key.raw_ = KeptKeyWord(k.data());
      return key;
    }
    const auto n = static_cast<uint32_t>(k.size());
    std::memcpy(area, &n, sizeof n);
    std::memcpy(area + sizeof n, k.data(), k.size());
    key.raw_ = reinterpret_cast<uintptr_t>(area);
    area += (sizeof n + k.size() + 3) & ~size_t{3};
    return key;
  }
  // A piece of |size| bytes at |at| in the block |block|.
  static Value DocPiece(detail::Node* block, uint32_t at, size_t size) noexcept {
    Value v(Value::kRepDocString, block);
    v.u_.big.pieceSize[0] = static_cast<uint8_t>(size);
    v.u_.big.pieceSize[1] = static_cast<uint8_t>(size >> 8);
    v.u_.big.pieceSize[2] = static_cast<uint8_t>(size >> 16);
    v.u_.big.pieceAt = at;
    return v;
  }
  // A kept text of |size| bytes at |text| (see KeepText).
  static Value KeptString(const char* text, size_t size) noexcept {
    Value v = DocPiece(nullptr, 0, size);
    v.u_.big.rep = Value::kRepKeptString;
    v.u_.big.node = reinterpret_cast<detail::Node*>(const_cast<char*>(text));
    return v;
  }
  // Points a piece at |block|, |shift| bytes further on.
  static void MovePiece(Value& v, detail::Node* block, uint32_t shift) noexcept {
    v.u_.big.node = block;
    v.u_.big.pieceAt += shift;
  }
  // Moves the node pointer of |v| by |shift| bytes.
  static void MoveNode(Value& v, uintptr_t shift) noexcept {
    v.u_.big.node = reinterpret_cast<detail::Node*>(reinterpret_cast<uintptr_t>(v.u_.big.node) + shift);
  }
  static uint8_t Rep(const Value& v) noexcept { return v.u_.big.rep; }
  static detail::Node* NodeOf(const Value& v) noexcept { return v.u_.big.node; }
  static detail::ObjectNode* ObjNode(const Value& v) noexcept {
    return static_cast<detail::ObjectNode*>(v.u_.big.node);
  }
  static detail::ListNode* ListNodeOf(const Value& v) noexcept {
    return static_cast<detail::ListNode*>(v.u_.big.node);
  }
  static detail::ObjectNode* ObjNode(const Object& o) noexcept { return o.node_; }
  // Empties |v| without releasing its node (the caller took the reference).
  static void Forget(Value& v) noexcept { v.u_.big.rep = Value::kRepAbsent; }
  static detail::ObjectNode* TakeObjectNode(Object& o) noexcept { return std::exchange(o.node_, nullptr); }
  static detail::ListNode* ListNodeOf(const List& l) noexcept { return l.node_; }
  // Takes ownership of one reference.
  static Object AdoptObject(detail::ObjectNode* n) noexcept { return Object(n); }
  static List AdoptList(detail::ListNode* n) noexcept { return List(n); }
  static Value AdoptObjectValue(detail::ObjectNode* n) noexcept {
    return Value(Value::kRepObject, static_cast<detail::Node*>(n));
  }
  static Value AdoptListValue(detail::ListNode* n) noexcept {
    return Value(Value::kRepList, static_cast<detail::Node*>(n));
  }
  static Value SmallString(std::string_view s, bool number) noexcept {
    // Two words built in registers and stored at once (see LoadShort).
    const size_t n = s.size();
    const uint64_t lo = detail::LoadShort(s.data(), n < 6 ? n : 6);
    const uint64_t hi = n > 6 ? detail::LoadShort(s.data() + 6, n - 6) : 0;
    const uint64_t rep = number ? Value::kRepSmallNumber : Value::kRepSmallString;
    Value v;
    v.setWords(rep | (uint64_t{n} << 8) | (lo << 16), hi);
    return v;
  }
  static constexpr size_t kSmallMax = Value::kSmallMax;
  static constexpr uint8_t kRepAbsent = Value::kRepAbsent;
  static constexpr uint8_t kRepBool = Value::kRepBool;
  static constexpr uint8_t kRepInt8 = Value::kRepInt8;
  static constexpr uint8_t kRepInt16 = Value::kRepInt16;
  static constexpr uint8_t kRepInt32 = Value::kRepInt32;
  static constexpr uint8_t kRepInt64 = Value::kRepInt64;
  static constexpr uint8_t kRepUint8 = Value::kRepUint8;
  static constexpr uint8_t kRepUint16 = Value::kRepUint16;
  static constexpr uint8_t kRepUint32 = Value::kRepUint32;
  static constexpr uint8_t kRepUint64 = Value::kRepUint64;
  static constexpr uint8_t kRepFloat32 = Value::kRepFloat32;
  static constexpr uint8_t kRepFloat64 = Value::kRepFloat64;
  static constexpr uint8_t kRepSmallString = Value::kRepSmallString;
  static constexpr uint8_t kRepSmallNumber = Value::kRepSmallNumber;
  static constexpr uint8_t kRepString = Value::kRepString;
  static constexpr uint8_t kRepFlatString = Value::kRepFlatString;
  static constexpr uint8_t kRepSharedString = Value::kRepSharedString;
  static constexpr uint8_t kRepDocString = Value::kRepDocString;
  static constexpr uint8_t kRepKeptString = Value::kRepKeptString;
  static constexpr uint8_t kRepNumber = Value::kRepNumber;
  static constexpr uint8_t kRepObject = Value::kRepObject;
  static constexpr uint8_t kRepList = Value::kRepList;
  static constexpr uint8_t kRepStringList = Value::kRepStringList;
  static constexpr uint8_t kRepObjectList = Value::kRepObjectList;
  static constexpr uint8_t kRepStringMap = Value::kRepStringMap;
  static constexpr uint8_t kRepBytes = Value::kRepBytes;
  static constexpr uint8_t kRepRecord = Value::kRepRecord;
  static constexpr uint8_t kRepLines = Value::kRepLines;
  static const detail::LinesNode* LinesOf(const Value& v) noexcept {
    return v.rep() == Value::kRepLines ? static_cast<const detail::LinesNode*>(v.u_.big.node) : nullptr;
  }
};

}  // namespace quarn::jsonvalue

namespace quarn::jsonvalue::detail {

// Room a key takes in its object's block: none when it is stored inline or
// is a kept key's text.
inline size_t KeySpace(std::string_view key) noexcept {
  if (key.size() <= DetailAccess::kKeyInlineMax || IsInterned(key.data())) return 0;
  return (sizeof(uint32_t) + key.size() + 3) & ~size_t{3};
}

// A key for an object's block: a long one is copied to |area|, which
// advances by KeySpace(key).
inline Key PlaceKey(std::string_view key, char*& area) noexcept { return DetailAccess::PlaceKey(key, area); }

}  // namespace quarn::jsonvalue::detail

namespace quarn::jsonvalue::detail {

// Where the reader builds a small document: its nodes and texts are laid out
// as in the document's block, in two buffers reused between documents, then
// copied into a block of the exact size and their pointers moved. Each
// buffer starts with a placeholder block header whose count never reaches zero,
// so references given back meanwhile (a duplicate key's value, a failed
// read) need no special path.
class DocArena {
 public:
  // Documents up to this many input bytes are built here.
  static constexpr size_t kInputMax = 16384;

  void Start() noexcept;
  // |bytes| (a multiple of 8) for a node, and its home (see SetHome); null
  // when the buffer is full.
  void* TakeNode(size_t bytes, uint8_t (&home)[3]) noexcept {
    if (bytes > kNodeBytes - nodesUsed_) return nullptr;
    char* at = reinterpret_cast<char*>(nodes_.get()) + nodesUsed_;
    SetHome(home, static_cast<uint32_t>(nodesUsed_ / 8));
    nodesUsed_ += bytes;
    ++made_;
    return at;
  }
  // Where the next text goes and where the text buffer ends: a text written
  // there becomes a piece with TakeText.
  char* TextEnd() noexcept { return reinterpret_cast<char*>(texts_.get()) + textsUsed_; }
  char* TextLimit() noexcept { return reinterpret_cast<char*>(texts_.get()) + kTextBytes; }
  // A piece of the |size| bytes written at TextEnd().
  Value TakeText(size_t size) noexcept {
    Value v = DetailAccess::DocPiece(textHeader(), static_cast<uint32_t>(textsUsed_), size);
    textsUsed_ += size;
    ++made_;
    return v;
  }
  // A piece holding a copy of |s|; absent when the buffer is full.
  Value Piece(std::string_view s) noexcept {
    if (s.size() > kTextBytes - textsUsed_) return Value();
    CopyText(TextEnd(), s.data(), s.size());
    return TakeText(s.size());
  }
  // Records the pointers into the buffers that a member or item just placed
  // in a node of the arena holds.
  void Note(const Member& m) noexcept {
    const uintptr_t word = DetailAccess::KeyWord(m.key);
    // A long key copied into the node (not inline, not kept).
    if ((word & 3) == 0 && !IsInterned(reinterpret_cast<const void*>(word))) {
      moves_[movesUsed_++] = offsetOf(&m.key) * 2;
    }
    Note(m.value);
  }
  void Note(const Value& v) noexcept {
    const uint8_t rep = DetailAccess::Rep(v);
    if (rep == DetailAccess::kRepDocString) {
      moves_[movesUsed_++] = offsetOf(&v) * 2 + 1;
    } else if (rep == DetailAccess::kRepObject || rep == DetailAccess::kRepList) {
      // Every container of a document built here is in the node buffer.
      moves_[movesUsed_++] = (offsetOf(&v) + 8) * 2;
    }
  }
  // Moves the document rooted at |root| into a block of its own.
  void Finish(Value& root);

 private:
  // Node buffer: every node of the largest document fits (a value takes at
  // most 16 bytes of nodes per input byte). Text buffer: a decoded text is
  // at most 3 bytes per input byte.
  static constexpr size_t kNodeBytes = 16 * kInputMax + 64;
  static constexpr size_t kTextBytes = 3 * kInputMax + 64;
  static constexpr uint32_t kStandIn = uint32_t{1} << 30;
  uint32_t offsetOf(const void* p) const noexcept {
    return static_cast<uint32_t>(static_cast<const char*>(p) - reinterpret_cast<const char*>(nodes_.get()));
  }
  DocBlock* nodeHeader() noexcept { return reinterpret_cast<DocBlock*>(nodes_.get()); }
  DocBlock* textHeader() noexcept { return reinterpret_cast<DocBlock*>(texts_.get()); }
  std::unique_ptr<uint64_t[]> nodes_;
  std::unique_ptr<uint64_t[]> texts_;
  size_t nodesUsed_ = 0;
  size_t textsUsed_ = 0;
  int64_t made_ = 0;  // nodes and pieces made
  // Offsets in the node buffer of words that point into a buffer, times
  // two; odd for a piece (the offset of its Value). At most one a word of
  // the node buffer.
  std::unique_ptr<uint32_t[]> moves_;
  size_t movesUsed_ = 0;
};

// Inline: the reader makes a node for every container it reads.
inline ObjectNode* ObjectNode::Make(size_t capacity, size_t keySpace, char** keyArea, DocArena* arena) {
  const size_t inlineBytes = MemberArray::InlineBytes(capacity);
  const size_t bytes = sizeof(ObjectNode) + inlineBytes + keySpace;
  uint8_t home[3] = {0, 0, 0};
  void* mem = arena ? arena->TakeNode((bytes + 7) & ~size_t{7}, home) : ::operator new(bytes);
  if (!mem) return nullptr;
  auto* n = new (mem) ObjectNode();
  std::memcpy(n->home, home, sizeof home);
  n->members.SetInline(capacity);
  if (keyArea) *keyArea = reinterpret_cast<char*>(n + 1) + inlineBytes;
  return n;
}

// Inline: a document's nodes die one after another as it is freed.
inline Node* ObjectNode::Free(ObjectNode* n) noexcept {
  Node* block = HomeBlock(n, n->home);
  n->~ObjectNode();
  if (!block) ::operator delete(static_cast<void*>(n));
  return block;
}

inline Node* ListNode::Free(ListNode* n) noexcept {
  Node* block = HomeBlock(n, n->home);
  n->~ListNode();
  if (!block) ::operator delete(static_cast<void*>(n));
  return block;
}

inline ListNode* ListNode::Make(size_t capacity, DocArena* arena) {
  const size_t bytes = sizeof(ListNode) + InlineArray<Value>::InlineBytes(capacity);
  uint8_t home[3] = {0, 0, 0};
  void* mem = arena ? arena->TakeNode(bytes, home) : ::operator new(bytes);
  if (!mem) return nullptr;
  auto* n = new (mem) ListNode();
  std::memcpy(n->home, home, sizeof home);
  n->items.SetInline(capacity);
  return n;
}

}  // namespace quarn::jsonvalue::detail
