#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "platform/scope/scope_exit.h"
#include "platform/text/text.h"
#include "protocol/jsonvalue/codec.h"
#include "protocol/jsonvalue/syntax_error.h"
#include "protocol/jsonvalue/value_internal.h"

// The reader builds trees in one pass with an explicit stack (no recursion,
// so nesting is bounded by kMaxDepth rather than by the thread's stack). Its
// string decoding is lenient: each invalid UTF-8 byte and
// each unpaired surrogate escape reads as U+FFFD.

namespace quarn::jsonvalue {

using A = DetailAccess;

namespace {

// How a decode error's message ends: the byte offset it names.
std::string offsetSuffix(size_t offset) { return " (offset " + std::to_string(offset) + ")"; }

#if defined(__SSE2__)
// The bytes of the 16 at p that are '"', '\\', a control byte or non-ASCII,
// as bits.
inline unsigned SpecialBytes(const unsigned char* p) noexcept {
  const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i m = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('"')), _mm_cmpeq_epi8(x, _mm_set1_epi8('\\'))),
                                 _mm_cmplt_epi8(x, _mm_set1_epi8(0x20)));
  return static_cast<unsigned>(_mm_movemask_epi8(m));
}

// SpecialBytes of the last n (< 16) bytes before end, when the input
// (from floor) holds the 16 that end there; else -1.
inline int64_t SpecialTail(const unsigned char* end, size_t n, const unsigned char* floor) noexcept {
  if (end - floor < 16) return -1;
  return SpecialBytes(end - 16) >> (16 - n);
}
#endif

// First byte at or after p that is '"', '\\', a control byte or non-ASCII;
// [floor, end) is the input.
inline const unsigned char* ScanString(const unsigned char* p, const unsigned char* end,
                                       const unsigned char* floor) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i limit = _mm_set1_epi8(0x20);
  auto special = [&](const unsigned char* q) __attribute__((always_inline)) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
    const __m128i m = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, backslash)),
                                   _mm_cmplt_epi8(x, limit));
    return static_cast<unsigned>(_mm_movemask_epi8(m));
  };
  while (end - p >= 16) {
    if (const unsigned mask = special(p)) return p + __builtin_ctz(mask);
    p += 16;
    // A text longer than sixteen bytes is likely long: thirty-two at a time.
    while (end - p >= 32) {
      if (const unsigned mask = special(p) | (special(p + 16) << 16)) return p + __builtin_ctz(mask);
      p += 32;
    }
  }
  // The last bytes as the 16 that end the input, not one by one.
  if (p != end) {
    const int64_t tail = SpecialTail(end, static_cast<size_t>(end - p), floor);
    if (tail >= 0) return tail ? p + __builtin_ctzll(static_cast<uint64_t>(tail)) : end;
  }
#else
  (void)floor;
#endif
  for (; p < end; ++p) {
    const unsigned char c = *p;
    if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) return p;
  }
  return end;
}

// Skips a run of valid multi-byte sequences starting at p (*p >= 0x80).
inline const unsigned char* SkipValidUTF8(const unsigned char* p, const unsigned char* end) {
  while (p < end && *p >= 0x80) {
    const size_t len = detail::ValidSequence(p, end);
    if (len == 0) break;
    p += len;
  }
  return p;
}

inline int HexDigit(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr char kReplacement[] = "\xEF\xBF\xBD";

// Decoded texts up to this size are copied into a node of their exact size
// (one block); longer ones keep the decoding buffer.
constexpr size_t kFlatCopyMax = 4096;

// A byte as error messages quote it.
std::string QuoteChar(unsigned char c) {
  switch (c) {
    case '\'': return "'\\''";
    case '"': return "'\"'";
    case '\\': return "'\\\\'";
    case '\a': return "'\\a'";
    case '\b': return "'\\b'";
    case '\f': return "'\\f'";
    case '\n': return "'\\n'";
    case '\r': return "'\\r'";
    case '\t': return "'\\t'";
    case '\v': return "'\\v'";
    default: break;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "'";
  if (c < 0x20 || c == 0x7F) {
    out += "\\x";
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
  } else if ((c >= 0x80 && c < 0xA0) || c == 0xAD) {
    out += "\\u00";
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
  } else {
    platform::AppendRune(out, c);  // the byte read as U+00XX
  }
  out += '\'';
  return out;
}

// String values that come back line after line (a session's id, a message's
// kind, a model's name) are kept once for the process (see KeepText) rather
// than copied into each document: a few per thread, each kept once it is
// seen a second time. A kept value gives way to another text only after a
// few misses in a row, so the unique texts between its sightings do not push
// it out.
class RepeatCache {
 public:
  static constexpr size_t kMax = 48;  // from A::kSmallMax + 1 (shorter ones are inline)

  // A kept copy of |s| when it was seen before, else absent.
  Value Find(std::string_view s) {
    const uint64_t h = detail::EdgeHash(s);
    Slot& slot = slots_[h >> 58];
    if (slot.hash == h && slot.size == s.size() && detail::SameText(slot.text, s.data(), s.size())) {
      slot.misses = 0;
      if (!slot.kept && !(slot.kept = detail::KeepText(s))) return Value();
      return A::KeptString(slot.kept, s.size());
    }
    if (slot.kept && ++slot.misses < kMisses) return Value();
    slot.hash = h;
    slot.size = static_cast<uint32_t>(s.size());
    slot.misses = 0;
    detail::CopyText(slot.text, s.data(), s.size());
    slot.kept = nullptr;
    return Value();
  }

 private:
  static constexpr size_t kSlots = 64;  // the hash's top 6 bits pick one
  static constexpr uint32_t kMisses = 4;
  struct Slot {
    uint64_t hash = 0;
    uint32_t size = 0;  // 0: empty (a text here is never empty)
    uint32_t misses = 0;
    char text[kMax];
    const char* kept = nullptr;
  };
  Slot slots_[kSlots];
};

// Kept keys the thread met lately, found without the process-wide table's
// full hash and probing: a key of up to 16 bytes is named exactly by its
// size and its first and last 8 bytes.
class KeyCache {
 public:
  // As detail::InternKey for a key of 8 to kInternMax bytes.
  const char* Find(std::string_view key) noexcept {
    const size_t n = key.size();
    uint64_t first, last;
    std::memcpy(&first, key.data(), 8);
    std::memcpy(&last, key.data() + n - 8, 8);
    Slot& slot = slots_[detail::EdgeHash(key) >> (64 - kSlotBits)];
    if (slot.first == first && slot.last == last && slot.size == n &&
        (n <= 16 || detail::SameText(slot.kept + sizeof(uint32_t), key.data(), n))) {
      return slot.kept;
    }
    const char* kept = detail::InternKey(key);
    if (kept) slot = Slot{first, last, n, kept};
    return kept;
  }

 private:
  static constexpr unsigned kSlotBits = 7;
  struct Slot {
    uint64_t first = 0;
    uint64_t last = 0;
    size_t size = 0;  // 0: empty
    const char* kept = nullptr;
  };
  Slot slots_[size_t{1} << kSlotBits];
};

constexpr unsigned kGuessBits = 8;

// A stack whose elements move by their bytes (values, pending members and
// frame words do): a closed container takes its elements' bytes as they
// are, and the stack forgets them without running their destructors. Its
// room stays for the next read; a parser copies the handle in and back out.
template <class T>
struct ByteStack {
  T* base = nullptr;
  T* top = nullptr;
  T* cap = nullptr;

  size_t size() const noexcept { return static_cast<size_t>(top - base); }
  size_t bytes() const noexcept {
    return static_cast<size_t>(reinterpret_cast<const char*>(top) - reinterpret_cast<const char*>(base));
  }
  bool empty() const noexcept { return top == base; }
  T& back() noexcept { return top[-1]; }
  template <class... Args>
  __attribute__((always_inline)) T& push(Args&&... args) {
    if (top == cap) grow();
    T* at = top++;
    return *new (at) T{std::forward<Args>(args)...};
  }
  void pop() noexcept { --top; }
  // Forgets the elements from |start| on, whose bytes were taken.
  void forgetFrom(size_t start) noexcept { top = base + start; }
  // Destroys the elements from |start| on.
  void destroyFrom(size_t start) noexcept {
    T* const keep = base + start;
    while (top != keep) (--top)->~T();
  }
  // Gives back the room when it outgrew a usual document's worth.
  void trim(size_t most) noexcept {
    if (static_cast<size_t>(cap - base) > most) release();
  }
  void release() noexcept {
    destroyFrom(0);
    std::free(base);
    base = top = cap = nullptr;
  }
  __attribute__((noinline)) void grow() {
    const size_t n = size();
    const size_t room = n < 16 ? 32 : n * 2;
    T* fresh = static_cast<T*>(std::malloc(room * sizeof(T)));
    if (!fresh) throw std::bad_alloc();
    if (n) std::memcpy(static_cast<void*>(fresh), static_cast<const void*>(base), n * sizeof(T));
    std::free(base);
    base = fresh;
    top = fresh + n;
    cap = fresh + room;
  }
};

constexpr size_t kShapeSlots = 64;
constexpr uint8_t kNoShape = 0xFF;

// An open container. An object carries the shape its keys are expected to
// follow (see Parser::BeginMember): while every key read matches that
// shape's key at its place and the shape table is as it was when the
// object opened, the object closes in that shape without looking it up.
struct OpenFrame {
  // The key the shape expects next: one of word 0 past its last key, and
  // kNoKey when no shape is expected.
  const detail::ShapeKey* expect;
  uint32_t word;  // start index << 1 | is-object
  // Scratch::shapeEpoch when the object opened, or kNoEpoch once a key
  // left the shape (or there is none).
  uint32_t epoch;
  uint8_t shape;  // slot in Scratch::shapes, or kNoShape
  uint8_t hint;  // slot in Scratch::openHints this object learns into
};
constexpr detail::ShapeKey kNoKey{};
constexpr uint32_t kNoEpoch = 1;  // the table's epoch stays even

// Reused between calls on one thread; a parse never re-enters itself.
struct Scratch {
  Scratch() { std::memset(openHints, kNoShape, sizeof openHints); }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  ~Scratch() {
    items.release();
    members.release();
    frames.release();
  }
  ByteStack<Value> items;
  ByteStack<detail::PendingMember> members;
  ByteStack<OpenFrame> frames;
  // Decoded keys (with escapes) that pending members point at.
  std::vector<std::unique_ptr<std::string>> keys;
  std::string text;  // a string being decoded
  std::string keyText;  // a key being decoded
  detail::DocArena arena;  // small documents are built here
  RepeatCache repeats;
  KeyCache keyCache;
  uintptr_t keyGuesses[size_t{1} << kGuessBits] = {};  // see Parser::GuessSlot
  // Two slots per hash, so that two shapes of one stream whose hashes meet
  // do not push each other out line after line.
  detail::ObjectShape shapes[kShapeSlots];
  // Counts the changes to |shapes| in steps of two: a prediction made
  // before one is checked again at close.
  uint32_t shapeEpoch = 0;
  // The shape an object opened after given keys had last time (indexed as
  // keyGuesses are, by the keys read before it), or kNoShape.
  uint8_t openHints[size_t{1} << kGuessBits];
  bool busy = false;
};

class Parser {
 public:
  // With |arena| (a small document) every container and string node is
  // built there.
  Parser(std::string_view text, const DecodeOptions& options, Scratch& scratch, detail::DocArena* arena)
      : begin_(reinterpret_cast<const unsigned char*>(text.data())),
        p_(begin_),
        end_(begin_ + text.size()),
        options_(options),
        scratch_(scratch),
        items_(scratch.items),
        members_(scratch.members),
        frames_(scratch.frames),
        arena_(arena),
        depthBytes_(DepthBytes(options.MaxDepth)) {}

  // The stacks are held here rather than through the scratch, one load
  // nearer; they go back emptied, keeping their room for the next read.
  __attribute__((always_inline)) ~Parser() {
    items_.destroyFrom(0);
    members_.destroyFrom(0);
    frames_.forgetFrom(0);
    scratch_.items = items_;
    scratch_.members = members_;
    scratch_.frames = frames_;
    if (!scratch_.keys.empty()) scratch_.keys.clear();
  }
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  static size_t DepthBytes(int maxDepth) noexcept {
    const auto frames = static_cast<size_t>(maxDepth);  // a negative limit is none
    return frames > SIZE_MAX / sizeof(OpenFrame) ? SIZE_MAX : frames * sizeof(OpenFrame);
  }

  // Whether the read stopped because the arena was full.
  bool Overflowed() const noexcept { return overflow_; }

  platform::Result<Value> Run(bool strict, size_t* consumed) {
    // The cursor is a local, kept in a register: the helpers inlined here
    // take it by reference, and p_ carries it to and from the slow paths.
    const unsigned char* p = p_;
    Value v;
    bool key = false;  // a member's key comes first (one call site, so it is inlined)
    for (;;) {
      if (key) {
        key = false;
        if (!BeginMember(p, "looking for beginning of object key string")) return Failed();
      }
      // One value starts here.
      SkipSpace(p);
      if (p == end_) return Eof();
      const unsigned char c = *p;
      switch (c) {
        case '{':
        case '[': {
          if (frames_.bytes() >= depthBytes_) {
            return Syntax("exceeded max depth", p);
          }
          const bool object = c == '{';
          ++p;
          SkipSpace(p);
          if (p == end_) return Eof();
          if (*p == (object ? '}' : ']')) {
            ++p;
            if (!arena_) {
              Put(v, object ? Value(Object::New()) : Value(List::New()));
            } else if (object) {
              auto* node = detail::ObjectNode::Make(0, 0, nullptr, arena_);
              if (!node) return OverflowAt(p);
              Put(v, A::AdoptObjectValue(node));
            } else {
              auto* node = detail::ListNode::Make(0, arena_);
              if (!node) return OverflowAt(p);
              Put(v, A::AdoptListValue(node));
            }
            break;
          }
          if (object) {
            const size_t hint = GuessSlot();
            const uint8_t shape = scratch_.openHints[hint];
            if (shape == kNoShape || !scratch_.shapes[shape].plain) {
              frames_.push(&kNoKey, static_cast<uint32_t>(members_.size() << 1) | 1u, kNoEpoch, shape,
                           static_cast<uint8_t>(hint));
            } else {
              frames_.push(scratch_.shapes[shape].keys, static_cast<uint32_t>(members_.size() << 1) | 1u,
                           scratch_.shapeEpoch, shape, static_cast<uint8_t>(hint));
            }
            key = true;
          } else {
            frames_.push(&kNoKey, static_cast<uint32_t>(items_.size() << 1), kNoEpoch, kNoShape, uint8_t{0});
          }
          continue;
        }
        case '"':
          if (!StringValueAt(p, v)) return Failed();
          break;
        case 't':
          if (!Literal(p, "true")) return Failed();
          Put(v, Value(true));
          break;
        case 'f':
          if (!Literal(p, "false")) return Failed();
          Put(v, Value(false));
          break;
        case 'n':
          if (!Literal(p, "null")) return Failed();
          Put(v, Value());
          break;
        default:
          if (c == '-' || (c >= '0' && c <= '9')) {
            if (!Number(p, v)) return Failed();
            break;
          }
          return Syntax(QuoteChar(c), "looking for beginning of value", p);
      }
      // A value is complete: hand it to the open containers, closing each
      // that ends here.
      bool next = false;
      while (!next) {
        if (frames_.empty()) {
          p_ = p;
          return Finish(std::move(v), strict, consumed);
        }
        const uint32_t frame = frames_.back().word;
        const size_t start = frame >> 1;
        SkipSpace(p);
        if (p == end_) return Eof();
        const unsigned char d = *p;
        if (frame & 1u) {
          // The member's value is still null: nothing to release.
          new (&members_.back().value) Value(std::move(v));
          if (d == ',') {
            ++p;  // BeginMember skips any space before the key
            key = true;
            next = true;
          } else if (d == '}') {
            ++p;
            if (!CloseObject(start, v)) return OverflowAt(p);
            frames_.pop();
          } else {
            return Syntax(QuoteChar(d), "after object key:value pair", p);
          }
        } else {
          items_.push(std::move(v));
          if (d == ',') {
            ++p;
            next = true;
          } else if (d == ']') {
            ++p;
            if (!CloseList(start, v)) return OverflowAt(p);
            frames_.pop();
          } else {
            return Syntax(QuoteChar(d), "after array element", p);
          }
        }
      }
    }
  }

 private:
  // Run's value is empty whenever the next one is made (the last one went
  // to its container), so it is written over without a release.
  __attribute__((always_inline)) static void Put(Value& slot, Value&& v) noexcept {
    new (&slot) Value(std::move(v));
  }

  // Compact documents have no spaces: one test, inline, for the usual case.
  __attribute__((always_inline)) void SkipSpace(const unsigned char*& p) {
    if (p < end_ && *p > ' ') return;
    p = SkipSpaceRun(p);
  }
  __attribute__((noinline)) const unsigned char* SkipSpaceRun(const unsigned char* p) const {
    while (p < end_ && (*p == ' ' || *p == '\n' || *p == '\r' || *p == '\t')) ++p;
    return p;
  }

  platform::Result<Value> Finish(Value v, bool strict, size_t* consumed) {
    if (consumed) *consumed = static_cast<size_t>(p_ - begin_);
    if (strict) {
      const unsigned char* p = p_;
      SkipSpace(p);
      if (p != end_) return Syntax(QuoteChar(*p), "after top-level value", p);
    }
    if (arena_) arena_->Finish(v);
    return v;
  }

  platform::Result<Value> OverflowAt(const unsigned char* p) {
    p_ = p;
    return Overflow();
  }
  platform::Result<Value> Overflow() {
    overflow_ = true;
    SetError("document does not fit its arena", static_cast<size_t>(p_ - begin_), false);
    return Failed();
  }

  // Errors. Every failure path stores the error and returns false / Failed().
  platform::Result<Value> Failed() { return platform::Fail(*error_); }
  platform::Result<Value> Eof() {
    SetError("unexpected end of JSON input", static_cast<size_t>(end_ - begin_), true);
    return Failed();
  }
  platform::Result<Value> Syntax(const std::string& what, const char* context, const unsigned char* at) {
    SetError("invalid character " + what + " " + context, static_cast<size_t>(at - begin_), false);
    return Failed();
  }
  platform::Result<Value> Syntax(const char* message, const unsigned char* at) {
    SetError(message, static_cast<size_t>(at - begin_), false);
    return Failed();
  }
  bool EofFalse() {
    platform::IgnoreResult(Eof());  // the error is kept in error_
    return false;
  }
  bool SyntaxFalse(unsigned char c, const char* context, const unsigned char* at) {
    platform::IgnoreResult(Syntax(QuoteChar(c), context, at));  // kept in error_
    return false;
  }
  void SetError(const std::string& message, size_t offset, bool eof) {
    error_ = platform::Error::WithDetail("jsonvalue: " + message + offsetSuffix(offset), SyntaxError{offset, eof});
  }

  // The words are 4 or 5 bytes: their first four compare as one load.
  __attribute__((always_inline)) bool Literal(const unsigned char*& p, std::string_view word) {
    if (static_cast<size_t>(end_ - p) >= word.size()) {
      uint32_t have, want;
      std::memcpy(&have, p, 4);
      std::memcpy(&want, word.data(), 4);
      if (have == want && (word.size() == 4 || p[4] == static_cast<unsigned char>(word[4]))) {
        p += word.size();
        return true;
      }
    }
    p_ = p;
    const bool ok = LiteralRest(word);
    p = p_;
    return ok;
  }
  __attribute__((noinline)) bool LiteralRest(std::string_view word) {
    for (size_t i = 1; i < word.size(); ++i) {
      if (p_ + i >= end_) return EofFalse();
      if (p_[i] != static_cast<unsigned char>(word[i])) {
        std::string context = "in literal ";
        context += word;
        context += " (expecting '";
        context += word[i];
        context += "')";
        platform::IgnoreResult(Syntax(QuoteChar(p_[i]), context.c_str(), p_ + i));  // kept in error_
        return false;
      }
    }
    p_ += word.size();
    return true;
  }

  __attribute__((always_inline)) bool Number(const unsigned char*& cur, Value& out) {
    const unsigned char* s = cur;
    const unsigned char* p = cur;
    auto digit = [&](const unsigned char* q) { return q < end_ && *q >= '0' && *q <= '9'; };
    if (*p == '-') ++p;
    if (p == end_) return EofFalse();
    if (*p == '0') {
      ++p;
    } else if (*p >= '1' && *p <= '9') {
      while (digit(p)) ++p;
    } else {
      return SyntaxFalse(*p, "in numeric literal", p);
    }
    if (p < end_ && *p == '.') {
      ++p;
      if (p == end_) return EofFalse();
      if (!digit(p)) return SyntaxFalse(*p, "after decimal point in numeric literal", p);
      while (digit(p)) ++p;
    }
    if (p < end_ && (*p == 'e' || *p == 'E')) {
      ++p;
      if (p < end_ && (*p == '+' || *p == '-')) ++p;
      if (p == end_) return EofFalse();
      if (!digit(p)) return SyntaxFalse(*p, "in exponent of numeric literal", p);
      while (digit(p)) ++p;
    }
    cur = p;
    const std::string_view text(reinterpret_cast<const char*>(s), static_cast<size_t>(p - s));
    if (!options_.NumbersAsFloat64) {
      Put(out, text.size() <= A::kSmallMax ? A::SmallString(text, true) : Value::Number(text));
      return true;
    }
    auto r = platform::ParseFloat(text);
    if (!r.ok()) {
      SetError("cannot read number " + std::string(text) + " as a 64-bit float", static_cast<size_t>(s - begin_),
               false);
      return false;
    }
    Put(out, Value(r.value));
    return true;
  }

  // Reads the string at p_ (on '"'). On the fast path (no escapes, valid
  // UTF-8) the result points into the input; otherwise |owned| holds the
  // text and the result points at it. A failure gives a view with no data
  // (a text read always has some: it points into the input or |owned|).
  // The view is returned rather than stored, so it stays in registers.
  // With |toArena| a text that needs decoding is decoded straight to the
  // end of the arena's texts (see detail::DocArena::TextEnd), not committed.
  std::string_view ReadString(const unsigned char*& cur, std::string& owned, bool toArena = false) {
    const unsigned char* const start = cur + 1;
    const unsigned char* const p = ScanString(start, end_, begin_);
    if (p != end_ && *p == '"') {
      cur = p + 1;
      return std::string_view(reinterpret_cast<const char*>(start), static_cast<size_t>(p - start));
    }
    p_ = cur;
    const std::string_view view = ReadStringRest(owned, start, p, toArena);
    cur = p_;
    return view;
  }

  // ReadString past its first stop at p (not the closing quote): kept out of
  // line so that the usual case stays small.
  __attribute__((noinline)) std::string_view ReadStringRest(std::string& owned, const unsigned char* const start,
                                                             const unsigned char* p, bool toArena) {
    for (;;) {
      if (p == end_) {
        EofFalse();
        return {};
      }
      const unsigned char c = *p;
      if (c == '"') {
        p_ = p + 1;
        return std::string_view(reinterpret_cast<const char*>(start), static_cast<size_t>(p - start));
      }
      if (c >= 0x80) {
        const unsigned char* q = SkipValidUTF8(p, end_);
        if (q != p) {
          p = ScanString(q, end_, begin_);
          continue;
        }
      } else if (c < 0x20) {
        SyntaxFalse(c, "in string literal", p);
        return {};
      }
      break;  // an escape or an invalid byte
    }
    const size_t prefix = static_cast<size_t>(p - start);
    if (toArena) {
      char* const buf = arena_->TextEnd();
      char* const limit = arena_->TextLimit();
      const unsigned char* from = p;
      char* o = buf + prefix;
      Decoded state = Decoded::kRoom;
      if (static_cast<size_t>(limit - buf) >= prefix) {
        detail::CopyText(buf, reinterpret_cast<const char*>(start), prefix);
        state = DecodeInto(from, o, limit);
      }
      if (state == Decoded::kFailed) return {};
      if (state == Decoded::kRoom) {
        platform::IgnoreResult(OverflowAt(start));  // kept in error_
        return {};
      }
      return std::string_view(buf, static_cast<size_t>(o - buf));
    }
    // Decoded straight into |owned|, sized for the raw rest: only a
    // replaced invalid byte grows, so more room is rarely needed.
    owned.clear();
    size_t want = EstimateRest(p) + prefix;
    size_t used = 0;
    const unsigned char* from = p;
    Decoded state = Decoded::kRoom;
    while (state == Decoded::kRoom) {
      owned.resize_and_overwrite(want, [&](char* buf, size_t n) {
        if (used == 0 && prefix) {
          std::memcpy(buf, start, prefix);
          used = prefix;
        }
        char* o = buf + used;
        state = DecodeInto(from, o, buf + n);
        used = static_cast<size_t>(o - buf);
        return used;
      });
      want = want * 2 + 8;
    }
    if (state == Decoded::kFailed) return {};
    return owned;
  }

  // Raw length up to the closing quote (escapes skipped), for sizing.
  size_t EstimateRest(const unsigned char* p) const {
    const unsigned char* q = p;
    while (q < end_) {
      const void* hit = std::memchr(q, '"', static_cast<size_t>(end_ - q));
      if (!hit) return static_cast<size_t>(end_ - p);
      const auto* h = static_cast<const unsigned char*>(hit);
      size_t backslashes = 0;
      for (const unsigned char* b = h; b > p && b[-1] == '\\'; --b) ++backslashes;
      if (backslashes % 2 == 0) return static_cast<size_t>(h - p);
      q = h + 1;
    }
    return static_cast<size_t>(end_ - p);
  }

  enum class Decoded { kDone, kFailed, kRoom };

  // Decodes a string from |from| (past its raw start) to its closing quote
  // into [o, limit). kRoom: |from| and |o| mark where to go on with more
  // room; kFailed: the error is kept. Plain bytes are copied as they are
  // scanned, sixteen at a time while both sides have that many: a chunk is
  // stored whole and the output advances only past its plain bytes.
  Decoded DecodeInto(const unsigned char*& from, char*& out, char* const limit) {
    // The output cursor is a local, kept in a register, and given back on
    // every return.
    char* o = out;
    platform::ScopeExit giveBack([&out, &o] { out = o; });
    const unsigned char* p = from;
    // A local: stores through |o| may alias the parser's fields.
    const unsigned char* const end = end_;
    for (;;) {
#if defined(__SSE2__)
      const __m128i quote = _mm_set1_epi8('"');
      const __m128i backslash = _mm_set1_epi8('\\');
      const __m128i low = _mm_set1_epi8(0x20);
      while (end - p >= 16 && limit - o >= 16) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(o), x);
        const __m128i m = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, backslash)),
                                       _mm_cmplt_epi8(x, low));
        const int mask = _mm_movemask_epi8(m);
        if (mask) {
          const unsigned k = static_cast<unsigned>(__builtin_ctz(static_cast<unsigned>(mask)));
          p += k;
          o += k;
          goto special;
        }
        p += 16;
        o += 16;
      }
#endif
      for (;;) {
        if (p == end) {
          EofFalse();
          return Decoded::kFailed;
        }
        const unsigned char c = *p;
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        if (o == limit) {
          from = p;
          return Decoded::kRoom;
        }
        *o++ = static_cast<char>(c);
        ++p;
      }
#if defined(__SSE2__)
    special:
#endif
      const unsigned char c = *p;
      if (c == '"') {
        p_ = p + 1;
        return Decoded::kDone;
      }
      if (c >= 0x80) {
        const size_t len = detail::ValidSequence(p, end);
        const size_t out = len ? len : 3;
        if (static_cast<size_t>(limit - o) < out) {
          from = p;
          return Decoded::kRoom;
        }
        if (len && limit - o >= 4 && end - p >= 4) {
          // A run of sequences (text in most scripts), each copied as four
          // bytes: the sequence and what follows, which the output overwrites.
          size_t n = len;
          do {
            std::memcpy(o, p, 4);
            p += n;
            o += n;
          } while (p < end && *p >= 0x80 && limit - o >= 4 && end - p >= 4 && (n = detail::ValidSequence(p, end)));
          continue;
        }
        if (len) {
          for (size_t i = 0; i < len; ++i) o[i] = static_cast<char>(p[i]);
          p += len;
        } else {
          std::memcpy(o, kReplacement, 3);
          ++p;
        }
        o += out;
        continue;
      }
      if (c < 0x20) {
        SyntaxFalse(c, "in string literal", p);
        return Decoded::kFailed;
      }
      // A backslash escape: at most 4 bytes out.
      if (limit - o < 4) {
        from = p;
        return Decoded::kRoom;
      }
      if (p + 1 >= end) {
        EofFalse();
        return Decoded::kFailed;
      }
      const unsigned char e = p[1];
      char simple = 0;
      switch (e) {
        case '"': simple = '"'; break;
        case '\\': simple = '\\'; break;
        case '/': simple = '/'; break;
        case 'b': simple = '\b'; break;
        case 'f': simple = '\f'; break;
        case 'n': simple = '\n'; break;
        case 'r': simple = '\r'; break;
        case 't': simple = '\t'; break;
        case 'u': {
          int32_t r = 0;
          if (!Hex4(p + 2, r)) return Decoded::kFailed;
          p += 6;
          if (r >= 0xD800 && r < 0xE000) {
            // A surrogate: only a high one followed by an escaped low one
            // makes a rune; anything else reads as U+FFFD and the next
            // escape is read on its own.
            int32_t r2 = -1;
            if (r < 0xDC00 && end - p >= 6 && p[0] == '\\' && p[1] == 'u' && PeekHex4(p + 2, r2) &&
                r2 >= 0xDC00 && r2 < 0xE000) {
              r = 0x10000 + ((r - 0xD800) << 10) + (r2 - 0xDC00);
              p += 6;
            } else {
              r = 0xFFFD;
            }
          }
          o = EncodeRune(o, static_cast<uint32_t>(r));
          continue;
        }
        default:
          SyntaxFalse(e, "in string escape code", p + 1);
          return Decoded::kFailed;
      }
      *o++ = simple;
      p += 2;
    }
  }

  // UTF-8 of a rune (not a surrogate, at most U+10FFFF) at |o|.
  static char* EncodeRune(char* o, uint32_t r) noexcept {
    if (r < 0x80) {
      *o++ = static_cast<char>(r);
    } else if (r < 0x800) {
      *o++ = static_cast<char>(0xC0 | (r >> 6));
      *o++ = static_cast<char>(0x80 | (r & 0x3F));
    } else if (r < 0x10000) {
      *o++ = static_cast<char>(0xE0 | (r >> 12));
      *o++ = static_cast<char>(0x80 | ((r >> 6) & 0x3F));
      *o++ = static_cast<char>(0x80 | (r & 0x3F));
    } else {
      *o++ = static_cast<char>(0xF0 | (r >> 18));
      *o++ = static_cast<char>(0x80 | ((r >> 12) & 0x3F));
      *o++ = static_cast<char>(0x80 | ((r >> 6) & 0x3F));
      *o++ = static_cast<char>(0x80 | (r & 0x3F));
    }
    return o;
  }

  bool Hex4(const unsigned char* p, int32_t& out) {
    int32_t r = 0;
    for (int i = 0; i < 4; ++i) {
      if (p + i >= end_) return EofFalse();
      const int h = HexDigit(p[i]);
      if (h < 0) return SyntaxFalse(p[i], "in \\u hexadecimal character escape", p + i);
      r = (r << 4) | h;
    }
    out = r;
    return true;
  }
  bool PeekHex4(const unsigned char* p, int32_t& out) const {
    int32_t r = 0;
    for (int i = 0; i < 4; ++i) {
      const int h = HexDigit(p[i]);
      if (h < 0) return false;
      r = (r << 4) | h;
    }
    out = r;
    return true;
  }

  // The value of the string at cur in |out|, which is empty (see Put).
  bool StringValueAt(const unsigned char*& cur, Value& out) {
    const std::string_view view = ReadString(cur, scratch_.text, arena_ != nullptr);
    if (!view.data()) return false;
    if (view.size() <= A::kSmallMax) {
      Put(out, A::SmallString(view, false));
    } else if (view.size() <= RepeatCache::kMax && (Put(out, scratch_.repeats.Find(view)), out.IsPresent())) {
      // shared with earlier documents
    } else if (arena_ && view.data() == arena_->TextEnd()) {
      Put(out, arena_->TakeText(view.size()));  // decoded in place
    } else if (view.data() == scratch_.text.data() && view.size() > kFlatCopyMax) {
      // A long decoded text is handed over rather than copied.
      Put(out, Value(std::move(scratch_.text)));
      scratch_.text = std::string();
    } else if (arena_) {
      Put(out, arena_->Piece(view));
      if (out.IsAbsent()) {
        platform::IgnoreResult(OverflowAt(cur));  // kept in error_
        return false;
      }
    } else {
      Put(out, Value(view));
    }
    return true;
  }

  bool BeginMember(const unsigned char*& cur, const char* context) {
    // The key the object's shape expects here, else the one that followed
    // the last two keys before.
    OpenFrame& frame = frames_.back();
    const detail::ShapeKey* expected = frame.expect;
    uintptr_t guess = expected->word;
    uintptr_t* slot = nullptr;
    uint64_t head = expected->head;
    if (guess) {
      frame.expect = expected + 1;
    } else {
      frame.epoch = kNoEpoch;  // more keys than the shape has
      slot = &scratch_.keyGuesses[GuessSlot()];
      guess = *slot;
      head = detail::ShortKeyHead(guess);
    }
    // A short guessed key as compact input has it, from its quote to the
    // colon, is one 8-byte load.
    if (end_ - cur >= 8) {
      uint64_t u;
      std::memcpy(&u, cur, sizeof u);
      if ((u & detail::ShortKeyMask(guess)) == head) {
        const size_t n = (guess & 0xFF) >> 1;
        lastKeys_[0] = lastKeys_[1];
        lastKeys_[1] = guess;
        members_.push(std::string_view(reinterpret_cast<const char*>(cur + 1), n), Value(), guess);
        cur += n + 3;
        return true;
      }
    }
    SkipSpace(cur);
    if (cur == end_) return EofFalse();
    if (*cur != '"') return SyntaxFalse(*cur, context, cur);
    std::string_view view;
    if (const uintptr_t word = GuessedKey(cur, guess, view)) {
      lastKeys_[0] = lastKeys_[1];
      lastKeys_[1] = word;
      members_.push(view, Value(), word);  // made in place, not copied from a temporary
    } else {
      // Out of line: the cursor goes through p_, so that it stays in a
      // register here.
      p_ = cur;
      if (!ReadKey(frame, slot)) return false;
      cur = p_;
    }
    if (cur < end_ && *cur == ':') {  // compact: no space before the colon
      ++cur;
      return true;
    }
    SkipSpace(cur);
    if (cur == end_) return EofFalse();
    if (*cur != ':') return SyntaxFalse(*cur, "after object key", cur);
    ++cur;
    return true;
  }

  // BeginMember past a wrong guess: the key read in full. |slot| is the
  // guess slot that was tried, or null when the shape's key was.
  __attribute__((noinline)) bool ReadKey(OpenFrame& frame, uintptr_t* slot) {
    const unsigned char* cur = p_;
    std::string_view view;
    uintptr_t word = 0;
    if (!slot) {
      frame.epoch = kNoEpoch;
      frame.expect = &kNoKey;
      slot = &scratch_.keyGuesses[GuessSlot()];
      word = GuessedKey(cur, *slot, view);
    }
    if (!word) {
      view = ReadString(cur, scratch_.keyText);
      if (!view.data()) return false;
      const bool raw = view.data() != scratch_.keyText.data();
      if (view.size() <= A::kKeyInlineMax) {
        word = A::InlineKeyWord(view);
      } else if (view.size() <= detail::kInternMax) {
        if (const char* kept = scratch_.keyCache.Find(view)) {
          view = std::string_view(kept + sizeof(uint32_t), view.size());
          word = A::KeptKeyWord(view.data());
        }
      }
      if (!raw) {  // keyText is reused for the next key
        scratch_.keys.push_back(std::make_unique<std::string>(view));
        view = *scratch_.keys.back();
      } else if (word) {
        // Only a key read as it stands in the input is guessed: its bytes
        // hold no quote, backslash or control byte and are valid UTF-8, so
        // the same bytes before a quote are that key again.
        *slot = word;
      }
    }
    lastKeys_[0] = lastKeys_[1];
    lastKeys_[1] = word;
    members_.push(view, Value(), word);
    p_ = cur;
    return true;
  }

  // Keys are guessed from the two read before them (in document order):
  // lines of one kind repeat their keys in the same order.
  size_t GuessSlot() const noexcept {
    const uint64_t h = (lastKeys_[0] ^ (lastKeys_[1] * 0x9E3779B97F4A7C15ull)) * 0xBF58476D1CE4E5B9ull;
    return static_cast<size_t>(h >> (64 - kGuessBits));
  }

  // The word of |guess| (a key's word or 0) when the string at cur is that
  // key as it stands, with |view| its text and cur past it; else 0.
  __attribute__((always_inline)) uintptr_t GuessedKey(const unsigned char*& cur, uintptr_t guess, std::string_view& view) noexcept {
    const auto room = static_cast<size_t>(end_ - cur);
    const char* const at = reinterpret_cast<const char*>(cur + 1);
    if (guess & 1) {
      const size_t n = (guess & 0xFF) >> 1;
      if (room >= 9) {
        // Eight bytes past the quote hold the key: its word is their first
        // n under the guess's tag byte.
        uint64_t u;
        std::memcpy(&u, at, sizeof u);
        const uint64_t word = ((u << 8) | (guess & 0xFF)) & (~uint64_t{0} >> (56 - 8 * n));
        if (word == guess && cur[n + 1] == '"') {
          view = std::string_view(at, n);
          cur += n + 2;
          return guess;
        }
      } else if (room >= n + 2 && cur[n + 1] == '"' && A::InlineKeyWord(std::string_view(at, n)) == guess) {
        view = std::string_view(at, n);
        cur += n + 2;
        return guess;
      }
    } else if (guess) {
      uint32_t n;
      std::memcpy(&n, reinterpret_cast<const char*>(guess), sizeof n);
      const char* text = reinterpret_cast<const char*>(guess) + sizeof n;
      if (room >= size_t{n} + 2 && cur[n + 1] == '"' && detail::SameText(at, text, n)) {
        view = std::string_view(text, n);
        cur += n + 2;
        return guess;
      }
    }
    return 0;
  }

  // False when the arena is full; |out| is empty (see Put).
  bool CloseObject(size_t start, Value& out) {
    detail::PendingMember* const src = members_.base + start;
    detail::ObjectNode* node;
    const OpenFrame& frame = frames_.back();
    const detail::ObjectShape* shape = nullptr;
    if (frame.epoch == scratch_.shapeEpoch && frame.expect->word == 0) {
      shape = &scratch_.shapes[frame.shape];  // every key matched it in turn
    } else {
      shape = FindShape(src, members_.size() - start);
      scratch_.openHints[frame.hint] = shape ? static_cast<uint8_t>(shape - scratch_.shapes) : kNoShape;
    }
    if (shape) {
      const size_t kept = shape->kept;
      node = detail::ObjectNode::Make(kept, 0, nullptr, arena_);
      if (!node) return false;
      Member* o = node->members.InlineSlots();
      // The values' bytes move as they are (as list items do): the stack
      // forgets them. A known key word is inline or kept: only the values
      // may point into the arena.
      auto place = [&](size_t i) __attribute__((always_inline)) {
        const detail::PendingMember& m = src[shape->order[i]];
        new (&o[i].key) Key(A::KeyOfWord(m.keyWord));
        std::memcpy(static_cast<void*>(&o[i].value), static_cast<const void*>(&m.value), sizeof(Value));
      };
      if (arena_) {
        for (size_t i = 0; i < kept; ++i) {
          place(i);
          arena_->Note(o[i].value);
        }
      } else {
        for (size_t i = 0; i < kept; ++i) place(i);
      }
      node->members.SetFilled(kept);
      // A shape found has as many members as were read.
      if (kept != shape->n) {
        // The values of earlier duplicates die; the kept ones moved.
        for (size_t i = 0; i < kept; ++i) A::Forget(src[shape->order[i]].value);
        members_.destroyFrom(start);
      } else {
        members_.forgetFrom(start);
      }
    } else {
      node = detail::MakeObject(src, members_.size() - start, arena_);
      if (!node) return false;
      members_.destroyFrom(start);
    }
    Put(out, A::AdoptObjectValue(node));
    return true;
  }

  // The shape of src[0..n) (see detail::ObjectShape), or null when it has
  // too few or too many members or a key whose word is not known.
  const detail::ObjectShape* FindShape(const detail::PendingMember* src, size_t n) noexcept {
    if (n < 2 || n > detail::kShapeMax) return nullptr;
    const uintptr_t first = src[0].keyWord;
    const uintptr_t last = src[n - 1].keyWord;
    if (!first || !last) return nullptr;
    const uint64_t h = ((first * 0x9E3779B97F4A7C15ull) ^ last ^ n) * 0xBF58476D1CE4E5B9ull;
    const size_t at = (h ^ (h >> 32)) % kShapeSlots;
    detail::ObjectShape& shape = scratch_.shapes[at];
    if (ShapeMatches(shape, src, n)) return &shape;
    return FindShapeRest(src, n, at);
  }

  static bool ShapeMatches(const detail::ObjectShape& shape, const detail::PendingMember* src, size_t n) noexcept {
    if (shape.n != n) return false;
    for (size_t i = 0; i < n; ++i) {
      if (shape.keys[i].word != src[i].keyWord) return false;
    }
    return true;
  }

  // FindShape past its first slot: the slot's pair, or a shape learnt.
  __attribute__((noinline)) const detail::ObjectShape* FindShapeRest(const detail::PendingMember* src, size_t n,
                                                                      size_t at) noexcept {
    detail::ObjectShape& shape = scratch_.shapes[at];
    detail::ObjectShape& other = scratch_.shapes[at ^ 1];
    // Left in place: moving it would cost the predictions of the objects
    // still open (see OpenFrame).
    if (ShapeMatches(other, src, n)) return &other;
    // Only shapes whose key words are all known are kept (a stored word
    // is never 0, so a member of unknown key never matches one).
    for (size_t i = 0; i < n; ++i) {
      if (!src[i].keyWord) return nullptr;
    }
    if (shape.n) other = shape;
    detail::LearnShape(src, n, shape);
    scratch_.shapeEpoch += 2;
    return &shape;
  }

  bool CloseList(size_t start, Value& out) {
    const size_t n = items_.size() - start;
    auto* node = detail::ListNode::Make(n, arena_);
    if (!node) return false;
    Value* slots = node->items.InlineSlots();
    // The items' bytes move as they are; the stack forgets them.
    if (n) std::memcpy(static_cast<void*>(slots), static_cast<const void*>(items_.base + start), n * sizeof(Value));
    if (arena_) {
      for (size_t i = 0; i < n; ++i) arena_->Note(slots[i]);
    }
    node->items.SetFilled(n);
    items_.forgetFrom(start);
    Put(out, A::AdoptListValue(node));
    return true;
  }

  const unsigned char* const begin_;
  const unsigned char* p_;
  const unsigned char* const end_;
  const DecodeOptions& options_;
  Scratch& scratch_;
  ByteStack<Value> items_;
  ByteStack<detail::PendingMember> members_;
  ByteStack<OpenFrame> frames_;
  uintptr_t lastKeys_[2] = {0, 0};  // the words of the last two keys read
  detail::DocArena* const arena_;
  // The frames' bytes at the depth limit: a size compared without a divide.
  const size_t depthBytes_;
  bool overflow_ = false;
  std::optional<platform::Error> error_;  // built only on failure
};

// One read with |arena| (or none); |overflowed| tells whether it stopped
// because the arena was full. Each parser empties the stacks as it ends:
// what an overflowing read built goes back to the arena before the read
// starts over.
platform::Result<Value> ReadOnce(std::string_view text, const DecodeOptions& options, bool strict, size_t* consumed,
                                 Scratch& scratch, detail::DocArena* arena, bool& overflowed) {
  Parser parser(text, options, scratch, arena);
  platform::Result<Value> result = parser.Run(strict, consumed);
  overflowed = parser.Overflowed();
  return result;
}

// Decode with the thread's buffers; one result object from the read to the
// caller, never moved on the way.
__attribute__((always_inline)) inline platform::Result<Value> DecodeWith(Scratch& scratch, std::string_view text, const DecodeOptions& options, bool strict,
                                   size_t* consumed) {
  scratch.busy = true;
  detail::DocArena* const arena = text.size() <= detail::DocArena::kInputMax ? &scratch.arena : nullptr;
  if (arena) arena->Start();
  bool overflowed = false;
  platform::Result<Value> result = ReadOnce(text, options, strict, consumed, scratch, arena, overflowed);
  if (overflowed) result = ReadOnce(text, options, strict, consumed, scratch, nullptr, overflowed);
  if (scratch.text.capacity() > 65536) std::string().swap(scratch.text);
  if (scratch.keyText.capacity() > 65536) std::string().swap(scratch.keyText);
  // Keep the buffers for the next line, but not a huge document's worth.
  scratch.items.trim(65536);
  scratch.members.trim(65536);
  scratch.frames.trim(65536);
  scratch.busy = false;
  return result;
}

// Only a nested decode on this thread (from a record's own reader) needs
// buffers of its own.
__attribute__((noinline)) platform::Result<Value> DecodeNested(std::string_view text, const DecodeOptions& options,
                                                               bool strict, size_t* consumed) {
  const auto local = std::make_unique<Scratch>();
  return DecodeWith(*local, text, options, strict, consumed);
}

platform::Result<Value> Decode(std::string_view text, const DecodeOptions& options, bool strict,
                               size_t* consumed) {
  if (text.size() >= (size_t{1} << 31)) {
    // Frame indices are 31-bit; no line or settings file comes near this.
    return platform::Fail("jsonvalue: input too large");
  }
  thread_local Scratch shared;
  if (shared.busy) return DecodeNested(text, options, strict, consumed);
  return DecodeWith(shared, text, options, strict, consumed);
}

}  // namespace

platform::Result<Value> DecodeFirst(std::string_view text, const DecodeOptions& options) {
  return Decode(text, options, false, nullptr);
}

platform::Result<Value> DecodeFirst(std::string_view text, size_t& consumed, const DecodeOptions& options) {
  return Decode(text, options, false, &consumed);
}

platform::Result<Value> DecodeStrict(std::string_view text, const DecodeOptions& options) {
  return Decode(text, options, true, nullptr);
}

std::string DescribeSyntaxError(std::string_view text, const platform::Error& error) {
  const SyntaxError* detail = error.As<SyntaxError>();
  if (detail == nullptr) return error.message();
  size_t line = 1, column = 1;
  const size_t end = std::min(detail->Offset, text.size());
  for (size_t i = 0; i < end; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      ++line;
      column = 1;
    } else if ((c & 0xC0) != 0x80) {  // a continuation byte starts no character
      ++column;
    }
  }
  std::string message = error.message();
  if (const std::string suffix = offsetSuffix(detail->Offset); message.ends_with(suffix)) {
    message.resize(message.size() - suffix.size());
  }
  return "line " + std::to_string(line) + ", column " + std::to_string(column) + ": " + message;
}

}  // namespace quarn::jsonvalue
