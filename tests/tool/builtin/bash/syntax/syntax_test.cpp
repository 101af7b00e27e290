/*
 * Tests the bash parser in three ways: by the shape of its trees, by the source offsets it
 * records, and by agreement with a real bash. For the shapes, dump() parses a command and TreeDump
 * walks the tree recursively, from statements to commands to words to parts, writing one line of
 * text that is compared with a literal. For the agreement, each line of a corpus file goes both to
 * Parse and to "bash -n", and the two must accept or refuse alike.
 */
#include "tool/builtin/bash/syntax/syntax.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/context/context.h"
#include "platform/process/process.h"

namespace quarn::bash::syntax {
namespace {

// A compact picture of a tree: commands by kind with their parts, so a test
// reads the structure at a glance.
class TreeDump {
 public:
  // |src| must be the very text that was parsed, because part() cuts pieces out of it by offset.
  explicit TreeDump(std::string_view src) : src_(src) {}

  std::string stmts(const std::vector<Stmt>& list) {
    std::string out;
    for (const auto& s : list) {
      if (!out.empty()) out += "; ";
      out += stmt(s);
    }
    return out;
  }

  std::string stmt(const Stmt& s) {
    // "!" comes first and redirections follow the command in list order, wherever they stood in
    // the source: "> out rm -rf x" prints as "SimpleCommand(rm -rf x ) >out". A statement without
    // a command prints "()".
    std::string out;
    if (s.Negated) out += "!";
    out += s.Cmd ? command(*s.Cmd) : "()";
    for (const auto& r : s.Redirs) out += " " + r.Fd + r.Op + word(r.Target);
    if (s.Background) out += " &";
    return out;
  }

  std::string command(const Command& c) {
    std::string out(KindName(c.Kind));
    out += "(";
    switch (c.Kind) {
      case CommandKind::Simple:
      case CommandKind::Let:
        // Each piece is followed by a space, including the last, which explains the space before
        // the closing bracket in expected strings such as "SimpleCommand(ls -la )".
        for (const auto& a : c.Assigns) out += a.Name + (a.Append ? "+=" : "=") + (a.Value ? word(*a.Value) : "") + " ";
        for (const auto& w : c.Words) out += word(w) + " ";
        break;
      case CommandKind::Decl:
        out += c.Variant;
        for (const auto& a : c.Args) {
          // A, N and W tell assignments, bare names and other words apart. An assignment shows
          // only its name: "export A=b -x c" gives "export A:A W:-x N:c".
          out += a.Kind == DeclArgKind::Assign ? " A:" + a.Assign.Name : a.Kind == DeclArgKind::Name ? " N:" : " W:";
          if (a.Kind != DeclArgKind::Assign) out += word(a.Word);
        }
        break;
      case CommandKind::Binary:
        out += stmt(*c.X) + " " + c.Op + " " + stmt(*c.Y);
        break;
      case CommandKind::Block:
      case CommandKind::Subshell:
        out += stmts(c.Stmts);
        break;
      case CommandKind::If: {
        // elif and else are links in one chain of clauses. An elif has a condition and prints "if
        // ... then ...", while the final else has none and prints only "then ...".
        const IfClause* ic = c.If.get();
        while (ic) {
          if (ic->HasCond) out += "if " + stmts(ic->Cond) + " ";
          out += "then " + stmts(ic->Then) + " ";
          ic = ic->Else.get();
        }
        break;
      }
      case CommandKind::While:
        out += stmts(c.Cond) + " do " + stmts(c.Stmts);
        break;
      case CommandKind::For:
        // The C-style form keeps its header as raw text, such as "i=0;i<2;i++". The other form
        // prints the variable and then the list words.
        out += c.CStyle ? c.Text : c.Name;
        for (const auto& w : c.Words) out += " " + word(w);
        out += " do " + stmts(c.Stmts);
        break;
      case CommandKind::Time:
        // X may be null here, so it is checked before use.
        if (c.X) out += stmt(*c.X);
        break;
      case CommandKind::Case:
        out += word(*c.Subject);
        for (const auto& it : c.Items) {
          out += " [";
          // Each pattern is followed by "|", even the last, and the item's terminator closes the
          // group: "a|b) ls;;" prints "[a|b| SimpleCommand(ls ) ;;]".
          for (const auto& p : it.Patterns) out += word(p) + "|";
          out += " " + stmts(it.Stmts) + " " + it.Op + "]";
        }
        break;
      case CommandKind::Test:
        out += test(*c.Expr);
        break;
      case CommandKind::FuncDecl:
      case CommandKind::Coproc:
        out += c.Name + " " + stmt(*c.X);
        break;
      case CommandKind::ArithCmd:
        out += c.Text;
        break;
    }
    return out + ")";
  }

  std::string test(const TestExpr& e) {
    switch (e.Kind) {
      // Curly braces mark grouping that the parser worked out, round brackets mark those written
      // in the source, so a wrong precedence is visible.
      case TestKind::Binary: return "{" + test(*e.X) + " " + e.Op + " " + test(*e.Y) + "}";
      case TestKind::Unary: return "{" + e.Op + " " + test(*e.X) + "}";
      case TestKind::Paren: return "(" + test(*e.X) + ")";
      case TestKind::Word: return word(e.Word);
    }
    // Reached only for a value outside the enumeration. It keeps the function from ending without
    // a return value.
    return "?";
  }

  std::string word(const Word& w) {
    std::string out;
    for (const auto& p : w.Parts) out += part(p);
    return out;
  }

  std::string part(const WordPart& p) {
    switch (p.Kind) {
      case PartKind::Literal: return p.Text;
      // The letter gives the kind of quoting, and a leading "$" marks the $'...' and $"..." forms.
      case PartKind::SingleQuoted: return (p.Dollar ? "$S<" : "S<") + p.Text + ">";
      case PartKind::DoubleQuoted: {
        std::string out = p.Dollar ? "$D<" : "D<";
        for (const auto& q : p.Parts) out += part(q);
        return out + ">";
      }
      // Printed from the source by offsets and not from parsed fields, so cases with a parameter
      // expansion check Start and End as well.
      case PartKind::ParamExp: return "P<" + std::string(src_.substr(p.Start, p.End - p.Start)) + ">";
      // B and C separate backquotes from $(...), which otherwise hold the same kind of statement
      // list.
      case PartKind::CmdSubst: return (p.Backquotes ? "B<" : "C<") + stmts(p.Stmts) + ">";
      case PartKind::ArithExp: return "A<" + p.Text + ">";
      case PartKind::ProcSubst: return p.Text + stmts(p.Stmts) + ">";
      case PartKind::ExtGlob: return "G<" + p.Text + ">";
    }
    return "?";
  }

 private:
  // A view and not a copy: the source text has to outlive the dump.
  std::string_view src_;
};

std::string dump(std::string_view src) {
  auto file = Parse(src);
  // A parse error becomes part of the text, so a failing case shows the parser's message next to
  // the expected tree.
  if (!file) return "error: " + file.error().message();
  return TreeDump(src).stmts(file->Stmts);
}

TEST(BashSyntaxTest, TreeShapes) {
  // The first cases fix the grouping. Pipes nest to the right, "&&" and "||" have equal rank and
  // nest to the left, and a pipe binds tighter than both. The heredoc case has an unclosed "$(x"
  // in its body, which must not upset the commands around it.
  struct Case {
    std::string src, want;
  } cases[] = {
      {"ls -la", "SimpleCommand(ls -la )"},
      {"a | b | c", "BinaryCommand(SimpleCommand(a ) | BinaryCommand(SimpleCommand(b ) | SimpleCommand(c )))"},
      {"a && b || c", "BinaryCommand(BinaryCommand(SimpleCommand(a ) && SimpleCommand(b )) || SimpleCommand(c ))"},
      {"a && b | c", "BinaryCommand(SimpleCommand(a ) && BinaryCommand(SimpleCommand(b ) | SimpleCommand(c )))"},
      {"! a | b &", "!BinaryCommand(SimpleCommand(a ) | SimpleCommand(b )) &"},
      {"> out rm -rf x", "SimpleCommand(rm -rf x ) >out"},
      {"A=1 B+=$x env", "SimpleCommand(A=1 B+=P<$x> env )"},
      {"{ a; b; } > f", "Block(SimpleCommand(a ); SimpleCommand(b )) >f"},
      {"echo \"dir: $HOME\" 'q' $'x' $\"y\" a\\ b",
       "SimpleCommand(echo D<dir: P<$HOME>> S<q> $S<x> $D<y> a\\ b )"},
      {"echo $(date) `id` $((1+2)) $[3] <(ls) @(a|b)",
       "SimpleCommand(echo C<SimpleCommand(date )> B<SimpleCommand(id )> A<1+2> A<3> <(SimpleCommand(ls )> "
       "G<@(a|b)> )"},
      {"echo `echo \\`ls\\``", "SimpleCommand(echo B<SimpleCommand(echo B<SimpleCommand(ls )> )> )"},
      {"export A=b -x c", "Declaration(export A:A W:-x N:c)"},
      {"if a; then b; elif c; then d; else e; fi",
       "IfClause(if SimpleCommand(a ) then SimpleCommand(b ) if SimpleCommand(c ) then SimpleCommand(d ) then "
       "SimpleCommand(e ) )"},
      {"for f in a b; do echo; done", "ForLoop(f a b do SimpleCommand(echo ))"},
      {"for ((i=0;i<2;i++)); do :; done", "ForLoop(i=0;i<2;i++ do SimpleCommand(: ))"},
      {"case $x in a|b) ls;; *) ;& esac",
       "CaseCommand(P<$x> [a|b| SimpleCommand(ls ) ;;] [*|  ;&])"},
      {"[[ -f x && ( a == b || ! -n c ) ]]", "TestCommand({{-f x} && ({{a == b} || {! {-n c}}})})"},
      {"[[ $x =~ ^(a| b)c$ ]]", "TestCommand({P<$x> =~ ^(a| b)c$})"},
      {"time -p a | b", "TimeCommand(BinaryCommand(SimpleCommand(a ) | SimpleCommand(b )))"},
      {"f() { ls; }", "FunctionDefinition(f Block(SimpleCommand(ls )))"},
      {"(( i++ ))", "ArithmeticCommand( i++ )"},
      {"( (ls) )", "Subshell(Subshell(SimpleCommand(ls )))"},
      {"let x=1", "LetCommand(x=1 )"},
      {"coproc w { ls; }", "Coprocess(w Block(SimpleCommand(ls )))"},
      {"ls 2>&1 >>f {v}>g &>h", "SimpleCommand(ls ) 2>&1 >>f {v}>g &>h"},
      {"cat <<EOF | grep x\nbody $(x\nEOF\nls", "BinaryCommand(SimpleCommand(cat ) <<EOF | SimpleCommand(grep x )); SimpleCommand(ls )"},
      {"echo ${x:-a b} ${#y} ${z[1]}", "SimpleCommand(echo P<${x:-a b}> P<${#y}> P<${z[1]}> )"},
      {"echo a\\\nb", "SimpleCommand(echo ab )"},
  };
  for (const auto& c : cases) EXPECT_EQ(dump(c.src), c.want) << c.src;
}

TEST(BashSyntaxTest, ParameterExpansionForms) {
  // |plain| is true for a bare name, digit or special parameter, with or without braces. |op| is
  // the operator after the name, so the prefixes in ${#x} and ${!x} leave it empty although the
  // form is not plain. ${a b} must parse too, as bash rejects it only when it runs.
  struct Case {
    std::string src;
    bool plain;
    std::string op;
  } cases[] = {
      {"$x", true, ""},     {"${x}", true, ""},      {"${x:-d}", false, ":-"}, {"${x//a/b}", false, "//"},
      {"${x:1:2}", false, ":"}, {"${x@Q}", false, "@"}, {"${#x}", false, ""},   {"${!x}", false, ""},
      {"${x[1]}", false, ""},   {"${a b}", false, ""},  {"$1", true, ""},       {"${?}", true, ""},
  };
  for (const auto& c : cases) {
    auto file = Parse("echo " + c.src);
    ASSERT_TRUE(file.has_value()) << c.src;
    // Words[0] is echo, so the expansion is the first part of Words[1]. Its kind is asserted
    // before Param is used.
    const auto& part = file->Stmts[0].Cmd->Words[1].Parts[0];
    ASSERT_EQ(part.Kind, PartKind::ParamExp) << c.src;
    EXPECT_EQ(part.Param->Plain(), c.plain) << c.src;
    EXPECT_EQ(part.Param->Op, c.op) << c.src;
  }
}

TEST(BashSyntaxTest, OffsetsSliceTheSource) {
  const std::string src = "X=1 cat a  >f | `echo \\`b\\`` && [[ -z $y ]]";
  auto file = Parse(src);
  ASSERT_TRUE(file.has_value());
  // The outermost command is the "&&", with the pipe as its left side, because the pipe binds
  // tighter.
  const auto& top = *file->Stmts[0].Cmd;
  const auto& pipe = *top.X->Cmd;
  // A command's range ends before its redirections, and the statement's range, checked next,
  // includes them. End is one past the last character, so End - Start is the length.
  EXPECT_EQ(src.substr(pipe.X->Cmd->Start, pipe.X->Cmd->End - pipe.X->Cmd->Start), "X=1 cat a");
  EXPECT_EQ(src.substr(pipe.X->Start, pipe.X->End - pipe.X->Start), "X=1 cat a  >f");
  EXPECT_EQ(src[pipe.OpPos], '|');
  const auto& sub = pipe.Y->Cmd->Words[0].Parts[0];
  const auto& inner = sub.Stmts[0].Cmd->Words[1].Parts[0];
  // Inside backquotes the inner ones are escaped with backslashes. The offsets must still point
  // into the original text, backslashes included.
  EXPECT_EQ(src.substr(inner.Start, inner.End - inner.Start), "\\`b\\`");
  EXPECT_EQ(src.substr(top.Y->Cmd->Start, top.Y->Cmd->End - top.Y->Cmd->Start), "[[ -z $y ]]");
  const auto heredoc = std::string("cat <<'E'\nbody\nE\n");
  auto doc = Parse(heredoc);
  ASSERT_TRUE(doc.has_value());
  const auto& d = *doc->Stmts[0].Redirs[0].Doc;
  EXPECT_TRUE(d.Closed);
  // The body starts after the line with the operator and ends before the delimiter line, so its
  // last newline belongs to it.
  EXPECT_EQ(heredoc.substr(d.BodyStart, d.BodyEnd - d.BodyStart), "body\n");
}

TEST(BashSyntaxTest, DeepNestingIsAParseError) {
  // A recursive parser without a limit would run out of stack on this input. It has to return an
  // error instead.
  std::string deep;
  for (int i = 0; i < 100000; ++i) deep += "$(";
  auto file = Parse("echo " + deep);
  ASSERT_FALSE(file.has_value());
  EXPECT_NE(file.error().message().find("nesting too deep"), std::string::npos);
  // A long pipe nests as deeply as it has members. The text is valid bash, so only the depth limit
  // can refuse it.
  std::string chain = "a";
  for (int i = 0; i < 100000; ++i) chain += " | a";
  EXPECT_FALSE(Parse(chain).has_value());
  // Mixes both kinds of depth: 150 substitutions, each holding a chain of four "&&".
  std::string nestedChains;
  for (int i = 0; i < 150; ++i) nestedChains += "$(a && a && a && a && ";
  EXPECT_FALSE(Parse("echo " + nestedChains).has_value());
}

std::string decodeCorpusLine(std::string_view line) {
  std::string out;
  // The corpus has one command per line, so a newline inside a command is written as this sign. It
  // takes several bytes, hence the step by lf.size(); other bytes are copied one at a time.
  const std::string_view lf = "\u23CE";
  for (size_t i = 0; i < line.size();) {
    if (line.substr(i).starts_with(lf)) {
      out += '\n';
      i += lf.size();
    } else {
      out += line[i++];
    }
  }
  return out;
}

// Bash refuses when it exits non-zero or reports anything but a warning
// (some syntax errors are reported with status 0).
bool bashAccepts(const std::string& command) {
  // "-n" makes bash read the command without running it. extglob is switched on at the start
  // because patterns such as @(a|b) are a syntax error without it.
  auto run = platform::Run(platform::Context::Background(),
                           {.args = {"bash", "-O", "extglob", "-n"}, .std_in = platform::Stdio::Pipe()},
                           {.input = command});
  EXPECT_TRUE(run.has_value());
  if (!run) return false;
  if (run->status.code != 0) return false;
  // Warnings do not count as refusal. Bash gives one, for example, when a heredoc is ended by the
  // end of the input.
  std::istringstream err(run->std_err);
  for (std::string line; std::getline(err, line);) {
    if (line.find("warning:") == std::string::npos) return false;
  }
  return true;
}

TEST(BashSyntaxTest, CorpusAgreesWithBash) {
  std::ifstream in(std::string(QUARN_BASH_TESTDATA) + "/bash_syntax_corpus.txt");
  ASSERT_TRUE(in.good());
  int entries = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line.starts_with("## ")) continue;
    ++entries;
    // These entries are valid bash nested beyond the parser's limit, the one kind of disagreement
    // the test allows. The prefix is 7 characters long, hence substr(7).
    const bool depthOnly = line.starts_with("depth: ");
    const std::string command = decodeCorpusLine(depthOnly ? line.substr(7) : line);
    const bool bash = bashAccepts(command);
    auto parsed = Parse(command);
    if (depthOnly) {
      // Such commands can be very long, so messages show only their first 60 characters.
      EXPECT_TRUE(bash) << command.substr(0, 60);
      ASSERT_FALSE(parsed.has_value()) << command.substr(0, 60);
      EXPECT_NE(parsed.error().message().find("nesting too deep"), std::string::npos);
      continue;
    }
    // Works in both directions: accepting what bash refuses is as much a failure as refusing what
    // it accepts.
    EXPECT_EQ(parsed.has_value(), bash) << "entry: " << command
                                        << (parsed ? "" : "\nparser: " + parsed.error().message());
  }
  // An empty or cut-off corpus would pass the loop without testing much, so a minimum number of
  // entries is required.
  EXPECT_GT(entries, 100);
}

}  // namespace
}  // namespace quarn::bash::syntax
