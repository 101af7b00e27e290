/*
 * Parses shell source into a tree of statements, commands, words and word parts whose byte
 * positions refer to the outermost text. A recursive-descent parser moves one cursor over the
 * source: lists call and-or chains, these call pipelines, then commands, then words, and a
 * substitution inside a word leads back to lists. Here-documents are queued when their redirection
 * is read and filled in at the next newline between tokens, so such newlines must go through one
 * helper. Nesting is counted against a fixed limit. An error is thrown where it is found and
 * becomes a failed result at the entry point.
 */
#include "tool/builtin/bash/syntax/syntax.h"

#include <algorithm>
#include <array>
#include <utility>

#include <fmt/format.h>

#include "platform/scope/scope_exit.h"

namespace quarn::bash::syntax {
namespace {

// Units of recursion (lists, words, test expressions, chain links) and of
// tree depth; about two per level of $( ... ) nesting.
constexpr size_t kMaxDepth = 400;

// Thrown by Parser::fail and caught in Parse. The recursive methods therefore need no error
// returns, and a half-built tree is released as the stack unwinds.
struct SyntaxFailure {
  std::string message;
};

bool isBlankByte(char c) { return c == ' ' || c == '\t'; }

// The bytes that end an unquoted word. The end of input is not among them, so callers that look
// ahead test for '\0' separately.
bool isMetaByte(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == ';' || c == '&' || c == '|' || c == '<' || c == '>' ||
         c == '(' || c == ')';
}

bool isNameStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool isNameByte(char c) { return isNameStart(c) || (c >= '0' && c <= '9'); }
bool isDigitByte(char c) { return c >= '0' && c <= '9'; }

constexpr std::array<std::string_view, 22> kReservedWords = {
    "!",    "[[",   "]]", "{",     "}",      "case",     "coproc", "do",     "done",   "elif",  "else",
    "esac", "fi",   "for", "function", "if", "in",       "select", "then",   "time",   "until", "while"};

// After one of these words, arguments shaped like NAME=value are parsed as assignments instead of
// plain words.
constexpr std::array<std::string_view, 6> kDeclVariants = {"declare", "local",   "export",
                                                           "readonly", "typeset", "nameref"};

constexpr std::array<std::string_view, 26> kUnaryTestOps = {
    "-a", "-b", "-c", "-d", "-e", "-f", "-g", "-h", "-k", "-p", "-r", "-s", "-t",
    "-u", "-w", "-x", "-G", "-L", "-N", "-O", "-S", "-z", "-n", "-o", "-v", "-R"};

// "<" and ">" also compare inside [[ ]], but they are metacharacters that end a word, so
// testBinaryOpAhead recognises them on its own.
constexpr std::array<std::string_view, 13> kBinaryTestOps = {"==",  "=",   "!=",  "=~",  "-eq", "-ne", "-lt",
                                                             "-le", "-gt", "-ge", "-nt", "-ot", "-ef"};

template <size_t N>
bool inSet(const std::array<std::string_view, N>& set, std::string_view s) {
  return std::find(set.begin(), set.end(), s) != set.end();
}

// The literal text of a word made of one unquoted literal part, else empty.
std::string_view plainLiteral(const Word& w) {
  // Literal text keeps its backslashes, so \let does not match "let" and a quoted "let" yields an
  // empty view. The view points into |w| and must be copied before the word is moved away.
  if (w.Parts.size() != 1 || w.Parts[0].Kind != PartKind::Literal) return {};
  return w.Parts[0].Text;
}

bool isValidName(std::string_view s) {
  if (s.empty() || !isNameStart(s[0])) return false;
  return std::all_of(s.begin(), s.end(), isNameByte);
}

// Holds a view of the source, so the text must outlive the parser. The methods share the cursor
// p_: a lookahead method leaves it where it was, and a parsing method leaves it just past what it
// took.
class Parser {
 public:
  // |map| gives the position in the outermost text of each byte of |src|
  // (and of its end); empty means |src| is the outermost text.
  Parser(std::string_view src, std::vector<size_t> map, size_t depth)
      : s_(src), map_(std::move(map)), depth_(depth), deepest_(depth) {}

  std::vector<Stmt> parseAll() {
    auto stmts = list(StopSet{});
    skipSpaceAndNewlines();
    // The list also ends at a byte it cannot use, such as a stray ")" or ";;". Reaching the end of
    // the text is what proves that all of it was parsed.
    if (!eof()) fail(fmt::format("unexpected {}", describeHere()));
    // A here-document whose line ends with the input has met no newline yet. This gives it an
    // empty range at the end and leaves it unclosed.
    readHeredocBodies();
    return stmts;
  }

  size_t deepest() const { return deepest_; }

 private:
  // Says what ends a list besides the end of input: reserved words in command position, a ")" or
  // the operators that finish a case item.
  struct StopSet {
    std::vector<std::string_view> words;
    bool paren = false;
    bool caseItem = false;
  };

  // One level deeper until the returned guard ends.
  auto enterNesting() {
    // Callers must keep the guard in a named variable, because a discarded one would undo the
    // level at once. deepest_ is not lowered with depth_, so it still shows the peak after the
    // recursion has returned.
    if (++depth_ > kMaxDepth) fail("nesting too deep");
    deepest_ = std::max(deepest_, depth_);
    return platform::ScopeExit([this] { --depth_; });
  }

  struct PendingHeredoc {
    std::string delimiter;
    bool stripTabs = false;
    // Shared with the Redirect in the tree: the body range is written later, when the Redirect may
    // already have been moved to another place.
    std::shared_ptr<Heredoc> doc;
  };

  std::string_view s_;
  size_t p_ = 0;
  std::vector<size_t> map_;
  size_t depth_;
  size_t deepest_;
  std::vector<PendingHeredoc> pending_;

  [[noreturn]] void fail(std::string what) {
    // The position goes through g, so an error inside backquotes is reported at its byte in the
    // outermost text.
    throw SyntaxFailure{fmt::format("syntax: {} at byte {}", what, g(std::min(p_, s_.size())))};
  }

  size_t g(size_t local) const {
    if (map_.empty()) return local;
    // The map has one entry per byte and one for the end; a larger index is clamped to that last
    // entry.
    return map_[std::min(local, map_.size() - 1)];
  }

  bool eof() const { return p_ >= s_.size(); }
  // '\0' stands for the end of input here, which lets lookahead skip bounds checks. Loops that
  // must stop at the end test eof().
  char cur() const { return p_ < s_.size() ? s_[p_] : '\0'; }
  char at(size_t off) const { return p_ + off < s_.size() ? s_[p_ + off] : '\0'; }
  bool startsWith(std::string_view t) const { return s_.substr(p_).starts_with(t); }

  std::string describeHere() const {
    if (eof()) return "end of input";
    if (cur() == '\n') return "line feed";
    return fmt::format("token '{}'", s_.substr(p_, 1));
  }

  // Blanks and line continuations.
  void skipBlanks() {
    while (!eof()) {
      if (isBlankByte(cur())) {
        ++p_;
      } else if (cur() == '\\' && at(1) == '\n') {
        // A backslash before a newline joins two lines, so it is passed over without
        // consumeNewline and starts no here-document body.
        p_ += 2;
      } else {
        break;
      }
    }
  }

  void skipComment() {
    // Called only where a new token may begin. A "#" inside a word, as in a#b, is consumed by word
    // and does not get here. The newline is left in place because it may start a here-document
    // body.
    if (cur() != '#') return;
    while (!eof() && cur() != '\n') ++p_;
  }

  void consumeNewline() {
    // Bodies start right after the newline that ends the line with the redirection. A caller that
    // stepped over the newline by itself would have the body parsed as commands.
    ++p_;
    readHeredocBodies();
  }

  void skipSpaceAndNewlines() {
    for (;;) {
      skipBlanks();
      skipComment();
      if (cur() == '\n') {
        consumeNewline();
      } else {
        return;
      }
    }
  }

  void readHeredocBodies() {
    // Bodies follow one another in the order of their redirections, so the queue is worked from
    // the front, each body starting where the one before it stopped.
    auto pending = std::move(pending_);
    pending_.clear();
    for (auto& h : pending) {
      h.doc->BodyStart = g(p_);
      // Set to the end of the text first, so that a here-document whose delimiter never appears
      // keeps the whole remainder and stays unclosed.
      h.doc->BodyEnd = g(s_.size());
      while (!eof()) {
        const size_t lineStart = p_;
        size_t lineEnd = s_.find('\n', p_);
        if (lineEnd == std::string_view::npos) lineEnd = s_.size();
        std::string_view line = s_.substr(lineStart, lineEnd - lineStart);
        if (h.stripTabs) {
          while (!line.empty() && line.front() == '\t') line.remove_prefix(1);
        }
        // The last line may have no newline; then the cursor stops at the end instead of one past
        // it.
        p_ = lineEnd < s_.size() ? lineEnd + 1 : lineEnd;
        if (line == h.delimiter) {
          // For "cat <<A", then "x", then "A", the body starts at byte 8 and the delimiter line at
          // byte 10, so the range 8 to 10 holds "x" and its newline.
          h.doc->BodyEnd = g(lineStart);
          h.doc->Closed = true;
          break;
        }
      }
    }
  }

  // The reserved word that begins here, when the bytes up to the next
  // metacharacter spell one exactly.
  std::string_view peekReserved() const {
    size_t e = p_;
    while (e < s_.size() && !isMetaByte(s_[e])) ++e;
    const std::string_view w = s_.substr(p_, e - p_);
    if (w.empty() || !inSet(kReservedWords, w)) return {};
    return w;
  }

  void expectReserved(std::string_view w) {
    // Newlines may stand before a closing or joining word, as in a "done" on its own line.
    skipSpaceAndNewlines();
    if (peekReserved() != w) fail(fmt::format("expected '{}' before {}", w, describeHere()));
    p_ += w.size();
  }

  bool atListStop(const StopSet& st) const {
    // The end of input counts as a stop, so the caller, which knows the word it is waiting for,
    // reports what is missing. The stop token itself is left for the caller.
    if (eof()) return true;
    if (st.paren && cur() == ')') return true;
    // ";;&" needs no test of its own, since it begins with ";;".
    if (st.caseItem && (startsWith(";;") || startsWith(";&"))) return true;
    const auto w = peekReserved();
    return !w.empty() && std::find(st.words.begin(), st.words.end(), w) != st.words.end();
  }

  // Reads statements until a stop token or a byte that cannot separate them, and consumes neither.
  // An empty result is allowed, as in "$()" or a case item without commands; places that need a
  // command use nonEmptyList.
  std::vector<Stmt> list(const StopSet& st) {
    auto guard = enterNesting();
    std::vector<Stmt> out;
    for (;;) {
      skipSpaceAndNewlines();
      if (atListStop(st)) break;
      Stmt s = andOr();
      skipBlanks();
      skipComment();
      if (eof()) {
        out.push_back(std::move(s));
        break;
      }
      const char c = cur();
      // ";;" and ";&" are not separators. They end a case item, and outside one they are left for
      // the caller to reject.
      if (c == ';' && at(1) != ';' && at(1) != '&') {
        ++p_;
      } else if (c == '&' && at(1) != '&' && at(1) != '>') {
        s.Background = true;
        ++p_;
        // The "&" belongs to the statement, so its range grows by that byte. This has to happen
        // before the statement is moved into the list.
        s.End = g(p_);
      } else if (c == '\n') {
        consumeNewline();
      } else {
        out.push_back(std::move(s));
        break;
      }
      out.push_back(std::move(s));
    }
    return out;
  }

  std::vector<Stmt> nonEmptyList(const StopSet& st) {
    auto stmts = list(st);
    if (stmts.empty()) fail(fmt::format("unexpected {}", describeHere()));
    return stmts;
  }

  // The positions are read before |x| and |y| are moved into the node. Moving first would mean
  // reading from moved-from statements.
  static Stmt wrapBinary(std::string op, size_t opPos, Stmt x, Stmt y) {
    auto cmd = std::make_unique<Command>();
    cmd->Kind = CommandKind::Binary;
    cmd->Start = x.Start;
    cmd->End = y.End;
    cmd->Op = std::move(op);
    cmd->OpPos = opPos;
    Stmt s;
    s.Start = x.Start;
    s.End = y.End;
    cmd->X = std::make_unique<Stmt>(std::move(x));
    cmd->Y = std::make_unique<Stmt>(std::move(y));
    s.Cmd = std::move(cmd);
    return s;
  }

  // A chain of |n| elements nests |n| deep; element i of a left-nested
  // chain lies n - i levels down, of a right-nested one i + 1.
  struct ChainDepth {
    Parser& p;
    size_t saved;
    std::vector<size_t> heights;
    explicit ChainDepth(Parser& owner) : p(owner), saved(owner.deepest_) {}
    // Lowers the recorded peak to the current depth, so that endElement measures this element
    // alone; |saved| keeps the earlier peak for finish.
    void beginElement() { p.deepest_ = p.depth_; }
    void endElement() { heights.push_back(p.deepest_ - p.depth_); }
    void finish(bool leftNested) {
      size_t height = 0;
      const size_t n = heights.size();
      for (size_t i = 0; i < n; ++i) {
        // Three elements get the levels 3, 2, 1 when left-nested and 1, 2, 3 when right-nested.
        // With heights 1, 2, 1 on the left the sums are 4, 4, 2, so the chain adds 4 to the
        // current depth. A lone element builds no node and adds no level.
        const size_t level = n == 1 ? 0 : (leftNested ? std::max<size_t>(n - i, 1) : i + 1);
        height = std::max(height, heights[i] + level);
      }
      p.deepest_ = std::max(saved, p.depth_ + height);
      // The chain was read in a loop, so enterNesting never saw the depth of the tree about to be
      // built. The check comes before the nodes are made.
      if (p.deepest_ > kMaxDepth) p.fail("nesting too deep");
    }
  };

  Stmt andOr() {
    ChainDepth chain(*this);
    std::vector<Stmt> elems;
    std::vector<std::pair<std::string, size_t>> ops;
    chain.beginElement();
    elems.push_back(pipeline());
    chain.endElement();
    for (;;) {
      skipBlanks();
      if (!startsWith("&&") && !startsWith("||")) break;
      ops.emplace_back(std::string(s_.substr(p_, 2)), g(p_));
      p_ += 2;
      // The command after "&&" or "||" may stand on a later line.
      skipSpaceAndNewlines();
      chain.beginElement();
      elems.push_back(pipeline());
      chain.endElement();
      // Stops a very long chain while it is being read, instead of collecting all of it before
      // finish refuses it.
      if (elems.size() > kMaxDepth) fail("nesting too deep");
    }
    chain.finish(true);
    Stmt acc = std::move(elems[0]);
    // "&&" and "||" have equal rank and group from the left: a && b || c becomes (a && b) || c.
    for (size_t i = 1; i < elems.size(); ++i) {
      acc = wrapBinary(std::move(ops[i - 1].first), ops[i - 1].second, std::move(acc), std::move(elems[i]));
    }
    return acc;
  }

  bool atPipelineEnd() const {
    if (eof()) return true;
    const char c = cur();
    // "#" is included because a comment may follow a bare "time", which then has no operand.
    return c == '\n' || c == ';' || c == '&' || c == '|' || c == ')' || c == '#';
  }

  Stmt pipeline() {
    skipBlanks();
    const size_t start = p_;
    const auto rw = peekReserved();
    if (rw == "time") {
      auto guard = enterNesting();
      p_ += 4;
      auto cmd = std::make_unique<Command>();
      cmd->Kind = CommandKind::Time;
      cmd->Start = g(start);
      skipBlanks();
      // "-p" is an option only as a whole word; in "time -px" the text belongs to the command
      // being timed.
      if (startsWith("-p") && (at(2) == '\0' || isMetaByte(at(2)))) {
        cmd->PosixFormat = true;
        p_ += 2;
        skipBlanks();
      }
      if (!atPipelineEnd()) {
        // The operand is a whole pipeline, so "time a | b" covers both commands. The recursion
        // also accepts a "!" or another "time" after it.
        cmd->X = std::make_unique<Stmt>(pipeline());
        cmd->End = cmd->X->End;
      } else {
        cmd->End = g(p_);
      }
      Stmt s;
      s.Start = cmd->Start;
      s.End = cmd->End;
      s.Cmd = std::move(cmd);
      return s;
    }
    if (rw == "!" ) {
      auto guard = enterNesting();
      ++p_;
      skipBlanks();
      if (atPipelineEnd()) fail(fmt::format("unexpected {}", describeHere()));
      Stmt s = pipeline();
      // Flipped rather than set, so that "! ! a" comes out as not negated. The flag sits on the
      // statement for the whole pipeline, and the start moves back to the "!".
      s.Negated = !s.Negated;
      s.Start = g(start);
      return s;
    }
    ChainDepth chain(*this);
    std::vector<Stmt> elems;
    std::vector<std::pair<std::string, size_t>> ops;
    chain.beginElement();
    elems.push_back(commandStmt());
    chain.endElement();
    for (;;) {
      skipBlanks();
      // "||" belongs to andOr, which is waiting for it one level up.
      if (cur() != '|' || at(1) == '|') break;
      const bool amp = at(1) == '&';
      ops.emplace_back(amp ? "|&" : "|", g(p_));
      p_ += amp ? 2 : 1;
      skipSpaceAndNewlines();
      chain.beginElement();
      elems.push_back(commandStmt());
      chain.endElement();
      if (elems.size() > kMaxDepth) fail("nesting too deep");
    }
    chain.finish(false);
    // The first pipe of a chain is the outermost node.
    Stmt acc = std::move(elems.back());
    // Built from the back: a | b | c becomes a | (b | c), with ops[0] at the top.
    for (size_t i = elems.size() - 1; i > 0; --i) {
      acc = wrapBinary(std::move(ops[i - 1].first), ops[i - 1].second, std::move(elems[i - 1]), std::move(acc));
    }
    return acc;
  }

  // The closing "))" of an arithmetic form whose "((" ends just before p_,
  // or npos when the parentheses close otherwise.
  size_t arithmeticEnd(size_t from) const {
    // In "((a+(1*2)))" the scan starts at byte 2, the inner pair opens at 4 and closes at 8, and
    // the answer is 9. In "((a) ; (b))" the ")" at byte 3 has no partner beside it, so the text is
    // not arithmetic. Quoted text and escaped bytes are passed over, so parentheses in them do not
    // count.
    int depth = 0;
    for (size_t i = from; i < s_.size(); ++i) {
      const char c = s_[i];
      if (c == '\\') {
        ++i;
      } else if (c == '\'') {
        const auto e = s_.find('\'', i + 1);
        if (e == std::string_view::npos) return std::string_view::npos;
        i = e;
      } else if (c == '"') {
        for (++i; i < s_.size() && s_[i] != '"'; ++i) {
          if (s_[i] == '\\') ++i;
        }
        if (i >= s_.size()) return std::string_view::npos;
      } else if (c == '(') {
        ++depth;
      } else if (c == ')') {
        if (depth == 0) return i + 1 < s_.size() && s_[i + 1] == ')' ? i : std::string_view::npos;
        --depth;
      }
    }
    return std::string_view::npos;
  }

  // Chooses the compound form by the reserved word at the cursor and otherwise reads a simple
  // command. The body lists stop in front of their closing word, and the branch then consumes it,
  // so a missing closer is reported here.
  Stmt commandStmt() {
    skipBlanks();
    Stmt st;
    const size_t start = p_;
    st.Start = g(start);
    const auto rw = peekReserved();
    std::unique_ptr<Command> cmd;
    if (cur() == '(') {
      cmd = subshellOrArith();
    } else if (rw == "{") {
      cmd = makeCommand(CommandKind::Block, start);
      p_ += 1;
      cmd->Stmts = nonEmptyList(StopSet{{"}"}});
      expectReserved("}");
    } else if (rw == "if") {
      cmd = makeCommand(CommandKind::If, start);
      p_ += 2;
      cmd->If = ifBody();
      expectReserved("fi");
    } else if (rw == "while" || rw == "until") {
      cmd = makeCommand(CommandKind::While, start);
      cmd->Until = rw == "until";
      p_ += rw.size();
      cmd->Cond = nonEmptyList(StopSet{{"do"}});
      expectReserved("do");
      cmd->Stmts = nonEmptyList(StopSet{{"done"}});
      expectReserved("done");
    } else if (rw == "for" || rw == "select") {
      cmd = forClause(rw == "select", start);
    } else if (rw == "case") {
      cmd = caseClause(start);
    } else if (rw == "function") {
      cmd = functionKeyword(start);
    } else if (rw == "[[") {
      cmd = makeCommand(CommandKind::Test, start);
      p_ += 2;
      cmd->Expr = testOr();
      skipSpaceAndNewlines();
      if (!startsWith("]]") || (at(2) != '\0' && !isMetaByte(at(2)))) {
        fail(fmt::format("expected ']]' before {}", describeHere()));
      }
      p_ += 2;
    } else if (rw == "coproc") {
      cmd = coprocClause(start);
    } else if (!rw.empty() && rw != "!" && rw != "time") {
      // A word such as "then" or "done" gets here when nothing has opened a construct it could
      // belong to. "!" and "time" are let through and are read as ordinary words in this position,
      // as after a pipe.
      fail(fmt::format("unexpected reserved word '{}'", rw));
    }
    if (cmd) {
      // The command ends before its redirections, while the statement's range below includes them.
      cmd->End = g(p_);
      st.Cmd = std::move(cmd);
      trailingRedirects(st);
      st.End = g(p_);
      return st;
    }
    simpleCommand(st);
    return st;
  }

  std::unique_ptr<Command> makeCommand(CommandKind kind, size_t start) const {
    auto cmd = std::make_unique<Command>();
    cmd->Kind = kind;
    cmd->Start = g(start);
    return cmd;
  }

  void trailingRedirects(Stmt& st) {
    for (;;) {
      skipBlanks();
      if (!redirectAhead()) return;
      st.Redirs.push_back(redirect());
    }
  }

  std::unique_ptr<Command> subshellOrArith() {
    const size_t start = p_;
    if (at(1) == '(') {
      // Arithmetic is tried first. If the parentheses do not close as "))", the text is read again
      // as a subshell whose first command is itself a subshell.
      if (const auto e = arithmeticEnd(p_ + 2); e != std::string_view::npos) {
        auto cmd = makeCommand(CommandKind::ArithCmd, start);
        cmd->Text = std::string(s_.substr(p_ + 2, e - p_ - 2));
        p_ = e + 2;
        return cmd;
      }
    }
    auto cmd = makeCommand(CommandKind::Subshell, start);
    ++p_;
    StopSet st;
    st.paren = true;
    cmd->Stmts = nonEmptyList(st);
    skipSpaceAndNewlines();
    if (cur() != ')') fail(fmt::format("expected ')' before {}", describeHere()));
    ++p_;
    return cmd;
  }

  // An "elif" is stored as a nested clause in Else and handled by recursion, which is why a level
  // is counted here. "fi" is left to commandStmt, because one "fi" closes the whole chain.
  std::unique_ptr<IfClause> ifBody() {
    auto guard = enterNesting();
    auto clause = std::make_unique<IfClause>();
    clause->Cond = nonEmptyList(StopSet{{"then"}});
    expectReserved("then");
    clause->Then = nonEmptyList(StopSet{{"elif", "else", "fi"}});
    skipSpaceAndNewlines();
    const auto rw = peekReserved();
    if (rw == "elif") {
      p_ += 4;
      clause->Else = ifBody();
    } else if (rw == "else") {
      p_ += 4;
      auto last = std::make_unique<IfClause>();
      // A plain "else" is a clause without a condition; the flag keeps it apart from an "elif".
      last->HasCond = false;
      last->Then = nonEmptyList(StopSet{{"fi"}});
      clause->Else = std::move(last);
    }
    return clause;
  }

  // Takes a body in either form, "do ... done" or "{ ... }", for both the C-style and the
  // word-list loop.
  void loopBody(Command& cmd) {
    skipSpaceAndNewlines();
    const auto rw = peekReserved();
    if (rw == "do") {
      p_ += 2;
      cmd.Stmts = nonEmptyList(StopSet{{"done"}});
      expectReserved("done");
    } else if (rw == "{") {
      p_ += 1;
      cmd.Stmts = nonEmptyList(StopSet{{"}"}});
      expectReserved("}");
    } else {
      fail(fmt::format("expected 'do' before {}", describeHere()));
    }
  }

  std::unique_ptr<Command> forClause(bool select, size_t start) {
    auto cmd = makeCommand(CommandKind::For, start);
    cmd->Select = select;
    // Steps over the keyword: 6 bytes for "select", 3 for "for".
    p_ += select ? 6 : 3;
    skipBlanks();
    if (!select && startsWith("((")) {
      const auto e = arithmeticEnd(p_ + 2);
      if (e == std::string_view::npos) fail("unterminated arithmetic for");
      cmd->CStyle = true;
      cmd->Text = std::string(s_.substr(p_ + 2, e - p_ - 2));
      p_ = e + 2;
      skipBlanks();
      // The ";" after "))" is optional, and loopBody skips newlines by itself.
      if (cur() == ';') ++p_;
      loopBody(*cmd);
      return cmd;
    }
    size_t e = p_;
    while (e < s_.size() && !isMetaByte(s_[e])) ++e;
    if (e == p_) fail("expected a loop variable name");
    cmd->Name = std::string(s_.substr(p_, e - p_));
    p_ = e;
    skipSpaceAndNewlines();
    if (peekReserved() == "in") {
      p_ += 2;
      // Separates "for x in; do", which has an empty word list, from "for x; do", which has none.
      cmd->HasIn = true;
      for (;;) {
        skipBlanks();
        skipComment();
        // Only ";" or a newline ends the word list. A "do" on the same line is therefore one more
        // word.
        if (cur() == ';' || cur() == '\n') break;
        if (eof() || isMetaByte(cur())) fail(fmt::format("unexpected {}", describeHere()));
        cmd->Words.push_back(word(wordMode::normal));
      }
      if (cur() == ';') {
        ++p_;
      } else {
        // The newline goes through the helper because a substitution among the words may have
        // queued a here-document.
        consumeNewline();
      }
    } else if (cur() == ';') {
      ++p_;
    }
    loopBody(*cmd);
    return cmd;
  }

  std::unique_ptr<Command> caseClause(size_t start) {
    auto cmd = makeCommand(CommandKind::Case, start);
    p_ += 4;
    skipBlanks();
    if (eof() || isMetaByte(cur())) fail("expected a word after case");
    cmd->Subject = std::make_unique<Word>(word(wordMode::normal));
    expectReserved("in");
    for (;;) {
      skipSpaceAndNewlines();
      // Tested before a pattern is read, so that "esac" is not taken for one and a case without
      // items is accepted.
      if (peekReserved() == "esac") {
        p_ += 4;
        return cmd;
      }
      if (eof()) fail("expected 'esac'");
      CaseItem item;
      // The "(" in front of a pattern is optional, while the ")" after it is required.
      if (cur() == '(') ++p_;
      for (;;) {
        skipBlanks();
        if (eof() || isMetaByte(cur())) fail(fmt::format("unexpected {} in case pattern", describeHere()));
        item.Patterns.push_back(word(wordMode::normal));
        skipBlanks();
        if (cur() == '|') {
          ++p_;
          continue;
        }
        if (cur() != ')') fail(fmt::format("expected ')' before {}", describeHere()));
        ++p_;
        break;
      }
      StopSet st{{"esac"}};
      st.caseItem = true;
      item.Stmts = list(st);
      skipSpaceAndNewlines();
      // ";;&" is tried before ";;", or the "&" would be left over and read as part of the next
      // item.
      for (std::string_view op : {";;&", ";;", ";&"}) {
        if (startsWith(op)) {
          item.Op = std::string(op);
          p_ += op.size();
          break;
        }
      }
      // Without a closing operator this must be the final item, so "esac" has to follow.
      const bool last = item.Op.empty();
      cmd->Items.push_back(std::move(item));
      if (last) {
        expectReserved("esac");
        return cmd;
      }
    }
  }

  std::unique_ptr<Command> functionBody(std::unique_ptr<Command> cmd) {
    skipSpaceAndNewlines();
    Stmt body = commandStmt();
    // A statement of redirections alone has no command, so the pointer is tested before the kind
    // is read.
    const auto kind = body.Cmd ? body.Cmd->Kind : CommandKind::Simple;
    if (!body.Cmd || kind == CommandKind::Simple || kind == CommandKind::Decl || kind == CommandKind::Let ||
        kind == CommandKind::Coproc || kind == CommandKind::FuncDecl || kind == CommandKind::Binary ||
        kind == CommandKind::Time) {
      fail("function body must be a compound command");
    }
    // Redirections after the body were already taken by commandStmt and belong to the body's
    // statement.
    cmd->X = std::make_unique<Stmt>(std::move(body));
    return cmd;
  }

  std::unique_ptr<Command> functionKeyword(size_t start) {
    auto cmd = makeCommand(CommandKind::FuncDecl, start);
    p_ += 8;
    skipBlanks();
    size_t e = p_;
    while (e < s_.size() && !isMetaByte(s_[e])) ++e;
    if (e == p_) fail("expected a function name");
    cmd->Name = std::string(s_.substr(p_, e - p_));
    p_ = e;
    skipBlanks();
    // After the keyword the "()" may be left out, but once opened it must be closed and empty.
    if (cur() == '(') {
      ++p_;
      skipBlanks();
      if (cur() != ')') fail("expected ')' after '('");
      ++p_;
    }
    return functionBody(std::move(cmd));
  }

  std::unique_ptr<Command> coprocClause(size_t start) {
    auto guard = enterNesting();
    auto cmd = makeCommand(CommandKind::Coproc, start);
    p_ += 6;
    skipBlanks();
    size_t e = p_;
    while (e < s_.size() && isNameByte(s_[e])) ++e;
    // The first word names the coprocess only when a compound command follows. "coproc N { a; }"
    // has the name N, whereas in "coproc cat f" the word "cat" is the command.
    if (e > p_ && isValidName(s_.substr(p_, e - p_)) && (e == s_.size() || isBlankByte(s_[e]))) {
      size_t after = e;
      while (after < s_.size() && isBlankByte(s_[after])) ++after;
      const size_t save = p_;
      // The lookahead helpers read at the cursor, so it is moved ahead for the test and put back
      // before anything is decided.
      p_ = after;
      const auto rw = peekReserved();
      const bool compound = cur() == '(' || rw == "{" || rw == "if" || rw == "while" || rw == "until" ||
                            rw == "for" || rw == "select" || rw == "case" || rw == "[[";
      p_ = save;
      if (compound) {
        cmd->Name = std::string(s_.substr(p_, e - p_));
        p_ = after;
      }
    }
    cmd->X = std::make_unique<Stmt>(commandStmt());
    return cmd;
  }

  // --- simple commands -------------------------------------------------

  // A redirection operator begins here (with its descriptor prefix).
  bool redirectAhead() const {
    // Looks ahead without moving the cursor. Digits count as a descriptor only when the operator
    // touches them: "2>f" is a redirection, while in "2 >f" the 2 is a word.
    size_t i = p_;
    if (i < s_.size() && isDigitByte(s_[i])) {
      while (i < s_.size() && isDigitByte(s_[i])) ++i;
    } else if (i < s_.size() && s_[i] == '{') {
      size_t j = i + 1;
      while (j < s_.size() && isNameByte(s_[j])) ++j;
      // "{fd}>" names a variable for the descriptor. The name and closing brace must be complete,
      // or the "{" is no prefix.
      if (j > i + 1 && j < s_.size() && s_[j] == '}' && isNameStart(s_[i + 1])) i = j + 1;
    }
    if (i >= s_.size()) return false;
    const char c = s_[i];
    const char n = i + 1 < s_.size() ? s_[i + 1] : '\0';
    if (c == '&' && n == '>' && i == p_) return true;
    if (c != '<' && c != '>') return false;
    // "<(" and ">(" begin a process substitution, which is part of a word.
    return n != '(';
  }

  // May be called only when redirectAhead has returned true: the "{name}" loop below relies on the
  // "}" being there and does not test for the end of input.
  Redirect redirect() {
    Redirect r;
    const size_t start = p_;
    r.Start = g(start);
    if (isDigitByte(cur())) {
      while (isDigitByte(cur())) r.Fd += s_[p_++];
    } else if (cur() == '{') {
      while (cur() != '}') r.Fd += s_[p_++];
      r.Fd += s_[p_++];
    }
    // Longer operators stand before their own prefixes, since the first match wins: "<<<" and
    // "<<-" before "<<", "&>>" before "&>", and the single bytes last.
    static constexpr std::array<std::string_view, 12> kOps = {"<<<", "<<-", "&>>", "<<", "<>", "<&",
                                                              ">>",  ">&",  ">|",  "&>", "<",  ">"};
    for (auto op : kOps) {
      if (startsWith(op)) {
        r.Op = std::string(op);
        p_ += op.size();
        break;
      }
    }
    skipBlanks();
    if (eof() || isMetaByte(cur())) fail(fmt::format("expected a word after '{}' before {}", r.Op, describeHere()));
    const size_t wordStart = p_;
    r.Target = word(wordMode::normal);
    if (r.Op == "<<" || r.Op == "<<-") {
      r.Doc = std::make_shared<Heredoc>();
      // The body is not here yet, so the delimiter is queued until the next newline. It is taken
      // from the raw text of the word, because the parsed parts no longer show the quoting as one
      // string.
      pending_.push_back({heredocDelimiter(s_.substr(wordStart, p_ - wordStart)), r.Op == "<<-", r.Doc});
    }
    r.End = g(p_);
    return r;
  }

  // Quote removal of a here-document's delimiter word.
  static std::string heredocDelimiter(std::string_view raw) {
    std::string out;
    for (size_t i = 0; i < raw.size(); ++i) {
      const char c = raw[i];
      if (c == '\\' && i + 1 < raw.size()) {
        out += raw[++i];
      } else if (c == '\'') {
        for (++i; i < raw.size() && raw[i] != '\''; ++i) out += raw[i];
      } else if (c == '"') {
        for (++i; i < raw.size() && raw[i] != '"'; ++i) {
          // Inside double quotes a backslash goes away only before these four bytes; before others
          // it stays part of the delimiter.
          if (raw[i] == '\\' && i + 1 < raw.size() &&
              (raw[i + 1] == '"' || raw[i + 1] == '\\' || raw[i + 1] == '$' || raw[i + 1] == '`')) {
            ++i;
          }
          out += raw[i];
        }
      } else if (c == '$' && i + 1 < raw.size() && (raw[i + 1] == '\'' || raw[i + 1] == '"')) {
        // Drops the "$" of $'...' or $"..."; the next turn of the loop handles the quote.
        continue;
      } else {
        out += c;
      }
    }
    return out;
  }

  // name, name[...], then = or +=, starting here.
  bool assignmentAhead(size_t& nameEnd, size_t& opEnd) const {
    // For "a[1]+=x" this sets nameEnd to 1 and opEnd to 6. Both are meaningful only when the
    // result is true, since nameEnd may be written before the test fails.
    size_t i = p_;
    if (i >= s_.size() || !isNameStart(s_[i])) return false;
    while (i < s_.size() && isNameByte(s_[i])) ++i;
    nameEnd = i;
    if (i < s_.size() && s_[i] == '[') {
      int depth = 0;
      for (; i < s_.size(); ++i) {
        if (s_[i] == '[') ++depth;
        if (s_[i] == ']' && --depth == 0) break;
        // A subscript ends with its word: the scan stays linear.
        if (isMetaByte(s_[i])) return false;
      }
      if (i >= s_.size()) return false;
      ++i;
    }
    if (i < s_.size() && s_[i] == '=') {
      opEnd = i + 1;
      return true;
    }
    if (i + 1 < s_.size() && s_[i] == '+' && s_[i + 1] == '=') {
      opEnd = i + 2;
      return true;
    }
    return false;
  }

  Assign assignment(size_t nameEnd, size_t opEnd) {
    Assign a;
    const size_t start = p_;
    a.Start = g(start);
    a.Name = std::string(s_.substr(p_, nameEnd - p_));
    // Finds where the operator begins. For "a[1]+=x" that is byte 4, so the index is the one byte
    // at 2, and 4 + 2 == 6 marks it as an append.
    const size_t opAt = s_[opEnd - 1] == '=' && opEnd >= 2 && s_[opEnd - 2] == '+' ? opEnd - 2 : opEnd - 1;
    if (nameEnd < opAt) a.Index = std::string(s_.substr(nameEnd + 1, opAt - nameEnd - 2));
    a.Append = opAt + 2 == opEnd;
    p_ = opEnd;
    if (cur() == '(') {
      auto guard = enterNesting();
      a.Array = true;
      ++p_;
      for (;;) {
        // An array value may run over several lines and hold comments, so newlines are skipped
        // between elements.
        skipSpaceAndNewlines();
        if (cur() == ')') break;
        if (eof() || isMetaByte(cur())) fail(fmt::format("unexpected {} in array value", describeHere()));
        a.Elems.push_back(word(wordMode::normal));
      }
      ++p_;
    } else if (!eof() && !isMetaByte(cur())) {
      a.Value = std::make_unique<Word>(word(wordMode::normal));
    }
    a.End = g(p_);
    return a;
  }

  // Reads assignments, words and redirections in whatever order they come, until a separator. The
  // statement receives the redirections; the command receives the rest and stays absent when there
  // is nothing else.
  void simpleCommand(Stmt& st) {
    auto cmd = std::make_unique<Command>();
    bool decl = false;
    size_t lastEnd = p_;
    for (;;) {
      skipBlanks();
      if (eof()) break;
      // Set again on each turn until the first word or assignment, so leading redirections lie
      // outside the command's range.
      if (cmd->Words.empty() && cmd->Assigns.empty()) cmd->Start = g(p_);
      const char c = cur();
      if (c == '#') {
        skipComment();
        break;
      }
      // Has to come before the separator test below, because "&>" begins with "&".
      if (redirectAhead()) {
        st.Redirs.push_back(redirect());
        st.End = g(p_);
        continue;
      }
      if (c == '\n' || c == ';' || c == '&' || c == '|' || c == ')') break;
      if (c == '(') {
        // One plain word followed by "(" is a function definition. With an assignment, a
        // redirection or a second word before it, the parenthesis is an error.
        if (cmd->Words.size() == 1 && cmd->Assigns.empty() && st.Redirs.empty() && !decl) {
          return functionDefinition(st, std::move(cmd));
        }
        fail("unexpected token '('");
      }
      size_t nameEnd = 0, opEnd = 0;
      // NAME=value is an assignment in front of the command word or after a declaration word;
      // elsewhere, as in "echo a=1", it is an argument.
      if ((cmd->Words.empty() || decl) && assignmentAhead(nameEnd, opEnd)) {
        Assign a = assignment(nameEnd, opEnd);
        if (decl) {
          DeclArg arg;
          arg.Kind = DeclArgKind::Assign;
          arg.Start = a.Start;
          arg.End = a.End;
          arg.Assign = std::move(a);
          cmd->Args.push_back(std::move(arg));
        } else {
          cmd->Assigns.push_back(std::move(a));
        }
        lastEnd = p_;
        continue;
      }
      Word w = word(wordMode::normal);
      lastEnd = p_;
      if (decl) {
        DeclArg arg;
        arg.Kind = isValidName(plainLiteral(w)) ? DeclArgKind::Name : DeclArgKind::Word;
        arg.Start = w.Start;
        arg.End = w.End;
        arg.Word = std::move(w);
        cmd->Args.push_back(std::move(arg));
        continue;
      }
      // The declaration word itself still goes into Words below; what follows it is collected in
      // Args.
      if (cmd->Words.empty() && cmd->Assigns.empty() && inSet(kDeclVariants, plainLiteral(w))) {
        decl = true;
        cmd->Kind = CommandKind::Decl;
        cmd->Variant = std::string(plainLiteral(w));
      }
      cmd->Words.push_back(std::move(w));
    }
    if (cmd->Words.empty() && cmd->Assigns.empty()) {
      if (st.Redirs.empty()) fail(fmt::format("unexpected {}", describeHere()));
      // A line such as ">f" is valid without a command. Cmd stays empty, so users of the tree must
      // test it.
      return;  // redirections alone
    }
    cmd->End = g(lastEnd);
    // A redirection may stand after the last word and has then already moved the end further.
    st.End = std::max(st.End, cmd->End);
    // Words cannot be empty here: the test above leaves at least one word or assignment, and there
    // is no assignment.
    if (cmd->Kind == CommandKind::Simple && cmd->Assigns.empty() && plainLiteral(cmd->Words[0]) == "let") {
      cmd->Kind = CommandKind::Let;
      cmd->Words.erase(cmd->Words.begin());
    }
    st.Cmd = std::move(cmd);
  }

  void functionDefinition(Stmt& st, std::unique_ptr<Command> words) {
    auto cmd = std::make_unique<Command>();
    cmd->Kind = CommandKind::FuncDecl;
    cmd->Start = words->Start;
    // A name with quotes or an expansion gives an empty literal and is refused on the next line.
    cmd->Name = std::string(plainLiteral(words->Words[0]));
    if (cmd->Name.empty()) fail("invalid function name");
    ++p_;
    skipBlanks();
    if (cur() != ')') fail("expected ')' after '('");
    ++p_;
    cmd = functionBody(std::move(cmd));
    cmd->End = g(p_);
    st.Cmd = std::move(cmd);
    trailingRedirects(st);
    st.End = g(p_);
  }

  // --- [[ ... ]] -------------------------------------------------------

  bool atTestClose() const {
    return startsWith("]]") && (at(2) == '\0' || isMetaByte(at(2)));
  }

  // The end is taken from the cursor, so call this after the operands have been parsed.
  std::unique_ptr<TestExpr> testNode(TestKind kind, std::string op, size_t start) const {
    auto e = std::make_unique<TestExpr>();
    e->Kind = kind;
    e->Op = std::move(op);
    e->Start = g(start);
    e->End = g(p_);
    return e;
  }

  // The lowest rank in a test. It calls testAnd, then testNot, then testPrimary, so "a || b && c"
  // groups as a || (b && c); a parenthesis in testPrimary comes back here.
  std::unique_ptr<TestExpr> testOr() {
    auto guard = enterNesting();
    return testChain("||", &Parser::testAnd);
  }

  std::unique_ptr<TestExpr> testAnd() { return testChain("&&", &Parser::testNot); }

  // Operands joined by |op|, left-nested.
  std::unique_ptr<TestExpr> testChain(std::string_view op, std::unique_ptr<TestExpr> (Parser::*operand)()) {
    skipSpaceAndNewlines();
    const size_t start = p_;
    auto x = (this->*operand)();
    for (;;) {
      skipSpaceAndNewlines();
      // The other operator, or the closing "]]", is left for the caller, which knows whether it
      // may stand there.
      if (!startsWith(op)) return x;
      p_ += 2;
      auto y = (this->*operand)();
      auto e = testNode(TestKind::Binary, std::string(op), start);
      e->X = std::move(x);
      e->Y = std::move(y);
      // The finished node becomes the left operand of the next one, so a && b && c is (a && b) &&
      // c and all its nodes share one start.
      x = std::move(e);
    }
  }

  std::unique_ptr<TestExpr> testNot() {
    auto guard = enterNesting();
    skipSpaceAndNewlines();
    const size_t start = p_;
    // "!" negates only when it stands alone or before "("; "!x" is an ordinary word.
    if (cur() == '!' && (at(1) == '\0' || isBlankByte(at(1)) || at(1) == '\n' || at(1) == '(')) {
      ++p_;
      auto x = testNot();
      auto e = testNode(TestKind::Unary, "!", start);
      e->X = std::move(x);
      return e;
    }
    return testPrimary();
  }

  Word testWord() {
    skipSpaceAndNewlines();
    if (eof() || isMetaByte(cur()) || atTestClose()) {
      fail(fmt::format("unexpected {} in conditional expression", describeHere()));
    }
    return word(wordMode::normal);
  }

  // The binary operator that begins here, or empty.
  std::string_view testBinaryOpAhead() const {
    if (cur() == '<' || cur() == '>') return s_.substr(p_, 1);
    size_t e = p_;
    while (e < s_.size() && !isMetaByte(s_[e])) ++e;
    const auto w = s_.substr(p_, e - p_);
    return inSet(kBinaryTestOps, w) ? w : std::string_view{};
  }

  std::unique_ptr<TestExpr> testPrimary() {
    skipSpaceAndNewlines();
    const size_t start = p_;
    if (cur() == '(') {
      ++p_;
      auto x = testOr();
      skipSpaceAndNewlines();
      if (cur() != ')') fail(fmt::format("expected ')' before {}", describeHere()));
      ++p_;
      auto e = testNode(TestKind::Paren, "", start);
      e->X = std::move(x);
      return e;
    }
    Word w = testWord();
    // Copied, because |w| is moved into a node further down while the literal is still needed.
    const std::string lit(plainLiteral(w));
    skipBlanks();
    // When a binary operator follows, the first word is an operand even if it looks like an
    // option: [[ -f == x ]] compares the text "-f".
    const bool operandFollows = !eof() && cur() != '\n' && !isMetaByte(cur()) && !atTestClose() &&
                                testBinaryOpAhead().empty();
    // Without an operand, as in [[ -f ]], this is an error and does not count as a test of the
    // text "-f".
    if (inSet(kUnaryTestOps, lit) && (atTestClose() || startsWith("&&") || startsWith("||") || cur() == ')')) {
      fail("unexpected argument to conditional unary operator");
    }
    if (inSet(kUnaryTestOps, lit) && operandFollows) {
      auto x = std::make_unique<TestExpr>();
      x->Kind = TestKind::Word;
      x->Word = testWord();
      x->Start = x->Word.Start;
      x->End = x->Word.End;
      auto e = testNode(TestKind::Unary, lit, start);
      e->X = std::move(x);
      return e;
    }
    auto left = std::make_unique<TestExpr>();
    left->Kind = TestKind::Word;
    left->Start = w.Start;
    left->End = w.End;
    left->Word = std::move(w);
    skipSpaceAndNewlines();
    const std::string op(testBinaryOpAhead());
    // A word without an operator is a complete test by itself, provided that the expression ends
    // or continues with a connective after it. [[ a b ]] is refused.
    if (op.empty()) {
      if (!atTestClose() && !startsWith("&&") && !startsWith("||") && cur() != ')') {
        fail("conditional binary operator expected");
      }
      return left;
    }
    p_ += op.size();
    skipSpaceAndNewlines();
    auto right = std::make_unique<TestExpr>();
    right->Kind = TestKind::Word;
    if (op == "=~") {
      if (eof() || atTestClose()) fail("expected a regular expression");
      // The pattern needs its own mode: in "(x|y z)" the bar and the blank belong to the word, and
      // testWord would reject the leading "(".
      right->Word = word(wordMode::regex);
    } else {
      right->Word = testWord();
    }
    right->Start = right->Word.Start;
    right->End = right->Word.End;
    auto e = testNode(TestKind::Binary, op, start);
    e->X = std::move(left);
    e->Y = std::move(right);
    return e;
  }

  // --- words -----------------------------------------------------------

  enum class wordMode { normal, regex, braceArg };

  // Collects neighbouring literal bytes into one part instead of one part per byte. |open| shows
  // that a run has begun, and |start| is its place in this parser's own text.
  struct LiteralBuf {
    std::string text;
    size_t start = 0;
    bool open = false;
  };

  void flushLiteral(LiteralBuf& lit, std::vector<WordPart>& parts) const {
    if (!lit.open) return;
    WordPart part;
    part.Kind = PartKind::Literal;
    part.Start = g(lit.start);
    part.End = g(p_);
    part.Text = std::move(lit.text);
    parts.push_back(std::move(part));
    lit = LiteralBuf{};
  }

  void addLiteral(LiteralBuf& lit, std::string_view bytes) {
    if (!lit.open) {
      lit.open = true;
      lit.start = p_;
    }
    lit.text.append(bytes);
    // Adding bytes also moves the cursor, so callers must not step over them again.
    p_ += bytes.size();
  }

  // Splits one word into parts and stops at the first byte that the mode does not accept. Normal
  // mode ends at a metacharacter, a regex lets them through inside parentheses, and a brace
  // argument ends at an unquoted "}" and takes blanks as text.
  Word word(wordMode mode) {
    auto guard = enterNesting();
    Word w;
    w.Start = g(p_);
    LiteralBuf lit;
    int regexDepth = 0;
    while (!eof()) {
      const char c = cur();
      if (mode == wordMode::braceArg) {
        if (c == '}') break;
      } else if (mode == wordMode::regex && regexDepth > 0 && c != '(' && c != ')' && c != '\n') {
        // Inside a regex group blanks and operators are part of the word.
      } else if (mode == wordMode::regex && (c == '(' || (c == ')' && regexDepth > 0))) {
        // The depth decides whether a ")" belongs to the pattern. At depth 0 it closes a group of
        // the surrounding test and ends the word.
        regexDepth += c == '(' ? 1 : -1;
        addLiteral(lit, s_.substr(p_, 1));
        continue;
      } else if (isMetaByte(c)) {
        if ((c == '<' || c == '>') && at(1) == '(' && mode == wordMode::normal) {
          flushLiteral(lit, w.Parts);
          w.Parts.push_back(processSubstitution());
          continue;
        }
        break;
      }
      if (c == '\'' || (c == '$' && at(1) == '\'')) {
        flushLiteral(lit, w.Parts);
        w.Parts.push_back(singleQuoted(c == '$'));
        continue;
      }
      if (c == '"' || (c == '$' && at(1) == '"')) {
        flushLiteral(lit, w.Parts);
        // Steps onto the quote; doubleQuoted moves its start back by one so that the "$" is still
        // covered.
        if (c == '$') ++p_;
        w.Parts.push_back(doubleQuoted(c == '$'));
        continue;
      }
      if (escapeOrExpansion(lit, w.Parts, false)) continue;
      if (mode == wordMode::normal && at(1) == '(' && (c == '?' || c == '*' || c == '+' || c == '@' || c == '!')) {
        flushLiteral(lit, w.Parts);
        w.Parts.push_back(extGlob());
        continue;
      }
      addLiteral(lit, s_.substr(p_, 1));
    }
    flushLiteral(lit, w.Parts);
    if (mode == wordMode::regex && regexDepth > 0) fail("unbalanced parentheses in regular expression");
    w.End = g(p_);
    // A word that took no bytes would let a calling loop repeat forever. A brace argument is
    // exempt, so that bracedParam can report the unterminated "${" itself.
    if (w.Parts.empty() && mode != wordMode::braceArg && w.Start == w.End) {
      fail(fmt::format("unexpected {}", describeHere()));
    }
    return w;
  }

  // A backslash (a line continuation vanishes), a backquoted command or a
  // "$" form at p_, consumed into |parts|; false for any other byte.
  bool escapeOrExpansion(LiteralBuf& lit, std::vector<WordPart>& parts, bool inDouble) {
    const char c = cur();
    if (c == '\\') {
      if (at(1) == '\n') {
        flushLiteral(lit, parts);
        p_ += 2;
      } else {
        // The backslash and the byte after it are kept together, so an escaped quote, "$" or
        // backquote opens nothing. The text stays as written; a backslash at the very end stands
        // alone.
        addLiteral(lit, s_.substr(p_, p_ + 1 < s_.size() ? 2 : 1));
      }
      return true;
    }
    if (c == '`') {
      flushLiteral(lit, parts);
      parts.push_back(backquoted(inDouble));
      return true;
    }
    if (c != '$') return false;
    if (auto part = dollar()) {
      flushLiteral(lit, parts);
      parts.push_back(std::move(*part));
    } else {
      // dollar leaves the cursor in place when it finds no expansion, so the "$" is still there to
      // be taken as text.
      addLiteral(lit, "$");
    }
    return true;
  }

  WordPart singleQuoted(bool marked) {
    WordPart part;
    part.Kind = PartKind::SingleQuoted;
    part.Dollar = marked;
    part.Start = g(p_);
    p_ += marked ? 2 : 1;
    if (!marked) {
      // Nothing is special in plain single quotes, so the next quote ends them, even after a
      // backslash.
      const auto e = s_.find('\'', p_);
      if (e == std::string_view::npos) fail("unterminated single quote");
      part.Text = std::string(s_.substr(p_, e - p_));
      p_ = e + 1;
    } else {
      while (!eof() && cur() != '\'') {
        // In $'...' a backslash protects the next byte, so \' does not end the quote. The pair is
        // stored undecoded.
        if (cur() == '\\' && p_ + 1 < s_.size()) {
          part.Text += s_.substr(p_, 2);
          p_ += 2;
        } else {
          part.Text += s_[p_++];
        }
      }
      if (eof()) fail("unterminated $' quote");
      ++p_;
    }
    part.End = g(p_);
    return part;
  }

  WordPart doubleQuoted(bool marked) {
    auto guard = enterNesting();
    WordPart part;
    part.Kind = PartKind::DoubleQuoted;
    part.Dollar = marked;
    // For $"..." the caller has already passed the "$", so the part starts one byte before the
    // cursor.
    part.Start = g(marked ? p_ - 1 : p_);
    ++p_;
    LiteralBuf lit;
    for (;;) {
      if (eof()) fail("unterminated double quote");
      const char c = cur();
      if (c == '"') break;
      // Blanks, operators and single quotes are plain text here; only a backslash, a backquote or
      // "$" needs more than being copied.
      if (escapeOrExpansion(lit, part.Parts, true)) continue;
      addLiteral(lit, s_.substr(p_, 1));
    }
    flushLiteral(lit, part.Parts);
    ++p_;
    part.End = g(p_);
    return part;
  }

  // An expansion that begins with "$" here, or nullopt for a plain "$".
  std::optional<WordPart> dollar() {
    const char n = at(1);
    const size_t start = p_;
    if (n == '(') {
      if (at(2) == '(') {
        // In "$((1+2))" the search starts at byte 3 and ends at 6, giving the text "1+2" and the
        // cursor 8. When no "))" closes it, the text is a command substitution that begins with a
        // subshell.
        if (const auto e = arithmeticEnd(p_ + 3); e != std::string_view::npos) {
          WordPart part;
          part.Kind = PartKind::ArithExp;
          part.Start = g(start);
          part.Text = std::string(s_.substr(p_ + 3, e - p_ - 3));
          p_ = e + 2;
          part.End = g(p_);
          return part;
        }
      }
      WordPart part;
      part.Kind = PartKind::CmdSubst;
      part.Start = g(start);
      p_ += 2;
      part.Stmts = substitutionBody();
      part.End = g(p_);
      return part;
    }
    if (n == '[') {
      int depth = 0;
      size_t i = p_ + 1;
      for (; i < s_.size(); ++i) {
        if (s_[i] == '[') ++depth;
        if (s_[i] == ']' && --depth == 0) break;
      }
      if (i >= s_.size()) fail("unterminated $[");
      WordPart part;
      part.Kind = PartKind::ArithExp;
      // Marks the "$[...]" form, so it can be told from "$((...))", which has the same kind.
      part.Dollar = true;
      part.Start = g(start);
      part.Text = std::string(s_.substr(p_ + 2, i - p_ - 2));
      p_ = i + 1;
      part.End = g(p_);
      return part;
    }
    if (n == '{') return bracedParam();
    auto pe = std::make_unique<ParamExp>();
    pe->Short = true;
    if (isNameStart(n)) {
      size_t e = p_ + 1;
      while (e < s_.size() && isNameByte(s_[e])) ++e;
      pe->Name = std::string(s_.substr(p_ + 1, e - p_ - 1));
    } else if (isDigitByte(n) || n == '@' || n == '*' || n == '#' || n == '?' || n == '-' || n == '$' || n == '!') {
      // One byte only: "$10" is the parameter 1 followed by the text "0".
      pe->Name = std::string(1, n);
    } else {
      return std::nullopt;
    }
    p_ += 1 + pe->Name.size();
    WordPart part;
    part.Kind = PartKind::ParamExp;
    part.Start = g(start);
    part.End = g(p_);
    pe->Start = part.Start;
    pe->End = part.End;
    part.Param = std::move(pe);
    return part;
  }

  // The same parser reads the body, so positions, depth and queued here-documents carry on across
  // the parentheses. An empty body is accepted.
  std::vector<Stmt> substitutionBody() {
    StopSet st;
    st.paren = true;
    auto stmts = list(st);
    skipSpaceAndNewlines();
    if (cur() != ')') fail(fmt::format("expected ')' before {}", describeHere()));
    ++p_;
    return stmts;
  }

  WordPart processSubstitution() {
    WordPart part;
    part.Kind = PartKind::ProcSubst;
    part.Start = g(p_);
    // Keeps "<(" or ">(", which gives the direction of the substitution.
    part.Text = std::string(s_.substr(p_, 2));
    p_ += 2;
    part.Stmts = substitutionBody();
    part.End = g(p_);
    return part;
  }

  WordPart extGlob() {
    WordPart part;
    part.Kind = PartKind::ExtGlob;
    const size_t start = p_;
    part.Start = g(start);
    int depth = 0;
    // Starts at the "(", so the depth goes to 1 at once and the matching ")" ends the scan. The
    // group is stored as raw text and its contents are not parsed, so an expansion inside makes no
    // part of its own.
    size_t i = p_ + 1;
    for (; i < s_.size(); ++i) {
      const char c = s_[i];
      if (c == '\\') {
        ++i;
      } else if (c == '(') {
        ++depth;
      } else if (c == ')') {
        if (--depth == 0) break;
      } else if (c == '\n') {
        break;
      }
    }
    if (i >= s_.size() || s_[i] != ')') fail("unterminated extended glob");
    p_ = i + 1;
    part.Text = std::string(s_.substr(start, p_ - start));
    part.End = g(p_);
    return part;
  }

  std::optional<WordPart> bracedParam() {
    auto guard = enterNesting();
    const size_t start = p_;
    p_ += 2;
    auto pe = std::make_unique<ParamExp>();
    // "${#}" is the parameter "#", while "${#a}" asks for a length. The same test on the next byte
    // separates "${!}" from an indirection.
    if (cur() == '#' && at(1) != '}') {
      pe->Length = true;
      ++p_;
    } else if (cur() == '!' && at(1) != '}') {
      pe->Indirect = true;
      ++p_;
    }
    if (isNameStart(cur())) {
      while (isNameByte(cur())) pe->Name += s_[p_++];
    } else if (isDigitByte(cur())) {
      while (isDigitByte(cur())) pe->Name += s_[p_++];
    } else if (!eof() && std::string_view("@*#?-$!").find(cur()) != std::string_view::npos) {
      pe->Name = std::string(1, s_[p_++]);
    }
    // An unknown form is marked instead of refused: the rest up to the "}" is kept in Arg, and the
    // parse goes on. Users of the tree must check the flag before relying on the name.
    if (pe->Name.empty()) pe->Malformed = true;
    if (!pe->Malformed && cur() == '[') {
      int depth = 0;
      size_t i = p_;
      for (; i < s_.size(); ++i) {
        if (s_[i] == '[') ++depth;
        if (s_[i] == ']' && --depth == 0) break;
      }
      if (i >= s_.size()) fail("unterminated subscript");
      pe->Index = std::string(s_.substr(p_ + 1, i - p_ - 1));
      p_ = i + 1;
    }
    // "${!pre*}" lists the names that begin with "pre". The "}" right after the "*" or "@" is what
    // identifies it.
    if (!pe->Malformed && pe->Indirect && (cur() == '*' || cur() == '@') && at(1) == '}') {
      pe->Names = true;
      ++p_;
    }
    if (!pe->Malformed && cur() != '}') {
      // Two-byte operators come first, or ":-" would match as ":" with "-" at the front of its
      // argument.
      static constexpr std::array<std::string_view, 22> kOps = {
          ":-", ":=", ":+", ":?", "##", "%%", "//", "/#", "/%", "^^", ",,",
          ":",  "-",  "=",  "+",  "?",  "#",  "%",  "/",  "^",  ",",  "@"};
      for (auto op : kOps) {
        if (startsWith(op)) {
          pe->Op = std::string(op);
          p_ += op.size();
          break;
        }
      }
      if (pe->Op.empty()) pe->Malformed = true;
    }
    if (cur() != '}') {
      // Everything after the operator becomes one word: for "${a/x/y}" the operator is "/" and the
      // argument "x/y". Quotes and nested expansions are parsed, so a "}" inside them does not end
      // it.
      pe->Arg = std::make_unique<Word>(word(wordMode::braceArg));
    }
    if (cur() != '}') fail("unterminated ${");
    ++p_;
    WordPart part;
    part.Kind = PartKind::ParamExp;
    part.Start = g(start);
    part.End = g(p_);
    pe->Start = part.Start;
    pe->End = part.End;
    part.Param = std::move(pe);
    return part;
  }

  // `...`: the content with its escapes removed is parsed on its own, each
  // byte mapped back to where it stands in the outermost text.
  WordPart backquoted(bool inDouble) {
    WordPart part;
    part.Kind = PartKind::CmdSubst;
    part.Backquotes = true;
    part.Start = g(p_);
    ++p_;
    std::string content;
    std::vector<size_t> map;
    for (;;) {
      if (eof()) fail("unterminated backquote");
      const char c = cur();
      if (c == '`') break;
      if (c == '\\' && p_ + 1 < s_.size()) {
        const char n = s_[p_ + 1];
        // Before these bytes the backslash is removed, which is how a nested backquote is written.
        // Within double quotes, \" loses its backslash too.
        if (n == '`' || n == '\\' || n == '$' || (inDouble && n == '"')) {
          // The kept byte is mapped to its backslash. For a substitution at byte 0 holding a\$b,
          // the content is "a$b" and the map is 1, 2, 4, then 5 for the closing backquote.
          map.push_back(g(p_));
          content += n;
          p_ += 2;
          continue;
        }
      }
      map.push_back(g(p_));
      content += c;
      ++p_;
    }
    map.push_back(g(p_));
    ++p_;
    // Starting one level deeper keeps nested backquotes under the same limit. The inner parser has
    // its own here-document queue and views |content|, which outlives it.
    Parser inner(content, std::move(map), depth_ + 1);
    part.Stmts = inner.parseAll();
    // The inner parser counted its own peak, which has to be carried over for an enclosing
    // ChainDepth to see it.
    deepest_ = std::max(deepest_, inner.deepest());
    if (deepest_ > kMaxDepth) fail("nesting too deep");
    part.End = g(p_);
    return part;
  }
};

}  // namespace

// Parses the whole text or returns an error with a byte position; there is no partial tree. The
// empty map makes positions equal to offsets in |source|. Empty input gives a file without
// statements.
platform::Result<File> Parse(std::string_view source) {
  try {
    Parser p(source, {}, 0);
    File file;
    file.Stmts = p.parseAll();
    return file;
  } catch (const SyntaxFailure& failure) {
    return platform::Fail(failure.message);
  }
}

// There is no default label, so a compiler can warn when a new kind lacks a name. The return after
// the switch answers for a value outside the cases.
std::string_view KindName(PartKind kind) {
  switch (kind) {
    case PartKind::Literal: return "Literal";
    case PartKind::SingleQuoted: return "SingleQuoted";
    case PartKind::DoubleQuoted: return "DoubleQuoted";
    case PartKind::ParamExp: return "ParameterExpansion";
    case PartKind::CmdSubst: return "CommandSubstitution";
    case PartKind::ArithExp: return "ArithmeticExpansion";
    case PartKind::ProcSubst: return "ProcessSubstitution";
    case PartKind::ExtGlob: return "ExtendedGlob";
  }
  return "Unknown";
}

std::string_view KindName(CommandKind kind) {
  switch (kind) {
    case CommandKind::Simple: return "SimpleCommand";
    case CommandKind::Decl: return "Declaration";
    case CommandKind::Test: return "TestCommand";
    case CommandKind::Block: return "Block";
    case CommandKind::Subshell: return "Subshell";
    case CommandKind::Binary: return "BinaryCommand";
    case CommandKind::If: return "IfClause";
    case CommandKind::While: return "WhileLoop";
    case CommandKind::For: return "ForLoop";
    case CommandKind::Time: return "TimeCommand";
    case CommandKind::Case: return "CaseCommand";
    case CommandKind::FuncDecl: return "FunctionDefinition";
    case CommandKind::ArithCmd: return "ArithmeticCommand";
    case CommandKind::Let: return "LetCommand";
    case CommandKind::Coproc: return "Coprocess";
  }
  return "Unknown";
}

std::string_view KindName(TestKind kind) {
  switch (kind) {
    case TestKind::Binary: return "BinaryTest";
    case TestKind::Unary: return "UnaryTest";
    case TestKind::Paren: return "ParenTest";
    case TestKind::Word: return "Word";
  }
  return "Unknown";
}

}  // namespace quarn::bash::syntax
