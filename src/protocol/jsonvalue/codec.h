#pragma once

// The JSON writer and reader of trees.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "platform/error/error.h"
#include "protocol/jsonvalue/tree.h"

namespace quarn::jsonvalue {

// Writer.

// Compact JSON, keys in byte order, "<", ">" and "&" unescaped; "" when the
// value cannot be written.
std::string Stringify(const Value& v);

struct WriteOptions {
  // "<", ">" and "&" as \u003c, \u003e, \u0026.
  bool EscapeHTML = false;
  // U+2028 and U+2029 as \u2028 and \u2029 (on by default: JSON text may
  // end up inside script source, where they end a line).
  bool EscapeLineSeparators = true;
  // Indented output when indent is not empty: each element on a line of its
  // own beginning with prefix and one indent per depth; "{}" and "[]" stay
  // compact; "key": value with one space.
  std::string_view Prefix;
  std::string_view Indent;
  // Line breaks as above even when prefix and indent are both empty.
  bool Multiline = false;
};

// Writes |v| as JSON. Fails for NaN or infinite native floats, an exact number
// whose text is not a JSON number, and a record whose JSON form fails.
platform::Result<std::string> Encode(const Value& v, const WriteOptions& options = {});
// Appends to |out|; on failure |out| is left as it was.
platform::Result<void> EncodeAppend(std::string& out, const Value& v,
                                    const WriteOptions& options = {});
// Receives a piece of the text (|last| for the final one, given even when
// empty); may take or empty |pending|.
using ChunkSink = std::function<platform::Result<void>(std::string& pending, bool last)>;
// Writes |v| as Encode would, handing the text to |sink| in pieces of about
// |chunk| bytes (a long string is cut between its characters), so that a
// large value never stands whole in memory. On failure the sink has had a
// prefix of the text, or the sink's own error is returned.
platform::Result<void> EncodeChunked(const Value& v, const WriteOptions& options, size_t chunk,
                                     const ChunkSink& sink);
// Whether Encode of |v| succeeds, found without writing any text.
platform::Result<void> CheckEncodable(const Value& v, const WriteOptions& options = {});
// Encode with the given prefix and indent (e.g. "", "  ").
platform::Result<std::string> EncodeIndent(const Value& v, std::string_view prefix,
                                           std::string_view indent);

// ---------------------------------------------------------------------------
// Reader.

inline constexpr int kMaxDepth = 10000;

struct DecodeOptions {
  // Numbers as native 64-bit floats instead of exact text (settings files and
  // settings given as JSON text); a number beyond the double range fails.
  bool NumbersAsFloat64 = false;
  int MaxDepth = kMaxDepth;
};
inline constexpr DecodeOptions NumbersAsFloat64{.NumbersAsFloat64 = true};

// Detail of every decode error (Error::As<SyntaxError>()).
struct SyntaxError {
  size_t Offset = 0;        // byte offset of the offending byte (text size at the end)
  bool EndOfInput = false;  // the text ended inside a value, or held none
};

// The first JSON value of |text| (leading white space skipped); whatever
// follows it is ignored. |consumed| receives the offset just past the value.
platform::Result<Value> DecodeFirst(std::string_view text, const DecodeOptions& options = {});
platform::Result<Value> DecodeFirst(std::string_view text, size_t& consumed,
                                    const DecodeOptions& options = {});
// Exactly one JSON value with only white space around it.
platform::Result<Value> DecodeStrict(std::string_view text, const DecodeOptions& options = {});

}  // namespace quarn::jsonvalue
