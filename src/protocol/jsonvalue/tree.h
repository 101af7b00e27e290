#pragma once

// Generic JSON trees: the one representation every subsystem uses for decoded
// JSON. The readers of values are in accessors.h, copies in clone.h, list
// union in merge.h, the reader and writer in codec.h (value.h has them all).
//
// Copies are cheap: containers and long strings live in immutable, reference
// counted nodes shared between copies; a change made through a Value, Object
// or List first detaches the node it touches when that node is shared
// (copy-on-write). A small parsed document keeps its containers and strings
// in one block, freed when the last of them goes. Set and Append return
// nothing, so no reference into a node escapes them. FindMutable and
// MutableAt give a Slot, a place for one change: it is invalidated by any
// later copy of a value that owns it and, as with a vector, by a later change
// to the container that holds it; a debug build checks on every use that the
// container's node is still uniquely owned.
//
// Trees carry no lock. Distinct Values may be used from different threads even
// when they share nodes; one Value must not be changed while another thread
// reads it.

#include <atomic>
#include <bit>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error/error.h"

namespace quarn::jsonvalue {
class Value;
class Object;
class List;
struct Member;
class Record;
class Text;
class SharedText;

// A map from key to string placed into trees by code (environment maps,
// headers). Ordered by key bytes, as written.
using StringMap = std::map<std::string, std::string, std::less<>>;

enum class Kind : uint8_t {
  kAbsent,      // no value: JSON null, a missing key
  kBool,        // true / false
  kNumber,      // exact number: the decimal text as written
  kString,      // UTF-8 text
  kList,        // ordered values of any kind
  kObject,      // map from key to value
  kStringList,  // typed list of strings (code)
  kObjectList,  // typed list of objects (code)
  kStringMap,   // map from key to string (code)
  kInt8,
  kInt16,
  kInt32,
  kInt64,  // also the platform integer
  kUint8,
  kUint16,
  kUint32,
  kUint64,
  kFloat32,
  kFloat64,
  kBytes,   // raw bytes
  kRecord,  // a typed value with a JSON form of its own
  kLines,   // typed list of strings: the lines of shared texts, each behind a prefix (code)
};

std::string_view KindName(Kind kind);

namespace detail {
struct Node {
  mutable std::atomic<uint32_t> refs{1};
};
struct ObjectNode;
struct ListNode;
struct StringNode;
struct LinesNode;
}  // namespace detail

// A place inside an object or list for one change, as FindMutable and
// MutableAt give it: a pointer to a member value or list item that marks the
// container changed on every use. Valid until the container is next changed
// or copied; a debug build checks on every use that the container's node is
// still uniquely owned, so a change can never leak into a copy.
class Slot {
 public:
  Slot() noexcept = default;
  Value* get() const noexcept {
    if (value_) touch();
    return value_;
  }
  Value& operator*() const noexcept { return *get(); }
  Value* operator->() const noexcept { return get(); }
  // Null when there is no such member or item.
  operator Value*() const noexcept { return get(); }

 private:
  friend class Value;
  friend class Object;
  friend class List;
  Slot(detail::Node* owner, std::atomic<uint8_t>* state, Value* value) noexcept
      : owner_(owner), state_(state), value_(value) {}
  void touch() const noexcept;
  detail::Node* owner_ = nullptr;
  std::atomic<uint8_t>* state_ = nullptr;
  Value* value_ = nullptr;
};

// A typed value placed into a tree by code: a record (or list of records) with
// a JSON form of its own, a named string / boolean / number type, or a value
// with a text form of its own. Records are immutable once placed in a tree.
class Record {
 public:
  virtual ~Record();
  // The JSON form used by the writer. The default writes Underlying() and
  // fails when there is none.
  virtual platform::Result<Value> ToJSON() const;
  // A text form of the record's own; StringValue reads it.
  virtual std::optional<std::string> TextForm() const;
  // For a named scalar type (such as a permission mode): the value as a plain
  // string, boolean or native number; absent otherwise. Read by the default
  // text rendering and by MergeSlices.
  virtual Value Underlying() const;
  // For a typed list of records: its elements, each viewed as a plain value;
  // nullopt otherwise. MergeSlices counts such a record as a list.
  virtual std::optional<std::vector<Value>> Elements() const;
};

// ---------------------------------------------------------------------------
// Value: one tree value of any kind. 16 bytes; short strings and exact numbers
// are stored inline, everything else in a shared node.
class Value {
 public:
  Value() noexcept { setWords(kRepAbsent, 0); }
  Value(std::nullptr_t) noexcept : Value() {}
  Value(bool b) noexcept { setWords(kRepBool, b ? 1 : 0); }
  // Plain C++ integers are the platform integer (64-bit signed) or its
  // unsigned twin; use the named factories for other widths.
  Value(int v) noexcept : Value(static_cast<long long>(v)) {}
  Value(long v) noexcept : Value(static_cast<long long>(v)) {}
  Value(long long v) noexcept { setWords(kRepInt64, static_cast<uint64_t>(v)); }
  Value(unsigned v) noexcept : Value(static_cast<unsigned long long>(v)) {}
  Value(unsigned long v) noexcept : Value(static_cast<unsigned long long>(v)) {}
  Value(unsigned long long v) noexcept { setWords(kRepUint64, v); }
  Value(float v) noexcept { setWords(kRepFloat32, std::bit_cast<uint32_t>(v)); }
  Value(double v) noexcept { setWords(kRepFloat64, std::bit_cast<uint64_t>(v)); }
  Value(const char* s) : Value(std::string_view(s)) {}
  Value(std::string_view s);
  Value(const std::string& s) : Value(std::string_view(s)) {}
  Value(std::string&& s);
  Value(const Text& text) noexcept;  // shares the text's storage
  Value(const Object& o) noexcept;
  Value(Object&& o) noexcept;
  Value(const List& l) noexcept;
  Value(List&& l) noexcept;
  template <class T>
  Value(T*) = delete;  // no silent pointer-to-bool

  static Value Int8(int8_t v) noexcept { return Value(kRepInt8, static_cast<int64_t>(v)); }
  static Value Int16(int16_t v) noexcept { return Value(kRepInt16, static_cast<int64_t>(v)); }
  static Value Int32(int32_t v) noexcept { return Value(kRepInt32, static_cast<int64_t>(v)); }
  static Value Int64(int64_t v) noexcept { return Value(static_cast<long long>(v)); }
  static Value Uint8(uint8_t v) noexcept { return Value(kRepUint8, static_cast<int64_t>(v)); }
  static Value Uint16(uint16_t v) noexcept { return Value(kRepUint16, static_cast<int64_t>(v)); }
  static Value Uint32(uint32_t v) noexcept { return Value(kRepUint32, static_cast<int64_t>(v)); }
  static Value Uint64(uint64_t v) noexcept { return Value(static_cast<unsigned long long>(v)); }
  static Value Float32(float v) noexcept { return Value(v); }
  static Value Float64(double v) noexcept { return Value(v); }
  // An exact number; |text| is kept as given (the writer checks it).
  static Value Number(std::string_view text);
  static Value Bytes(std::string bytes);
  static Value StringListOf(std::vector<std::string> items);
  static Value ObjectListOf(std::vector<Object> items);
  static Value StringMapOf(StringMap map);
  static Value RecordOf(std::shared_ptr<const Record> record);

  Value(const Value& other) noexcept : u_(other.u_) {
    if (other.isNode()) u_.big.node->refs.fetch_add(1, std::memory_order_relaxed);
  }
  Value(Value&& other) noexcept : u_(other.u_) { other.u_.big.rep = kRepAbsent; }
  Value& operator=(const Value& other) noexcept {
    Value copy(other);
    swap(copy);
    return *this;
  }
  Value& operator=(Value&& other) noexcept {
    if (this != &other) {
      release();
      u_ = other.u_;
      other.u_.big.rep = kRepAbsent;
    }
    return *this;
  }
  ~Value() { release(); }
  void swap(Value& other) noexcept { std::swap(u_, other.u_); }

  Kind kind() const noexcept;
  bool IsAbsent() const noexcept { return u_.big.rep == kRepAbsent; }
  bool IsPresent() const noexcept { return !IsAbsent(); }
  bool IsBool() const noexcept { return u_.big.rep == kRepBool; }
  bool IsNumber() const noexcept;  // exact number
  bool IsString() const noexcept;
  bool IsObject() const noexcept { return u_.big.rep == kRepObject; }
  bool IsList() const noexcept { return u_.big.rep == kRepList; }
  bool IsStringList() const noexcept { return u_.big.rep == kRepStringList; }
  bool IsObjectList() const noexcept { return u_.big.rep == kRepObjectList; }
  bool IsStringMap() const noexcept { return u_.big.rep == kRepStringMap; }
  bool IsBytes() const noexcept { return u_.big.rep == kRepBytes; }
  bool IsRecord() const noexcept { return u_.big.rep == kRepRecord; }
  bool IsLines() const noexcept { return u_.big.rep == kRepLines; }
  bool IsSignedInt() const noexcept { return u_.big.rep >= kRepInt8 && u_.big.rep <= kRepInt64; }
  bool IsUnsignedInt() const noexcept { return u_.big.rep >= kRepUint8 && u_.big.rep <= kRepUint64; }
  bool IsNativeInt() const noexcept { return u_.big.rep >= kRepInt8 && u_.big.rep <= kRepUint64; }
  bool IsNativeFloat() const noexcept { return u_.big.rep == kRepFloat32 || u_.big.rep == kRepFloat64; }

  // Exact-kind getters: the stored data, or an empty / zero result when the
  // value is of another kind. No conversions (see the free readers for those).
  bool AsBool() const noexcept { return IsBool() && u_.big.b; }
  int64_t AsInt64() const noexcept { return IsSignedInt() ? u_.big.i : 0; }     // signed kinds
  uint64_t AsUint64() const noexcept { return IsUnsignedInt() ? u_.big.u : 0; }  // unsigned kinds
  double AsDouble() const noexcept;                // float kinds (a float32 widened)
  std::string_view AsString() const noexcept;      // string kind only
  std::string_view NumberText() const noexcept;    // exact number kind only
  std::string_view AsBytes() const noexcept;       // byte string kind only
  Object AsObject() const&;                        // null Object unless an object
  Object AsObject() &&;
  List AsList() const&;  // null List unless a plain list
  List AsList() &&;
  const std::vector<std::string>* AsStringList() const noexcept;
  const std::vector<Object>* AsObjectList() const noexcept;
  const StringMap* AsStringMap() const noexcept;
  const Record* AsRecord() const noexcept;
  std::shared_ptr<const Record> RecordPtr() const;

  // Object access (kind object only; absent for other kinds and missing keys).
  const Value& Get(std::string_view key) const noexcept;
  // nullptr when the key is missing; a key mapped to JSON null gives a
  // pointer to an absent value.
  const Value* Find(std::string_view key) const noexcept;
  bool Has(std::string_view key) const noexcept { return Find(key) != nullptr; }
  // Members (object), items (list and typed lists, lines), entries (string map),
  // bytes (byte string); 0 otherwise.
  size_t size() const noexcept;
  bool empty() const noexcept { return size() == 0; }
  // List access (plain list only); absent when out of range.
  const Value& At(size_t index) const noexcept;
  std::span<const Value> Items() const noexcept;      // plain list only
  std::span<const Member> Members() const noexcept;   // object only, by key

  // Changes. Set turns a value that is not an object into an empty object
  // first; Append does the same for lists.
  void Set(std::string_view key, Value value);
  void Set(std::string&& key, Value value);  // takes the key's storage
  void Set(const char* key, Value value) { Set(std::string_view(key), std::move(value)); }
  bool Erase(std::string_view key);
  Slot FindMutable(std::string_view key);  // object only; null when missing
  // The member |key| for change, inserted absent when missing; turns a value
  // that is not an object into an empty object first.
  Slot FindOrAdd(std::string_view key);
  void Append(Value value);
  Slot MutableAt(size_t index);  // plain list only; null when out of range

  friend bool operator==(const Value& a, const Value& b) noexcept;

  // Node identity, not a deep comparison: whether this value holds the node
  // (and, for a text, the same span of it) that |other| holds. Values kept
  // inline share nothing.
  bool SharesWith(const Value& other) const noexcept {
    return isNode() && u_.big.rep == other.u_.big.rep && u_.big.node == other.u_.big.node &&
           __builtin_memcmp(u_.big.pieceSize, other.u_.big.pieceSize, 7) == 0;
  }
  // Whether this value is the object node |other| holds.
  bool SharesWith(const Object& other) const noexcept;

 private:
  friend struct DetailAccess;
  friend class Object;
  friend class List;
  friend class SharedStringList;
  friend class LineList;
  friend class Text;
  enum Rep : uint8_t {
    kRepAbsent,
    kRepBool,
    kRepInt8,
    kRepInt16,
    kRepInt32,
    kRepInt64,
    kRepUint8,
    kRepUint16,
    kRepUint32,
    kRepUint64,
    kRepFloat32,
    kRepFloat64,
    kRepSmallString,
    kRepSmallNumber,
    kRepKeptString,  // a text kept for the life of the process (no count)
    // Reps from here on hold a node.
    kRepString,      // a std::string in a node (taken over from a caller)
    kRepFlatString,  // the bytes right after the node header
    kRepSharedString,  // a piece of a text in a node that several values share
    kRepDocString,     // a piece of a parsed document's block (at pieceAt)
    kRepNumber,
    kRepObject,
    kRepList,
    kRepStringList,
    kRepObjectList,
    kRepStringMap,
    kRepBytes,
    kRepRecord,
    kRepLines,
  };
  static constexpr size_t kSmallMax = 14;
  struct Small {
    uint8_t rep;
    uint8_t len;
    char text[kSmallMax];
  };
  struct Big {
    uint8_t rep;
    // kRepSharedString, kRepDocString and kRepKeptString only: the piece's
    // length (24 bits, low byte first) and where it starts in its node's text
    // (in the document's block; a kept text starts at |node|).
    uint8_t pieceSize[3];
    uint32_t pieceAt;
    union {
      bool b;
      int64_t i;
      uint64_t u;
      double d;
      float f;
      detail::Node* node;
    };
  };
  union Storage {
    Small small;
    Big big;
  };

  Value(Rep rep, int64_t v) noexcept { setWords(rep, static_cast<uint64_t>(v)); }
  Value(Rep rep, detail::Node* node) noexcept { setWords(rep, reinterpret_cast<uintptr_t>(node)); }
  // Writes both words with one store: a value is usually copied whole right
  // after it is made, and a copy that reads what several narrower stores
  // just wrote waits for them.
  void setWords(uint64_t rep, uint64_t payload) noexcept {
    typedef uint64_t Words __attribute__((vector_size(16)));
    const Words words = {rep, payload};
    __builtin_memcpy(static_cast<void*>(&u_), &words, sizeof words);
  }
  bool isNode() const noexcept { return u_.big.rep >= kRepString; }
  static Value flatString(std::string_view s);
  void release() noexcept {
    if (isNode()) releaseNode();
  }
  void releaseNode() noexcept;
  Rep rep() const noexcept { return static_cast<Rep>(u_.big.rep); }

  Storage u_;
};

static_assert(sizeof(Value) == 16);

inline void swap(Value& a, Value& b) noexcept { a.swap(b); }
// Prints compact JSON (or a description when it cannot be written); for tests.
void PrintTo(const Value& value, std::ostream* os);
void PrintTo(const Object& value, std::ostream* os);
void PrintTo(const List& value, std::ostream* os);

// The shared absent value that failed lookups return.
const Value& AbsentValue() noexcept;

// ---------------------------------------------------------------------------
// Object: a handle to a JSON object, or null (absent), like the zero value of
// a map: Object() and Object{} are null and are written as null; use
// Object::New() for a present empty object. Set on a null object makes it
// present. Keys are unique and kept in ascending byte order. Copying shares
// the members until one side changes.
class Object {
 public:
  Object() noexcept = default;  // null: absent
  Object(std::initializer_list<std::pair<std::string_view, Value>> members);
  Object(const Object& other) noexcept;
  Object(Object&& other) noexcept : node_(std::exchange(other.node_, nullptr)) {}
  Object& operator=(const Object& other) noexcept;
  Object& operator=(Object&& other) noexcept;
  ~Object();

  // A new empty object that is present (not null).
  static Object New(size_t reserve = 0);

  bool IsNull() const noexcept { return node_ == nullptr; }
  bool IsPresent() const noexcept { return node_ != nullptr; }
  size_t size() const noexcept;
  bool empty() const noexcept { return size() == 0; }

  const Value& Get(std::string_view key) const noexcept;
  const Value* Find(std::string_view key) const noexcept;
  bool Has(std::string_view key) const noexcept { return Find(key) != nullptr; }
  std::span<const Member> Members() const noexcept;
  const Member* begin() const noexcept;
  const Member* end() const noexcept;

  // Changes; a null object becomes present first.
  void Set(std::string_view key, Value value);
  void Set(std::string&& key, Value value);  // takes the key's storage
  void Set(const char* key, Value value) { Set(std::string_view(key), std::move(value)); }
  bool Erase(std::string_view key);
  Slot FindMutable(std::string_view key);  // null when missing
  Slot FindOrAdd(std::string_view key);  // inserted absent when missing
  void Reserve(size_t n);
  void Clear();  // present and empty afterwards

  // True when both handles share one node (not a deep comparison).
  bool SharesWith(const Object& other) const noexcept { return node_ == other.node_; }
  friend bool operator==(const Object& a, const Object& b) noexcept;

 private:
  friend class Value;
  friend struct DetailAccess;
  explicit Object(detail::ObjectNode* node) noexcept : node_(node) {}
  detail::ObjectNode* mutableNode();
  detail::ObjectNode* node_ = nullptr;
};

// ---------------------------------------------------------------------------
// List: a handle to a plain JSON list, or null (absent). As with Object,
// List() and List{} are null; List::New() is a present empty list.
class List {
 public:
  List() noexcept = default;  // null: absent
  List(std::initializer_list<Value> items);
  explicit List(std::vector<Value> items);
  List(const List& other) noexcept;
  List(List&& other) noexcept : node_(std::exchange(other.node_, nullptr)) {}
  List& operator=(const List& other) noexcept;
  List& operator=(List&& other) noexcept;
  ~List();

  static List New(size_t reserve = 0);  // present and empty

  bool IsNull() const noexcept { return node_ == nullptr; }
  bool IsPresent() const noexcept { return node_ != nullptr; }
  size_t size() const noexcept;
  bool empty() const noexcept { return size() == 0; }
  const Value& At(size_t index) const noexcept;  // absent when out of range
  const Value& operator[](size_t index) const noexcept { return At(index); }
  std::span<const Value> Items() const noexcept;
  const Value* begin() const noexcept;
  const Value* end() const noexcept;

  void Append(Value value);  // a null list becomes present first
  Slot MutableAt(size_t index);  // null when out of range
  void Reserve(size_t n);
  void Resize(size_t n);
  void Clear();

  bool SharesWith(const List& other) const noexcept { return node_ == other.node_; }
  friend bool operator==(const List& a, const List& b) noexcept;

 private:
  friend class Value;
  friend class SharedStringList;
  friend struct DetailAccess;
  explicit List(detail::ListNode* node) noexcept : node_(node) {}
  detail::ListNode* mutableNode();
  detail::ListNode* node_ = nullptr;
};

// An object node is its node header first (single inheritance, no virtuals).
inline bool Value::SharesWith(const Object& other) const noexcept {
  return IsObject() && static_cast<const void*>(u_.big.node) == static_cast<const void*>(other.node_);
}

// A member's key: converts to std::string_view and compares like a string.
// Keys of up to 7 bytes are stored inline; a longer one points at a
// length-prefixed text: one kept for the life of the process (common keys,
// first come first served, up to a fixed total), or else a copy in the block
// of the object that holds it or, for a key made on its own, in a block of
// its own. Copies of a key are independent of the object they came from.
class Key {
 public:
  Key() noexcept = default;
  explicit Key(std::string_view s);
  Key(const Key& other) : raw_(other.raw_) {
    if (!(raw_ & kInlineBit)) copyOut();
  }
  Key(Key&& other) noexcept : raw_(std::exchange(other.raw_, kEmpty)) {}
  Key& operator=(const Key& other) {
    if (this != &other) {
      Key copy(other);
      std::swap(raw_, copy.raw_);
    }
    return *this;
  }
  Key& operator=(Key&& other) noexcept {
    if (this != &other) {
      release();
      raw_ = std::exchange(other.raw_, kEmpty);
    }
    return *this;
  }
  ~Key() { release(); }

  std::string_view view() const noexcept {
    if (raw_ & kInlineBit) {
      return std::string_view(reinterpret_cast<const char*>(&raw_) + 1, static_cast<size_t>((raw_ & 0xFF) >> 1));
    }
    const auto* block = reinterpret_cast<const uint32_t*>(raw_ & ~kTagMask);
    return std::string_view(reinterpret_cast<const char*>(block + 1), *block);
  }
  operator std::string_view() const noexcept { return view(); }
  explicit operator std::string() const { return std::string(view()); }
  const char* data() const noexcept { return view().data(); }
  size_t size() const noexcept { return view().size(); }
  bool empty() const noexcept { return raw_ == kEmpty; }

  friend bool operator==(const Key& a, const Key& b) noexcept {
    return a.raw_ == b.raw_ || (!((a.raw_ | b.raw_) & kInlineBit) && a.view() == b.view());
  }
  friend bool operator==(const Key& a, std::string_view b) noexcept { return a.view() == b; }
  friend std::strong_ordering operator<=>(const Key& a, const Key& b) noexcept { return a.view() <=> b.view(); }
  friend std::strong_ordering operator<=>(const Key& a, std::string_view b) noexcept {
    return a.view() <=> b;
  }
  friend std::string operator+(const std::string& a, const Key& b) {
    std::string out;
    out.reserve(a.size() + b.size());
    out += a;
    out += b.view();
    return out;
  }
  friend std::string operator+(std::string&& a, const Key& b) {
    a += b.view();
    return std::move(a);
  }
  friend std::string operator+(const char* a, const Key& b) { return std::string(a) + b; }
  friend std::string operator+(const Key& a, std::string_view b) {
    std::string out(a.view());
    out += b;
    return out;
  }

 private:
  friend struct DetailAccess;
  static_assert(std::endian::native == std::endian::little, "inline keys use the low byte as their tag");
  // Inline: the low byte is (length << 1) | 1 and the text follows; unused
  // bytes are zero, so equal short keys have equal words. Otherwise a pointer
  // to a uint32 length and the text, with kOwnedBit set when the key frees it
  // (a kept key is neither freed nor copied).
  static constexpr uintptr_t kInlineBit = 1;
  static constexpr uintptr_t kOwnedBit = 2;
  static constexpr uintptr_t kTagMask = 3;
  static constexpr uintptr_t kEmpty = kInlineBit;
  static constexpr size_t kInlineMax = sizeof(uintptr_t) - 1;
  void release() noexcept {
    if ((raw_ & kTagMask) == kOwnedBit) freeOwned();
  }
  void copyOut();
  void freeOwned() noexcept;
  uintptr_t raw_ = kEmpty;
};

static_assert(sizeof(Key) == 8);

struct Member {
  Key key;
  Value value;
};

static_assert(sizeof(Member) == 24);

// Builds a list of strings that share one buffer: each string added is
// copied into it, so many strings cost a few allocations, not one each. The
// buffer lives while any of the strings does; each reads, compares and
// writes as any other string.
class SharedStringList {
 public:
  // Room for |bytes| of text in |items| strings.
  SharedStringList(size_t bytes, size_t items);
  SharedStringList(const SharedStringList&) = delete;
  SharedStringList& operator=(const SharedStringList&) = delete;
  ~SharedStringList();

  // Appends one string: |head| followed by |tail|.
  void Add(std::string_view head, std::string_view tail = {});
  // The strings added so far, as a present list; the builder starts over.
  List Take();

 private:
  void release() noexcept;
  detail::StringNode* text_;
  List items_;  // built in place: a list of many lines is never copied
  uint32_t refs_ = 0;  // items that hold the buffer
};

// Builds a typed list of strings that are the lines of texts, each behind a
// prefix, holding the texts themselves (string values share their node)
// instead of a string per line: a whole-file patch of a large file is a few
// nodes. It is written exactly as the plain list of its lines would be,
// compares with another such list line by line, and reads as a plain list
// through SliceValue.
class LineList {
 public:
  LineList() noexcept = default;
  LineList(const LineList&) = delete;
  LineList& operator=(const LineList&) = delete;
  ~LineList();

  // Appends each line of |text| behind |prefix| (a final line break starts no
  // further line) and gives how many; a value that is not a string adds none.
  size_t Add(std::string_view prefix, const Value& text);
  // The same for a text of pieces: the pieces are held, and only a line that
  // spans two pieces is a string of its own.
  size_t Add(std::string_view prefix, const SharedText& text);
  // The lines added so far; the builder starts over.
  Value Take();

 private:
  detail::LinesNode* node_ = nullptr;
};

// A text held as a tree string: a short one inline, a longer one sharing the
// node of the value it was read from (Of), so a record's text field read
// from a tree costs no copy of its bytes. Reads as a std::string_view and
// converts to a std::string by copy; it is never changed in place, only
// given a new text.
class Text {
 public:
  Text() noexcept = default;
  Text(std::string_view s) : v_(s) {}  // NOLINT: implicit on purpose, as std::string's
  Text(const std::string& s) : v_(std::string_view(s)) {}  // NOLINT
  Text(std::string&& s) : v_(std::move(s)) {}  // NOLINT
  Text(const char* s) : v_(std::string_view(s)) {}  // NOLINT

  // |v|'s text sharing its storage when it is a string; else its
  // StringValue (a number's text, a record's text form), or empty.
  static Text Of(const Value& v);
  // As Of, for a text kept apart from the tree it was read from: a piece of
  // a parsed document is copied, so that it does not keep the document's
  // block alive.
  static Text Apart(const Value& v);

  std::string_view view() const noexcept { return v_.AsString(); }
  operator std::string_view() const noexcept { return view(); }  // NOLINT
  operator std::string() const { return std::string(view()); }  // NOLINT
  std::string str() const { return std::string(view()); }
  // The text as a tree string, sharing its storage (an empty text too is a
  // string).
  Value value() const noexcept { return v_.IsAbsent() ? Value(Value::kRepSmallString, int64_t{0}) : v_; }

  const char* data() const noexcept { return view().data(); }
  size_t size() const noexcept { return view().size(); }
  size_t length() const noexcept { return size(); }
  bool empty() const noexcept { return v_.IsAbsent() || size() == 0; }
  std::string_view::const_iterator begin() const noexcept { return view().begin(); }
  std::string_view::const_iterator end() const noexcept { return view().end(); }
  char operator[](size_t i) const noexcept { return view()[i]; }
  char front() const noexcept { return view().front(); }
  char back() const noexcept { return view().back(); }
  size_t find(std::string_view s, size_t from = 0) const noexcept { return view().find(s, from); }
  size_t find(char c, size_t from = 0) const noexcept { return view().find(c, from); }
  size_t rfind(std::string_view s, size_t from = std::string_view::npos) const noexcept {
    return view().rfind(s, from);
  }
  size_t rfind(char c, size_t from = std::string_view::npos) const noexcept { return view().rfind(c, from); }
  bool starts_with(std::string_view s) const noexcept { return view().starts_with(s); }
  bool ends_with(std::string_view s) const noexcept { return view().ends_with(s); }
  bool contains(std::string_view s) const noexcept { return view().find(s) != std::string_view::npos; }
  std::string substr(size_t at, size_t n = std::string_view::npos) const {
    return std::string(view().substr(at, n));
  }
  void clear() noexcept { v_ = Value(); }

  friend bool operator==(const Text& a, const Text& b) noexcept { return a.view() == b.view(); }
  friend bool operator==(const Text& a, std::string_view b) noexcept { return a.view() == b; }
  friend bool operator==(const Text& a, const std::string& b) noexcept { return a.view() == b; }
  friend bool operator==(const Text& a, const char* b) noexcept { return a.view() == b; }
  friend std::strong_ordering operator<=>(const Text& a, const Text& b) noexcept { return a.view() <=> b.view(); }
  friend std::strong_ordering operator<=>(const Text& a, std::string_view b) noexcept { return a.view() <=> b; }
  friend std::strong_ordering operator<=>(const Text& a, const std::string& b) noexcept {
    return a.view() <=> std::string_view(b);
  }
  friend std::strong_ordering operator<=>(const Text& a, const char* b) noexcept {
    return a.view() <=> std::string_view(b);
  }
  friend std::string operator+(const Text& a, std::string_view b) { return join(a.view(), b); }
  friend std::string operator+(std::string_view a, const Text& b) { return join(a, b.view()); }
  friend std::string operator+(const Text& a, const std::string& b) { return join(a.view(), b); }
  friend std::string operator+(const std::string& a, const Text& b) { return join(a, b.view()); }
  friend std::string operator+(std::string&& a, const Text& b) { return std::move(a.append(b.view())); }
  friend std::string operator+(const Text& a, const char* b) { return join(a.view(), b); }
  friend std::string operator+(const char* a, const Text& b) { return join(a, b.view()); }
  friend std::string operator+(const Text& a, const Text& b) { return join(a.view(), b.view()); }
  friend std::string operator+(const Text& a, char b) { return join(a.view(), std::string_view(&b, 1)); }

 private:
  static std::string join(std::string_view a, std::string_view b);
  Value v_;  // a string, or absent
};

static_assert(sizeof(Text) == 16);

void PrintTo(const Text& text, std::ostream* os);
std::ostream& operator<<(std::ostream& os, const Text& text);

inline Value::Value(const Text& text) noexcept : Value(text.value()) {}

}  // namespace quarn::jsonvalue

template <>
struct std::hash<quarn::jsonvalue::Text> {
  size_t operator()(const quarn::jsonvalue::Text& t) const noexcept { return std::hash<std::string_view>{}(t.view()); }
};
