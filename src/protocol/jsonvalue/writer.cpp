#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <optional>
#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "platform/text/text.h"
#include "protocol/jsonvalue/codec.h"
#include "protocol/jsonvalue/value_internal.h"

namespace quarn::jsonvalue {

using A = DetailAccess;

namespace {

constexpr char kHex[] = "0123456789abcdef";
// Deeper trees (only code builds them; the reader stops at kMaxDepth) and
// records whose JSON form contains themselves fail instead of exhausting the
// stack.
constexpr int kMaxWriteDepth = 2 * kMaxDepth;

// Copies the plain bytes from |p| to |w| and stops at the first byte the
// writer must look at (a control byte, '"', '\\', a non-ASCII byte, and with
// |html| '<', '>' and '&') or at |end|. Sixteen bytes are stored at a time
// before they are looked at: |w| has room for kMaxEscapedPerByte bytes per
// byte left, and what lies past the stop is written over next.
template <bool html>
__attribute__((always_inline)) inline void CopyPlain(const unsigned char*& p, const unsigned char* const end,
                                                     char*& w) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i limit = _mm_set1_epi8(0x20);
  // Signed compare: bytes >= 0x80 are negative, so this also catches them.
  const auto special = [&](const __m128i x) {
    __m128i m = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, backslash)),
                             _mm_cmplt_epi8(x, limit));
    if constexpr (html) {
      m = _mm_or_si128(m, _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('<')),
                                                     _mm_cmpeq_epi8(x, _mm_set1_epi8('>'))),
                                        _mm_cmpeq_epi8(x, _mm_set1_epi8('&'))));
    }
    return m;
  };
  const auto load = [](const unsigned char* at) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at)); };
  const auto store = [](char* at, __m128i x) { _mm_storeu_si128(reinterpret_cast<__m128i*>(at), x); };
  const auto stop = [&](size_t k) {
    p += k;
    w += k;
  };
  // Texts with a byte to look at every few words (most tool output) go
  // sixteen bytes a step; past 32 plain bytes the text is likely long and
  // plain (file contents, images): 64 a step, one branch per four loads.
  for (int plain = 0; end - p >= 16; ++plain) {
    const __m128i x = load(p);
    store(w, x);
    if (const uint32_t mask = static_cast<uint32_t>(_mm_movemask_epi8(special(x)))) return stop(__builtin_ctz(mask));
    stop(16);
    if (plain == 0) continue;
    while (end - p >= 64) {
      const __m128i a = load(p), b = load(p + 16), c = load(p + 32), d = load(p + 48);
      store(w, a);
      store(w + 16, b);
      store(w + 32, c);
      store(w + 48, d);
      const __m128i ma = special(a), mb = special(b), mc = special(c), md = special(d);
      if (_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(ma, mb), _mm_or_si128(mc, md)))) {
        const auto at = [](__m128i m) { return static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(m))); };
        return stop(__builtin_ctzll(at(ma) | (at(mb) << 16) | (at(mc) << 32) | (at(md) << 48)));
      }
      stop(64);
    }
  }
#endif
  for (; p < end; ++p, ++w) {
    const unsigned char c = *p;
    if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) return;
    if constexpr (html) {
      if (c == '<' || c == '>' || c == '&') return;
    }
    *w = static_cast<char>(c);
  }
}

// The most bytes one input byte escapes to ("\u001f", "\ufffd"; "\u2028"
// for three).
constexpr size_t kMaxEscapedPerByte = 6;

// Escapes [p, end) (whole characters) into |w|, which has room for
// kMaxEscapedPerByte bytes per input byte; gives the end of what it wrote.
// With |toLineEnd| it stops at a line feed instead, |p| left on it.
template <bool html, bool toLineEnd = false>
char* EscapeInto(char* w, const unsigned char*& p, const unsigned char* const end, bool lineSeparators) {
  while (p < end) {
    CopyPlain<html>(p, end, w);
    if (p == end) break;
    const unsigned char c = *p;
    if constexpr (toLineEnd) {
      if (c == '\n') break;
    }
    if (c < 0x80) {
      *w++ = '\\';
      switch (c) {
        case '"': *w++ = '"'; break;
        case '\\': *w++ = '\\'; break;
        case '\n': *w++ = 'n'; break;
        case '\r': *w++ = 'r'; break;
        case '\t': *w++ = 't'; break;
        default: {
          // Other control bytes (\b and \f included) and, when asked, < > &.
          const char esc[5] = {'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
          std::memcpy(w, esc, 5);
          w += 5;
        }
      }
      ++p;
      continue;
    }
    const size_t len = detail::ValidSequence(p, end);
    if (len == 0) {
      std::memcpy(w, "\\ufffd", 6);
      w += 6;
      ++p;
      continue;
    }
    if (len == 3 && lineSeparators && c == 0xE2 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9)) {
      std::memcpy(w, p[2] == 0xA8 ? "\\u2028" : "\\u2029", 6);
      w += 6;
      p += 3;
      continue;
    }
    std::memcpy(w, p, len);
    w += len;
    p += len;
  }
  return w;
}

// Where a slice of |s| of at most |most| bytes may end: never inside a UTF-8
// sequence, so each slice escapes as the whole text would.
inline size_t SliceEnd(std::string_view s, size_t most) {
  if (most >= s.size()) return s.size();
  const auto continues = [&](size_t at) { return (static_cast<unsigned char>(s[at]) & 0xC0) == 0x80; };
  size_t end = most;
  for (int back = 0; back < 3 && end > 0 && continues(end); ++back) --end;
  if (end > 0 && !continues(end)) return end;
  // A character longer than the slice: the slice takes it whole.
  end = most;
  while (end < s.size() && continues(end)) ++end;
  return end;
}

// Appends the escaped text, in blocks whose worst case |out| makes room for
// (so that a long text does not reserve six times its size at once).
template <bool html>
void AppendEscaped(std::string& out, std::string_view s, bool lineSeparators) {
  constexpr size_t kBlock = size_t{64} << 10;
  while (!s.empty()) {
    const size_t n = s.size() <= kBlock ? s.size() : SliceEnd(s, kBlock);
    const size_t old = out.size();
    out.resize_and_overwrite(old + n * kMaxEscapedPerByte, [&](char* buf, size_t) {
      auto* p = reinterpret_cast<const unsigned char*>(s.data());
      const unsigned char* const end = p + n;
      return static_cast<size_t>(EscapeInto<html>(buf + old, p, end, lineSeparators) - buf);
    });
    s.remove_prefix(n);
  }
}


void AppendBase64(std::string& out, std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const size_t start = out.size();
  out.resize(start + 2 + (bytes.size() + 2) / 3 * 4);
  char* w = out.data() + start;
  *w++ = '"';
  auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t n = bytes.size();
  for (; n >= 3; n -= 3, p += 3) {
    const uint32_t v = (uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | p[2];
    *w++ = kAlphabet[v >> 18];
    *w++ = kAlphabet[(v >> 12) & 63];
    *w++ = kAlphabet[(v >> 6) & 63];
    *w++ = kAlphabet[v & 63];
  }
  if (n > 0) {
    const uint32_t v = (uint32_t{p[0]} << 16) | (n > 1 ? uint32_t{p[1]} << 8 : 0);
    *w++ = kAlphabet[v >> 18];
    *w++ = kAlphabet[(v >> 12) & 63];
    *w++ = n > 1 ? kAlphabet[(v >> 6) & 63] : '=';
    *w++ = '=';
  }
  *w++ = '"';
}

template <class T>
void AppendInt(std::string& out, T v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, static_cast<size_t>(r.ptr - buf));
}

// Strings up to this size are escaped into room made for their worst case.
constexpr size_t kShortString = 4096;

// One open container on the writer's stack.
struct Frame {
  enum Type : uint8_t { kObject, kList, kStringList, kObjectList, kStringMap, kLines };
  Type type;
  size_t index = 0;
  size_t size = 0;
  const void* data = nullptr;  // Member*, Value*, std::string*, Object*
  StringMap::const_iterator mapIt;
  detail::LineCursor lines;
  Value keep;  // a record's JSON form, alive while it is written
};

// Reused between calls on one thread; a record's ToJSON may write JSON
// itself, so a busy stack is not shared.
struct FrameStack {
  std::vector<Frame> frames;
  bool busy = false;
};

// An explicit stack instead of recursion: trees as deep as the reader allows
// are written without depending on the thread's stack size.
class Writer {
 public:
  Writer(std::string& out, const WriteOptions& options, std::vector<Frame>& frames)
      : out_(out),
        options_(options),
        pretty_(options.Multiline || !options.Indent.empty() || !options.Prefix.empty()),
        frames_(frames) {}

  // Hands |out| to |sink| whenever it holds |chunk| bytes or more; the sink
  // empties it.
  void FlushTo(const ChunkSink* sink, size_t chunk) {
    sink_ = sink;
    chunk_ = std::max<size_t>(chunk, 1);
  }
  // Walks the whole tree, writing no text: finds every failure of a real write.
  void DryRun() { dry_ = true; }

  bool Run(const Value& root) {
    if (!Element(root)) return false;
    while (!frames_.empty()) {
      if (!MaybeFlush()) return false;
      Frame& f = frames_.back();
      if (f.index == f.size) {
        const bool object = f.type == Frame::kObject || f.type == Frame::kStringMap;
        frames_.pop_back();
        --depth_;
        Newline();
        out_.push_back(object ? '}' : ']');
        continue;
      }
      if (f.index > 0) out_.push_back(',');
      Newline();
      const size_t i = f.index++;
      // Element may push a frame, which invalidates |f|.
      switch (f.type) {
        case Frame::kObject: {
          const Member& m = static_cast<const Member*>(f.data)[i];
          String(m.key);
          Colon();
          if (!Element(m.value)) return false;
          break;
        }
        case Frame::kList:
          if (!Element(static_cast<const Value*>(f.data)[i])) return false;
          break;
        case Frame::kStringList:
          String(static_cast<const std::string*>(f.data)[i]);
          break;
        case Frame::kObjectList: {
          const Object& o = static_cast<const Object*>(f.data)[i];
          if (o.IsNull()) {
            out_.append("null");
          } else if (!Open(Frame::kObject, o.Members().data(), o.size(), Value())) {
            return false;
          }
          break;
        }
        case Frame::kStringMap: {
          auto it = f.mapIt++;
          String(it->first);
          Colon();
          String(it->second);
          break;
        }
        case Frame::kLines:
          // The lines of a whole-file patch are many and short: they go one
          // after another while the buffer has room.
          Lines(f);
          break;
      }
    }
    return !error_.has_value();
  }

  const platform::Error& error() const { return *error_; }

 private:
  // Writes a scalar, or opens a container by pushing its frame.
  bool Element(const Value& value) {
    const Value* v = &value;
    Value keep;
    for (int chain = 0; A::Rep(*v) == A::kRepRecord; ++chain) {
      if (chain > 64) return Fail("jsonvalue: record JSON form nested too deeply to write");
      auto json = v->AsRecord()->ToJSON();
      if (!json) {
        error_ = platform::Error("jsonvalue: writing record: " + json.error().message(), json.error());
        return false;
      }
      keep = std::move(*json);
      v = &keep;
    }
    switch (A::Rep(*v)) {
      case A::kRepAbsent:
        out_.append("null");
        return true;
      case A::kRepBool:
        out_.append(v->AsBool() ? "true" : "false");
        return true;
      case A::kRepInt8:
      case A::kRepInt16:
      case A::kRepInt32:
      case A::kRepInt64:
        AppendInt(out_, v->AsInt64());
        return true;
      case A::kRepUint8:
      case A::kRepUint16:
      case A::kRepUint32:
      case A::kRepUint64:
        AppendInt(out_, v->AsUint64());
        return true;
      case A::kRepFloat32:
        return WriteFloat(v->AsDouble(), 32);
      case A::kRepFloat64:
        return WriteFloat(v->AsDouble(), 64);
      case A::kRepSmallNumber:
      case A::kRepNumber: {
        const std::string_view text = v->NumberText();
        if (text.empty()) {
          out_.push_back('0');
          return true;
        }
        if (!detail::IsJSONNumber(text)) {
          return Fail("jsonvalue: invalid number literal " + platform::Quote(text));
        }
        out_.append(text);
        return true;
      }
      case A::kRepSmallString:
      case A::kRepString:
      case A::kRepFlatString:
      case A::kRepSharedString:
      case A::kRepDocString:
      case A::kRepKeptString:
        String(v->AsString());
        return true;
      case A::kRepBytes:
        if (!dry_) AppendBase64(out_, v->AsBytes());
        return true;
      case A::kRepObject: {
        auto members = v->Members();
        return Open(Frame::kObject, members.data(), members.size(), std::move(keep));
      }
      case A::kRepList: {
        auto items = v->Items();
        return Open(Frame::kList, items.data(), items.size(), std::move(keep));
      }
      case A::kRepStringList: {
        // Strings always encode: a dry walk has nothing to find below.
        if (dry_) return true;
        const auto& items = *v->AsStringList();
        return Open(Frame::kStringList, items.data(), items.size(), std::move(keep));
      }
      case A::kRepObjectList: {
        const auto& items = *v->AsObjectList();
        return Open(Frame::kObjectList, items.data(), items.size(), std::move(keep));
      }
      case A::kRepLines: {
        if (dry_) return true;
        const detail::LinesNode* n = A::LinesOf(*v);
        if (!Open(Frame::kLines, n, n->lines, std::move(keep))) return false;
        if (n->lines > 0) frames_.back().lines.node = n;
        return true;
      }
      case A::kRepStringMap: {
        if (dry_) return true;
        const StringMap& m = *v->AsStringMap();
        if (m.empty()) {
          out_.append("{}");
          return true;
        }
        if (!Open(Frame::kStringMap, nullptr, m.size(), std::move(keep))) return false;
        frames_.back().mapIt = m.begin();
        return true;
      }
      default:
        return Fail("jsonvalue: unknown value kind");
    }
  }

  bool Open(Frame::Type type, const void* data, size_t size, Value keep) {
    const bool object = type == Frame::kObject || type == Frame::kStringMap;
    if (size == 0) {
      out_.append(object ? "{}" : "[]");
      return true;
    }
    if (frames_.size() >= static_cast<size_t>(kMaxWriteDepth)) {
      return Fail("jsonvalue: value nested too deeply to write");
    }
    out_.push_back(object ? '{' : '[');
    ++depth_;
    Frame& f = frames_.emplace_back();
    f.type = type;
    f.data = data;
    f.size = size;
    f.keep = std::move(keep);
    return true;
  }

  bool Fail(std::string message) {
    error_ = platform::Error(std::move(message));
    return false;
  }

  void Newline() {
    if (!pretty_) return;
    out_.push_back('\n');
    out_.append(options_.Prefix);
    for (int i = 0; i < depth_; ++i) out_.append(options_.Indent);
  }
  void Colon() {
    out_.push_back(':');
    if (pretty_) out_.push_back(' ');
  }

  // One string: |head| and then |tail|, which escape apart as they would
  // joined (|head| is whole UTF-8).
  void String(std::string_view head, std::string_view tail = {}) {
    if (dry_) return;
    const size_t size = head.size() + tail.size();
    if (size <= kShortString && (sink_ == nullptr || size < chunk_)) {
      // Most strings: the quotes and the text in one step over the buffer.
      const size_t old = out_.size();
      out_.resize_and_overwrite(old + size * kMaxEscapedPerByte + 2, [&](char* buf, size_t) {
        char* w = buf + old;
        *w++ = '"';
        w = EscapedInto(EscapedInto(w, head), tail);
        *w++ = '"';
        return static_cast<size_t>(w - buf);
      });
      return;
    }
    if (sink_ == nullptr || size < chunk_) {
      out_.push_back('"');
      Escaped(head);
      Escaped(tail);
      out_.push_back('"');
      return;
    }
    // A long text goes out in slices, so the buffer stays near one chunk.
    out_.push_back('"');
    for (std::string_view s : {head, tail}) {
      while (!s.empty() && !error_) {
        const size_t end = SliceEnd(s, chunk_);
        Escaped(s.substr(0, end));
        s.remove_prefix(end);
        if (!MaybeFlush()) return;
      }
    }
    out_.push_back('"');
  }

  char* EscapedInto(char* w, std::string_view s) const {
    auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const unsigned char* const end = p + s.size();
    return options_.EscapeHTML ? EscapeInto<true>(w, p, end, options_.EscapeLineSeparators)
                               : EscapeInto<false>(w, p, end, options_.EscapeLineSeparators);
  }

  // Lines of a lines frame whose first is counted already, each its part's
  // prefix and the text up to the next line feed, found as it is copied;
  // until the frame ends or, when writing in pieces, the buffer holds one.
  void Lines(Frame& f) {
    for (;;) {
      const detail::LinePart* part = nullptr;
      std::string_view rest;
      if (!f.lines.NextStart(part, rest)) return;
      if (!pretty_ && part->prefixWhole) {
        // Written up to the frame's end, a full piece or the next line that
        // takes the way below (its comma written, its line counted).
        if (!(options_.EscapeHTML ? CompactLines<true>(f) : CompactLines<false>(f))) return;
        continue;
      }
      PrettyLine(f);
      if (pretty_ || f.index == f.size || (sink_ != nullptr && out_.size() >= chunk_)) return;
      out_.push_back(',');
      ++f.index;
    }
  }

  void PrettyLine(Frame& f) {
    const detail::LinePart* part = nullptr;
    std::string_view rest;
    if (!f.lines.NextStart(part, rest)) return;
    const std::string_view line = rest.substr(0, std::min(rest.find('\n'), rest.size()));
    f.lines.EndLine(line.size());
    if (part->prefixWhole) {
      String(part->prefix, line);
    } else {
      // A prefix that ends inside a character escapes only with its line.
      String(detail::JoinedLine(part->prefix, line));
    }
  }

  // The lines written straight into the buffer, in steps of a few KiB of
  // text, each written where there is room for its worst case (with the
  // line's quotes, its prefix and the comma after it); the room asked for is
  // what the node's rest may need, up to a bound. A line longer than a piece
  // goes out in pieces too.
  template <bool html>
  bool CompactLines(Frame& f) {
    constexpr size_t kStep = 4096;
    constexpr size_t kRoom = 16 * (kStep * kMaxEscapedPerByte);
    // Pieces stay near their size: no step is longer than a piece.
    const size_t step = sink_ != nullptr ? std::min(kStep, chunk_) : kStep;
    const bool lineSeparators = options_.EscapeLineSeparators;
    const detail::LinePart* part = nullptr;
    std::string prefix;  // the part's prefix, escaped
    const unsigned char* p = nullptr;
    const unsigned char* end = nullptr;
    const unsigned char* lineStart = nullptr;
    bool open = false;      // inside a line
    bool notWhole = false;  // stopped before a part whose prefix ends inside a character
    size_t need = 0;        // the room the step that stopped lacked
    for (bool more = true; more;) {
      const size_t linesLeft = f.size - f.index + 1;
      const size_t rest = f.lines.Remaining() * kMaxEscapedPerByte + linesLeft * (f.lines.LongestPrefix() * 6 + 3);
      const size_t old = out_.size();
      out_.resize_and_overwrite(old + std::max(need, std::min(rest, kRoom)), [&](char* buf, size_t room) {
        char* w = buf + old;
        char* const limit = buf + room;
        for (;;) {
          std::string_view text;
          if (!open) {
            const detail::LinePart* next = nullptr;
            if (!f.lines.NextStart(next, text)) {
              more = false;
              break;
            }
            if (!next->prefixWhole) {
              notWhole = true;
              more = false;
              break;
            }
            if (next != part) {
              part = next;
              prefix = EscapedPrefix(*part);
            }
          } else {
            text = std::string_view(reinterpret_cast<const char*>(p), static_cast<size_t>(end - p));
          }
          const size_t n = text.size() <= step ? text.size() : SliceEnd(text, step);
          need = (open ? 0 : 1 + prefix.size()) + n * kMaxEscapedPerByte + 2;
          if (limit - w < static_cast<ptrdiff_t>(need)) break;
          need = 0;
          if (!open) {
            *w++ = '"';
            for (const char c : prefix) *w++ = c;  // a sign or two
            p = lineStart = reinterpret_cast<const unsigned char*>(text.data());
            end = p + text.size();
            open = true;
          }
          const unsigned char* const stepEnd = p + n;
          w = EscapeInto<html, true>(w, p, stepEnd, lineSeparators);
          if (p == stepEnd && stepEnd != end) {
            // A long line: the buffer goes out when full, the line goes on.
            if (sink_ != nullptr && static_cast<size_t>(w - buf) >= chunk_) break;
            continue;
          }
          *w++ = '"';
          f.lines.EndLine(static_cast<size_t>(p - lineStart));
          open = false;
          if (f.index == f.size || (sink_ != nullptr && static_cast<size_t>(w - buf) >= chunk_)) {
            more = false;
            break;
          }
          *w++ = ',';
          ++f.index;
        }
        return static_cast<size_t>(w - buf);
      });
      if (more && open && sink_ != nullptr && out_.size() >= chunk_ && !MaybeFlush()) return false;
    }
    return notWhole;
  }

  // A part's prefix as it is written (one whose last character goes on in
  // its lines is joined with each of them instead).
  std::string EscapedPrefix(const detail::LinePart& part) const {
    std::string out(part.prefix.size() * kMaxEscapedPerByte, '\0');
    out.resize(static_cast<size_t>(EscapedInto(out.data(), part.prefix) - out.data()));
    return out;
  }

  void Escaped(std::string_view s) {
    if (s.empty()) return;
    if (options_.EscapeHTML) {
      AppendEscaped<true>(out_, s, options_.EscapeLineSeparators);
    } else {
      AppendEscaped<false>(out_, s, options_.EscapeLineSeparators);
    }
  }

  bool MaybeFlush() {
    if (error_) return false;
    if (sink_ == nullptr || out_.size() < chunk_) return true;
    if (auto done = (*sink_)(out_, false); !done) {
      error_ = done.error();
      return false;
    }
    out_.clear();
    return true;
  }

  bool WriteFloat(double d, int bits) {
    if (std::isnan(d)) return Fail("jsonvalue: unsupported value: NaN");
    if (std::isinf(d)) return Fail(d > 0 ? "jsonvalue: unsupported value: +Inf" : "jsonvalue: unsupported value: -Inf");
    out_.append(platform::FormatFloatJSON(d, bits));
    return true;
  }

  std::string& out_;
  const WriteOptions& options_;
  const bool pretty_;
  std::vector<Frame>& frames_;
  const ChunkSink* sink_ = nullptr;
  size_t chunk_ = 0;
  bool dry_ = false;
  int depth_ = 0;
  std::optional<platform::Error> error_;  // built only on failure
};

}  // namespace

platform::Result<void> EncodeAppend(std::string& out, const Value& v, const WriteOptions& options) {
  const size_t start = out.size();
  thread_local FrameStack shared;
  FrameStack local;
  FrameStack& stack = shared.busy ? local : shared;
  stack.busy = true;
  Writer w(out, options, stack.frames);
  const bool ok = w.Run(v);
  stack.frames.clear();
  if (stack.frames.capacity() > 4096) std::vector<Frame>().swap(stack.frames);
  stack.busy = false;
  if (!ok) {
    out.resize(start);
    return platform::Fail(w.error());
  }
  return {};
}

platform::Result<void> EncodeChunked(const Value& v, const WriteOptions& options, size_t chunk,
                                     const ChunkSink& sink) {
  FrameStack local;
  // The buffer grows with the value up to one piece: most lines are short,
  // and reserving a whole piece for each would cost more than the line.
  std::string out;
  Writer w(out, options, local.frames);
  w.FlushTo(&sink, chunk);
  if (!w.Run(v)) return platform::Fail(w.error());
  return sink(out, true);
}

platform::Result<void> CheckEncodable(const Value& v, const WriteOptions& options) {
  FrameStack local;
  std::string out;
  Writer w(out, options, local.frames);
  w.DryRun();
  if (!w.Run(v)) return platform::Fail(w.error());
  return {};
}

platform::Result<std::string> Encode(const Value& v, const WriteOptions& options) {
  std::string out;
  if (auto r = EncodeAppend(out, v, options); !r) return platform::Fail(r.error());
  return out;
}

platform::Result<std::string> EncodeIndent(const Value& v, std::string_view prefix, std::string_view indent) {
  WriteOptions options;
  options.Prefix = prefix;
  options.Indent = indent;
  options.Multiline = true;
  return Encode(v, options);
}

std::string Stringify(const Value& v) {
  std::string out;
  if (!EncodeAppend(out, v)) return std::string();
  return out;
}

}  // namespace quarn::jsonvalue
