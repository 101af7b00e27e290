#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "platform/text/text.h"
#include "protocol/jsonvalue/codec.h"
#include "protocol/jsonvalue/value_internal.h"

// The reader builds trees in one pass with an explicit stack (no recursion,
// so nesting is bounded by kMaxDepth rather than by the thread's stack). Its
// string decoding is lenient: each invalid UTF-8 byte and
// each unpaired surrogate escape reads as U+FFFD.

namespace quarn::jsonvalue {

using A = DetailAccess;

namespace {

// First byte at or after p that is '"', '\\', a control byte or non-ASCII.
inline const unsigned char* ScanString(const unsigned char* p, const unsigned char* end) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i limit = _mm_set1_epi8(0x20);
  while (end - p >= 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i m = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, backslash)),
                                   _mm_cmplt_epi8(x, limit));
    const int mask = _mm_movemask_epi8(m);
    if (mask) return p + __builtin_ctz(static_cast<unsigned>(mask));
    p += 16;
  }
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
    const uint64_t h = detail::TextHash(s);
    Slot& slot = slots_[h % kSlots];
    if (slot.hash == h && slot.size == s.size() && detail::SameText(slot.text, s.data(), s.size())) {
      slot.misses = 0;
      if (!slot.kept && !(slot.kept = detail::KeepText(s))) return Value();
      return A::KeptString(slot.kept, s.size());
    }
    if (slot.kept && ++slot.misses < kMisses) return Value();
    slot.hash = h;
    slot.size = static_cast<uint32_t>(s.size());
    slot.misses = 0;
    std::memcpy(slot.text, s.data(), s.size());
    slot.kept = nullptr;
    return Value();
  }

 private:
  static constexpr size_t kSlots = 64;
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

// Reused between calls on one thread; a parse never re-enters itself.
struct Scratch {
  std::vector<Value> items;
  std::vector<detail::PendingMember> members;
  // Decoded keys (with escapes) that pending members point at.
  std::vector<std::unique_ptr<std::string>> keys;
  std::string text;  // a string being decoded
  std::vector<uint32_t> frames;  // start index << 1 | is-object
  detail::DocArena arena;  // small documents are built here
  RepeatCache repeats;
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
        items_(scratch.items),
        members_(scratch.members),
        keys_(scratch.keys),
        frames_(scratch.frames),
        owned_(scratch.text),
        repeats_(scratch.repeats),
        arena_(arena) {}

  // Whether the read stopped because the arena was full.
  bool Overflowed() const noexcept { return overflow_; }

  platform::Result<Value> Run(bool strict, size_t* consumed) {
    Value v;
    bool key = false;  // a member's key comes first (one call site, so it is inlined)
    for (;;) {
      if (key) {
        key = false;
        if (!BeginMember("looking for beginning of object key string")) return Failed();
      }
      // One value starts here.
      SkipSpace();
      if (p_ == end_) return Eof();
      const unsigned char c = *p_;
      switch (c) {
        case '{':
        case '[': {
          if (frames_.size() + 1 > static_cast<size_t>(options_.MaxDepth)) {
            return Syntax("exceeded max depth", p_);
          }
          const bool object = c == '{';
          ++p_;
          SkipSpace();
          if (p_ == end_) return Eof();
          if (*p_ == (object ? '}' : ']')) {
            ++p_;
            if (!arena_) {
              v = object ? Value(Object::New()) : Value(List::New());
            } else if (object) {
              auto* node = detail::ObjectNode::Make(0, 0, nullptr, arena_);
              if (!node) return Overflow();
              v = A::AdoptObjectValue(node);
            } else {
              auto* node = detail::ListNode::Make(0, arena_);
              if (!node) return Overflow();
              v = A::AdoptListValue(node);
            }
            break;
          }
          if (object) {
            frames_.push_back(static_cast<uint32_t>(members_.size() << 1) | 1u);
            key = true;
          } else {
            frames_.push_back(static_cast<uint32_t>(items_.size() << 1));
          }
          continue;
        }
        case '"':
          if (!StringValueAt(v)) return Failed();
          break;
        case 't':
          if (!Literal("true")) return Failed();
          v = Value(true);
          break;
        case 'f':
          if (!Literal("false")) return Failed();
          v = Value(false);
          break;
        case 'n':
          if (!Literal("null")) return Failed();
          v = Value();
          break;
        default:
          if (c == '-' || (c >= '0' && c <= '9')) {
            if (!Number(v)) return Failed();
            break;
          }
          return Syntax(QuoteChar(c), "looking for beginning of value", p_);
      }
      // A value is complete: hand it to the open containers, closing each
      // that ends here.
      bool next = false;
      while (!next) {
        if (frames_.empty()) return Finish(std::move(v), strict, consumed);
        const uint32_t frame = frames_.back();
        const size_t start = frame >> 1;
        SkipSpace();
        if (p_ == end_) return Eof();
        const unsigned char d = *p_;
        if (frame & 1u) {
          members_.back().value = std::move(v);
          if (d == ',') {
            ++p_;
            SkipSpace();
            key = true;
            next = true;
          } else if (d == '}') {
            ++p_;
            if (!CloseObject(start, v)) return Overflow();
            frames_.pop_back();
          } else {
            return Syntax(QuoteChar(d), "after object key:value pair", p_);
          }
        } else {
          items_.push_back(std::move(v));
          if (d == ',') {
            ++p_;
            next = true;
          } else if (d == ']') {
            ++p_;
            if (!CloseList(start, v)) return Overflow();
            frames_.pop_back();
          } else {
            return Syntax(QuoteChar(d), "after array element", p_);
          }
        }
      }
    }
  }

 private:
  // Compact documents have no spaces: one test, inline, for the usual case.
  __attribute__((always_inline)) void SkipSpace() {
    if (p_ < end_ && *p_ > ' ') return;
    SkipSpaceRun();
  }
  __attribute__((noinline)) void SkipSpaceRun() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  platform::Result<Value> Finish(Value v, bool strict, size_t* consumed) {
    if (consumed) *consumed = static_cast<size_t>(p_ - begin_);
    if (strict) {
      SkipSpace();
      if (p_ != end_) return Syntax(QuoteChar(*p_), "after top-level value", p_);
    }
    if (arena_) arena_->Finish(v);
    return v;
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
    error_ = platform::Error::WithDetail(
        "jsonvalue: " + message + " (offset " + std::to_string(offset) + ")", SyntaxError{offset, eof});
  }

  bool Literal(std::string_view word) {
    if (static_cast<size_t>(end_ - p_) >= word.size() && std::memcmp(p_, word.data(), word.size()) == 0) {
      p_ += word.size();
      return true;
    }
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

  bool Number(Value& out) {
    const unsigned char* s = p_;
    const unsigned char* p = p_;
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
    p_ = p;
    const std::string_view text(reinterpret_cast<const char*>(s), static_cast<size_t>(p - s));
    if (!options_.NumbersAsFloat64) {
      out = text.size() <= A::kSmallMax ? A::SmallString(text, true) : Value::Number(text);
      return true;
    }
    auto r = platform::ParseFloat(text);
    if (!r.ok()) {
      SetError("cannot read number " + std::string(text) + " as a 64-bit float", static_cast<size_t>(s - begin_),
               false);
      return false;
    }
    out = Value(r.value);
    return true;
  }

  // Reads the string at p_ (on '"'). On the fast path (no escapes, valid
  // UTF-8) the result points into the input; otherwise |owned| holds the
  // text and the result points at it. A failure gives a view with no data
  // (a text read always has some: it points into the input or |owned|).
  // The view is returned rather than stored, so it stays in registers.
  std::string_view ReadString(std::string& owned) {
    const unsigned char* const start = p_ + 1;
    const unsigned char* const p = ScanString(start, end_);
    if (p != end_ && *p == '"') {
      p_ = p + 1;
      return std::string_view(reinterpret_cast<const char*>(start), static_cast<size_t>(p - start));
    }
    return ReadStringRest(owned, start, p);
  }

  // ReadString past its first stop at p (not the closing quote): kept out of
  // line so that the usual case stays small.
  __attribute__((noinline)) std::string_view ReadStringRest(std::string& owned, const unsigned char* const start,
                                                             const unsigned char* p) {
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
          p = ScanString(q, end_);
          continue;
        }
      } else if (c < 0x20) {
        SyntaxFalse(c, "in string literal", p);
        return {};
      }
      break;  // an escape or an invalid byte
    }
    owned.clear();
    owned.reserve(EstimateRest(p) + static_cast<size_t>(p - start));
    owned.append(reinterpret_cast<const char*>(start), static_cast<size_t>(p - start));
    if (!DecodeRest(p, owned)) return {};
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

  bool DecodeRest(const unsigned char* p, std::string& out) {
    const unsigned char* run = p;
    auto flush = [&](const unsigned char* upto) {
      out.append(reinterpret_cast<const char*>(run), static_cast<size_t>(upto - run));
    };
    for (;;) {
      p = ScanString(p, end_);
      if (p == end_) return EofFalse();
      const unsigned char c = *p;
      if (c == '"') {
        flush(p);
        p_ = p + 1;
        return true;
      }
      if (c >= 0x80) {
        const unsigned char* q = SkipValidUTF8(p, end_);
        if (q != p) {
          p = q;
          continue;
        }
        flush(p);
        out.append(kReplacement, 3);
        run = ++p;
        continue;
      }
      if (c < 0x20) return SyntaxFalse(c, "in string literal", p);
      // A backslash escape.
      flush(p);
      if (p + 1 >= end_) return EofFalse();
      const unsigned char e = p[1];
      switch (e) {
        case '"': out.push_back('"'); p += 2; break;
        case '\\': out.push_back('\\'); p += 2; break;
        case '/': out.push_back('/'); p += 2; break;
        case 'b': out.push_back('\b'); p += 2; break;
        case 'f': out.push_back('\f'); p += 2; break;
        case 'n': out.push_back('\n'); p += 2; break;
        case 'r': out.push_back('\r'); p += 2; break;
        case 't': out.push_back('\t'); p += 2; break;
        case 'u': {
          int32_t r = 0;
          if (!Hex4(p + 2, r)) return false;
          p += 6;
          if (r >= 0xD800 && r < 0xE000) {
            // A surrogate: only a high one followed by an escaped low one
            // makes a rune; anything else reads as U+FFFD and the next
            // escape is read on its own.
            int32_t r2 = -1;
            if (r < 0xDC00 && end_ - p >= 6 && p[0] == '\\' && p[1] == 'u' && PeekHex4(p + 2, r2) &&
                r2 >= 0xDC00 && r2 < 0xE000) {
              r = 0x10000 + ((r - 0xD800) << 10) + (r2 - 0xDC00);
              p += 6;
            } else {
              r = 0xFFFD;
            }
          }
          platform::AppendRune(out, static_cast<char32_t>(r));
          break;
        }
        default:
          return SyntaxFalse(e, "in string escape code", p + 1);
      }
      run = p;
    }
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

  bool StringValueAt(Value& out) {
    const std::string_view view = ReadString(owned_);
    if (!view.data()) return false;
    if (view.size() <= A::kSmallMax) {
      out = A::SmallString(view, false);
    } else if (view.size() <= RepeatCache::kMax && (out = repeats_.Find(view)).IsPresent()) {
      // shared with earlier documents
    } else if (view.data() == owned_.data() && view.size() > kFlatCopyMax) {
      // A long decoded text is handed over rather than copied.
      out = Value(std::move(owned_));
      owned_ = std::string();
    } else if (arena_) {
      out = arena_->Piece(view);
      if (out.IsAbsent()) {
        platform::IgnoreResult(Overflow());  // kept in error_
        return false;
      }
    } else {
      out = Value(view);
    }
    return true;
  }

  bool BeginMember(const char* context) {
    if (p_ == end_) return EofFalse();
    if (*p_ != '"') return SyntaxFalse(*p_, context, p_);
    std::string_view view = ReadString(keyBuf_);
    if (!view.data()) return false;
    uintptr_t word = 0;
    if (view.size() <= A::kKeyInlineMax) {
      word = A::InlineKeyWord(view);
    } else if (view.size() <= detail::kInternMax) {
      if (const char* kept = detail::InternKey(view)) {
        view = std::string_view(kept + sizeof(uint32_t), view.size());
        word = A::KeptKeyWord(view.data());
      }
    }
    if (view.data() == keyBuf_.data()) {  // keyBuf_ is reused for the next key
      keys_.push_back(std::make_unique<std::string>(view));
      view = *keys_.back();
    }
    members_.emplace_back(view, Value(), word);  // made in place, not copied from a temporary
    if (p_ < end_ && *p_ == ':') {  // compact: no space before the colon
      ++p_;
      return true;
    }
    SkipSpace();
    if (p_ == end_) return EofFalse();
    if (*p_ != ':') return SyntaxFalse(*p_, "after object key", p_);
    ++p_;
    return true;
  }

  // False when the arena is full.
  bool CloseObject(size_t start, Value& out) {
    auto* node = detail::MakeObject(members_.data() + start, members_.size() - start, arena_);
    if (!node) return false;
    members_.resize(start);
    out = A::AdoptObjectValue(node);
    return true;
  }

  bool CloseList(size_t start, Value& out) {
    const size_t n = items_.size() - start;
    auto* node = detail::ListNode::Make(n, arena_);
    if (!node) return false;
    Value* slots = node->items.InlineSlots();
    for (size_t i = 0; i < n; ++i) {
      new (slots + i) Value(std::move(items_[start + i]));
      if (arena_) arena_->Note(slots[i]);
    }
    node->items.SetFilled(n);
    items_.resize(start);
    out = A::AdoptListValue(node);
    return true;
  }

  const unsigned char* const begin_;
  const unsigned char* p_;
  const unsigned char* const end_;
  const DecodeOptions& options_;
  std::vector<Value>& items_;
  std::vector<detail::PendingMember>& members_;
  std::vector<std::unique_ptr<std::string>>& keys_;
  std::vector<uint32_t>& frames_;
  std::string& owned_;
  RepeatCache& repeats_;
  detail::DocArena* const arena_;
  bool overflow_ = false;
  std::string keyBuf_;
  std::optional<platform::Error> error_;  // built only on failure
};

platform::Result<Value> Decode(std::string_view text, const DecodeOptions& options, bool strict,
                               size_t* consumed) {
  if (text.size() >= (size_t{1} << 31)) {
    // Frame indices are 31-bit; no line or settings file comes near this.
    return platform::Fail("jsonvalue: input too large");
  }
  thread_local Scratch shared;
  // Only a nested decode on this thread (from a record's own reader) needs
  // buffers of its own.
  std::unique_ptr<Scratch> local;
  Scratch& scratch = shared.busy ? *(local = std::make_unique<Scratch>()) : shared;
  scratch.busy = true;
  auto clear = [&scratch] {
    scratch.items.clear();
    scratch.members.clear();
    scratch.frames.clear();
    scratch.keys.clear();
  };
  auto result = [&]() -> platform::Result<Value> {
    if (text.size() <= detail::DocArena::kInputMax) {
      scratch.arena.Start();
      Parser parser(text, options, scratch, &scratch.arena);
      auto r = parser.Run(strict, consumed);
      if (!parser.Overflowed()) return r;
      clear();  // what was built goes back to the arena before the read starts over
    }
    Parser parser(text, options, scratch, nullptr);
    return parser.Run(strict, consumed);
  }();
  clear();
  if (scratch.text.capacity() > 65536) std::string().swap(scratch.text);
  // Keep the buffers for the next line, but not a huge document's worth.
  if (scratch.items.capacity() > 65536) std::vector<Value>().swap(scratch.items);
  if (scratch.members.capacity() > 65536) std::vector<detail::PendingMember>().swap(scratch.members);
  if (scratch.frames.capacity() > 65536) std::vector<uint32_t>().swap(scratch.frames);
  scratch.busy = false;
  return result;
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

}  // namespace quarn::jsonvalue
