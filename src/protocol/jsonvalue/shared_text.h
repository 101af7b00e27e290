#pragma once

// A text kept by several owners without a copy: it is made of pieces of
// string values, which it shares. A file's text as read is one piece; a
// changed text is the pieces of the old one around its changes, so that the
// old and the new text of an edit hold one copy of the file between them.
// Copies share the pieces; a text is changed (Append) by one thread alone.

#include <cstddef>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "protocol/jsonvalue/tree.h"

namespace quarn::jsonvalue {

namespace detail {
struct TextPieces;
}  // namespace detail

class SharedText {
 public:
  SharedText() = default;
  explicit SharedText(std::string text) : one_(std::move(text)) {}
  explicit SharedText(std::string_view text) : one_(text) {}
  explicit SharedText(const char* text) : one_(std::string_view(text)) {}
  // The whole text of a string value, shared with it; empty for any other
  // value.
  static SharedText Of(const Value& text);

  // Appends |size| bytes of the string value |text| from |from| (as far as
  // it goes), shared with it.
  void Append(const Value& text, size_t from, size_t size);
  // Appends a copy of |text|.
  void Append(std::string_view text);

  size_t size() const noexcept;
  bool empty() const noexcept { return size() == 0; }
  // The pieces in order; the empty text has none.
  size_t PieceCount() const noexcept;
  std::string_view Piece(size_t i) const noexcept;
  // The string value piece |i| lies in, and where in it the piece begins.
  std::pair<const Value*, size_t> PieceSource(size_t i) const noexcept;

  // The text in one piece: in place when it is one piece, else joined at the
  // first call, once for this text and all its copies.
  std::string_view view() const;
  operator std::string_view() const { return view(); }  // NOLINT: reads as a text
  // The text as one string value: shared when it is one whole value, else
  // joined as by view().
  Value value() const;
  // A copy of the text, joined.
  std::string str() const;

  // Compared piece by piece, never joined.
  friend bool operator==(const SharedText& a, std::string_view b) noexcept;

 private:
  Value one_ = Value(std::string_view());  // the text when it is one whole value
  std::shared_ptr<detail::TextPieces> pieces_;  // otherwise
};

// Prints the text as a JSON string; for tests.
void PrintTo(const SharedText& text, std::ostream* os);

}  // namespace quarn::jsonvalue
