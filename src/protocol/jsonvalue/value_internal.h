#pragma once

// Node layouts and helpers shared by the jsonvalue sources; not for other
// modules.

#include <atomic>
#include <cstring>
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

// The members of an object: a vector-like array that starts in storage
// allocated together with its node (one allocation for a parsed object) and
// moves to the heap when it grows past it.
class MemberArray {
 public:
  MemberArray() = default;
  MemberArray(const MemberArray&) = delete;
  MemberArray& operator=(const MemberArray&) = delete;
  ~MemberArray() {
    clear();
    if (heap_) ::operator delete(static_cast<void*>(data_));
  }

  // Storage for |capacity| members owned by someone else; only while empty.
  void SetInline(Member* buffer, size_t capacity) noexcept {
    data_ = buffer;
    cap_ = static_cast<uint32_t>(capacity);
  }

  size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  Member* data() noexcept { return data_; }
  const Member* data() const noexcept { return data_; }
  Member* begin() noexcept { return data_; }
  Member* end() noexcept { return data_ + size_; }
  const Member* begin() const noexcept { return data_; }
  const Member* end() const noexcept { return data_ + size_; }
  Member& operator[](size_t i) noexcept { return data_[i]; }
  const Member& operator[](size_t i) const noexcept { return data_[i]; }
  Member& back() noexcept { return data_[size_ - 1]; }

  void reserve(size_t n) {
    if (n > cap_) grow(n);
  }
  void push_back(Member&& m) {
    if (size_ == cap_) grow(cap_ < 4 ? 4 : size_t{cap_} * 2);
    new (data_ + size_) Member(std::move(m));
    ++size_;
  }
  Member* insert(Member* pos, Member&& m) {
    const size_t i = static_cast<size_t>(pos - data_);
    if (size_ == cap_) grow(cap_ < 4 ? 4 : size_t{cap_} * 2);
    if (i == size_) {
      new (data_ + size_) Member(std::move(m));
    } else {
      new (data_ + size_) Member(std::move(data_[size_ - 1]));
      for (size_t j = size_ - 1; j > i; --j) data_[j] = std::move(data_[j - 1]);
      data_[i] = std::move(m);
    }
    ++size_;
    return data_ + i;
  }
  void erase(Member* pos) noexcept {
    for (Member* p = pos; p + 1 < end(); ++p) *p = std::move(p[1]);
    data_[size_ - 1].~Member();
    --size_;
  }
  void clear() noexcept {
    for (uint32_t i = 0; i < size_; ++i) data_[i].~Member();
    size_ = 0;
  }

 private:
  void grow(size_t n) {
    auto* fresh = static_cast<Member*>(::operator new(n * sizeof(Member)));
    for (uint32_t i = 0; i < size_; ++i) {
      new (fresh + i) Member(std::move(data_[i]));
      data_[i].~Member();
    }
    if (heap_) ::operator delete(static_cast<void*>(data_));
    data_ = fresh;
    cap_ = static_cast<uint32_t>(n);
    heap_ = true;
  }

  Member* data_ = nullptr;
  uint32_t size_ = 0;
  uint32_t cap_ = 0;
  bool heap_ = false;
};

struct ObjectNode : Node {
  // A node with room for |capacity| members after it.
  static ObjectNode* Make(size_t capacity);
  // A node holding copies of |other|'s members (children shared).
  static ObjectNode* MakeCopy(const ObjectNode& other);
  static void Free(ObjectNode* n) noexcept;

  mutable std::atomic<uint8_t> state{kStateClean};
  MemberArray members;  // ascending by key bytes, keys unique

 private:
  ObjectNode() = default;
};

struct ListNode : Node {
  ListNode() = default;
  ListNode(const ListNode& other)
      : state(other.state.load(std::memory_order_relaxed)), items(other.items) {}
  mutable std::atomic<uint8_t> state{kStateClean};
  std::vector<Value> items;
};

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
  if (!a.empty() && !b.empty() && a[0] != b[0]) {
    return static_cast<unsigned char>(a[0]) < static_cast<unsigned char>(b[0]);
  }
  const size_t n = a.size() < b.size() ? a.size() : b.size();
  const int c = n ? std::memcmp(a.data(), b.data(), n) : 0;
  return c < 0 || (c == 0 && a.size() < b.size());
}

// Moves src[0..n) into |out| sorted by key, keeping the last of duplicates.
void MoveSortedMembers(Member* src, size_t n, MemberArray& out);

// A UTF-8 sequence at p (p < end, *p >= 0x80): its length, or 0 when the
// byte does not start a valid sequence.
inline size_t ValidSequence(const unsigned char* p, const unsigned char* end) noexcept {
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

// The exact-number grammar of JSON: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
bool IsJSONNumber(std::string_view s) noexcept;

}  // namespace quarn::jsonvalue::detail

namespace quarn::jsonvalue {

struct DetailAccess {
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
    Value v;
    v.u_.small.rep = number ? Value::kRepSmallNumber : Value::kRepSmallString;
    v.u_.small.len = static_cast<uint8_t>(s.size());
    // An empty view may have a null data pointer, which memcpy must not see.
    if (!s.empty()) std::memcpy(v.u_.small.text, s.data(), s.size());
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
  static constexpr uint8_t kRepNumber = Value::kRepNumber;
  static constexpr uint8_t kRepObject = Value::kRepObject;
  static constexpr uint8_t kRepList = Value::kRepList;
  static constexpr uint8_t kRepStringList = Value::kRepStringList;
  static constexpr uint8_t kRepObjectList = Value::kRepObjectList;
  static constexpr uint8_t kRepStringMap = Value::kRepStringMap;
  static constexpr uint8_t kRepBytes = Value::kRepBytes;
  static constexpr uint8_t kRepRecord = Value::kRepRecord;
};

}  // namespace quarn::jsonvalue
