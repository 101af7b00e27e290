/*
 * Holds a text either as one whole string value or as a shared block of slices into string values,
 * so growing a text need not copy the bytes it already has. Append switches from the first form to
 * the second once a single whole value no longer suffices, and gives a text its own block before
 * changing one that copies share. Readers go slice by slice, except view and value, which may
 * build a contiguous string kept in the block for its sharers.
 */
#include "protocol/jsonvalue/shared_text.h"

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

namespace quarn::jsonvalue {

namespace detail {

struct TextPiece {
  Value text;  // a string
  size_t from = 0;
  size_t size = 0;
  // A short string is stored inline in its Value, so this view may point into the piece itself and
  // must not outlive it or a reallocation of the vector.
  std::string_view view() const noexcept { return text.AsString().substr(from, size); }
};

struct TextPieces {
  std::vector<TextPiece> pieces;
  size_t size = 0;
  std::once_flag joinedOnce;
  Value joined;  // made at the first view, then never changed
};

}  // namespace detail

SharedText SharedText::Of(const Value& text) {
  SharedText out;
  if (text.IsString()) out.one_ = text;
  return out;
}

void SharedText::Append(const Value& text, size_t from, size_t size) {
  const std::string_view whole = text.AsString();
  if (!text.IsString() || from >= whole.size()) return;
  // Subtracting cannot wrap after the check above, while from + size could: 10 bytes with from 7
  // and size 100 leave 3.
  size = std::min(size, whole.size() - from);
  if (size == 0) return;
  if (!pieces_) {
    if (empty() && from == 0 && size == whole.size()) {
      one_ = text;
      return;
    }
    pieces_ = std::make_shared<detail::TextPieces>();
    if (const size_t had = one_.AsString().size(); had > 0) {
      // Leaves one_ an empty string, which PieceSource relies on for an index out of range.
      pieces_->pieces.push_back(detail::TextPiece{std::exchange(one_, Value(std::string_view())), 0, had});
      pieces_->size = had;
    }
  } else if (pieces_.use_count() > 1) {
    // Copies keep the pieces they were made with.
    auto own = std::make_shared<detail::TextPieces>();
    // Only the slices and their total carry over; the new block starts with an unused once_flag
    // and no joined text.
    own->pieces = pieces_->pieces;
    own->size = pieces_->size;
    pieces_ = std::move(own);
  }
  pieces_->pieces.push_back(detail::TextPiece{text, from, size});
  pieces_->size += size;
}

void SharedText::Append(std::string_view text) {
  if (text.empty()) return;
  const Value copy(text);
  Append(copy, 0, text.size());
}

size_t SharedText::size() const noexcept { return pieces_ ? pieces_->size : one_.AsString().size(); }

size_t SharedText::PieceCount() const noexcept {
  if (pieces_) return pieces_->pieces.size();
  return one_.AsString().empty() ? 0 : 1;
}

std::string_view SharedText::Piece(size_t i) const noexcept {
  if (pieces_) return i < pieces_->pieces.size() ? pieces_->pieces[i].view() : std::string_view();
  return i == 0 ? one_.AsString() : std::string_view();
}

std::pair<const Value*, size_t> SharedText::PieceSource(size_t i) const noexcept {
  if (pieces_ && i < pieces_->pieces.size()) return {&pieces_->pieces[i].text, pieces_->pieces[i].from};
  return {&one_, 0};
}

std::string_view SharedText::view() const {
  if (!pieces_) return one_.AsString();
  if (pieces_->pieces.size() == 1) return pieces_->pieces.front().view();
  detail::TextPieces& p = *pieces_;
  // Copies on different threads may get here together through one block: one joins while the
  // others wait.
  std::call_once(p.joinedOnce, [&p] {
    std::string joined;
    joined.reserve(p.size);
    for (const auto& piece : p.pieces) joined.append(piece.view());
    p.joined = Value(std::move(joined));
  });
  return p.joined.AsString();
}

Value SharedText::value() const {
  if (!pieces_) return one_;
  // Called before joined is read, since this call fills it; a lone slice is copied into a new
  // value instead.
  const std::string_view text = view();
  if (pieces_->pieces.size() > 1) return pieces_->joined;
  return Value(text);
}

std::string SharedText::str() const {
  std::string out;
  out.reserve(size());
  for (size_t i = 0; i < PieceCount(); ++i) out.append(Piece(i));
  return out;
}

bool operator==(const SharedText& a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  size_t at = 0;
  for (size_t i = 0; i < a.PieceCount(); ++i) {
    // Equal total sizes keep at within b, so substr cannot throw here.
    const std::string_view piece = a.Piece(i);
    // A piece of the very text it is compared with (an edit's new text with
    // its old one) is equal without reading it.
    if (piece.data() != b.data() + at && b.substr(at, piece.size()) != piece) return false;
    at += piece.size();
  }
  return true;
}

void PrintTo(const SharedText& text, std::ostream* os) { PrintTo(Value(text.str()), os); }

}  // namespace quarn::jsonvalue
