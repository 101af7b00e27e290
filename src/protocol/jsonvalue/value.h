#pragma once

// Generic JSON trees: the one representation every subsystem uses for decoded
// JSON, with lenient readers, copy helpers, list union, a reader and a writer.
//
// Copies are cheap: containers and long strings live in immutable, reference
// counted nodes shared between copies; a change made through a Value, Object
// or List first detaches the node it touches when that node is shared
// (copy-on-write). A reference or pointer obtained from a mutating accessor
// (FindMutable, MutableAt, operator[], the results of Set and Append) is
// invalidated by any later copy of a value that owns it, and, as with a
// vector, by a later change to the container that holds it.
//
// Trees carry no lock. Distinct Values may be used from different threads even
// when they share nodes; one Value must not be changed while another thread
// reads it.

#include <atomic>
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
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/error/error.h"

namespace quarn::jsonvalue {

class Value;
class Object;
class List;
struct Member;
class Record;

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
};

std::string_view KindName(Kind kind);

namespace detail {
struct Node {
  mutable std::atomic<uint32_t> refs{1};
};
struct ObjectNode;
struct ListNode;
}  // namespace detail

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
};

// ---------------------------------------------------------------------------
// Value: one tree value of any kind. 16 bytes; short strings and exact numbers
// are stored inline, everything else in a shared node.
class Value {
 public:
  Value() noexcept { u_.big.rep = kRepAbsent; u_.big.node = nullptr; }
  Value(std::nullptr_t) noexcept : Value() {}
  Value(bool b) noexcept { u_.big.rep = kRepBool; u_.big.i = 0; u_.big.b = b; }
  // Plain C++ integers are the platform integer (64-bit signed) or its
  // unsigned twin; use the named factories for other widths.
  Value(int v) noexcept : Value(static_cast<long long>(v)) {}
  Value(long v) noexcept : Value(static_cast<long long>(v)) {}
  Value(long long v) noexcept { u_.big.rep = kRepInt64; u_.big.i = v; }
  Value(unsigned v) noexcept : Value(static_cast<unsigned long long>(v)) {}
  Value(unsigned long v) noexcept : Value(static_cast<unsigned long long>(v)) {}
  Value(unsigned long long v) noexcept { u_.big.rep = kRepUint64; u_.big.u = v; }
  Value(float v) noexcept { u_.big.rep = kRepFloat32; u_.big.i = 0; u_.big.f = v; }
  Value(double v) noexcept { u_.big.rep = kRepFloat64; u_.big.d = v; }
  Value(const char* s) : Value(std::string_view(s)) {}
  Value(std::string_view s);
  Value(const std::string& s) : Value(std::string_view(s)) {}
  Value(std::string&& s);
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
  // Members (object), items (list and typed lists), entries (string map),
  // bytes (byte string); 0 otherwise.
  size_t size() const noexcept;
  bool empty() const noexcept { return size() == 0; }
  // List access (plain list only); absent when out of range.
  const Value& At(size_t index) const noexcept;
  std::span<const Value> Items() const noexcept;      // plain list only
  std::span<const Member> Members() const noexcept;   // object only, by key

  // Changes. Set turns a value that is not an object into an empty object
  // first; Append does the same for lists.
  Value& Set(std::string_view key, Value value);
  Value& Set(std::string&& key, Value value);  // takes the key's storage
  Value& Set(const char* key, Value value) { return Set(std::string_view(key), std::move(value)); }
  bool Erase(std::string_view key);
  Value* FindMutable(std::string_view key);  // object only
  Value& operator[](std::string_view key);   // inserts absent when missing
  Value& Append(Value value);
  Value* MutableAt(size_t index);  // plain list only

  friend bool operator==(const Value& a, const Value& b) noexcept;

 private:
  friend struct DetailAccess;
  friend class Object;
  friend class List;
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
    // Reps from here on hold a node.
    kRepString,      // a std::string in a node (taken over from a caller)
    kRepFlatString,  // the bytes right after the node header
    kRepNumber,
    kRepObject,
    kRepList,
    kRepStringList,
    kRepObjectList,
    kRepStringMap,
    kRepBytes,
    kRepRecord,
  };
  static constexpr size_t kSmallMax = 14;
  struct Small {
    uint8_t rep;
    uint8_t len;
    char text[kSmallMax];
  };
  struct Big {
    uint8_t rep;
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

  Value(Rep rep, int64_t v) noexcept { u_.big.rep = rep; u_.big.i = v; }
  Value(Rep rep, detail::Node* node) noexcept { u_.big.rep = rep; u_.big.node = node; }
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
  Value& Set(std::string_view key, Value value);
  Value& Set(std::string&& key, Value value);  // takes the key's storage
  Value& Set(const char* key, Value value) { return Set(std::string_view(key), std::move(value)); }
  bool Erase(std::string_view key);
  Value* FindMutable(std::string_view key);
  Value& operator[](std::string_view key);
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

  Value& Append(Value value);  // a null list becomes present first
  Value* MutableAt(size_t index);
  void Reserve(size_t n);
  void Resize(size_t n);
  void Clear();

  bool SharesWith(const List& other) const noexcept { return node_ == other.node_; }
  friend bool operator==(const List& a, const List& b) noexcept;

 private:
  friend class Value;
  friend struct DetailAccess;
  explicit List(detail::ListNode* node) noexcept : node_(node) {}
  detail::ListNode* mutableNode();
  detail::ListNode* node_ = nullptr;
};

struct Member {
  std::string key;
  Value value;
};

// ---------------------------------------------------------------------------
// Readers of scalars. Each takes one value and never fails.

namespace detail {
template <class... V>
inline constexpr bool kAllValues = (std::is_same_v<std::remove_cvref_t<V>, Value> && ...);
}

// string: itself; exact number: its text; byte string: its bytes; a record
// with a text form: that text; "" otherwise.
std::string StringValue(const Value& v);
std::string TrimmedStringValue(const Value& v);
// StringValue when not empty, else the default text rendering of any present
// value ("" for absent).
std::string StringValueLenient(const Value& v);
// The default text rendering: booleans, native numbers (shortest %v form),
// exact numbers, named scalar records; containers as readable text.
std::string DefaultText(const Value& v);
// boolean: itself; string: trimmed, lower-cased "1", "on", "yes", "true".
bool BoolValue(const Value& v);
bool BoolValueStrict(const Value& v);  // booleans only
// Native integers (unsigned 64-bit reinterpreted), native floats truncated,
// exact numbers that are base-10 integers in range; 0 otherwise (strings too).
int64_t IntValue(const Value& v);
// As IntValue, plus strings: trimmed, base 10; 0 when malformed, the nearest
// 64-bit limit when out of range.
int64_t IntValueLenient(const Value& v);
// Signed native integers, integral native floats, trimmed integer strings and
// integer exact numbers; nullopt otherwise (unsigned natives included).
std::optional<int64_t> IntValueStrict(const Value& v);
// Native integers and floats as IntValue; exact numbers that are integers in
// range; nullopt otherwise (strings included).
std::optional<int64_t> Int64Value(const Value& v);
int64_t Int64ValueLenient(const Value& v);
// Signed native integers, native floats, exact numbers read as floats (0 on
// failure or overflow); 0 otherwise (unsigned natives and strings too).
double FloatValue(const Value& v);
// As FloatValue, plus strings: trimmed text read as a float, the read's
// result kept (0 when malformed, an infinity on overflow).
double FloatValueLenient(const Value& v);
// The kinds of FloatValue, when the result is finite.
std::optional<double> FiniteFloatValue(const Value& v);
std::optional<std::string> StringPointer(const Value& v);
std::optional<bool> BoolPointer(const Value& v);
std::optional<int64_t> IntPointer(const Value& v);

std::string FirstNonBlankStringOf(std::span<const Value* const> values);
std::string FirstNonEmptyStringOf(std::span<const Value* const> values);
std::string FirstNonEmptyTrimmedStringOf(std::span<const Value* const> values);
Value FirstNonNilOf(std::span<const Value* const> values);
std::optional<int64_t> FirstNonNilIntPointerOf(std::span<const Value* const> values);
Object FirstMapValueOf(std::span<const Value* const> values);

// Variadic forms: FirstNonEmptyString(m.Get("a"), m.Get("b")).
template <class... V>
  requires detail::kAllValues<V...>
std::string FirstNonBlankString(const V&... values) {
  const Value* p[] = {&values...};
  return FirstNonBlankStringOf(p);
}
template <class... V>
  requires detail::kAllValues<V...>
std::string FirstNonEmptyString(const V&... values) {
  const Value* p[] = {&values...};
  return FirstNonEmptyStringOf(p);
}
template <class... V>
  requires detail::kAllValues<V...>
std::string FirstNonEmptyTrimmedString(const V&... values) {
  const Value* p[] = {&values...};
  return FirstNonEmptyTrimmedStringOf(p);
}
template <class... V>
  requires detail::kAllValues<V...>
Value FirstNonNil(const V&... values) {
  const Value* p[] = {&values...};
  return FirstNonNilOf(p);
}
template <class... V>
  requires detail::kAllValues<V...>
std::optional<int64_t> FirstNonNilIntPointer(const V&... values) {
  const Value* p[] = {&values...};
  return FirstNonNilIntPointerOf(p);
}
// The object of the first value (absent values skipped) that AnyMap reads.
template <class... V>
  requires detail::kAllValues<V...>
Object FirstMapValue(const V&... values) {
  const Value* p[] = {&values...};
  return FirstMapValueOf(p);
}

// ---------------------------------------------------------------------------
// Readers of objects and lists.

// object: the same object (shared, not copied); string map: a new object;
// absent: a null object, ok; a record whose JSON form is an object: that form
// read back (numbers as native 64-bit floats); nullopt for everything else.
std::optional<Object> AnyMap(const Value& v);
// The object of AnyMap when it reads (null for absent); a new empty object
// otherwise.
Object MapValue(const Value& v);
// A deep copy (typed lists kept) of AnyMap's object when it reads and is not
// empty; null otherwise.
Object CloneMapValue(const Value& v);
std::optional<Object> CloneAnyMap(const Value& v);

// list: the same list; list of objects / of strings: a new plain list holding
// the same elements; an empty present list otherwise.
List SliceValue(const Value& v);
List SliceValueOrNil(const Value& v);  // as SliceValue; null otherwise
std::optional<List> AnySlice(const Value& v);
// The non-empty objects among SliceValue's elements (shared), in order.
std::vector<Object> MapSliceValue(const Value& v);
std::vector<Object> CloneMapSliceValueOrEmpty(const Value& v);
// The non-empty StringValue texts of SliceValue's elements, untrimmed.
std::vector<std::string> StringSliceValue(const Value& v);
std::optional<std::vector<std::string>> StringSliceValueOrNil(const Value& v);
std::optional<std::vector<std::string>> TrimmedStringListValue(const Value& v);

std::optional<std::vector<std::string>> FirstNonEmptyStringSliceOf(
    std::span<const std::span<const std::string>> lists);
template <class... L>
std::optional<std::vector<std::string>> FirstNonEmptyStringSlice(const L&... lists) {
  const std::span<const std::string> p[] = {std::span<const std::string>(lists)...};
  return FirstNonEmptyStringSliceOf(p);
}

// ---------------------------------------------------------------------------
// Copies. Deep copies share unchanged subtrees, so they cost O(1) until one
// side changes, except where a copy converts typed lists (lists of objects
// become plain lists; empty lists of strings become absent).

Value CloneValue(const Value& v);
Value CloneValuePreserveTypedSlices(const Value& v);
Object CloneMap(const Object& m);
Object CloneMapPreserveTypedSlices(const Object& m);
List CloneAnySlice(const List& l);
List CloneAnySlicePreserveTypedSlices(const List& l);
std::vector<Object> CloneMapSlice(std::span<const Object> l);
Object CloneMapShallowIfNonEmpty(const Object& m);
std::vector<Object> CloneNonEmptyMapSliceShallow(std::span<const Object> l);
Object CloneMapIfNonEmpty(const Object& m);
Object CloneMapOrEmpty(const Object& m);
StringMap CloneStringMap(const StringMap& m);
std::optional<StringMap> CloneStringMapIfNonEmpty(const StringMap& m);
std::optional<std::vector<std::string>> CloneStringSlice(std::span<const std::string> l);

// ---------------------------------------------------------------------------
// Union and writing.

// The ordered union of two lists of any element kind: duplicates of strings,
// booleans, absent and numbers (compared as exact fractions) are dropped, the
// first occurrence kept; other elements are all kept (copied). nullopt when
// either value is not a list.
std::optional<List> MergeSlices(const Value& a, const Value& b);

// Compact JSON, keys in byte order, "<", ">" and "&" unescaped; "" when the
// value cannot be written.
std::string Stringify(const Value& v);

struct WriteOptions {
  // "<", ">" and "&" as \u003c, \u003e, \u0026.
  bool escapeHTML = false;
  // U+2028 and U+2029 as \u2028 and \u2029 (the reference writer always does).
  bool escapeLineSeparators = true;
  // Indented output when indent is not empty: each element on a line of its
  // own beginning with prefix and one indent per depth; "{}" and "[]" stay
  // compact; "key": value with one space.
  std::string_view prefix;
  std::string_view indent;
  // Line breaks as above even when prefix and indent are both empty.
  bool multiline = false;
};

// Writes |v| as JSON. Fails for NaN or infinite native floats, an exact number
// whose text is not a JSON number, and a record whose JSON form fails.
platform::Result<std::string> Encode(const Value& v, const WriteOptions& options = {});
// Appends to |out|; on failure |out| is left as it was.
platform::Result<void> EncodeAppend(std::string& out, const Value& v,
                                    const WriteOptions& options = {});
// Encode with the given prefix and indent (e.g. "", "  ").
platform::Result<std::string> EncodeIndent(const Value& v, std::string_view prefix,
                                           std::string_view indent);

// ---------------------------------------------------------------------------
// Reader.

inline constexpr int kMaxDepth = 10000;

struct DecodeOptions {
  // Numbers as native 64-bit floats instead of exact text (settings files and
  // settings given as JSON text); a number beyond the double range fails.
  bool numbersAsFloat64 = false;
  int maxDepth = kMaxDepth;
};
inline constexpr DecodeOptions NumbersAsFloat64{.numbersAsFloat64 = true};

// Detail of every decode error (Error::As<SyntaxError>()).
struct SyntaxError {
  size_t offset = 0;        // byte offset of the offending byte (text size at the end)
  bool endOfInput = false;  // the text ended inside a value, or held none
};

// The first JSON value of |text| (leading white space skipped); whatever
// follows it is ignored. |consumed| receives the offset just past the value.
platform::Result<Value> DecodeFirst(std::string_view text, const DecodeOptions& options = {});
platform::Result<Value> DecodeFirst(std::string_view text, size_t& consumed,
                                    const DecodeOptions& options = {});
// Exactly one JSON value with only white space around it.
platform::Result<Value> DecodeStrict(std::string_view text, const DecodeOptions& options = {});

}  // namespace quarn::jsonvalue
