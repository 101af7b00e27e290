// The page's markup read the way the HTML tokenizer reads it, before the
// pattern passes of the Markdown conversion: comments end where HTML ends
// them, script and style elements with everything in them are gone (an
// unclosed one runs to the end of the page), the text of the other raw-text
// elements is text, and every '<' or '>' that is not part of a real tag is
// written as a reference, so that no later pattern takes text for markup.

#include <string>
#include <string_view>
#include <utility>

#include "tool/builtin/web/fetch/markup.h"

namespace quarn::webfetch {

namespace {

bool isTagSpace(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }
bool isASCIIAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
char lowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// How the content of an element whose start tag was just read is tokenized.
enum class ContentKind { kMarkup, kScript, kDroppedRawText, kRawText, kEscapableRawText, kPlainText };

ContentKind contentKind(std::string_view name) {
  if (name == "script") return ContentKind::kScript;
  if (name == "style" || name == "noscript") return ContentKind::kDroppedRawText;
  if (name == "xmp" || name == "iframe" || name == "noembed" || name == "noframes") return ContentKind::kRawText;
  if (name == "title" || name == "textarea") return ContentKind::kEscapableRawText;
  if (name == "plaintext") return ContentKind::kPlainText;
  return ContentKind::kMarkup;
}

// The first |needle| at or after a position. The scan only moves forward,
// so an answer is reused while it still holds: no construct of the page,
// closed or not, makes the scan read the rest of the page more than once.
class ForwardFinder {
 public:
  ForwardFinder(std::string_view text, std::string_view needle) : text_(text), needle_(needle) {}
  size_t operator()(size_t from) {
    if (searched_ && from >= from_ && (at_ == std::string_view::npos || from <= at_)) return at_;
    searched_ = true;
    from_ = from;
    at_ = text_.find(needle_, from);
    return at_;
  }

 private:
  std::string_view text_;
  std::string_view needle_;
  bool searched_ = false;
  size_t from_ = 0;
  size_t at_ = std::string_view::npos;
};

class MarkupScanner {
  // The bytes that are never copied as they are.
  static constexpr std::string_view kSpecial{"<>\x01", 3};

 public:
  explicit MarkupScanner(std::string_view html)
      : html_(html),
        commentEnd_(html, "-->"),
        bangCommentEnd_(html, "--!>"),
        greaterThan_(html, ">"),
        doubleQuote_(html, "\""),
        singleQuote_(html, "'") {
    out_.reserve(html.size() + html.size() / 16);
  }

  std::string run() {
    while (i_ < html_.size()) {
      const size_t special = html_.find_first_of(kSpecial, i_);
      const size_t stop = special == std::string_view::npos ? html_.size() : special;
      out_.append(html_.substr(i_, stop - i_));
      i_ = stop;
      if (i_ == html_.size()) break;
      if (html_[i_] == '<') {
        lessThan();
      } else {
        text(html_[i_]);
        ++i_;
      }
    }
    return std::move(out_);
  }

 private:
  void text(char c) {
    switch (c) {
      case '<': out_ += "&lt;"; break;
      case '>': out_ += "&gt;"; break;
      case kMarkupSentinel: out_ += kMarkupSentinel; out_ += 's'; break;
      default: out_ += c;
    }
  }

  void lessThan() {
    const std::string_view rest = html_.substr(i_);
    if (rest.starts_with("<!--")) return comment();
    const char next = rest.size() > 1 ? rest[1] : '\0';
    if (isASCIIAlpha(next)) return startTag();
    if (next == '/' && rest.size() > 2 && isASCIIAlpha(rest[2])) return endTag();
    if (next == '/' && rest.size() > 2 && rest[2] == '>') {
      i_ += 3;  // "</>" is nothing
      return;
    }
    if (next == '!' || next == '?' || next == '/') return bogusComment();
    text('<');
    ++i_;
  }

  // "<!-->" and "<!--->" are empty comments; otherwise the first "-->" or
  // "--!>" ends one. An unclosed comment stays as text.
  void comment() {
    const size_t body = i_ + 4;
    if (html_.substr(body).starts_with(">")) {
      i_ = body + 1;
      return;
    }
    if (html_.substr(body).starts_with("->")) {
      i_ = body + 2;
      return;
    }
    const size_t dashes = commentEnd_(body);
    const size_t bang = bangCommentEnd_(body);
    if (dashes == std::string_view::npos && bang == std::string_view::npos) {
      text('<');
      ++i_;
      return;
    }
    i_ = dashes < bang ? dashes + 3 : bang + 4;
  }

  // "<!DOCTYPE ...>", "<?xml ...?>" and the like reach the later passes as
  // one tag, which they make a blank of; an unclosed one stays as text.
  void bogusComment() {
    const size_t end = greaterThan_(i_);
    if (end == std::string_view::npos) {
      text('<');
      ++i_;
      return;
    }
    emitTag(i_, end + 1);
    i_ = end + 1;
  }

  // The position after the '>' that ends the tag whose attributes start at
  // |j|, read by the tokenizer's attribute states (a quoted value may hold
  // '>'), or npos when the page ends first.
  size_t tagEnd(size_t j) {
    enum class State { kBeforeName, kName, kAfterName, kBeforeValue, kUnquoted, kAfterQuoted };
    State state = State::kBeforeName;
    while (j < html_.size()) {
      const char c = html_[j];
      switch (state) {
        case State::kBeforeName:
          if (c == '>') return j + 1;
          if (!isTagSpace(c) && c != '/') state = State::kName;
          break;
        case State::kName:
          if (c == '>') return j + 1;
          if (isTagSpace(c)) state = State::kAfterName;
          if (c == '/') state = State::kBeforeName;
          if (c == '=') state = State::kBeforeValue;
          break;
        case State::kAfterName:
          if (c == '>') return j + 1;
          if (c == '/') state = State::kBeforeName;
          if (c == '=') state = State::kBeforeValue;
          if (!isTagSpace(c) && c != '/' && c != '=') state = State::kName;
          break;
        case State::kBeforeValue:
          if (c == '>') return j + 1;
          if (c == '"' || c == '\'') {
            const size_t close = c == '"' ? doubleQuote_(j + 1) : singleQuote_(j + 1);
            if (close == std::string_view::npos) return std::string_view::npos;
            j = close;
            state = State::kAfterQuoted;
          } else if (!isTagSpace(c)) {
            state = State::kUnquoted;
          }
          break;
        case State::kUnquoted:
          if (c == '>') return j + 1;
          if (isTagSpace(c)) state = State::kBeforeName;
          break;
        case State::kAfterQuoted:
          if (c == '>') return j + 1;
          state = State::kBeforeName;
          if (!isTagSpace(c) && c != '/') state = State::kName;
          break;
      }
      ++j;
    }
    return std::string_view::npos;
  }

  // The name of the tag whose name starts at |j|, lower-cased, and where it ends.
  std::pair<std::string, size_t> tagName(size_t j) const {
    const size_t begin = j;
    while (j < html_.size() && !isTagSpace(html_[j]) && html_[j] != '/' && html_[j] != '>') ++j;
    std::string name(html_.substr(begin, j - begin));
    for (char& c : name) c = lowerASCII(c);
    return {std::move(name), j};
  }

  // A tag as the later passes read it: no '<' or '>' inside but its own.
  void emitTag(size_t begin, size_t end) {
    out_ += '<';
    const std::string_view inside = html_.substr(begin + 1, end - begin - 2);
    for (size_t k = 0; k < inside.size();) {
      const size_t special = inside.find_first_of(kSpecial, k);
      const size_t stop = special == std::string_view::npos ? inside.size() : special;
      out_.append(inside.substr(k, stop - k));
      if (stop < inside.size()) text(inside[stop]);
      k = stop + 1;
    }
    out_ += '>';
  }

  void startTag() {
    auto [name, afterName] = tagName(i_ + 1);
    const size_t end = tagEnd(afterName);
    if (end == std::string_view::npos) {
      i_ = html_.size();  // a tag the page ends in is no tag and no text
      return;
    }
    const ContentKind kind = contentKind(name);
    const bool dropped = kind == ContentKind::kScript || kind == ContentKind::kDroppedRawText;
    if (!dropped) emitTag(i_, end);
    i_ = end;
    if (kind == ContentKind::kMarkup) return;
    if (kind == ContentKind::kPlainText) {
      rawText(html_.size(), false);
      return;
    }
    const size_t close = kind == ContentKind::kScript ? scriptEnd(i_) : rawTextEnd(i_, name);
    if (!dropped) rawText(close, kind == ContentKind::kEscapableRawText);
    i_ = close;
    if (i_ < html_.size()) finishEndTag(dropped);
  }

  // Raw text up to |end| as text; references stay references only in
  // escapable raw text.
  void rawText(size_t end, bool keepReferences) {
    for (; i_ < end; ++i_) {
      const char c = html_[i_];
      if (c == '&' && !keepReferences) {
        out_ += "&amp;";
      } else {
        text(c);
      }
    }
  }

  // Whether an end tag for |name| starts at |j| ("</name" and a blank, '/'
  // or '>', in any case).
  bool endTagAt(size_t j, std::string_view name) const {
    if (j + 2 + name.size() >= html_.size()) return false;
    if (html_[j] != '<' || html_[j + 1] != '/') return false;
    for (size_t k = 0; k < name.size(); ++k) {
      if (lowerASCII(html_[j + 2 + k]) != name[k]) return false;
    }
    const size_t after = j + 2 + name.size();
    return after < html_.size() && (isTagSpace(html_[after]) || html_[after] == '/' || html_[after] == '>');
  }

  // Where the end tag of a raw-text element starts, or the end of the page.
  size_t rawTextEnd(size_t j, std::string_view name) {
    for (size_t at = j; (at = html_.find("</", at)) != std::string_view::npos; at += 2) {
      if (endTagAt(at, name)) return at;
    }
    return html_.size();
  }

  // Where a script element's end tag starts, by the tokenizer's script data
  // states: inside "<!--" a nested "<script" start tag escapes the end tags
  // up to its own "</script", and "-->" leaves the escape.
  size_t scriptEnd(size_t j) {
    enum class State { kData, kEscaped, kDoubleEscaped };
    State state = State::kData;
    const auto nameEndsAt = [&](size_t k) {
      return k < html_.size() && (isTagSpace(html_[k]) || html_[k] == '/' || html_[k] == '>');
    };
    const auto scriptWordAt = [&](size_t k) {
      static constexpr std::string_view kScript = "script";
      if (k + kScript.size() > html_.size()) return false;
      for (size_t m = 0; m < kScript.size(); ++m) {
        if (lowerASCII(html_[k + m]) != kScript[m]) return false;
      }
      return nameEndsAt(k + kScript.size());
    };
    while (j < html_.size()) {
      const std::string_view rest = html_.substr(j);
      switch (state) {
        case State::kData:
          if (rest.starts_with("<!--")) {
            // Its dashes may close it again at once ("<!-->").
            state = State::kEscaped;
            j += 2;
            continue;
          }
          if (endTagAt(j, "script")) return j;
          break;
        case State::kEscaped:
          if (rest.starts_with("-->")) {
            state = State::kData;
            j += 3;
            continue;
          }
          if (endTagAt(j, "script")) return j;
          if (rest.starts_with("<") && scriptWordAt(j + 1)) {
            state = State::kDoubleEscaped;
            j += 7;
            continue;
          }
          break;
        case State::kDoubleEscaped:
          if (rest.starts_with("-->")) {
            state = State::kData;
            j += 3;
            continue;
          }
          if (rest.starts_with("</") && scriptWordAt(j + 2)) {
            state = State::kEscaped;
            j += 8;
            continue;
          }
          break;
      }
      ++j;
    }
    return html_.size();
  }

  // The end tag at i_ whose name was already matched: read to its '>'.
  void finishEndTag(bool dropped) {
    auto [name, afterName] = tagName(i_ + 2);
    const size_t end = tagEnd(afterName);
    if (end == std::string_view::npos) {
      i_ = html_.size();
      return;
    }
    if (!dropped) out_ += "</" + name + ">";
    i_ = end;
  }

  // End tags reach the later passes as "</name>": their attributes and
  // blanks mean nothing ("</H1\n>" closes a heading like "</h1>").
  void endTag() {
    auto [name, afterName] = tagName(i_ + 2);
    const size_t end = tagEnd(afterName);
    if (end == std::string_view::npos) {
      i_ = html_.size();
      return;
    }
    out_ += "</" + name + ">";
    i_ = end;
  }

  std::string_view html_;
  size_t i_ = 0;
  std::string out_;
  ForwardFinder commentEnd_;
  ForwardFinder bangCommentEnd_;
  ForwardFinder greaterThan_;
  ForwardFinder doubleQuote_;
  ForwardFinder singleQuote_;
};

}  // namespace

std::string TokenizeMarkup(std::string_view html) { return MarkupScanner(html).run(); }

std::string ProtectMarkupText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '<': out += kMarkupSentinel; out += 'l'; break;
      case '>': out += kMarkupSentinel; out += 'g'; break;
      case '&': out += kMarkupSentinel; out += 'a'; break;
      default: out += c;
    }
  }
  return out;
}

std::string UnprotectMarkupText(std::string_view text) {
  if (text.find(kMarkupSentinel) == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != kMarkupSentinel) {
      out += text[i];
      continue;
    }
    const char code = i + 1 < text.size() ? text[++i] : '\0';
    switch (code) {
      case 'l': out += '<'; break;
      case 'g': out += '>'; break;
      case 'a': out += '&'; break;
      case 's': out += kMarkupSentinel; break;
      default: break;
    }
  }
  return out;
}

}  // namespace quarn::webfetch
