/*
 * Runs command strings through the preflight parser and compares what comes back with a compact
 * text form. A command is either split into records, each with its text, arguments, environment
 * and redirections, or refused with a reason. The tables hold pairs of command and expected form,
 * which expectOutcomes passes through outcome one by one. Separate tests call the lower-level
 * helpers directly: wrapper scanning, brace masking, placeholder detection and device path
 * matching. The commands are parsed and never executed, so destructive ones can stand in the
 * tables.
 */
#include "tool/builtin/bash/safety/security.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tool/builtin/bash/safety/security_internal.h"
#include "tool/builtin/bash/safety/wrapper_scans.h"

namespace quarn::bash {
namespace {

using Strings = std::vector<std::string>;

// outcome cuts this prefix off, so the tables hold just the reason; the full message is checked
// once, at the end of SegmentGuardAndPrechecks.
const std::string kPrefix(kPreflightRejectPrefix);

// The records as "text=[argv...]" with env and redirections, joined by " ; ",
// or the refusal's reason.
std::string outcome(const std::string& command) {
  auto r = parseCommandSecurity(command);
  if (!r) {
    const std::string& m = r.error().message();
    // An error without the prefix is shown with "!!" instead of "!", so a failure of another kind
    // cannot pass for an expected refusal.
    return m.starts_with(kPrefix) ? "! " + m.substr(kPrefix.size()) : "!! " + m;
  }
  std::string out;
  for (const auto& c : *r) {
    if (!out.empty()) out += " ; ";
    out += c.Text + "=[";
    // The separator goes before each argument but the first, which keeps an empty argument
    // visible: echo "" becomes [echo|], not [echo].
    for (size_t i = 0; i < c.Argv.size(); ++i) out += (i ? "|" : "") + c.Argv[i];
    out += "]";
    for (const auto& e : c.EnvVars) out += " env:" + e.Name + "=" + e.Value;
    // The operator is printed without a descriptor number, so "ls > a 2> b" reads ">a >b" and a
    // wrong descriptor would not show up here.
    for (const auto& d : c.Redirects) out += " " + d.Op + d.Target;
  }
  return out;
}

struct Case {
  std::string command, want;
};

void expectOutcomes(const std::vector<Case>& cases) {
  // The command is streamed into the failure message because a whole table shares this one
  // assertion.
  for (const auto& c : cases) EXPECT_EQ(outcome(c.command), c.want) << c.command;
}

// Covers how values flow between commands. A literal assignment is remembered and put in place, so
// "X=1; echo $X" records the argument 1. A value with a blank, such as 'a b', is refused when used
// unquoted, since the shell would split it. A value known only at run time is accepted inside a
// quoted string that has other text, where __TRACKED_VAR__ stands for it: "dir: $HOME" passes,
// while $HOME bare or alone in quotes is refused. An assignment placed before a command lasts for
// that command and is not remembered afterwards.
TEST(ShellPreflightTest, RecordsOfTheWalk) {
  // After a branch, a value survives if each way through leaves the same one. X=1 in both arms of
  // an if is known afterwards, but without the else it is not. "true || X=1" loses X, while "X=1;
  // true && X=1" keeps it, because X is 1 either way. Assignments in a subshell or a pipeline do
  // not reach later commands. A redirection on a group lands on its last record, as in "{ a; b; }
  // > f", and one without a command gives a record with no arguments.
  expectOutcomes({
      {"", ""},
      {"   ", ""},
      {"ls -la", "ls -la=[ls|-la]"},
      {"cd /tmp && ls", "cd /tmp=[cd|/tmp] ; ls=[ls]"},
      {"X=1; echo $X", "X=1=[] ; echo 1=[echo|1]"},
      {"X='a b'; echo $X", "! unhandled shell syntax: ParameterExpansion"},
      {"echo $HOME", "! unhandled shell syntax: ParameterExpansion"},
      {"echo \"dir: $HOME\"", "echo 'dir: __TRACKED_VAR__'=[echo|dir: __TRACKED_VAR__]"},
      {"echo \"$HOME\"", "! unhandled shell syntax: DoubleQuoted"},
      {"X=$(date); echo t=$X", "! unhandled shell syntax: ParameterExpansion"},
      {"X=$(date); echo \"t=$X\"", "date=[date] ; X=$(date)=[] ; echo t=__TRACKED_VAR__=[echo|t=__TRACKED_VAR__]"},
      {"echo $(date)", "! unhandled shell syntax: CommandSubstitution"},
      {"cat <<'EOF'\nx\nEOF", "cat=[cat]"},
      {"cat <<EOF\nx\nEOF", "! heredoc with unquoted delimiter undergoes shell expansion"},
      {"cat <<EOF\n$(id)\nEOF", "! heredoc with unquoted delimiter undergoes shell expansion"},
      {"cat <<\\EOF\nx\nEOF", "cat=[cat]"},
      {"echo {a,b}", "! brace expansion"},
      {"echo '{a,b}'", "! brace expansion"},
      {"echo {a,'b'}", "! brace with quote character"},
      {"echo {a} a,b", "echo {a} a,b=[echo|{a}|a,b]"},
      {"echo $'x'", "! ANSI-C shell quoting"},
      {"echo $\"x\"", "! translated shell string"},
      {"f() { ls; }", "! unhandled shell syntax: FunctionDefinition"},
      {"(( i++ ))", "! unhandled shell syntax: ArithmeticCommand"},
      {"echo $((i++))", "! unhandled shell syntax: ArithmeticExpansion"},
      {"let x=1", "! unhandled shell syntax: LetCommand"},
      {"coproc ls", "! unhandled shell syntax: Coprocess"},
      {"for ((i=0;i<2;i++)); do ls; done", "! unhandled shell syntax: ArithmeticForLoop"},
      {"cat <(ls)", "! unhandled shell syntax: ProcessSubstitution"},
      {"echo @(a|b)", "! unhandled shell syntax: ExtendedGlob"},
      {"echo ${x:-d}", "! unhandled shell syntax: ParameterExpansion"},
      {"echo \"${#x}\"", "! unhandled shell syntax: ParameterExpansion"},
      {"for f in a b; do echo f=$f; done", "! unhandled shell syntax: ParameterExpansion"},
      {"for f in a b; do echo \"f=$f\"; done", "echo f=__TRACKED_VAR__=[echo|f=__TRACKED_VAR__]"},
      {"for IFS in a; do ls; done", "! IFS loop variable cannot be statically analyzed"},
      {"> out.txt", "> out.txt=[] >out.txt"},
      {"ls > a 2> b", "ls=[ls] >a >b"},
      {"{ a; b; } > f", "a=[a] ; b=[b] >f"},
      {"A=1 B=2 env", "A=1 B=2 env=[env] env:A=1 env:B=2"},
      {"A=1 B=2 env; echo $A", "! unhandled shell syntax: ParameterExpansion"},
      {"A=$HOME ls", "A=__TRACKED_VAR__ ls=[ls] env:A=__TRACKED_VAR__"},
      {"IFS=: read a b", "! IFS assignment changes word-splitting"},
      {"declare -i n=1", "! declare flag changes assignment semantics"},
      {"declare x[1]", "! declare positional assignment contains array subscript"},
      {"export A=b; echo $A", "export A=b=[export|A=b] ; echo b=[echo|b]"},
      {"a[1]=x", "! array assignment cannot be statically analyzed"},
      {"a=(x y)", "! array assignment cannot be statically analyzed"},
      {"PS4=x+=; ls", "PS4=x+==[] ; ls=[ls]"},
      {"PS4+=x", "! PS4 append cannot be statically verified"},
      {"PS4=$(id)", "! PS4 value is runtime-determined"},
      {"PS4='${X}ok' ls", "PS4='${X}ok' ls=[ls] env:PS4=${X}ok"},
      {"PS4='$(id)' ls", "! PS4 value outside safe charset"},
      {"X=~/a ls", "! tilde in assignment value"},
      {"if true; then X=1; else X=1; fi; echo $X", "true=[true] ; X=1=[] ; X=1=[] ; echo 1=[echo|1]"},
      {"if true; then X=1; fi; echo $X", "! unhandled shell syntax: ParameterExpansion"},
      {"if a; then X=1; elif b; then X=1; else X=1; fi; echo $X",
       "a=[a] ; X=1=[] ; b=[b] ; X=1=[] ; X=1=[] ; echo 1=[echo|1]"},
      {"true || X=1; echo $X", "! unhandled shell syntax: ParameterExpansion"},
      {"X=1; true && X=1; echo $X", "X=1=[] ; true=[true] ; X=1=[] ; echo 1=[echo|1]"},
      {"[[ -f x ]]", "[[ -f x ]]=[[[|-f|x]"},
      {"[[ a == b && ( -n c ) ]]", "[[ a == b && ( -n c ) ]]=[[[|a|==|b|&&|(|-n|c|)]"},
      {"time ls -l", "ls -l=[ls|-l]"},
      {"time", "time=[time]"},
      {"! ls | wc &", "ls=[ls] ; wc=[wc]"},
      {"(X=1); echo $X", "! unhandled shell syntax: ParameterExpansion"},
      {"X=1 | true; echo $X", "! unhandled shell syntax: ParameterExpansion"},
      {"case $1 in a) ls;; esac", "! unhandled shell syntax: ParameterExpansion"},
      {"case x in a|b) ls;; *) pwd;; esac", "ls=[ls] ; pwd=[pwd]"},
      {"while true; do ls; done", "true=[true] ; ls=[ls]"},
      {"cat <<< \"$HOME x\"", "cat=[cat]"},
      {"echo 'a;b' \"c&&d\" 'it'\\''s'", "echo 'a;b' \"c&&d\" 'it'\\''s'=[echo|a;b|c&&d|it's]"},
      {"echo \"a\\\"b\\$c\\x\"", "echo 'a\"b$c\\x'=[echo|a\"b$c\\x]"},
      {"echo a\\;b", "echo a\\;b=[echo|a;b]"},
      {"echo $QUARNCTL_COMMAND_PATH", "! unhandled shell syntax: ParameterExpansion"},
      {"echo \"$QUARNCTL_COMMAND_PATH\"", "echo quarnctl=[echo|quarnctl]"},
      {"echo \"$@\"", "! unhandled shell syntax: ParameterExpansion"},
      {"echo \"x$1\"", "echo \"x$1\"=[echo|x__TRACKED_VAR__]"},
      {"echo \"\"", "echo \"\"=[echo|]"},
      {"ls (", "! parse error"},
  });
}

// Covers commands where the text and the effect are easily confused. Separators inside quotes do
// not split a command, a command inside a substitution gets its own record ahead of the assignment
// that holds it, and a leading redirection is left out of the record's text: "> out rm -rf x" is
// recorded as "rm -rf x" with >out beside it.
TEST(ShellPreflightTest, TrickyCommands) {
  // Many rows check that a remembered value is forgotten once something may have changed it: read,
  // printf -v, unset, a {X}> redirection, a loop or a case arm. In "while true; do $X; X=rm; done"
  // the second round would run rm, so $X is refused even where it stands before the new
  // assignment. The quoted form "./$X" gets past the expansion check with a placeholder and is
  // then refused because it is the command name.
  expectOutcomes({
      {"echo \"a;b\" && ls 'x&&y'", "echo \"a;b\"=[echo|a;b] ; ls 'x&&y'=[ls|x&&y]"},
      {"echo a \\\nb", "echo a b=[echo|a|b]"},
      {"echo 'x\ny'", "echo 'x\ny'=[echo|x\ny]"},
      {"echo\u00a0hi", "! unicode whitespace"},
      {"echo hi\u200b", "! unicode whitespace"},
      {"ls \xff", "ls \xff=[ls|\xff]"},
      {"\uff52m -rf x", "\uff52m -rf x=[\uff52m|-rf|x]"},
      {"> out rm -rf x", "rm -rf x=[rm|-rf|x] >out"},
      {"git -c core.pager=x log", "git -c core.pager=x log=[git|-c|core.pager=x|log]"},
      {"x=$(rm -rf y)", "rm -rf y=[rm|-rf|y] ; x=$(rm -rf y)=[]"},
      {"x=`rm -rf y`; ls", "rm -rf y=[rm|-rf|y] ; x=`rm -rf y`=[] ; ls=[ls]"},
      {"{ rm -rf x; }", "rm -rf x=[rm|-rf|x]"},
      {"eval \"$(cat f)\"", "! unhandled shell syntax: DoubleQuoted"},
      {"eval ls", "! eval evaluates arguments as shell code"},
      {"command rm x", "! command evaluates arguments as shell code"},
      {"command -v git", "command -v git=[command|-v|git]"},
      {"env PATH=/x ls", "env PATH=/x ls=[env|PATH=/x|ls]"},
      {"env -S x ls", "! env arguments cannot be statically analyzed"},
      {"IFS=/ read a", "! IFS assignment changes word-splitting"},
      {"cat <<EOF\n$(id)\nEOF", "! heredoc with unquoted delimiter undergoes shell expansion"},
      {"echo $(( 1 ))", "! unhandled shell syntax: ArithmeticExpansion"},
      {"PATH=$PWD/bin:$PATH git status && ls",
       "PATH=__TRACKED_VAR__/bin:__TRACKED_VAR__ git status=[git|status] env:PATH=__TRACKED_VAR__/bin:__TRACKED_VAR__ ; "
       "ls=[ls]"},
      {"X=./evil.sh; git diff --quiet && X=ls; $X",
       "! unhandled shell syntax: ParameterExpansion"},
      {"PATH=./bin; git status && ls", "PATH=./bin=[] ; git status=[git|status] ; ls=[ls]"},
      {"true && X=1; echo $X", "! unhandled shell syntax: ParameterExpansion"},
      {"X=ls; while true; do $X; X=rm; done", "! unhandled shell syntax: ParameterExpansion"},
      {"X=true; while $X; do X=rm; done", "! unhandled shell syntax: ParameterExpansion"},
      {"X=ls; for f in a; do X=rm; done; $X", "! unhandled shell syntax: ParameterExpansion"},
      {"X=ls; case y in y) X=rm;; esac; $X", "! unhandled shell syntax: ParameterExpansion"},
      {"X=ls; read X < f; $X", "! unhandled shell syntax: ParameterExpansion"},
      {"X=ls; read X < f; \"./$X\"", "! runtime-determined command name"},
      {"X=ls; printf -v X %s rm; \"./$X\"", "! runtime-determined command name"},
      {"X=ls; unset X; $X", "! unhandled shell syntax: ParameterExpansion"},
      {"X=ls; {X}>f true; \"./$X\"", "! runtime-determined command name"},
      {"read PS4 < f", "! PS4 value is runtime-determined"},
      {"printf -v IFS x", "! IFS assignment changes word-splitting"},
      {"X=\"a\\$(id)\"; echo \"$X\"", "X=\"a\\$(id)\"=[] ; echo 'a$(id)'=[echo|a$(id)]"},
  });
}

TEST(ShellPreflightTest, SegmentGuardAndPrechecks) {
  std::string fifty = "ls";
  // Counts from 1 because the string already holds one ls, which makes exactly 50 segments, the
  // largest number accepted; the 51st added below is refused.
  for (int i = 1; i < 50; ++i) fifty += ";ls";
  auto ok = parseCommandSecurity(fifty);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->size(), 50u);
  EXPECT_EQ(outcome(fifty + ";ls"), "! too many command segments to analyze safely");
  // These refusals concern the raw characters. A tab and a final newline are accepted, and the
  // newline is dropped from the record's text, but a carriage return is refused. A quoted newline
  // followed by a # line is refused when another command comes after it, yet accepted when the
  // quoted word ends the command or just a redirection follows. Backslash-newline is accepted
  // between words and refused inside one, where it would join two halves.
  expectOutcomes({
      {"ls\r", "! control character"},
      {"ls\x01", "! control character"},
      {"ls\t-l\n", "ls\t-l=[ls|-l]"},
      {"echo a\\ b", "! backslash-escaped whitespace"},
      {"echo \\\\ x", "! backslash-escaped whitespace"},
      {"echo a\\\nb", "! backslash-newline word join"},
      {"\\\nls", "ls=[ls]"},
      {"echo 'x\n# y' ; ls", "! quoted newline followed by #-prefixed line"},
      {"echo 'x\n# y'", "echo 'x\n# y'=[echo|x\n# y]"},
      {"echo 'x\n# y' > f", "echo 'x\n# y'=[echo|x\n# y] >f"},
      {"cd ~[x]", "! zsh ~[ dynamic directory syntax"},
      {"echo =ls", "! zsh =cmd equals expansion"},
      {"a;=ls", "! zsh =cmd equals expansion"},
      {"x==y", "x==y=[]"},
      {"echo \\{'x'", "! brace with quote character"},
  });
  // Pins the whole message, prefix included, which the table form hides.
  EXPECT_EQ(parseCommandSecurity("ls\r").error().message(), kPrefix + "control character");
}

// Covers checks on the finished argument list. They look through wrappers, so "nice -n 5 eval x"
// is refused for its eval, and a wrapper with options that cannot be followed is refused itself,
// as "timeout --foo 5 ls" is. They also work on unquoted words, so e\val is treated as eval.
TEST(ShellPreflightTest, SemanticChecks) {
  // A subscript is refused where the shell would take the word as a variable name or a number,
  // since evaluating a subscript can run a substitution inside it. That is why "read 'v[1]'" is
  // refused but "read -p 'x[1]' v" is not: there the text is a prompt. Device paths are compared
  // without regard to case or doubled slashes, and they must start the word and end at a
  // component: /DEV//TCP/h/1 matches, while /mydev/tcp/x and /dev/tcpdump do not.
  expectOutcomes({
      {"nohup eval ls", "! eval evaluates arguments as shell code"},
      {"nohup -- ls", "nohup -- ls=[nohup|--|ls]"},
      {"timeout 5 ls", "timeout 5 ls=[timeout|5|ls]"},
      {"timeout 5", "timeout 5=[timeout|5]"},
      {"timeout --foo 5 ls", "! timeout arguments cannot be statically analyzed"},
      {"nice -n 5 eval x", "! eval evaluates arguments as shell code"},
      {"nice \"x$1\" ls", "! runtime-determined command name"},
      {"e\\val ls", "! eval evaluates arguments as shell code"},
      {"\\command rm x", "! command evaluates arguments as shell code"},
      {"stdbuf -oL eval x", "! eval evaluates arguments as shell code"},
      {"stdbuf ls", "! stdbuf arguments cannot be statically analyzed"},
      {"env", "env=[env]"},
      {"fc -l", "fc -l=[fc|-l]"},
      {"fc -s", "! fc evaluates arguments as shell code"},
      {"fc -e vi", "! fc evaluates arguments as shell code"},
      {"compgen -A file", "compgen -A file=[compgen|-A|file]"},
      {"compgen -W x", "! compgen can execute completion commands"},
      {"mapfile -t arr", "! Zsh dangerous module or builtin"},
      {"'then' x", "! shell control flow requires approval"},
      {"-x y", "! incomplete fragment starts with operator or flags"},
      {"'' x", "! empty command name"},
      {"test -v 'a[1]'", "! test operand contains array subscript"},
      {"printf -va[1] x", "! printf operand contains array subscript"},
      {"[[ a[1] -eq 2 ]]", "! [[ arithmetic comparison contains array subscript"},
      {"read -p 'x[1]' v", "read -p 'x[1]' v=[read|-p|x[1]|v]"},
      {"read 'v[1]'", "! read positional name contains array subscript"},
      {"unset 'a[1]'", "! unset positional name contains array subscript"},
      {"jq '.a | system(1)'", "! jq system() function"},
      {"jq -f prog.jq", "! jq file/library argument"},
      {"jq --rawfile a f", "! jq file/library argument"},
      {"jq -r .a", "jq -r .a=[jq|-r|.a]"},
      {"cat /proc/self/environ", "! process environment access"},
      {"cat < /proc/1/environ", "! process environment access"},
      {"cat /proc/self/status", "cat /proc/self/status=[cat|/proc/self/status]"},
      {"cat /dev/tcp/host/80", "! network pseudo-device path"},
      {"cat < /dev/udp/host/53", "! network pseudo-device redirection"},
      {"X=/dev/tcp/h/1 cmd", "! network pseudo-device path in environment"},
      {"cat /DEV//TCP/h/1", "! network pseudo-device path"},
      {"cat x/dev/tcp/h/1 /mydev/tcp/x /dev/tcpdump", "cat x/dev/tcp/h/1 /mydev/tcp/x /dev/tcpdump=[cat|x/dev/tcp/h/1|/mydev/tcp/x|/dev/tcpdump]"},
      {"> /dev/tcp/h/80", "> /dev/tcp/h/80=[] >/dev/tcp/h/80"},
  });
  // The C++ literal holds two backslashes before each name, so backslashes count as separators and
  // a doubled one counts once; nothing has to follow tcp.
  EXPECT_TRUE(isNetworkPseudoDevicePath("\\\\dev\\\\tcp"));
  EXPECT_FALSE(isNetworkPseudoDevicePath("/dev/null"));
}

TEST(ShellPreflightTest, WrapperScans) {
  // The wanted number is the index of the wrapped command in the words, or -1 if there is none or
  // an option is not understood. "nice -n 10 make" gives 3, and "env -u HOME FOO=1 make" gives 4,
  // past the option's value and the assignment. "timeout 30" gives 2, which equals the number of
  // words, so a caller must check the index against the size before using it.
  struct WrapperCase {
    Strings words;
    int want;
  } cases[] = {
      {{"nice", "-n", "10", "make"}, 3}, {{"nice", "-5", "make"}, 2},   {{"nice", "make"}, 1},
      {{"nice", "--", "make"}, 2},       {{"nice"}, -1},                {{"time", "--", "make"}, 2},
      {{"time", "--"}, -1},              {{"nohup"}, -1},               {{"timeout", "30", "make"}, 2},
      {{"timeout", "-k", "5", "30s", "make"}, 4},                       {{"timeout", "30"}, 2},
      {{"timeout", "--bogus", "30", "make"}, -1},                       {{"stdbuf", "-oL", "make"}, 2},
      {{"stdbuf", "make"}, -1},          {{"env", "-u", "HOME", "FOO=1", "make"}, 4},
      {{"env", "-x", "make"}, -1},       {{"ls"}, -1},                  {{}, -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(executionWrapperCommandIndex(c.words), c.want) << testing::PrintToString(c.words);
  }
  // This scan answers with the index of the duration, not of the command after it: 1 here, and 2
  // below where "--" comes first.
  EXPECT_EQ(timeoutWrappedCommandIndex(Strings{"timeout", "30", "make"}), 1);
  // "-- " with its trailing blank is not the end-of-options mark, so it counts as an unknown
  // option and the scan gives up.
  EXPECT_EQ(timeoutWrappedCommandIndex(Strings{"timeout", "--signal=KILL", "-v", "-- ", "1"}), -1);
  EXPECT_EQ(timeoutWrappedCommandIndex(Strings{"timeout", "--", "1", "x"}), 2);
}

TEST(ShellPreflightTest, MaskedBracesAndPlaceholders) {
  // An opening brace inside quotes becomes one blank, which keeps the length and thus the offsets.
  // The escaped quote does not end the double-quoted part, closing braces stay, and the unquoted
  // {c is untouched.
  EXPECT_EQ(maskASTQuotedBraces("echo '{a}' \"{b\\\"}\" {c"), "echo ' a}' \" b\\\"}\" {c");
  // A marker is found anywhere inside a word, but it has to be complete; the cut-off one below
  // does not count.
  EXPECT_TRUE(containsASTPlaceholder("x__CMDSUB_OUTPUT__y"));
  EXPECT_TRUE(containsASTPlaceholder("__TRACKED_VAR__"));
  EXPECT_FALSE(containsASTPlaceholder("__TRACKED_VA"));
}

}  // namespace
}  // namespace quarn::bash
