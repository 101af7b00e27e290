#pragma once

// A parser of Bash syntax (default options, extended globs read) into a tree
// whose every node carries its kind and its byte range [Start, End) in the
// parsed text. Recursive descent with a fixed nesting limit: input nested
// deeper is a parse error, never a stack overflow; the tree grows linearly
// with the input. Nothing is expanded or run.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.h"

namespace quarn::bash::syntax {

struct Stmt;
struct Word;
struct ParamExp;

enum class PartKind {
  Literal,       // Text as written, backslashes kept
  SingleQuoted,  // Text is the content; Dollar for $'...'
  DoubleQuoted,  // Parts inside; Dollar for $"..."
  ParamExp,      // Param
  CmdSubst,      // Stmts; Backquotes for `...`
  ArithExp,      // Text is the expression; Dollar for the $[...] form
  ProcSubst,     // Text is "<(" or ">("; Stmts
  ExtGlob,       // Text is the whole pattern, operator included
};

struct WordPart {
  PartKind Kind = PartKind::Literal;
  size_t Start = 0, End = 0;
  std::string Text;
  bool Dollar = false;
  bool Backquotes = false;
  std::vector<WordPart> Parts;
  std::vector<Stmt> Stmts;
  std::unique_ptr<ParamExp> Param;
};

struct Word {
  size_t Start = 0, End = 0;
  std::vector<WordPart> Parts;
};

// $x, ${x} and every modified form; Plain() tells the first two apart.
struct ParamExp {
  size_t Start = 0, End = 0;
  bool Short = false;     // $x without braces
  std::string Name;       // "x", "1", "?", "@", ...
  bool Length = false;    // ${#x}
  bool Indirect = false;  // ${!x}
  bool Names = false;     // ${!x*}, ${!x@}
  std::optional<std::string> Index;  // ${x[...]}: the subscript as written
  // After the name: ":-" "-" ":=" "=" ":+" "+" ":?" "?" "#" "##" "%" "%%"
  // "/" "//" "/#" "/%" "^" "^^" "," ",," ":" (slice) "@" (transform).
  std::string Op;
  std::unique_ptr<Word> Arg;  // what follows the operator, when anything does
  bool Malformed = false;     // no form bash knows; an error when expanded
  bool Plain() const {
    return !Length && !Indirect && !Names && !Index && Op.empty() && !Malformed && !Arg;
  }
};

struct Assign {
  size_t Start = 0, End = 0;
  std::string Name;
  std::optional<std::string> Index;  // a[...]=: the subscript as written
  bool Append = false;               // +=
  std::unique_ptr<Word> Value;       // absent for "x=" and for arrays
  bool Array = false;                // x=( ... )
  std::vector<Word> Elems;
};

// The body of a here-document, filled in when its line feed is read.
struct Heredoc {
  size_t BodyStart = 0, BodyEnd = 0;
  bool Closed = false;  // the delimiter line was found
};

struct Redirect {
  size_t Start = 0, End = 0;
  std::string Op;  // "<" ">" ">>" "<>" "<&" ">&" ">|" "&>" "&>>" "<<" "<<-" "<<<"
  std::string Fd;  // digits or "{name}" written before the operator
  Word Target;     // the target, or the here-document's delimiter word
  std::shared_ptr<Heredoc> Doc;  // here-documents only
};

enum class DeclArgKind { Word, Name, Assign };

struct DeclArg {
  DeclArgKind Kind = DeclArgKind::Word;
  size_t Start = 0, End = 0;
  syntax::Word Word;  // the word; for a bare name the name's word
  syntax::Assign Assign;
};

enum class TestKind { Binary, Unary, Paren, Word };

struct TestExpr {
  TestKind Kind = TestKind::Word;
  size_t Start = 0, End = 0;
  std::string Op;
  std::unique_ptr<TestExpr> X, Y;  // Unary and Paren use X
  syntax::Word Word;
};

struct IfClause {
  bool HasCond = true;  // false for a final else
  std::vector<Stmt> Cond, Then;
  std::unique_ptr<IfClause> Else;  // elif or else
};

struct CaseItem {
  std::vector<Word> Patterns;
  std::vector<Stmt> Stmts;
  std::string Op;  // ";;" ";&" ";;&" or "" before esac
};

enum class CommandKind {
  Simple,       // Assigns, Words
  Decl,         // Variant, Args
  Test,         // Expr
  Block,        // Stmts
  Subshell,     // Stmts
  Binary,       // Op ("&&" "||" "|" "|&"), OpPos, X, Y
  If,           // If
  While,        // Until, Cond, Stmts
  For,          // Select, Name, HasIn, Words, Stmts; CStyle with Text
  Time,         // PosixFormat, X (absent for a bare time)
  Case,         // Subject, Items
  FuncDecl,     // Name, X
  ArithCmd,     // Text
  Let,          // Words after "let"
  Coproc,       // Name (may be empty), X
};

struct Command {
  CommandKind Kind = CommandKind::Simple;
  size_t Start = 0, End = 0;
  std::vector<Assign> Assigns;
  std::vector<Word> Words;
  std::string Variant;
  std::vector<DeclArg> Args;
  std::unique_ptr<TestExpr> Expr;
  std::vector<Stmt> Cond, Stmts;
  std::string Op;
  size_t OpPos = 0;
  std::unique_ptr<Stmt> X, Y;
  std::unique_ptr<IfClause> If;
  bool Until = false;
  bool Select = false, CStyle = false, HasIn = false;
  std::string Name;
  std::string Text;
  bool PosixFormat = false;
  std::unique_ptr<Word> Subject;
  std::vector<CaseItem> Items;
};

struct Stmt {
  size_t Start = 0, End = 0;
  std::unique_ptr<Command> Cmd;  // absent for redirections alone
  std::vector<Redirect> Redirs;  // in source order
  bool Negated = false;          // !
  bool Background = false;       // &
};

struct File {
  std::vector<Stmt> Stmts;
};

// Errors read "syntax: <what> at byte <offset>".
platform::Result<File> Parse(std::string_view source);

// The kind's own name, for messages ("CommandSubstitution", "FunctionDefinition", ...).
std::string_view KindName(PartKind kind);
std::string_view KindName(CommandKind kind);
std::string_view KindName(TestKind kind);

}  // namespace quarn::bash::syntax
