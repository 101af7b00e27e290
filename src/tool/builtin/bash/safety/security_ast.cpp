/*
 * Walks the syntax tree of a command and yields each simple command with its words resolved to
 * fixed text, or refuses at the first construct it cannot resolve. preflightOf runs the stages in
 * order and hands the walker an empty variable table. The walker passes that table by reference
 * through code that runs in sequence, and gives copies to branches and subshells. Assignments
 * update the table, word resolution reads it, and finished commands collect in one list in walk
 * order. Unknown but tolerated text is carried as a placeholder, which later steps recognise.
 */
#include <algorithm>
#include <array>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/regex/regex.h"
#include "platform/text/text.h"
#include "tool/builtin/bash/safety/command_parse.h"
#include "tool/builtin/bash/safety/security.h"
#include "tool/builtin/bash/safety/security_internal.h"
#include "tool/builtin/bash/shellenv/shellenv.h"
#include "tool/builtin/bash/syntax/syntax.h"

namespace quarn::bash {
namespace {

namespace sx = syntax;

constexpr size_t kMaxCommandSegments = 50;

// Statically known texts of variables; kTrackedVarPlaceholder where a
// variable is set but its value unknown.
using varTable = std::map<std::string, std::string, std::less<>>;

// These names are known to be set without an assignment in the command, but their values are not.
// They resolve to the placeholder, and only where a lenient rule applies.
constexpr std::array<std::string_view, 20> kShellProvidedVariables = {
    "HOME",     "PWD",          "OLDPWD",  "USER",   "LOGNAME", "SHELL", "PATH",   "HOSTNAME", "UID",      "EUID",
    "PPID",     "RANDOM",       "SECONDS", "LINENO", "TMPDIR",  "BASH_VERSION", "BASHPID", "SHLVL", "HISTFILE", "IFS"};

// "@" and "*" are not listed, so references to them are refused.
constexpr std::array<std::string_view, 6> kSpecialParameters = {"?", "$", "!", "#", "0", "-"};

// A quoted reference to this name counts as the fixed word below, so it can even stand as the
// command name. An assignment to it within the command takes precedence, because the table is
// consulted first.
constexpr std::string_view kCommandPathVariable = "QUARNCTL_COMMAND_PATH";
constexpr std::string_view kCommandPathValue = "quarnctl";

struct AstPatterns {
  // Matches {a,b} and {1..3}. It is applied to raw source, so quoted text counts as well:
  // '{"a":1,"b":2}' is refused although bash would leave it alone.
  platform::Regex braceExpansion = platform::Regex::MustCompile(R"(\{[^{}\s]*(,|\.\.)[^{}\s]*\})");
  platform::Regex validName = platform::Regex::MustCompile(R"(^[A-Za-z_][A-Za-z0-9_]*$)");
  // Characters that make an unquoted expansion split into several words or expand to file names.
  platform::Regex unsafeUnquoted = platform::Regex::MustCompile(R"([ \t\n*?[])");
  platform::Regex positional = platform::Regex::MustCompile(R"(^[0-9]+$)");
  platform::Regex variableReference = platform::Regex::MustCompile(R"(\$[A-Za-z_])");
  platform::Regex ps4BracedReference = platform::Regex::MustCompile(R"(\$\{[A-Za-z_][A-Za-z0-9_]*\})");
  platform::Regex ps4SafeCharacters = platform::Regex::MustCompile(R"(^[A-Za-z0-9 _+:./=\[\]-]*$)");
};

const AstPatterns& astRegexes() {
  static const AstPatterns p;
  return p;
}

template <size_t N>
bool inAstSet(const std::array<std::string_view, N>& set, std::string_view s) {
  return std::find(set.begin(), set.end(), s) != set.end();
}

platform::Error tooComplex(std::string_view kind) {
  if (kind.empty()) return preflightRejection("unhandled shell syntax");
  return preflightRejection(std::string("unhandled shell syntax: ") + std::string(kind));
}

// Where the paths of a branch meet: a name keeps its value only when both
// paths agree on it.
varTable mergedTables(const varTable& a, const varTable& b) {
  // A name missing from the result is treated as never assigned, so a later reference to it is
  // usually refused. Two placeholders count as equal and stay.
  varTable out;
  for (const auto& [name, value] : a) {
    if (auto it = b.find(name); it != b.end() && it->second == value) out.emplace(name, value);
  }
  return out;
}

// Builtins that set the variables their operands name.
constexpr std::array<std::string_view, 4> kVariableSettingBuiltins = {"read", "getopts", "printf", "wait"};

bool isVariableSettingWord(const syntax::Word& w) {
  if (w.Parts.size() != 1 || w.Parts[0].Kind != syntax::PartKind::Literal) return false;
  const std::string& t = w.Parts[0].Text;
  return inAstSet(kVariableSettingBuiltins, t) || t == "unset" || t == "cd" || t == "pushd" || t == "popd";
}

// Both flags describe parts of the word and can be true together: "a$X" with X unknown is dynamic
// through $X and static through a. An empty pair of double quotes sets neither.
struct ResolvedWord {
  std::string text;
  bool dynamic = false;
  bool isStatic = false;
};

// allowCmdSubst admits an unquoted command substitution. lenient lets an unknown variable through
// as a placeholder and a known value through even if it holds blanks. refuseDynamicOnly rejects a
// word without any known part.
struct WordRules {
  bool allowCmdSubst = false;
  bool lenient = false;
  bool refuseDynamicOnly = true;
};

constexpr WordRules kArgumentRules{false, false, true};
// Bash neither splits nor globs the value of an assignment, so unquoted expansions are accepted
// here that would be refused in an argument.
constexpr WordRules kAssignmentValueRules{true, true, false};

struct WalkedAssignment {
  std::string name, value;
  bool append = false;
};

// The walker holds only a view of the command, so the text must outlive it; the node offsets index
// into that same text. One instance serves one walk. After a refusal commands_ may be partly
// filled, and the caller must not use it.
class SecurityWalker {
 public:
  explicit SecurityWalker(std::string_view command) : src_(command) {}

  platform::Result<void> statements(const std::vector<sx::Stmt>& stmts, varTable& table) {
    for (const auto& s : stmts) {
      if (auto r = collectStmt(s, table); !r) return r;
    }
    return {};
  }

  std::vector<ParsedShellCommand> take() { return std::move(commands_); }

 private:
  std::string_view src_;
  std::vector<ParsedShellCommand> commands_;

  std::string sourceText(size_t start, size_t end) const {
    end = std::min(end, src_.size());
    if (start >= end) return {};
    return std::string(src_.substr(start, end - start));
  }

  // The node's trimmed source, or the words re-quoted when the source holds
  // a line feed or a variable reference.
  std::string commandText(size_t start, size_t end, const std::vector<std::string>& words) const {
    const std::string text = platform::TrimSpace(sourceText(start, end));
    // Source text with a reference would hide what runs. For "F=a; rm $F" the text is built from
    // the resolved words rm and a.
    if (text.find('\n') != std::string::npos || astRegexes().variableReference.Match(text)) {
      return shellenv::ShellQuoteArgs(words);
    }
    return text;
  }

  void record(std::vector<std::string> argv, std::vector<ParsedShellEnv> env, std::string text) {
    commands_.push_back(ParsedShellCommand{std::move(argv), std::move(env), {}, std::move(text)});
  }

  platform::Result<void> collectStmt(const sx::Stmt& stmt, varTable& table) {
    std::vector<ParsedShellRedirect> redirects;
    for (const auto& r : stmt.Redirs) {
      if (auto res = walkRedirect(r, table, redirects); !res) return res;
    }
    // Counted after the redirects are walked, because a substitution inside a target may itself
    // record commands, and those must not pass for this statement's own.
    const size_t before = commands_.size();
    if (stmt.Cmd) {
      if (auto r = collectCommand(*stmt.Cmd, table); !r) return r;
    }
    if (commands_.size() > before && !redirects.empty()) {
      // The redirects go to the last command the statement recorded, so in "{ a; b; } > f" it is b
      // that carries f.
      auto& last = commands_.back().Redirects;
      last.insert(last.end(), redirects.begin(), redirects.end());
    } else if (!stmt.Cmd && !redirects.empty()) {
      // A bare "> f" still truncates or creates a file, so it is recorded with an empty argv to
      // keep the target visible to later checks.
      commands_.push_back(ParsedShellCommand{{}, {}, std::move(redirects), sourceText(stmt.Start, stmt.End)});
    }
    return {};
  }

  platform::Result<void> collectCommand(const sx::Command& cmd, varTable& table) {
    // A kind without a case here is refused by the default branch, so new syntax stays blocked
    // until someone handles it.
    switch (cmd.Kind) {
      case sx::CommandKind::Simple: return walkCallExpr(cmd, table);
      case sx::CommandKind::Decl: return walkDeclClause(cmd, table);
      case sx::CommandKind::Test: return walkTestClause(cmd, table);
      case sx::CommandKind::Block: return statements(cmd.Stmts, table);
      case sx::CommandKind::Subshell: {
        // Assignments inside parentheses end with the subshell, so they go to a copy. A brace
        // block runs in the current shell and shares the table.
        varTable copy = table;
        return statements(cmd.Stmts, copy);
      }
      case sx::CommandKind::Binary: return collectBinary(cmd, table);
      case sx::CommandKind::If: return collectIfClause(*cmd.If, table);
      case sx::CommandKind::While: {
        // The condition runs again after each pass of the body.
        markAssignedNames(cmd.Cond, table);
        // Marking must come before the walk. In "x=a; while c; do echo $x; x=b; done" the first
        // pass sees a and later ones b, so x is made unknown and the unquoted $x is refused.
        markAssignedNames(cmd.Stmts, table);
        if (auto r = statements(cmd.Cond, table); !r) return r;
        varTable body = table;
        return statements(cmd.Stmts, body);
      }
      case sx::CommandKind::For: return collectForClause(cmd, table);
      case sx::CommandKind::Time: {
        if (cmd.X) return collectStmt(*cmd.X, table);
        // A bare "time" has no inner statement but still yields a command for the checks that
        // follow.
        record({"time"}, {}, sourceText(cmd.Start, cmd.End));
        return {};
      }
      case sx::CommandKind::Case: return collectCaseClause(cmd, table);
      default: return std::unexpected(tooComplex(sx::KindName(cmd.Kind)));
    }
  }

  platform::Result<void> collectBinary(const sx::Command& cmd, varTable& table) {
    if (cmd.Op == "|" || cmd.Op == "|&") {
      // Each side of a pipe runs in its own subshell, so neither sees the other's assignments and
      // none remain afterwards.
      varTable left = table, right = table;
      if (auto r = collectStmt(*cmd.X, left); !r) return r;
      return collectStmt(*cmd.Y, right);
    }
    if (auto r = collectStmt(*cmd.X, table); !r) return r;
    // The right side of "&&" and "||" may not run: what it assigns holds
    // afterwards only where it agrees with the value it had before.
    varTable right = table;
    if (auto r = collectStmt(*cmd.Y, right); !r) return r;
    // After "X=a; true && X=b" the tables disagree on X, so X is dropped and a later "$X" is
    // refused.
    table = mergedTables(table, right);
    return {};
  }

  platform::Result<void> collectIfClause(const sx::IfClause& clause, varTable& table) {
    // The condition always runs, so its assignments go straight into the shared table and are seen
    // by both branches.
    if (auto r = statements(clause.Cond, table); !r) return r;
    varTable a = table;
    if (auto r = statements(clause.Then, a); !r) return r;
    // Without an else, this copy stands for the path on which the body is skipped. An elif
    // recurses on it and merges its own branches first. If both paths set X to 1, X stays known as
    // 1.
    varTable b = table;
    if (clause.Else) {
      if (clause.Else->HasCond) {
        if (auto r = collectIfClause(*clause.Else, b); !r) return r;
      } else if (auto r = statements(clause.Else->Then, b); !r) {
        return r;
      }
    }
    table = mergedTables(a, b);
    return {};
  }

  platform::Result<void> collectForClause(const sx::Command& cmd, varTable& table) {
    if (cmd.CStyle) return std::unexpected(tooComplex("ArithmeticForLoop"));
    for (const auto& w : cmd.Words) {
      if (auto r = walkWord(&w, table, kArgumentRules); !r) return std::unexpected(r.error());
    }
    // The loop assigns its variable without going through walkAssignment, so the two names
    // restricted there need a check of their own here.
    if (cmd.Name == "IFS" || cmd.Name == "PS4") {
      return std::unexpected(preflightRejection(cmd.Name + " loop variable cannot be statically analyzed"));
    }
    if (!astRegexes().validName.Match(cmd.Name)) return std::unexpected(preflightRejection("invalid variable name"));
    // The value differs per pass, so it is unknown. In the body an unquoted $f or a lone "$f" is
    // refused, while "dir/$f" passes because part of it is known.
    table[cmd.Name] = std::string(kTrackedVarPlaceholder);
    // A later pass of the body sees what an earlier one assigned.
    markAssignedNames(cmd.Stmts, table);
    varTable body = table;
    return statements(cmd.Stmts, body);
  }

  platform::Result<void> collectCaseClause(const sx::Command& cmd, varTable& table) {
    if (auto r = walkWord(cmd.Subject.get(), table, kArgumentRules); !r) return std::unexpected(r.error());
    // Which arm runs is unknown, and in bash an arm ended by ";&" continues into the next one. So
    // the names assigned in all arms become unknown before the first arm is walked.
    for (const auto& item : cmd.Items) markAssignedNames(item.Stmts, table);
    for (const auto& item : cmd.Items) {
      for (const auto& p : item.Patterns) {
        if (auto r = walkWord(&p, table, kArgumentRules); !r) return std::unexpected(r.error());
      }
      varTable copy = table;
      if (auto r = statements(item.Stmts, copy); !r) return r;
    }
    return {};
  }

  // Every name that |stmts| may assign becomes unknown in |table|: for
  // parts that run any number of times or not at all.
  static void markAssignedNames(const std::vector<sx::Stmt>& stmts, varTable& table) {
    std::set<std::string> names;
    collectAssignedNames(stmts, names);
    for (const auto& n : names) table[n] = std::string(kTrackedVarPlaceholder);
  }

  // The three functions from here on the tree gather names generously: too many only makes values
  // unknown, while a missed one would leave a stale value in the table. Substitutions within words
  // are not searched, since what they assign stays in their subshell.
  static void collectAssignedNames(const std::vector<sx::Stmt>& stmts, std::set<std::string>& names) {
    for (const auto& s : stmts) {
      if (s.Cmd) collectAssignedNames(*s.Cmd, names);
    }
  }

  static void collectAssignedNames(const sx::Command& c, std::set<std::string>& names) {
    switch (c.Kind) {
      case sx::CommandKind::Simple:
        // Assignments in front of a command word last only for that command, so they are counted
        // only when no word follows.
        if (c.Words.empty()) {
          for (const auto& a : c.Assigns) names.insert(a.Name);
        } else if (std::any_of(c.Words.begin(), c.Words.end(), isVariableSettingWord)) {
          // read X, printf -v X, unset X, cd ...: every plain word may be a name set.
          for (const auto& w : c.Words) {
            // Option words such as -r enter the set too, but no variable can bear such a name.
            if (w.Parts.size() == 1 && w.Parts[0].Kind == sx::PartKind::Literal) names.insert(w.Parts[0].Text);
          }
          names.insert("PWD");
          names.insert("OLDPWD");
        }
        break;
      case sx::CommandKind::Decl:
        for (const auto& a : c.Args) {
          if (a.Kind == sx::DeclArgKind::Assign) names.insert(a.Assign.Name);
        }
        break;
      case sx::CommandKind::For:
        names.insert(c.Name);
        break;
      default:
        break;
    }
    collectAssignedNames(c.Cond, names);
    collectAssignedNames(c.Stmts, names);
    // These hold the two sides of a binary command and the statement under time.
    for (const sx::Stmt* s : {c.X.get(), c.Y.get()}) {
      if (s && s->Cmd) collectAssignedNames(*s->Cmd, names);
    }
    // Follows the chain of elif and else clauses, each of which is a further IfClause.
    for (const sx::IfClause* ic = c.If.get(); ic; ic = ic->Else.get()) {
      collectAssignedNames(ic->Cond, names);
      collectAssignedNames(ic->Then, names);
    }
    for (const auto& item : c.Items) collectAssignedNames(item.Stmts, names);
  }

  // After a builtin that sets the variables it names, those are unknown;
  // one that would set IFS or PS4 from outside is refused as their
  // assignments are.
  static platform::Result<void> applyVariableSettingBuiltin(const std::vector<std::string>& argv,
                                                           varTable& table) {
    // Wrappers are removed first, so that a builtin behind one is still recognised by its name.
    auto words = semanticArgsAfterWrappers(argv);
    if (!words || words->empty()) return {};
    const std::string& name = (*words)[0];
    if (name == "unset") {
      // Erased instead of marked unknown, so a later reference is refused unless the shell itself
      // provides the name.
      for (size_t i = 1; i < words->size(); ++i) table.erase((*words)[i]);
      return {};
    }
    if (name == "cd" || name == "pushd" || name == "popd") {
      // A value the command gave PWD earlier is stale after a directory change. Once erased, PWD
      // falls back to the shell-provided names and resolves to the placeholder.
      table.erase("PWD");
      table.erase("OLDPWD");
      return {};
    }
    if (!inAstSet(kVariableSettingBuiltins, name)) return {};
    // Every operand that looks like a name is marked, without working out which ones the builtin
    // really sets: printf %s foo makes foo unknown as well. The separate form "-v NAME" is covered
    // the same way.
    for (size_t i = 1; i < words->size(); ++i) {
      std::string_view w = (*words)[i];
      if (w.starts_with("-v") && w.size() > 2) w.remove_prefix(2);  // printf -vNAME
      if (w == "IFS") return std::unexpected(preflightRejection("IFS assignment changes word-splitting"));
      if (w == "PS4") return std::unexpected(preflightRejection("PS4 value is runtime-determined"));
      if (astRegexes().validName.Match(w)) table[std::string(w)] = std::string(kTrackedVarPlaceholder);
    }
    return {};
  }

  platform::Result<void> walkCallExpr(const sx::Command& cmd, varTable& table) {
    std::vector<WalkedAssignment> assigns;
    for (const auto& a : cmd.Assigns) {
      auto w = walkAssignment(a, table);
      if (!w) return std::unexpected(w.error());
      assigns.push_back(std::move(*w));
    }
    // Each assignment as the word name=value, so that the text keeps it.
    std::vector<std::string> assignWords;
    for (const auto& a : assigns) assignWords.push_back(a.name + (a.append ? "+=" : "=") + a.value);
    if (cmd.Words.empty()) {
      // Without a command word the assignments persist in the shell, so later statements must see
      // them.
      for (const auto& a : assigns) applyASTAssignment(table, a.name, a.value, a.append);
      // Recorded so that permission rules must cover the assignment too.
      record({}, {}, commandText(cmd.Start, cmd.End, assignWords));
      return {};
    }
    std::vector<std::string> argv;
    for (const auto& w : cmd.Words) {
      // Each word gives exactly one argv entry. That holds because the argument rules refuse
      // unquoted values that bash would split, glob or drop.
      auto r = walkWord(&w, table, kArgumentRules);
      if (!r) return std::unexpected(r.error());
      argv.push_back(std::move(r->text));
    }
    std::vector<ParsedShellEnv> env;
    // With a command word the assignments go only into its environment. The table stays unchanged,
    // as in bash, where "A=1 echo $A" still prints the earlier A.
    for (const auto& a : assigns) env.push_back({a.name, a.value});
    std::vector<std::string> textWords = assignWords;
    textWords.insert(textWords.end(), argv.begin(), argv.end());
    // Runs after the words are resolved, since they use the values from before the builtin, and
    // before record, which moves argv away.
    if (auto r = applyVariableSettingBuiltin(argv, table); !r) return r;
    record(std::move(argv), std::move(env), commandText(cmd.Start, cmd.End, textWords));
    return {};
  }

  platform::Result<void> walkDeclClause(const sx::Command& cmd, varTable& table) {
    std::vector<std::string> argv{cmd.Variant};
    for (const auto& arg : cmd.Args) {
      if (arg.Kind == sx::DeclArgKind::Assign) {
        auto a = walkAssignment(arg.Assign, table);
        if (!a) return std::unexpected(a.error());
        applyASTAssignment(table, a->name, a->value, a->append);
        argv.push_back(a->name + (a->append ? "+=" : "=") + a->value);
        continue;
      }
      if (arg.Kind == sx::DeclArgKind::Name) {
        // A bare name such as X in "export X" has no value to resolve and leaves the table as it
        // is.
        argv.push_back(arg.Word.Parts[0].Text);
        continue;
      }
      auto r = walkWord(&arg.Word, table, kArgumentRules);
      if (!r) return std::unexpected(r.error());
      const std::string& w = r->text;
      // These flags make namerefs, integers or arrays, so the stored value would differ from the
      // written one: after "declare -i X=1+1" bash holds 2, while the table would hold 1+1.
      if (w.starts_with("-") && w.find_first_of("niaA") != std::string::npos) {
        return std::unexpected(preflightRejection("declare flag changes assignment semantics"));
      }
      if (!w.starts_with("-") && w.find('[') != std::string::npos) {
        return std::unexpected(preflightRejection("declare positional assignment contains array subscript"));
      }
      argv.push_back(w);
    }
    // Built before the call, because record takes argv by move and the order in which call
    // arguments are evaluated is not fixed.
    std::string text = commandText(cmd.Start, cmd.End, argv);
    record(std::move(argv), {}, std::move(text));
    return {};
  }

  // Flattens the expression into words in source order, with parentheses kept so that grouping is
  // not lost. Operands follow the argument rules, so an unquoted unknown variable is refused
  // although bash does not split words here.
  platform::Result<void> walkTestExpr(const sx::TestExpr& e, varTable& table, std::vector<std::string>& out) {
    switch (e.Kind) {
      case sx::TestKind::Binary:
        if (auto r = walkTestExpr(*e.X, table, out); !r) return r;
        out.push_back(e.Op);
        return walkTestExpr(*e.Y, table, out);
      case sx::TestKind::Unary:
        out.push_back(e.Op);
        return walkTestExpr(*e.X, table, out);
      case sx::TestKind::Paren:
        out.push_back("(");
        if (auto r = walkTestExpr(*e.X, table, out); !r) return r;
        out.push_back(")");
        return {};
      case sx::TestKind::Word: {
        auto r = walkWord(&e.Word, table, kArgumentRules);
        if (!r) return std::unexpected(r.error());
        out.push_back(std::move(r->text));
        return {};
      }
    }
    return std::unexpected(tooComplex(sx::KindName(e.Kind)));
  }

  platform::Result<void> walkTestClause(const sx::Command& cmd, varTable& table) {
    // "[[ -f a && -d b ]]" gives [[, -f, a, &&, -d, b; the closing brackets are not added.
    std::vector<std::string> argv{"[["};
    if (!cmd.Expr) return std::unexpected(tooComplex(sx::KindName(cmd.Kind)));
    if (auto r = walkTestExpr(*cmd.Expr, table, argv); !r) return r;
    record(std::move(argv), {}, sourceText(cmd.Start, cmd.End));
    return {};
  }

  // Checks and resolves one assignment without changing the table. The caller decides whether it
  // persists or only enters a command's environment.
  platform::Result<WalkedAssignment> walkAssignment(const sx::Assign& a, varTable& table) {
    const auto& re = astRegexes();
    if (a.Name.empty()) return std::unexpected(preflightRejection("variable assignment without name"));
    if (!re.validName.Match(a.Name)) return std::unexpected(preflightRejection("invalid variable name"));
    if (a.Index || a.Array) return std::unexpected(preflightRejection("array assignment cannot be statically analyzed"));
    std::string value;
    if (a.Value) {
      auto r = walkWord(a.Value.get(), table, kAssignmentValueRules);
      if (!r) return std::unexpected(r.error());
      value = std::move(r->text);
    }
    if (a.Name == "IFS") return std::unexpected(preflightRejection("IFS assignment changes word-splitting"));
    // Bash expands PS4 for every traced command, so a substitution in it would run then. Only
    // ${NAME} references and plain characters pass: '+${LINENO} ' is reduced to '+ ', which fits
    // the set.
    if (a.Name == "PS4") {
      if (a.Append) return std::unexpected(preflightRejection("PS4 append cannot be statically verified"));
      if (containsASTPlaceholder(value)) return std::unexpected(preflightRejection("PS4 value is runtime-determined"));
      if (!re.ps4SafeCharacters.Match(re.ps4BracedReference.ReplaceAllLiteral(value, ""))) {
        return std::unexpected(preflightRejection("PS4 value outside safe charset"));
      }
    }
    // Bash expands a tilde after "=" and after ":" in assignments. The resolved value no longer
    // shows which parts were quoted, so a quoted tilde is refused too.
    if (value.find('~') != std::string::npos) return std::unexpected(preflightRejection("tilde in assignment value"));
    return WalkedAssignment{a.Name, std::move(value), a.Append};
  }

  static void applyASTAssignment(varTable& table, const std::string& name, const std::string& value, bool append) {
    std::string next = value;
    if (append) {
      auto it = table.find(name);
      next = (it == table.end() ? std::string() : it->second) + value;
    }
    // One unknown piece makes the whole value unknown: for A="x$(date)" the table keeps just the
    // placeholder and not the leading x.
    table[name] = containsASTPlaceholder(next) ? std::string(kTrackedVarPlaceholder) : next;
  }

  platform::Result<void> walkRedirect(const sx::Redirect& r, varTable& table,
                                      std::vector<ParsedShellRedirect>& out) {
    if (r.Op == "<<" || r.Op == "<<-") {
      // With a quoted delimiter bash passes the body on literally, so there is nothing to resolve
      // or record.
      if (isQuotedHeredocDelimiter(r.Target)) return {};
      return std::unexpected(preflightRejection("heredoc with unquoted delimiter undergoes shell expansion"));
    }
    if (r.Target.Parts.empty()) return std::unexpected(preflightRejection("redirect without target"));
    // {name}>file stores the descriptor it opens in the variable name.
    if (r.Fd.size() > 2 && r.Fd.front() == '{') {
      // For "{fd}" this cuts off the braces and marks fd, whose number is chosen only at run time.
      table[r.Fd.substr(1, r.Fd.size() - 2)] = std::string(kTrackedVarPlaceholder);
    }
    auto target = walkWord(&r.Target, table, kArgumentRules);
    if (!target) return std::unexpected(target.error());
    // A here-string supplies input text and names no file. Its word is still walked, so that
    // substitutions in it are recorded and unknown parts are refused.
    if (r.Op != "<<<") out.push_back({r.Op, std::move(target->text)});
    return {};
  }

  static bool isQuotedHeredocDelimiter(const sx::Word& w) {
    // Quoting any part of the delimiter is enough for bash to treat the body as literal, hence
    // any_of.
    return std::any_of(w.Parts.begin(), w.Parts.end(), [](const sx::WordPart& p) {
      return p.Kind == sx::PartKind::SingleQuoted || p.Kind == sx::PartKind::DoubleQuoted ||
             (p.Kind == sx::PartKind::Literal && p.Text.find('\\') != std::string::npos);
    });
  }

  platform::Result<ResolvedWord> walkWord(const sx::Word* w, varTable& table, const WordRules& rules) {
    if (!w) return std::unexpected(preflightRejection("null argument"));
    // The test needs the source, because literal parts alone do not show a brace group that spans
    // several parts.
    if (astRegexes().braceExpansion.Match(sourceText(w->Start, w->End))) {
      return std::unexpected(preflightRejection("brace expansion"));
    }
    ResolvedWord out;
    for (const auto& part : w->Parts) {
      auto r = walkWordPart(part, table, rules);
      if (!r) return r;
      out.text += r->text;
      out.dynamic = out.dynamic || r->dynamic;
      out.isStatic = out.isStatic || r->isStatic;
    }
    // A word with no known part could turn out to be any command, option or path, so there is
    // nothing for later checks to judge.
    if (rules.refuseDynamicOnly && out.dynamic && !out.isStatic) return std::unexpected(tooComplex("Word"));
    return out;
  }

  // Walks the inner statements into the same command list, so they come before the command that
  // contains them: echo "at $(date)" records date, then echo. The table is copied because the
  // inner shell cannot change the outer one.
  platform::Result<ResolvedWord> substitution(const sx::WordPart& part, const varTable& table) {
    varTable copy = table;
    if (auto r = statements(part.Stmts, copy); !r) return std::unexpected(r.error());
    return ResolvedWord{std::string(kCmdSubstPlaceholder), true, false};
  }

  platform::Result<ResolvedWord> walkWordPart(const sx::WordPart& part, varTable& table, const WordRules& rules) {
    switch (part.Kind) {
      case sx::PartKind::Literal: {
        // The word bash runs: a backslash outside quotes escapes the next
        // byte, so "e\\val" is eval.
        std::string text;
        for (size_t i = 0; i < part.Text.size(); ++i) {
          // A lone backslash at the very end has nothing to escape and is kept.
          if (part.Text[i] == '\\' && i + 1 < part.Text.size()) ++i;
          text += part.Text[i];
        }
        return ResolvedWord{std::move(text), false, !part.Text.empty()};
      }
      case sx::PartKind::SingleQuoted:
        if (part.Dollar) return std::unexpected(preflightRejection("ANSI-C shell quoting"));
        return ResolvedWord{part.Text, false, true};
      case sx::PartKind::DoubleQuoted:
        if (part.Dollar) return std::unexpected(preflightRejection("translated shell string"));
        return walkDoubleQuoted(part, table);
      // Leniency is passed on because an unquoted expansion is harmless to word boundaries only in
      // an assignment value.
      case sx::PartKind::ParamExp: return resolveParamExpansion(*part.Param, table, rules.lenient);
      case sx::PartKind::CmdSubst:
        if (!rules.allowCmdSubst) return std::unexpected(tooComplex(sx::KindName(part.Kind)));
        return substitution(part, table);
      default: return std::unexpected(tooComplex(sx::KindName(part.Kind)));
    }
  }

  platform::Result<ResolvedWord> walkDoubleQuoted(const sx::WordPart& quoted, varTable& table) {
    ResolvedWord out;
    for (const auto& part : quoted.Parts) {
      ResolvedWord r;
      if (part.Kind == sx::PartKind::Literal) {
        for (size_t i = 0; i < part.Text.size(); ++i) {
          const char c = part.Text[i];
          // Inside double quotes a backslash escapes only these four characters; before any other
          // it remains, so "a\d" keeps both bytes.
          if (c == '\\' && i + 1 < part.Text.size() &&
              std::string_view("$`\"\\").find(part.Text[i + 1]) != std::string_view::npos) {
            r.text += part.Text[++i];
          } else {
            r.text += c;
          }
        }
        r.isStatic = !r.text.empty();
      } else if (part.Kind == sx::PartKind::CmdSubst) {
        auto s = substitution(part, table);
        if (!s) return s;
        r = std::move(*s);
      } else if (part.Kind == sx::PartKind::ParamExp) {
        // Lenient in arguments as well, because a quoted expansion always stays one word, whatever
        // blanks or globs it holds.
        auto p = resolveParamExpansion(*part.Param, table, true);
        if (!p) return p;
        r = std::move(*p);
        r.isStatic = !r.dynamic;
      } else {
        return std::unexpected(tooComplex(sx::KindName(part.Kind)));
      }
      out.text += r.text;
      out.dynamic = out.dynamic || r.dynamic;
      out.isStatic = out.isStatic || r.isStatic;
    }
    // This applies whatever the caller's rules are, so A=$(date) is accepted but A="$(date)" is
    // refused.
    if (out.dynamic && !out.isStatic) return std::unexpected(tooComplex(sx::KindName(quoted.Kind)));
    if (!out.dynamic && !out.isStatic) {
      // Two bytes of source are just the quotes, a genuine empty argument. A longer span that
      // yielded no text is refused, because its content was not accounted for.
      if (quoted.End - quoted.Start <= 2) return out;
      return std::unexpected(tooComplex(sx::KindName(quoted.Kind)));
    }
    return out;
  }

  // Looks in the table first, then, in lenient places only, at the names known without an
  // assignment. Expansions with operators, those for which Plain() is false, are refused before
  // any lookup.
  platform::Result<ResolvedWord> resolveParamExpansion(const sx::ParamExp& pe, const varTable& table, bool lenient) {
    const auto refuse = [] { return std::unexpected(tooComplex(sx::KindName(sx::PartKind::ParamExp))); };
    if (!pe.Plain()) return refuse();
    if (auto it = table.find(pe.Name); it != table.end()) {
      const std::string& v = it->second;
      if (containsASTPlaceholder(v)) {
        if (lenient) return ResolvedWord{std::string(kTrackedVarPlaceholder), true, false};
        return refuse();
      }
      // Unquoted, a value must survive as exactly one word. An empty one would vanish from the
      // arguments, and with F="a b" the command rm $F would get two, so both are refused.
      if (lenient || (!v.empty() && !astRegexes().unsafeUnquoted.Match(v))) return ResolvedWord{v, false, true};
      return refuse();
    }
    // From here on the name has no entry in the table. Outside quotes and assignment values even
    // $HOME is refused, since its value might contain blanks.
    if (!lenient) return refuse();
    if (pe.Name == kCommandPathVariable) return ResolvedWord{std::string(kCommandPathValue), false, true};
    if (inAstSet(kShellProvidedVariables, pe.Name) || inAstSet(kSpecialParameters, pe.Name) ||
        astRegexes().positional.Match(pe.Name)) {
      return ResolvedWord{std::string(kTrackedVarPlaceholder), true, false};
    }
    return refuse();
  }
};

// The order matters: the segment limit and the raw-text checks come before the parser, and the
// semantic checks need the complete command list. The first failing stage decides the refusal. The
// walker views text owned by the parsed command, which outlives it here.
platform::Result<std::vector<ParsedShellCommand>> preflightOf(const ParsedCommand& parsed) {
  const std::string_view command = parsed.Text();
  if (command.empty()) return std::vector<ParsedShellCommand>{};
  if (parsed.Segments().size() > kMaxCommandSegments) {
    return std::unexpected(preflightRejection("too many command segments to analyze safely"));
  }
  if (auto r = validateASTPrechecks(command); !r) return std::unexpected(r.error());
  auto file = syntax::Parse(command);
  if (!file) return std::unexpected(preflightRejection("parse error"));
  if (platform::IsBlank(command)) return std::vector<ParsedShellCommand>{};
  SecurityWalker walker(command);
  // Starts empty, so variables inherited from the environment count as unknown unless they are
  // among the names listed above.
  varTable table;
  if (auto r = walker.statements(file->Stmts, table); !r) return std::unexpected(r.error());
  auto commands = walker.take();
  if (auto r = validateParsedCommandSemantics(commands); !r) return std::unexpected(r.error());
  return commands;
}

}  // namespace

platform::Result<std::vector<ParsedShellCommand>> parseCommandSecurity(std::string_view command) {
  if (command.empty()) return std::vector<ParsedShellCommand>{};
  // The temporary lives until the call returns, and the commands in the result own their strings,
  // so nothing refers back to it.
  return preflightOf(ParsedCommand(command));
}

const platform::Result<std::vector<ParsedShellCommand>>& ParsedCommand::Preflight() const {
  // Concurrent callers wait for a single analysis and then share its result, refusals included.
  // The returned reference is valid as long as this object. If the analysis throws, call_once
  // leaves the flag unset and the next call tries again.
  std::call_once(preflightOnce_, [this] { preflight_.emplace(preflightOf(*this)); });
  return *preflight_;
}

}  // namespace quarn::bash
