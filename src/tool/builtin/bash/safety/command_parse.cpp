/*
 * Cuts shell text into operators, segments and words, using a QuoteState to tell live characters
 * from quoted ones. splitCommandWithOperators makes the coarse cut by asking commandOperatorAt at
 * each unquoted position, and segmentsOfTokens then drops operators and redirection targets.
 * ParsedCommand keeps the text with both lists. Segments keep their quotes and escapes as written;
 * shellFields makes the finer cut into words, removing quotes and decoding $'...' through
 * decodeAnsiCQuoted.
 */
#include "tool/builtin/bash/safety/command_parse.h"

#include <array>
#include <cstdint>

#include "platform/text/text.h"
#include "tool/builtin/bash/safety/command_parse_internal.h"

namespace quarn::bash {
namespace {

// Longer operators stand before their own prefixes because redirectionAt takes the first match.
// With ">" first, ">>" would be read as two redirections.
constexpr std::array<std::string_view, 6> kRedirections = {"&>>", "&>", ">>", ">|", ">&", ">"};

// The characters after which a new word can begin. They decide whether a # opens a comment and
// whether digits can be a descriptor number.
bool isWordBoundary(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == ';' || c == '|' || c == '&';
}

bool isTrimSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Returns a view into the argument, so the text must outlive it.
std::string_view trimSegment(std::string_view s) {
  while (!s.empty() && isTrimSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isTrimSpace(s.back())) s.remove_suffix(1);
  return s;
}

bool quoteActive(const QuoteState& st) { return st.InSingle || st.InDouble || st.Escaped; }

// The # must be unquoted and begin a word: "a #b" holds a comment, "a#b" does not.
bool commentAt(std::string_view text, size_t i, const QuoteState& st) {
  return text[i] == '#' && !quoteActive(st) && (i == 0 || isWordBoundary(text[i - 1]));
}

std::string_view redirectionAt(std::string_view text, size_t i) {
  if (i >= text.size() || (text[i] != '&' && text[i] != '>')) return {};  // every operator starts so
  const std::string_view rest = text.substr(i);
  for (auto op : kRedirections) {
    if (rest.starts_with(op)) return op;
  }
  return {};
}

void appendSegment(std::vector<std::string>& out, std::string_view text) {
  const auto trimmed = trimSegment(text);
  if (!trimmed.empty()) out.emplace_back(trimmed);
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Up to |limit| digits of |base| from text[i], advancing i.
uint32_t escapeNumber(std::string_view text, size_t& i, int base, size_t limit) {
  // Cannot overflow with the limits used here: the longest number is eight hex digits, exactly 32
  // bits.
  uint32_t value = 0;
  for (size_t n = 0; n < limit && i < text.size(); ++n) {
    const int d = base == 8 ? (text[i] >= '0' && text[i] <= '7' ? text[i] - '0' : -1) : hexDigit(text[i]);
    if (d < 0) break;
    value = value * static_cast<uint32_t>(base) + static_cast<uint32_t>(d);
    ++i;
  }
  return value;
}

}  // namespace

// Expects i just past the opening $' and returns the index just past the closing quote, or npos
// when the text ends first. Decoded bytes are appended to out as they are read, so after npos it
// holds a partial text.
size_t decodeAnsiCQuoted(std::string_view text, size_t i, std::string& out) {
  while (i < text.size()) {
    const char c = text[i++];
    if (c == '\'') return i;
    // A backslash that is the last byte has nothing to escape and is kept as it is; the loop then
    // ends with npos.
    if (c != '\\' || i >= text.size()) {
      out += c;
      continue;
    }
    const char e = text[i++];
    switch (e) {
      case 'a': out += '\a'; break;
      case 'b': out += '\b'; break;
      case 'e': case 'E': out += '\x1b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'v': out += '\v'; break;
      case 'x': {
        const size_t start = i;
        const uint32_t v = escapeNumber(text, i, 16, 2);
        // Without a digit after it, the escape stands for itself and both characters are kept.
        if (i == start) {
          out += "\\x";
        } else {
          out += static_cast<char>(v);
        }
        break;
      }
      case 'u': case 'U': {
        const size_t start = i;
        const uint32_t v = escapeNumber(text, i, 16, e == 'u' ? 4 : 8);
        if (i == start) {
          out += '\\';
          out += e;
        } else {
          platform::AppendRune(out, static_cast<char32_t>(v));
        }
        break;
      }
      case 'c':
        // A control character: the next byte with its upper bits cleared.
        if (i < text.size()) out += static_cast<char>(text[i++] & 0x1f);
        break;
      default:
        if (e >= '0' && e <= '7') {
          // Steps back because the first digit was already consumed as e. \101 gives 8 * 8 + 1 =
          // 65, the letter A, and \777 gives 511, which the mask cuts to 255.
          --i;
          out += static_cast<char>(escapeNumber(text, i, 8, 3) & 0xff);
        } else if (e == '\\' || e == '\'' || e == '"' || e == '?') {
          out += e;
        } else {
          out += '\\';
          out += e;
        }
    }
  }
  return std::string_view::npos;
}

// The order of the tests matters: an escaped character is used up before it can open or close a
// quote. A backslash inside single quotes is plain text, and each kind of quote is plain inside
// the other.
void updateQuoteState(QuoteState& st, char c) {
  if (st.Escaped) {
    st.Escaped = false;
  } else if (c == '\\' && !st.InSingle) {
    st.Escaped = true;
  } else if (c == '\'' && !st.InDouble) {
    st.InSingle = !st.InSingle;
  } else if (c == '"' && !st.InSingle) {
    st.InDouble = !st.InDouble;
  }
}

// Returns the operator and the number of bytes it takes up, with length 0 when there is none. The
// two can differ, because a descriptor number is counted but not returned: "2>&1" gives ">&" with
// length 3, leaving "1" as the target. The caller must have ruled out quotes, since only the bytes
// are looked at.
std::pair<std::string_view, size_t> commandOperatorAt(std::string_view command, size_t i) {
  if (i >= command.size()) return {{}, 0};
  const char c = command[i];
  // The digits must begin a word, so in "a2>x" the 2 stays part of the word. They must also touch
  // the operator: in "2 > x" they are an ordinary argument.
  if (c >= '0' && c <= '9' && (i == 0 || isWordBoundary(command[i - 1]))) {
    size_t j = i;
    while (j < command.size() && command[j] >= '0' && command[j] <= '9') ++j;
    if (j < command.size()) {
      if (auto op = redirectionAt(command, j); !op.empty()) return {op, j - i + op.size()};
    }
  }
  if (auto op = redirectionAt(command, i); !op.empty()) return {op, op.size()};
  // Pairs are tried before single characters, or "&&" would come out as two "&" operators.
  if (i + 1 < command.size()) {
    const std::string_view two = command.substr(i, 2);
    if (two == "&&" || two == "||") return {two, 2};
  }
  // A newline ends a command as a semicolon does, so callers see just one kind of separator.
  if (c == '\n') return {";", 1};
  if (c == '&' || c == ';' || c == '|') return {command.substr(i, 1), 1};
  return {{}, 0};
}

// "ls 2>&1 | wc" gives "ls", ">&", "1", "|", "wc". Operators inside quotes or after a backslash
// stay in their segment, and a quote left open takes the rest of the text into the last segment.
std::vector<std::string> splitCommandWithOperators(std::string_view command) {
  std::vector<std::string> out;
  QuoteState st;
  size_t start = 0;
  for (size_t i = 0; i < command.size(); ++i) {
    if (st.Escaped) {
      st.Escaped = false;
      continue;
    }
    if (st.InSingle || st.InDouble) {
      updateQuoteState(st, command[i]);
      continue;
    }
    if (commentAt(command, i, st)) {
      appendSegment(out, command.substr(start, i - start));
      const size_t nl = command.find('\n', i);
      if (nl == std::string_view::npos) return out;
      // The newline that ends the comment still separates commands, so "a # b" followed by a line
      // "c" gives "a", ";", "c".
      out.emplace_back(";");
      start = nl + 1;
      i = nl;
      continue;
    }
    if (auto [op, len] = commandOperatorAt(command, i); len > 0) {
      appendSegment(out, command.substr(start, i - start));
      out.emplace_back(op);
      start = i + len;
      // One short of the next segment, since the loop's increment follows.
      i = start - 1;
      continue;
    }
    updateQuoteState(st, command[i]);
  }
  if (start < command.size()) appendSegment(out, command.substr(start));
  return out;
}

namespace {

// Drops each operator, and after a redirection also the next token, which is its target: "ls",
// ">&", "1", "|", "wc" leaves "ls" and "wc". A quoted operator still has its quotes here, so it
// does not compare equal.
std::vector<std::string> segmentsOfTokens(const std::vector<std::string>& tokens) {
  std::vector<std::string> out;
  bool skip = false;
  for (const auto& token : tokens) {
    if (skip) {
      skip = false;
      continue;
    }
    if (token == "&&" || token == "||" || token == "|" || token == ";" || token == "&") continue;
    bool redirection = false;
    for (auto op : kRedirections) redirection = redirection || token == op;
    if (redirection) {
      skip = true;
      continue;
    }
    appendSegment(out, token);
  }
  return out;
}

}  // namespace

std::vector<std::string> splitCommandSegments(std::string_view command) {
  return segmentsOfTokens(splitCommandWithOperators(command));
}

// segments_ is built from tokens_, so tokens_ must stay declared before it in the class.
ParsedCommand::ParsedCommand(std::string_view command)
    : text_(command), tokens_(splitCommandWithOperators(command)), segments_(segmentsOfTokens(tokens_)) {}

ParsedCommand::ParsedCommand(std::string_view command, ProgramScope scope) : ParsedCommand(command) {
  scope_ = std::move(scope);
}

ParsedCommand::ParsedCommand(const ParsedCommand& parsed, ProgramScope scope)
    : text_(parsed.text_), tokens_(parsed.tokens_), segments_(parsed.segments_) {
  scope_ = std::move(scope);
  const auto& preflight = parsed.Preflight();
  // Storing through the member's own once_flag uses the flag up, so a later call_once on it cannot
  // replace the copied value. The same holds for the pieces and programs below; knownOnce_ is left
  // unused so that ProgramsKnown is worked out for the new scope.
  std::call_once(preflightOnce_, [&] { preflight_ = preflight; });
  const auto& pieces = parsed.Pieces();
  std::call_once(piecesOnce_, [&] { pieces_ = pieces; });
  // Called for its effect: programs_ is made on first use and has to be there before it is copied.
  parsed.Programs();
  std::call_once(programsOnce_, [&] { programs_ = parsed.programs_; });
}

// Splits text into words at unquoted whitespace and removes the quoting. Gives nullopt when the
// text ends inside a quote or right after a backslash. The started flag tells an empty word from
// no word, so a '' b gives three words, the middle one empty.
std::optional<std::vector<std::string>> shellFields(std::string_view text) {
  std::vector<std::string> fields;
  std::string field;
  bool started = false;
  QuoteState st;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (st.Escaped) {
      st.Escaped = false;
      // An escaped line break joins two lines, so neither the backslash nor the break reaches the
      // word; a CR LF pair counts as one break.
      if (c == '\n') continue;
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
        ++i;
        continue;
      }
      field += c;
      started = true;
      continue;
    }
    if (commentAt(text, i, st)) {
      const size_t nl = text.find('\n', i);
      if (nl == std::string_view::npos) break;
      i = nl;
      continue;
    }
    if (c == '\\' && !st.InSingle) {
      st.Escaped = true;
      started = true;
      continue;
    }
    // $'...' is the text its escapes spell; $"..." is a double-quoted text.
    if (c == '$' && !st.InSingle && !st.InDouble && i + 1 < text.size() &&
        (text[i + 1] == '\'' || text[i + 1] == '"')) {
      // Skips just the dollar sign; the next pass sees the double quote and opens it as usual.
      if (text[i + 1] == '"') continue;
      const size_t end = decodeAnsiCQuoted(text, i + 2, field);
      if (end == std::string_view::npos) return std::nullopt;
      started = true;
      // The loop's increment then lands just past the closing quote, so text that follows directly
      // joins the same word: $'a'b is the one word ab.
      i = end - 1;
      continue;
    }
    if ((c == '\'' && !st.InDouble) || (c == '"' && !st.InSingle)) {
      updateQuoteState(st, c);
      started = true;
      continue;
    }
    if (!st.InSingle && !st.InDouble && isTrimSpace(c)) {
      if (started) fields.push_back(std::move(field));
      // A moved-from string has no guaranteed content, so it is cleared before the next word.
      field.clear();
      started = false;
      continue;
    }
    field += c;
    started = true;
  }
  if (quoteActive(st)) return std::nullopt;
  if (started) fields.push_back(std::move(field));
  return fields;
}

// The whole segment has to be readable, not just its start: ls "a gives an empty string because
// the quote never closes.
std::string firstShellWord(std::string_view segment) {
  auto fields = shellFields(segment);
  if (!fields || fields->empty()) return {};
  return std::move(fields->front());
}

// Feed the returned state into the next line to follow a quote across lines. Stopping at a comment
// keeps the apostrophe in "# don't" from opening a quote, while a # inside a quote carried over
// from an earlier line is plain text.
QuoteState shellStateAfterLine(std::string_view line, QuoteState state) {
  for (size_t i = 0; i < line.size(); ++i) {
    if (commentAt(line, i, state)) break;
    updateQuoteState(state, line[i]);
  }
  return state;
}

}  // namespace quarn::bash
