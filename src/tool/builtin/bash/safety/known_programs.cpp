// Which programs a Bash command runs, decided in one place by an
// allow-list: a simple command's programs are known only when its command
// word is a literal name that resolves to a program outside every writable
// root and the session's own files, run without the loader, with no operand
// that is code or a script, and not one of the programs that run what a file
// or an argument says. Everything else runs code no rule can read.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <memory>

#include "config/config.h"
#include "platform/env/env.h"
#include "platform/path/path.h"
#include "platform/text/text.h"
#include "tool/builtin/bash/safety/command_parse.h"
#include "tool/builtin/bash/safety/inner_commands.h"
#include "tool/builtin/bash/safety/known_programs_internal.h"
#include "tool/builtin/bash/safety/parsed_command.h"
#include "tool/builtin/bash/safety/path_validation_internal.h"
#include "tool/builtin/bash/safety/path_words.h"
#include "tool/builtin/bash/safety/program_scope.h"
#include "tool/builtin/bash/safety/read_only_internal.h"
#include "tool/builtin/bash/safety/security_internal.h"
#include "tool/builtin/bash/safety/wrapper_scans.h"
#include "tool/builtin/bash/shellenv/shellenv.h"
#include "tool/builtin/bash/syntax/syntax.h"

namespace quarn::bash {

namespace {

namespace sx = syntax;

bool knownNameIn(std::string_view name, std::initializer_list<std::string_view> set) {
  return std::find(set.begin(), set.end(), name) != set.end();
}

// ---- the walk over the syntax tree

// A word's text and how the shell gives it.
struct ProgramWalkWord {
  std::string Text;
  ProgramWordKind Kind = ProgramWordKind::Literal;
};

bool literalHasGlob(std::string_view text) {
  bool open = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\\') {
      ++i;
    } else if (c == '*' || c == '?') {
      return true;
    } else if (c == '[') {
      open = true;
    } else if (c == ']' && open) {
      return true;
    }
  }
  return false;
}

// An unquoted "{a,b}" or "{1..3}" in the word's source.
bool sourceHasBraceList(std::string_view source) {
  QuoteState st;
  for (size_t i = 0; i < source.size(); ++i) {
    const bool plain = !st.InSingle && !st.InDouble && !st.Escaped;
    if (plain && source[i] == '{') {
      const size_t close = source.find('}', i);
      if (close == std::string_view::npos) return false;
      const std::string_view inside = source.substr(i + 1, close - i - 1);
      if (inside.find(',') != std::string_view::npos || inside.find("..") != std::string_view::npos) return true;
    }
    updateQuoteState(st, source[i]);
  }
  return false;
}

// "$HOME" or "${HOME}" as it stands, no operator or subscript.
bool plainHomeExpansion(const sx::WordPart& p) {
  if (p.Kind != sx::PartKind::ParamExp || !p.Param) return false;
  const sx::ParamExp& pe = *p.Param;
  return pe.Name == "HOME" && !pe.Length && !pe.Indirect && !pe.Names && !pe.Index && pe.Op.empty() && !pe.Malformed;
}

// The text names HOME other than to expand it (an assignment, read, for,
// export...): what "$HOME" holds is the command's to decide.
bool sourceNamesHome(std::string_view source) {
  for (size_t at = source.find("HOME"); at != std::string_view::npos; at = source.find("HOME", at + 1)) {
    const bool expanded = (at >= 1 && source[at - 1] == '$') || (at >= 2 && source.substr(at - 2, 2) == "${");
    if (!expanded) return true;
  }
  return false;
}

class ProgramWalker {
 public:
  explicit ProgramWalker(std::string_view source) : src_(source), homeFixed_(!sourceNamesHome(source)) {}

  bool statements(const std::vector<sx::Stmt>& stmts) {
    for (const auto& s : stmts) {
      if (!statement(s)) return false;
    }
    return true;
  }

  CommandPrograms take() { return std::move(out_); }

 private:
  std::string_view src_;
  bool homeFixed_;  // "$HOME" is the home directory the session knows
  CommandPrograms out_;

  std::string source(size_t start, size_t end) const {
    end = std::min(end, src_.size());
    return start < end ? std::string(src_.substr(start, end - start)) : std::string();
  }

  bool statement(const sx::Stmt& s) {
    for (const auto& r : s.Redirs) {
      if (!redirect(r)) return false;
    }
    return !s.Cmd || command(*s.Cmd);
  }

  bool redirect(const sx::Redirect& r) {
    if (r.Op == "<<" || r.Op == "<<-") {
      const bool quoted = std::any_of(r.Target.Parts.begin(), r.Target.Parts.end(), [](const sx::WordPart& p) {
        return p.Kind == sx::PartKind::SingleQuoted || p.Kind == sx::PartKind::DoubleQuoted ||
               (p.Kind == sx::PartKind::Literal && p.Text.find('\\') != std::string::npos);
      });
      if (quoted || !r.Doc) return true;
      // An unquoted body is expanded: a substitution in it runs.
      const std::string body = source(r.Doc->BodyStart, r.Doc->BodyEnd);
      return body.find('`') == std::string::npos && body.find("$(") == std::string::npos &&
             body.find("$[") == std::string::npos;
    }
    ProgramWalkWord target = word(r.Target);
    if (!nested(r.Target)) return false;
    out_.Redirects.push_back({r.Op, std::move(target.Text), target.Kind});
    return true;
  }

  // The substitutions inside a word are commands of their own.
  bool nested(const sx::Word& w) {
    for (const auto& p : w.Parts) {
      if (!nestedPart(p)) return false;
    }
    return true;
  }

  bool nestedPart(const sx::WordPart& p) {
    switch (p.Kind) {
      case sx::PartKind::CmdSubst:
      case sx::PartKind::ProcSubst:
        return statements(p.Stmts);
      case sx::PartKind::DoubleQuoted:
        for (const auto& inner : p.Parts) {
          if (!nestedPart(inner)) return false;
        }
        return true;
      case sx::PartKind::ParamExp: {
        const sx::ParamExp& pe = *p.Param;
        // A subscript and a slice are arithmetic, "@P" expands its value as
        // a prompt: each may run what the value holds.
        if (pe.Index || pe.Op == "@" || pe.Op == ":") return false;
        return !pe.Arg || nested(*pe.Arg);
      }
      case sx::PartKind::ArithExp:
        return false;
      default:
        return true;
    }
  }

  ProgramWalkWord word(const sx::Word& w) const {
    const std::string raw = source(w.Start, w.End);
    bool dynamic = sourceHasBraceList(raw), glob = false, home = false;
    std::string text, pattern;
    auto quotedChar = [&](char c) {
      text += c;
      if (std::string_view("*?[]\\").find(c) != std::string_view::npos) pattern += '\\';
      pattern += c;
    };
    // The literal parts inside double quotes from |from| on; false at an expansion.
    auto doubleQuoted = [&](const std::vector<sx::WordPart>& parts, size_t from) {
      for (size_t j = from; j < parts.size(); ++j) {
        if (parts[j].Kind != sx::PartKind::Literal) return false;
        const std::string& t = parts[j].Text;
        for (size_t i = 0; i < t.size(); ++i) {
          if (t[i] == '\\' && i + 1 < t.size() && std::string_view("$`\"\\\n").find(t[i + 1]) != std::string_view::npos) {
            ++i;
          }
          quotedChar(t[i]);
        }
      }
      return true;
    };
    for (size_t k = 0; k < w.Parts.size() && !dynamic; ++k) {
      const sx::WordPart& p = w.Parts[k];
      // A leading "$HOME" reads as "~" does.
      const sx::WordPart* lead = p.Kind == sx::PartKind::DoubleQuoted && !p.Dollar && !p.Parts.empty() ? &p.Parts[0] : &p;
      if (k == 0 && homeFixed_ && plainHomeExpansion(*lead)) {
        home = true;
        text += '~';
        pattern += '~';
        if (lead != &p) dynamic = !doubleQuoted(p.Parts, 1);
        continue;
      }
      switch (p.Kind) {
        case sx::PartKind::Literal: {
          size_t i = 0;
          if (k == 0 && p.Text.starts_with("~")) {
            // "~" and "~/..." are the home directory; "~+", "~-" and "~user"
            // are other directories the shell picks.
            if (p.Text.size() > 1 && p.Text[1] != '/') {
              dynamic = true;
              break;
            }
            home = true;
          }
          glob = glob || literalHasGlob(p.Text);
          for (; i < p.Text.size(); ++i) {
            if (p.Text[i] == '\\' && i + 1 < p.Text.size()) {
              pattern += p.Text[i];
              ++i;
            }
            text += p.Text[i];
            pattern += p.Text[i];
          }
          break;
        }
        case sx::PartKind::SingleQuoted:
          if (p.Dollar) dynamic = true;
          for (char c : p.Text) quotedChar(c);
          break;
        case sx::PartKind::DoubleQuoted:
          dynamic = p.Dollar || !doubleQuoted(p.Parts, 0);
          break;
        default:
          dynamic = true;
      }
    }
    // What the process's own links lead to depends on the process that
    // opens them, not on the one that judges.
    if (!dynamic && (text.starts_with("/proc/self/") || text.starts_with("/proc/thread-self/"))) dynamic = true;
    if (dynamic) return {raw, ProgramWordKind::Dynamic};
    if (glob) return {std::move(pattern), ProgramWordKind::Pattern};
    return {std::move(text), home ? ProgramWordKind::Home : ProgramWordKind::Literal};
  }

  bool assignment(const sx::Assign& a) {
    if (variableRunsPrograms(a.Name) || a.Index) return false;
    if (a.Value && !nested(*a.Value)) return false;
    for (const auto& e : a.Elems) {
      if (!nested(e)) return false;
    }
    return true;
  }

  void record(std::vector<ProgramWalkWord> words, size_t start, size_t end) {
    ProgramCall call;
    for (auto& w : words) {
      call.Words.push_back(std::move(w.Text));
      call.Kinds.push_back(w.Kind);
    }
    if (!call.Words.empty() && knownNameIn(call.Words[0], {"cd", "pushd", "popd"})) out_.ChangesDirectory = true;
    call.Text = platform::TrimSpace(source(start, end));
    out_.Calls.push_back(std::move(call));
  }

  bool words(const std::vector<sx::Word>& list, std::vector<ProgramWalkWord>& into) {
    for (const auto& w : list) {
      if (!nested(w)) return false;
      into.push_back(word(w));
    }
    return true;
  }

  bool testExpr(const sx::TestExpr* e) {
    if (!e) return true;
    if (e->Kind == sx::TestKind::Word) return nested(e->Word);
    // Arithmetic comparisons evaluate their operands: only integers are plain.
    if (knownNameIn(e->Op, {"-eq", "-ne", "-lt", "-le", "-gt", "-ge"})) {
      for (const sx::TestExpr* side : {e->X.get(), e->Y.get()}) {
        if (!side || side->Kind != sx::TestKind::Word) return false;
        const ProgramWalkWord w = word(side->Word);
        if (w.Kind != ProgramWordKind::Literal || w.Text.empty() ||
            std::string_view(w.Text).substr(w.Text[0] == '-' ? 1 : 0).find_first_not_of("0123456789") !=
                std::string_view::npos) {
          return false;
        }
      }
    }
    return testExpr(e->X.get()) && testExpr(e->Y.get());
  }

  bool ifClause(const sx::IfClause* c) {
    if (!c) return true;
    return statements(c->Cond) && statements(c->Then) && ifClause(c->Else.get());
  }

  bool command(const sx::Command& c) {
    switch (c.Kind) {
      case sx::CommandKind::Simple: {
        for (const auto& a : c.Assigns) {
          if (!assignment(a)) return false;
        }
        std::vector<ProgramWalkWord> list;
        if (!words(c.Words, list)) return false;
        if (!list.empty()) record(std::move(list), c.Start, c.End);
        return true;
      }
      case sx::CommandKind::Decl: {
        std::vector<ProgramWalkWord> list{{c.Variant, ProgramWordKind::Literal}};
        for (const auto& arg : c.Args) {
          if (arg.Kind == sx::DeclArgKind::Assign) {
            if (!assignment(arg.Assign)) return false;
            ProgramWalkWord value = arg.Assign.Value ? word(*arg.Assign.Value) : ProgramWalkWord{};
            list.push_back({arg.Assign.Name + "=" + value.Text, value.Kind});
            continue;
          }
          if (!nested(arg.Word)) return false;
          ProgramWalkWord w = word(arg.Word);
          // A name reference, an integer or an array changes what later
          // assignments do.
          if (w.Text.starts_with("-") && w.Text.find_first_of("niaA") != std::string::npos) return false;
          list.push_back(std::move(w));
        }
        record(std::move(list), c.Start, c.End);
        return true;
      }
      case sx::CommandKind::Test:
        return testExpr(c.Expr.get());
      case sx::CommandKind::Block:
      case sx::CommandKind::Subshell:
        return statements(c.Stmts);
      case sx::CommandKind::Binary:
        return (!c.X || statement(*c.X)) && (!c.Y || statement(*c.Y));
      case sx::CommandKind::If:
        return ifClause(c.If.get());
      case sx::CommandKind::While:
        return statements(c.Cond) && statements(c.Stmts);
      case sx::CommandKind::For: {
        if (c.CStyle || variableRunsPrograms(c.Name)) return false;
        std::vector<ProgramWalkWord> ignored;
        return words(c.Words, ignored) && statements(c.Stmts);
      }
      case sx::CommandKind::Time:
        return !c.X || statement(*c.X);
      case sx::CommandKind::Case: {
        if (c.Subject && !nested(*c.Subject)) return false;
        for (const auto& item : c.Items) {
          for (const auto& p : item.Patterns) {
            if (!nested(p)) return false;
          }
          if (!statements(item.Stmts)) return false;
        }
        return true;
      }
      default:
        // Function definitions, arithmetic, let and coprocesses.
        return false;
    }
  }
};

// ---- resolution

bool withinAnyRoot(std::string_view path, const std::vector<std::string>& roots) {
  for (const std::string& root : roots) {
    if (platform::IsBlank(root)) continue;
    const std::string clean = platform::Clean(root);
    if (shellenv::PathWithinDirectory(path, clean) ||
        shellenv::PathWithinDirectory(path, shellenv::RealPathOrClean(clean))) {
      return true;
    }
  }
  return false;
}

// Builtins bash runs itself whatever PATH holds, and which run nothing they
// are handed (those that do are refused by the preflight's semantic checks
// or read as inner commands).
bool isPlainBuiltin(std::string_view name) {
  return knownNameIn(name, {":", "true", "false", "echo", "printf", "cd", "pushd", "popd", "dirs", "pwd", "export",
                            "unset", "set", "shift", "exit", "return", "break", "continue", "read", "test", "[",
                            "wait", "jobs", "kill", "type", "umask", "ulimit", "times", "getopts", "local",
                            "declare", "typeset", "readonly", "shopt", "history", "help", "logout", "disown",
                            "suspend", "caller", "unalias", "bg", "fg"});
}

// The dynamic loader runs whatever program its operand names.
bool isLoaderName(std::string_view base) {
  if (base.starts_with("ld.so")) return true;
  if (!base.starts_with("ld-")) return false;
  const size_t so = base.find(".so");
  return so != std::string_view::npos &&
         (so + 3 == base.size() || base[so + 3] == '.');
}

// Timestamps may be as coarse as two seconds.
constexpr int64_t kTimestampSlackNs = 2'000'000'000;

// The file (not followed when a link) changed at or after |sinceNs|: it was
// written, copied, linked, moved or made executable since.
bool changedSince(const std::string& path, int64_t sinceNs) {
  if (sinceNs <= 0) return false;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return true;
  const int64_t changed = static_cast<int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec;
  return changed >= sinceNs - kTimestampSlackNs;
}

struct KnownProgramContext {
  const ProgramScope& Scope;
  const std::vector<std::string>& Written;  // files the same command writes, absolute
  bool ChangesDirectory = false;
};

// The file |name| runs, when it resolves to a program the session did not
// write: outside every writable root and the session's own files, by its
// path and by where its links lead.
std::optional<std::string> resolveKnownProgram(std::string_view name, const KnownProgramContext& k) {
  const ProgramScope& scope = k.Scope;
  std::string path;
  if (name.find('/') != std::string_view::npos) {
    if (!name.starts_with("/") && k.ChangesDirectory) return std::nullopt;
    path = name.starts_with("/") ? platform::Clean(name) : platform::Clean(platform::Join(scope.WorkingDirectory, name));
    if (!shellenv::IsExecutableFile(path)) return std::nullopt;
  } else {
    for (size_t start = 0; start <= scope.SearchPath.size();) {
      size_t end = scope.SearchPath.find(':', start);
      if (end == std::string::npos) end = scope.SearchPath.size();
      std::string dir = scope.SearchPath.substr(start, end - start);
      start = end + 1;
      // An empty or relative entry is looked up where the command stands.
      if (dir.empty() || !dir.starts_with("/")) {
        if (k.ChangesDirectory) return std::nullopt;
        dir = platform::Join(scope.WorkingDirectory, dir.empty() ? "." : dir);
      }
      const std::string candidate = platform::Clean(platform::Join(dir, name));
      if (shellenv::IsExecutableFile(candidate)) {
        path = candidate;
        break;
      }
    }
    if (path.empty()) return std::nullopt;
  }
  const std::string real = shellenv::RealPathOrClean(path);
  for (const std::string& p : {path, real}) {
    if (withinAnyRoot(p, scope.WritableRoots) || withinAnyRoot(p, scope.SessionRoots)) return std::nullopt;
    if (changedSince(p, scope.ChangedSinceNs)) return std::nullopt;
  }
  if (isLoaderName(platform::Base(path)) || isLoaderName(platform::Base(real))) return std::nullopt;
  return real;
}

// |name| is a file the same command writes (by its path or, for a name
// looked up in PATH, by its base name).
bool writtenBySameCommand(std::string_view name, const KnownProgramContext& k) {
  const std::string base = platform::Base(name);
  for (const std::string& w : k.Written) {
    if (platform::Base(w) == base) return true;
  }
  return false;
}

// Runners of project files and arguments, and the subcommands (or
// options, "" for none at all) that only report.
struct ProjectRunnerRow {
  std::initializer_list<std::string_view> Names;
  std::initializer_list<std::string_view> Harmless;
};

const std::array<ProjectRunnerRow, 9>& projectRunnerRows() {
  static const std::array<ProjectRunnerRow, 9> rows = {{
      {{"npm", "pnpm"},
       {"", "--version", "-v", "--help", "-h", "help", "view", "info", "show", "v", "ls", "list", "ll", "la",
        "outdated", "search", "whoami", "ping", "root", "prefix", "bin", "explain", "why"}},
      // These read a file of the project (a plugin, a build script, a
      // configuration that names a program) on every run.
      {{"yarn", "bun", "composer", "bundle", "bundler", "direnv", "xargs", "parallel", "run-parts", "nix-shell",
        "nix-build", "nix", "vagrant", "terraform", "tofu", "terragrunt", "pulumi", "ansible-playbook"},
       {}},
      {{"gradle", "gradlew", "mvn", "mvnw", "ant", "sbt", "lein", "rake", "thor", "just", "task", "mage", "invoke",
        "fab", "doit", "tox", "nox", "pytest", "py.test", "jest", "mocha", "vitest", "karma", "phpunit", "rspec",
        "cucumber", "behave", "pre-commit", "lefthook", "husky", "ninja", "samu", "meson", "scons", "waf", "bazel",
        "bazelisk", "buck", "buck2", "pants", "swift", "zig", "dotnet", "mix", "rebar3", "cabal", "stack", "dune",
        "xcodebuild", "cmake", "ctest", "cpack", "tsc", "webpack", "vite", "rollup", "esbuild", "turbo", "nx",
        "lerna", "grunt", "gulp", "ruby-build"},
       {"--version", "--help"}},
      {{"cargo"},
       {"", "--version", "-V", "version", "help", "--help", "-h", "metadata", "tree", "search", "locate-project",
        "pkgid", "verify-project", "read-manifest", "--list"}},
      {{"go"}, {"", "version", "env", "help", "list", "doc", "fmt", "vet", "build", "install", "mod", "get", "clean",
                "work", "--help", "-h"}},
      {{"pip", "pip3", "pipx", "uv", "poetry", "pipenv", "pdm", "hatch", "rye", "conda", "mamba", "micromamba"},
       {"--version", "-V", "version", "help", "--help", "-h", "list", "show", "freeze", "check", "search",
        "inspect", "index"}},
      {{"deno"}, {"--version", "-V", "help", "--help", "-h", "info", "doc", "fmt", "lint", "check"}},
      {{"gem"}, {"--version", "-v", "help", "list", "env", "info", "search", "query", "contents", "which", "spec",
                 "specification"}},
      {{"docker", "podman", "nerdctl"},
       {"", "--version", "-v", "version", "help", "--help", "info", "ps", "images", "inspect", "logs",
        "stats", "top", "port", "diff", "history", "search", "network", "volume", "system", "context", "login",
        "logout", "pull", "push", "tag", "rmi", "rm", "stop", "kill", "start", "restart", "pause", "unpause",
        "events", "version"}},
  }};
  return rows;
}

// Whether |words| (the name its base name) runs a project's files or its
// arguments as programs: a runner outside its reporting subcommands, find
// with an action, an interpreter's module.
bool runsNamedFilesOrArguments(std::span<const std::string> words) {
  const std::string name = platform::Base(words[0]);
  if (name == "find") {
    for (const auto& w : words.subspan(1)) {
      if (knownNameIn(w, {"-exec", "-execdir", "-ok", "-okdir"})) return true;
    }
    return false;
  }
  // An option naming a program to run makes the command run it, and
  // "env -w" stores such an option for every later run of the same tool.
  if (name == "go") {
    if (words.size() > 2 && words[1] == "env" &&
        std::any_of(words.begin() + 2, words.end(), [](const std::string& w) { return knownNameIn(w, {"-w", "-u"}); })) {
      return true;
    }
    for (const auto& w : words.subspan(1)) {
      const std::string_view flag = std::string_view(w).substr(w.starts_with("--") ? 1 : 0);
      for (std::string_view runs : {"-toolexec", "-vettool", "-exec", "-ldflags", "-gccgoflags"}) {
        if (flag.starts_with(runs)) return true;
      }
    }
  }
  for (const ProjectRunnerRow& row : projectRunnerRows()) {
    if (!knownNameIn(name, row.Names)) continue;
    std::string_view sub;
    for (const auto& w : words.subspan(1)) {
      if (w.starts_with("-") && !knownNameIn(w, row.Harmless)) continue;
      sub = w;
      break;
    }
    return !knownNameIn(sub, row.Harmless);
  }
  return false;
}

// git reads its repository's configuration and runs its hooks: a program
// key there, or a hook for a command that may run one, is code no rule read.
bool gitKnown(std::span<const std::string> words, const KnownProgramContext& k) {
  std::vector<std::string> dirs{k.Scope.WorkingDirectory};
  for (size_t i = 1; i + 1 < words.size() && words[i].starts_with("-"); ++i) {
    if (words[i] == "-C") {
      if (k.ChangesDirectory && !words[i + 1].starts_with("/")) return false;
      dirs.push_back(resolveShellPath(words[i + 1], k.Scope.WorkingDirectory));
      ++i;
    } else if (knownNameIn(words[i], {"--git-dir", "--work-tree", "-c"})) {
      ++i;
    }
  }
  for (const std::string& dir : dirs) {
    if (repositoryConfigRunsPrograms(dir)) return false;
    if (repositoryHasHooks(dir)) {
      std::vector<std::string> segment(words.begin(), words.end());
      segment[0] = "git";
      if (!validateReadOnlyInvocation(shellenv::ShellQuoteArgs(segment), segment)) return false;
    }
  }
  return true;
}

constexpr int kMaxKnownDepth = 4;
constexpr std::array<std::string_view, 13> kKnownWrappers = {"env",      "stdbuf", "nice",  "time",  "nohup",
                                                             "timeout",  "setsid", "unbuffer", "doas", "ionice",
                                                             "chrt",     "taskset", "flock"};

bool callKnown(const ProgramCall& call, const KnownProgramContext& k, int depth) {
  const std::vector<std::string>& words = call.Words;
  if (wordsAssignProgramVariable(words)) return false;
  for (size_t pos = 0; pos < words.size();) {
    if (!call.literal(pos)) return false;
    const std::string& name = words[pos];
    if (name == "command") {
      // "command -v" and "-V" only tell what a name is; otherwise the next
      // word runs, past functions and aliases.
      size_t next = pos + 1;
      for (; next < words.size() && words[next].starts_with("-") && words[next] != "--"; ++next) {
        if (!call.literal(next)) return false;
        if (words[next].find_first_of("vV") != std::string::npos) return true;
      }
      if (next < words.size() && words[next] == "--") ++next;
      if (next >= words.size()) return true;
      pos = next;
      continue;
    }
    std::vector<std::string> tail(words.begin() + static_cast<ptrdiff_t>(pos), words.end());
    const std::string base = platform::Base(name);
    if (runsNamedFilesOrArguments(tail)) return false;
    const InnerCommands inner = innerCommandTexts(tail);
    if (inner.Opaque || !inner.ScriptFiles.empty()) return false;
    for (const std::string& script : inner.Scripts) {
      // The inner shell expands what the outer one left alone.
      if (depth >= kMaxKnownDepth || script.find_first_of("$`") != std::string::npos ||
          containsASTPlaceholder(script)) {
        return false;
      }
      if (!commandProgramsKnown(ParsedCommand(script, k.Scope), depth + 1)) return false;
    }
    if (name.find('/') == std::string::npos && isPlainBuiltin(name)) return true;
    if (!resolveKnownProgram(name, k) || writtenBySameCommand(name, k)) return false;
    if (base == "git" && !gitKnown(tail, k)) return false;
    if (std::find(kKnownWrappers.begin(), kKnownWrappers.end(), base) == kKnownWrappers.end()) return true;
    tail[0] = base;
    const int next = executionWrapperCommandIndex(tail);
    if (next > 0) {
      // env can run its command elsewhere.
      if (base == "env") {
        for (int i = 1; i < next; ++i) {
          if (tail[static_cast<size_t>(i)] == "-C" || tail[static_cast<size_t>(i)].starts_with("--chdir")) return false;
        }
      }
      pos += static_cast<size_t>(next);
      continue;
    }
    // A wrapper with nothing to run, or with words it cannot be read past.
    for (size_t i = 1; i < tail.size(); ++i) {
      if (!tail[i].starts_with("-") && !(base == "env" && isShellAssignmentWord(tail[i]))) return false;
    }
    return true;
  }
  return true;
}

// The preflight's semantic checks of the calls: builtins that evaluate
// code, shell keywords as names, subscripts in name operands and the like.
bool semanticsPass(const CommandPrograms& programs) {
  std::vector<ParsedShellCommand> records;
  for (const ProgramCall& call : programs.Calls) {
    ParsedShellCommand c;
    for (size_t i = 0; i < call.Words.size(); ++i) {
      c.Argv.push_back(call.Kinds[i] == ProgramWordKind::Dynamic ? std::string(kCmdSubstPlaceholder) : call.Words[i]);
    }
    c.Text = call.Text;
    records.push_back(std::move(c));
  }
  for (const ProgramRedirect& r : programs.Redirects) {
    ParsedShellCommand c;
    c.Argv.emplace_back(":");
    c.Redirects.push_back({r.Op, r.Kind == ProgramWordKind::Dynamic ? std::string(kCmdSubstPlaceholder) : r.Target});
    records.push_back(std::move(c));
  }
  return validateParsedCommandSemantics(records).has_value();
}

}  // namespace

// ---- exported

std::vector<std::string> TemporaryRoots() {
  std::vector<std::string> out;
  if (auto tmp = platform::Getenv("TMPDIR"); tmp && tmp->starts_with("/")) out.push_back(platform::Clean(*tmp));
  for (std::string_view d : {"/tmp", "/var/tmp", "/dev/shm"}) out.emplace_back(d);
  return out;
}

namespace {
const int64_t kProcessStartNs = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                    std::chrono::system_clock::now().time_since_epoch())
                                    .count();
}  // namespace

int64_t ProcessStartNs() { return kProcessStartNs; }

ProgramScope ProcessProgramScope() {
  ProgramScope scope;
  scope.ChangedSinceNs = kProcessStartNs;
  scope.WorkingDirectory = platform::Abs(".").value_or("/");
  scope.WritableRoots = TemporaryRoots();
  scope.WritableRoots.push_back(scope.WorkingDirectory);
  scope.SessionRoots.push_back(config::Resolve(""));
  scope.SearchPath = platform::GetenvOr("PATH", "/usr/bin:/bin");
  return scope;
}

bool variableRunsPrograms(std::string_view name) {
  static constexpr std::array<std::string_view, 73> kNames = {
      "PATH", "BASH_ENV", "ENV", "LD_PRELOAD", "LD_LIBRARY_PATH", "LD_AUDIT", "GIT_SSH", "GIT_SSH_COMMAND",
      "GIT_EXTERNAL_DIFF", "GIT_PAGER", "PAGER", "MANPAGER", "SYSTEMD_PAGER", "EDITOR", "VISUAL", "GIT_EDITOR",
      "GIT_SEQUENCE_EDITOR", "LESSOPEN", "LESSCLOSE", "GIT_ASKPASS", "SSH_ASKPASS", "SUDO_ASKPASS",
      "GIT_PROXY_COMMAND", "RSYNC_RSH", "PERL5OPT", "PERL5LIB", "PERLLIB", "PYTHONSTARTUP", "PYTHONPATH",
      "PYTHONHOME", "NODE_OPTIONS", "NODE_PATH", "RUBYOPT", "RUBYLIB", "PROMPT_COMMAND", "BROWSER", "GIT_EXEC_PATH",
      "GIT_TEMPLATE_DIR", "GIT_DIR", "GIT_WORK_TREE", "GIT_CONFIG", "GIT_CONFIG_GLOBAL", "GIT_CONFIG_SYSTEM",
      "GIT_CONFIG_PARAMETERS", "GIT_CONFIG_COUNT", "MAKEFLAGS", "MAKEFILES", "SHELL", "TAR_OPTIONS", "IFS",
      // Where programs find their configuration, modules and prompts.
      "HOME", "XDG_CONFIG_HOME", "ZDOTDIR", "GCONV_PATH", "BASH_LOADABLES_PATH", "PS0", "PS1", "PS2", "PS4",
      "JAVA_TOOL_OPTIONS", "_JAVA_OPTIONS", "JDK_JAVA_OPTIONS",
      // The compilers and flags a build starts.
      "CC", "CXX", "GOFLAGS", "GOENV", "GOTOOLCHAIN", "CGO_CFLAGS", "CGO_CPPFLAGS", "CGO_CXXFLAGS", "CGO_LDFLAGS",
      "CGO_FFLAGS", "PKG_CONFIG"};
  for (auto n : kNames) {
    if (n == name) return true;
  }
  return name.starts_with("GIT_CONFIG_KEY_") || name.starts_with("GIT_CONFIG_VALUE_") || name.starts_with("BASH_FUNC_");
}

bool isShellAssignmentWord(std::string_view word) {
  auto start = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
  if (word.empty() || !start(word[0])) return false;
  size_t i = 1;
  while (i < word.size() && (start(word[i]) || (word[i] >= '0' && word[i] <= '9'))) ++i;
  if (i < word.size() && word[i] == '[') {
    i = word.find(']', i);
    if (i == std::string_view::npos) return false;
    ++i;
  }
  if (i < word.size() && word[i] == '+') ++i;
  return i < word.size() && word[i] == '=';
}

bool wordsAssignProgramVariable(std::span<const std::string> words) {
  auto assigned = [](std::string_view w) {
    return isShellAssignmentWord(w) && variableRunsPrograms(w.substr(0, w.find_first_of("[+=")));
  };
  size_t i = 0;
  while (i < words.size() && isShellAssignmentWord(words[i])) {
    if (assigned(words[i])) return true;
    ++i;
  }
  if (i >= words.size()) return false;
  const std::string name = platform::Base(words[i]);
  // Builtins that store into the variables their operands name.
  if (knownNameIn(name, {"read", "getopts", "printf"})) {
    for (size_t j = i + 1; j < words.size(); ++j) {
      std::string_view target = words[j];
      if (name == "printf") {
        // Only "-v NAME" or "-vNAME" stores; the rest is printed.
        if (!target.starts_with("-v")) continue;
        target = target.size() > 2 ? target.substr(2) : (j + 1 < words.size() ? std::string_view(words[j + 1]) : "");
      }
      if (variableRunsPrograms(target)) return true;
    }
    return false;
  }
  if (!knownNameIn(name, {"env", "export", "declare", "typeset", "local", "readonly"})) return false;
  for (size_t j = i + 1; j < words.size(); ++j) {
    if (assigned(words[j])) return true;
  }
  return false;
}

CommandPrograms commandPrograms(std::string_view command) {
  auto file = syntax::Parse(command);
  if (!file) return {};
  ProgramWalker walker(command);
  const bool readable = walker.statements(file->Stmts);
  CommandPrograms out = walker.take();
  out.Readable = readable;
  return out;
}

bool commandProgramsKnown(const ParsedCommand& command, int depth) {
  const CommandPrograms& programs = command.Programs();
  if (!programs.Readable || !semanticsPass(programs)) return false;
  const std::vector<std::string> written = commandWrittenFiles(command, command.Scope().WorkingDirectory);
  const KnownProgramContext k{command.Scope(), written, programs.ChangesDirectory};
  return std::all_of(programs.Calls.begin(), programs.Calls.end(),
                     [&](const ProgramCall& call) { return callKnown(call, k, depth); });
}

const ProgramScope& ParsedCommand::Scope() const {
  std::call_once(scopeOnce_, [this] {
    if (!scope_) scope_ = ProcessProgramScope();
  });
  return *scope_;
}

const CommandPrograms& ParsedCommand::Programs() const {
  std::call_once(programsOnce_, [this] { programs_ = std::make_shared<const CommandPrograms>(commandPrograms(text_)); });
  return *programs_;
}

bool ParsedCommand::ProgramsKnown() const {
  std::call_once(knownOnce_, [this] { known_ = commandProgramsKnown(*this, 0); });
  return known_;
}

}  // namespace quarn::bash
