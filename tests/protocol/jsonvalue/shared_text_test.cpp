#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "protocol/jsonvalue/shared_text.h"
#include "protocol/jsonvalue/value.h"

namespace quarn::jsonvalue {
namespace {

// |whole| as pieces of one string value holding it, cut at |cuts| (in
// order; a cut may repeat, giving an empty piece).
SharedText cutText(const Value& whole, const std::vector<size_t>& cuts) {
  SharedText text;
  size_t at = 0;
  for (size_t cut : cuts) {
    text.Append(whole, at, cut - at);
    at = cut;
  }
  text.Append(whole, at, whole.AsString().size() - at);
  return text;
}

std::string joinedPieces(const SharedText& text) {
  std::string out;
  for (size_t i = 0; i < text.PieceCount(); ++i) out.append(text.Piece(i));
  return out;
}

// However a text is cut, it reads, compares and joins as the whole text,
// and its pieces lie in the storage of the value they came from.
TEST(SharedText, PiecesReadAsTheWholeText) {
  const Value whole(std::string("first line\nsecond caf\xc3\xa9\n\nlast, no break"));
  const std::string_view text = whole.AsString();
  const std::vector<std::vector<size_t>> cutsList = {
      {}, {0}, {5}, {11}, {11, 11}, {3, 20, 21}, {text.size()}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}};
  for (const auto& cuts : cutsList) {
    const SharedText t = cutText(whole, cuts);
    EXPECT_EQ(t.size(), text.size());
    EXPECT_TRUE(t == text);
    EXPECT_FALSE(t == std::string(text) + "x");
    EXPECT_FALSE(t == std::string(text.substr(0, text.size() - 1)) + "?");
    EXPECT_EQ(joinedPieces(t), text);
    for (size_t i = 0; i < t.PieceCount(); ++i) {
      const auto [source, from] = t.PieceSource(i);
      EXPECT_EQ(t.Piece(i).data(), text.data() + from) << "a piece is a copy";
      EXPECT_TRUE(source->SharesWith(whole));
    }
    EXPECT_EQ(t.view(), text);
    EXPECT_EQ(t.value().AsString(), text);
  }
  // A whole value and then more: a short text of its own, a piece of another.
  SharedText more = SharedText::Of(Value("ab"));
  more.Append("cd");
  more.Append(whole, 0, 5);
  EXPECT_TRUE(more == "abcdfirst");
  EXPECT_EQ(more.PieceCount(), 3u);
  EXPECT_EQ(more.str(), "abcdfirst");
  // One whole value stays that value.
  const SharedText one = SharedText::Of(whole);
  EXPECT_EQ(one.PieceCount(), 1u);
  EXPECT_TRUE(one.value().SharesWith(whole));
  EXPECT_EQ(one.view().data(), text.data());
  EXPECT_TRUE(SharedText::Of(Value(12)).empty());
  EXPECT_EQ(SharedText().PieceCount(), 0u);
  EXPECT_TRUE(SharedText() == "");
}

// A copy keeps the pieces it was made with while the original grows, and
// the text joined once is the same for every copy, asked from many threads.
TEST(SharedText, CopiesAndTheJoinedText) {
  const Value whole(std::string(100, 'a') + std::string(100, 'b'));
  SharedText grown;
  grown.Append(whole, 0, 100);
  grown.Append("-middle-");
  const SharedText before = grown;
  grown.Append(whole, 100, 1000);  // as far as the value goes
  grown.Append(Value(7), 0, 3);     // not a string: nothing
  EXPECT_TRUE(before == std::string(100, 'a') + "-middle-");
  EXPECT_TRUE(grown == std::string(100, 'a') + "-middle-" + std::string(100, 'b'));
  EXPECT_EQ(grown.PieceCount(), 3u);

  const SharedText copy = grown;
  std::vector<const char*> seen(8);
  std::vector<std::thread> readers;
  for (size_t i = 0; i < seen.size(); ++i) {
    readers.emplace_back([&, i] { seen[i] = (i % 2 ? copy : grown).view().data(); });
  }
  for (auto& r : readers) r.join();
  for (const char* p : seen) EXPECT_EQ(p, seen.front());
  EXPECT_EQ(grown.view(), std::string(100, 'a') + "-middle-" + std::string(100, 'b'));
  EXPECT_TRUE(grown.value().SharesWith(copy.value()));
}

// The lines of a text of pieces write exactly as those of the joined text,
// wherever the cuts fall: at line breaks, inside lines and characters,
// around empty lines, with and without a final break.
TEST(SharedText, LinesOfPiecesWriteAsTheLinesOfTheWholeText) {
  const std::vector<std::string> texts = {
      "a\nbb\n\nccc\n", "one\ntwo", "\n\n", "no break at all", "caf\xc3\xa9\r\nx\xe2\x80\xa8y\n\xf0\x9f\x98\x80"};
  for (const std::string& s : texts) {
    const Value whole(s);
    LineList plainBuilder;
    const size_t want = plainBuilder.Add("+", whole);
    const Value plain = plainBuilder.Take();
    // Every single cut and every pair of cuts.
    std::vector<std::vector<size_t>> cutsList;
    for (size_t i = 0; i <= s.size(); ++i) {
      cutsList.push_back({i});
      for (size_t j = i; j <= s.size(); ++j) cutsList.push_back({i, j});
    }
    for (const auto& cuts : cutsList) {
      LineList builder;
      EXPECT_EQ(builder.Add("+", cutText(whole, cuts)), want) << s << " cut at " << cuts.front();
      const Value lines = builder.Take();
      ASSERT_EQ(lines.size(), plain.size());
      EXPECT_EQ(lines, plain);
      EXPECT_EQ(Stringify(lines), Stringify(plain));
      EXPECT_EQ(Encode(lines, {.EscapeHTML = true}).value(), Encode(plain, {.EscapeHTML = true}).value());
    }
  }
  // A text with replaced middles, as an edit makes it, beside the old text.
  const Value old(std::string("l1\nl2 old\nl3\n"));
  SharedText edited;
  edited.Append(old, 0, 6);
  edited.Append("new");
  edited.Append(old, 9, 4);
  LineList both;
  EXPECT_EQ(both.Add("-", old), 3u);
  EXPECT_EQ(both.Add("+", edited), 3u);
  EXPECT_EQ(Stringify(both.Take()), R"(["-l1","-l2 old","-l3","+l1","+l2 new","+l3"])");
}

}  // namespace
}  // namespace quarn::jsonvalue
