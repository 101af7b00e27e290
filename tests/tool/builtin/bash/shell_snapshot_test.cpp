/*
 * Checks that what a shell profile defines (functions, aliases, options, PATH) reaches later
 * commands through a snapshot file. Most tests write a profile into a sandboxed home, run a
 * command through runInShell, which makes or reuses the snapshot, and compare the output with a
 * literal or with what the profile itself gives. Snapshots are cached for the whole process, so a
 * test that makes one ends with ShutdownShellSnapshots, which empties the cache and deletes the
 * files. The longest test rebuilds each snapshot with a second set of capture lines and asks for
 * identical bytes.
 */
#include "tool/builtin/bash/internal.h"
#include "tool/builtin/bash/shell_snapshot.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <thread>

#include "platform/file/file.h"
#include "platform/process/process.h"
#include "tool/builtin/bash/bash_test_support.h"
#include "tool/builtin/bash/shell_pipe.h"

namespace quarn::bash {
namespace {

using quarn::testing::ScopedEnv;

// Counts by file name prefix, so other files in the temporary directory do not matter. A missing
// |dir| throws from directory_iterator instead of counting as zero.
int snapshotFiles(const std::string& dir) {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.path().filename().string().starts_with("quarn-bash-snapshot-")) ++n;
  }
  return n;
}

// Runs |command| the way the tool builds it, with output captured.
std::string runInShell(const std::string& command) {
  // A null map means the process environment, which is how the ScopedEnv changes in the tests
  // below take effect here.
  auto sc = shellCommandWithEnvironment(command, nullptr);
  // EXPECT plus an explicit return, because the ASSERT macros only work in functions that return
  // void. On failure the caller compares against an empty string and fails as well.
  EXPECT_TRUE(sc) << sc.error().message();
  if (!sc) return {};
  platform::Command cmd;
  // Args holds the shell's flag, such as "-lc", and then the command text.
  cmd.args = {sc->Shell, sc->Args[0], sc->Args[1]};
  cmd.env = ShellEnvironmentForShell(sc->Shell);
  // Neither the exit status nor stderr is looked at, so a test that cares about a failure has to
  // make the command print something.
  auto out = platform::Run(platform::Context::Background(), cmd);
  EXPECT_TRUE(out) << out.error().message();
  return out ? out->std_out : std::string();
}

TEST(ShellSnapshotTest, ProfileFunctionsReachLaterCommands) {
  testing::ShellSandboxDirs dirs;
  dirs.Home().WriteFile(".bashrc",
                        "greet() { echo \"hello $1\"; }\n_private_fn() { :; }\n__twice() { :; }\n"
                        "alias ll='ls -l'\n");
  EXPECT_EQ(runInShell("greet world"), "hello world\n");
  // runInShell above has already made the snapshot. This call has the same shell and environment,
  // so it returns the cached path and does not capture again.
  const std::string snapshot = shellSnapshotPathWithEnvironment("/bin/bash", nullptr);
  ASSERT_FALSE(snapshot.empty());
  const std::string content = platform::ReadFile(snapshot).value_or("");
  // Names with exactly one leading underscore are left out of the snapshot, while two underscores
  // are kept. For an unknown name "type -t" prints nothing and fails, so the echo supplies the
  // "none".
  EXPECT_EQ(runInShell("type -t __twice; type -t _private_fn || echo none"), "function\nnone\n");
  EXPECT_NE(content.find("alias -- ll="), std::string::npos) << content;
  EXPECT_NE(content.find("export PATH="), std::string::npos);
  ShutdownShellSnapshots();
  EXPECT_EQ(snapshotFiles(dirs.Tmp().str()), 0);
}

// The profile's own definitions of |names|, as `declare -f` prints them.
std::string profileFunctions(const std::string& names) {
  // The yardstick for the tests below: a shell without a snapshot. "bash -c" does not read .bashrc
  // by itself, hence the explicit source. Both sides go through `declare -f`, so bash's own
  // reformatting of a function cancels out.
  platform::Command direct;
  direct.args = {"/bin/bash", "-c", "source \"$HOME/.bashrc\"; declare -f " + names};
  auto out = platform::Run(platform::Context::Background(), direct);
  EXPECT_TRUE(out) << out.error().message();
  return out ? out->std_out : std::string();
}

// Quotes, backslashes, "&", "%", heredocs, odd bytes, blank lines: each
// function reaches the command exactly as the profile defined it.
TEST(ShellSnapshotTest, AwkwardFunctionsComeThroughUnchanged) {
  testing::ShellSandboxDirs dirs;
  // There are two layers of escaping. The C++ literal "\\xff" puts the four characters \xff into
  // the profile, and bash's $'...' turns them into one byte that is not valid UTF-8. The function
  // last() ends in blank lines.
  dirs.Home().WriteFile(".bashrc",
                        "q() { echo 'it'\\''s' \"a\\\"b\" 'x&y' \\\\ '%s' $'\\xff\\t'; }\n"
                        "h() { cat <<'EOF'\nline 'one' & $two \\\\\nEOF\n}\n"
                        "last() { :\n\n\n}\n");
  const std::string want = profileFunctions("q h last");
  // Without this guard two failed shells would both give an empty string, and the comparison below
  // would pass.
  ASSERT_NE(want.find("last"), std::string::npos) << want;
  EXPECT_EQ(runInShell("declare -f q h last"), want);
  // Runs the functions as well as listing them. The heredoc's delimiter is quoted, so $two and
  // both backslashes must come out as written.
  EXPECT_EQ(runInShell("q; h"), "it's a\"b x&y \\ %s \xff\t\nline 'one' & $two \\\\\n");
  ShutdownShellSnapshots();
}

// A profile's own base64 or printf function cannot garble the others, and
// a PATH without base64 keeps them too.
TEST(ShellSnapshotTest, ProfileHelpersNamedLikeTools) {
  testing::ShellSandboxDirs dirs;
  // In bash a function hides a program or builtin of the same name. This base64 prints "mine" and
  // encodes nothing, so a capture that called it by name after the profile was read would store
  // the wrong text.
  dirs.Home().WriteFile(".bashrc",
                        "base64() { echo mine; }\nprintf() { builtin printf \"$@\"; }\ngreet() { echo hi; }\n");
  EXPECT_EQ(runInShell("declare -f base64 printf greet"), profileFunctions("base64 printf greet"));
  EXPECT_EQ(runInShell("greet; base64"), "hi\nmine\n");
  ShutdownShellSnapshots();

  dirs.Home().WriteFile(".bashrc", "greet() { echo hi; }\n");
  // PATH will hold nothing but links to the named tools. base64 is not among them, yet greet must
  // still arrive.
  quarn::testing::TempDir tools{"qrn-bash-tools-"};
  for (const char* tool : {"head", "awk", "sed"}) {
    std::filesystem::create_symlink(std::filesystem::path("/usr/bin") / tool, tools.path() / tool);
  }
  // Declared after |tools| and so destroyed before it: PATH is put back before the directory it
  // names goes away.
  ScopedEnv path("PATH", tools.str());
  EXPECT_EQ(runInShell("greet"), "hi\n");
  ShutdownShellSnapshots();
}

// The profile's shell options reach the command, with or without awk on
// the PATH (the snapshot then lists them one per line).
TEST(ShellSnapshotTest, ProfileShellOptionsCarryOver) {
  testing::ShellSandboxDirs dirs;
  dirs.Home().WriteFile(".bashrc", "shopt -s nullglob globstar compat42\nshopt -u checkwinsize cmdhist\n");
  // "shopt -p" prints each option as the command that would set it, in the order asked. extglob is
  // the control: the profile leaves it alone, so it must stay off. compat42 also has to show up as
  // 42 in BASH_COMPAT.
  const std::string probe = "shopt -p nullglob globstar checkwinsize cmdhist compat42 extglob; echo \"$BASH_COMPAT\"";
  const std::string want =
      "shopt -s nullglob\nshopt -s globstar\nshopt -u checkwinsize\nshopt -u cmdhist\nshopt -s compat42\n"
      "shopt -u extglob\n42\n";
  EXPECT_EQ(runInShell(probe), want);
  // Clears the first snapshot so that the second half captures the profile again.
  ShutdownShellSnapshots();

  quarn::testing::TempDir tools{"qrn-bash-tools-"};
  // The same profile and probe once more, now with awk missing from the PATH.
  for (const char* tool : {"head", "sed", "base64", "tr"}) {
    std::filesystem::create_symlink(std::filesystem::path("/usr/bin") / tool, tools.path() / tool);
  }
  ScopedEnv path("PATH", tools.str());
  EXPECT_EQ(runInShell(probe), want);
  ShutdownShellSnapshots();
}

// The fallback stands in only when rg is neither a function nor a program;
// an alias alone does not count, and a real rg keeps the profile's alias.
TEST(ShellSnapshotTest, RipgrepFallbackLookup) {
  testing::ShellSandboxDirs dirs;
  quarn::testing::TempDir tools{"qrn-bash-tools-"};
  quarn::testing::TempDir rgDir{"qrn-bash-rg-"};
  for (const char* tool : {"head", "awk", "sed", "tr", "cat", "base64"}) {
    std::filesystem::create_symlink(std::filesystem::path("/usr/bin") / tool, tools.path() / tool);
  }
  // PATH stays the same for the whole table. The cases only add or remove rg inside rgDir, so the
  // environment cannot tell one case from the next.
  ScopedEnv path("PATH", rgDir.str() + ":" + tools.str());
  ScopedEnv runtimeRg("QUARN_RIPGREP_PATH", "/opt/runtime-rg");
  // What bash prints for an alias whose value contains its own single quotes: each inner quote
  // appears as '\''. The raw literal stops before the newlines, because inside it \n would stay
  // two characters.
  const std::string fallback = R"(alias rg=''\''/opt/runtime-rg'\''')" "\nalias\n";
  struct Case {
    std::string profile;
    bool rgOnPath;
    std::string want;
  };
  // A profile alias without a program is replaced by the fallback (second case), a function is
  // kept (third), and with a real rg the profile's alias wins (fourth). The last case has only the
  // program, so "alias rg" prints nothing and the type is "file".
  const std::vector<Case> cases = {
      {"", false, fallback},
      {"alias rg='echo profile'\n", false, fallback},
      {"rg() { :; }\n", false, "function\n"},
      {"alias rg='echo profile'\n", true, "alias rg='echo profile'\nalias\n"},
      {"", true, "file\n"},
  };
  for (const auto& c : cases) {
    dirs.Home().WriteFile(".bashrc", c.profile);
    // remove() just returns false when there is no such file, so the first round needs no special
    // case.
    std::filesystem::remove(rgDir.path() / "rg");
    if (c.rgOnPath) {
      rgDir.WriteFile("rg", "#!/bin/sh\n");
      // The file only counts as a program once it has its execute bit.
      std::filesystem::permissions(rgDir.path() / "rg", std::filesystem::perms::owner_all);
    }
    // Two facts in one output: the alias definition if there is one, then the kind of thing bash
    // would run for rg. The semicolon lets the second part run even if the first fails.
    EXPECT_EQ(runInShell("alias rg 2>/dev/null; type -t rg"), c.want)
        << c.profile << " rg on PATH " << c.rgOnPath;
    // Needed inside the loop. Shell and environment are the same for each case, so the next one
    // would otherwise get the snapshot of the previous profile from the cache.
    ShutdownShellSnapshots();
  }
}

TEST(ShellSnapshotTest, ConcurrentFirstCallsMakeOneSnapshot) {
  testing::ShellSandboxDirs dirs;
  std::string a, b;
  // Each thread writes its own string, and both are read only after the joins, so the test itself
  // has no data race.
  std::thread t1([&] { a = shellSnapshotPathWithEnvironment("/bin/bash", nullptr); });
  std::thread t2([&] { b = shellSnapshotPathWithEnvironment("/bin/bash", nullptr); });
  t1.join();
  t2.join();
  // Checked first because two failed calls would return equal, empty paths.
  EXPECT_FALSE(a.empty());
  EXPECT_EQ(a, b);
  // Equal paths alone would not rule out a second file made by the slower thread and left behind.
  EXPECT_EQ(snapshotFiles(dirs.Tmp().str()), 1);
  // The cache key covers the environment, so a map with another PATH must give another file even
  // though the shell is the same.
  env::Map changed{{"PATH", "/usr/bin:/bin"}};
  EXPECT_NE(shellSnapshotPathWithEnvironment("/bin/bash", &changed), a) << "a new environment, a new key";
  ShutdownShellSnapshots();
  EXPECT_EQ(snapshotFiles(dirs.Tmp().str()), 0);
}

TEST(ShellSnapshotTest, SnapshotBegunAheadIsTheOneTheFirstCallUses) {
  testing::ShellSandboxDirs dirs;
  dirs.Home().WriteFile(".bashrc", "greet() { echo \"hi $1\"; }\nalias ll='ls -l'\nshopt -s globstar\n");
  // A snapshot made the ordinary way serves as the reference. Its content is kept in |expected|
  // because the shutdown deletes the file.
  const std::string made = shellSnapshotPathWithEnvironment("/bin/bash", nullptr);
  ASSERT_FALSE(made.empty());
  const std::string expected = platform::ReadFile(made).value_or("");
  ShutdownShellSnapshots();

  // This call hands back no path. The path lookup after it must pick up the snapshot already
  // begun, which is why exactly one file may exist afterwards.
  startShellSnapshotWithEnvironment("/bin/bash", nullptr);
  startShellSnapshotWithEnvironment("/bin/bash", nullptr);  // one snapshot per key
  const std::string ahead = shellSnapshotPathWithEnvironment("/bin/bash", nullptr);
  ASSERT_FALSE(ahead.empty());
  EXPECT_EQ(snapshotFiles(dirs.Tmp().str()), 1);
  const std::string content = platform::ReadFile(ahead).value_or("");
  // The file names differ; their content is the same byte for byte.
  EXPECT_EQ(content, expected);
  EXPECT_EQ(runInShell("greet there"), "hi there\n");
  ShutdownShellSnapshots();
  EXPECT_EQ(snapshotFiles(dirs.Tmp().str()), 0);
}

TEST(ShellSnapshotTest, ShutdownStopsASnapshotBegunAhead) {
  testing::ShellSandboxDirs dirs;
  // A limit far beyond the bound below, so only the shutdown can end it in time.
  ScopedEnv limit("QUARN_BASH_SNAPSHOT_TIMEOUT_MS", "600000");
  // A duration no other process should be using, so the sleep can be found in the process list by
  // its argument.
  const std::string seconds = testing::uniqueSleepSeconds();
  dirs.Home().WriteFile(".bashrc", "sleep " + seconds + "\n");
  startShellSnapshotWithEnvironment("/bin/bash", nullptr);
  // Waits at most 3000 x 10 ms = 30 s until the profile has reached its sleep. A shutdown before
  // that point would not show that a running profile gets stopped.
  for (int i = 0; i < 3000 && !testing::processWithArgumentAlive(seconds); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(testing::processWithArgumentAlive(seconds));
  const auto start = std::chrono::steady_clock::now();
  ShutdownShellSnapshots();
  // The snapshot's own limit is 600000 ms, or ten minutes, so ending within 30 seconds can only be
  // the work of the shutdown.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30)) << "not the snapshot's limit";
  EXPECT_TRUE(testing::processWithArgumentGone(seconds));
  EXPECT_EQ(snapshotFiles(dirs.Tmp().str()), 0);
  // The cache works again after the shutdown.
  dirs.Home().WriteFile(".bashrc", "true\n");
  // A non-empty path shows that the interrupted snapshot was not remembered as a failure.
  EXPECT_FALSE(shellSnapshotPathWithEnvironment("/bin/bash", nullptr).empty());
  ShutdownShellSnapshots();
  EXPECT_EQ(snapshotFiles(dirs.Tmp().str()), 0);
}

TEST(ShellSnapshotTest, SlowProfileFallsBackToLoginShellAndLeavesNoJob) {
  testing::ShellSandboxDirs dirs;
  const std::string background = testing::uniqueSleepSeconds();
  const std::string foreground = testing::uniqueSleepSeconds();
  // The foreground sleep holds the profile past the 300 ms limit. The background one checks the
  // cleanup: ending only the shell would leave that job running.
  dirs.Home().WriteFile(".bashrc", "sleep " + background + " &\nsleep " + foreground + "\n");
  ScopedEnv limit("QUARN_BASH_SNAPSHOT_TIMEOUT_MS", "300");
  auto sc = shellCommandWithEnvironment("true", nullptr);
  ASSERT_TRUE(sc) << sc.error().message();
  // Without a snapshot the command runs in a login shell ("-l"), which reads the startup files
  // itself. The command still works, only without the snapshot's speed.
  EXPECT_EQ(sc->Args[0], "-lc");
  // The second call must return the stored failure. Trying again would cost each later command the
  // full time limit.
  EXPECT_EQ(shellSnapshotPathWithEnvironment("/bin/bash", nullptr), "") << "the failure is cached";
  EXPECT_TRUE(testing::processWithArgumentGone(background));
  EXPECT_TRUE(testing::processWithArgumentGone(foreground));
  EXPECT_EQ(snapshotFiles(dirs.Tmp().str()), 0);
  ShutdownShellSnapshots();
}

TEST(ShellSnapshotTest, SwitchesAndZshScript) {
  testing::ShellSandboxDirs dirs;
  {
    // The inner block ends the variable's life here, so the checks below do not see the switch by
    // accident.
    ScopedEnv off("QUARN_DISABLE_SHELL_SNAPSHOT", "yes");
    EXPECT_EQ(shellSnapshotPathWithEnvironment("/bin/bash", nullptr), "");
  }
  // The switch also works from the call's own map, and its name is matched with the surrounding
  // spaces trimmed.
  env::Map off{{" QUARN_BASH_DISABLE_SHELL_SNAPSHOT ", "1"}};
  EXPECT_EQ(shellSnapshotPathWithEnvironment("/bin/bash", &off), "");
  EXPECT_EQ(shellSnapshotPathWithEnvironment("  ", nullptr), "");
  // Only the script text is built here, nothing is run, so this works without zsh installed.
  const std::string zsh = shellSnapshotScriptWithEnvironment("/usr/bin/zsh", "/t/s.sh", {"PATH=/p"}, nullptr);
  EXPECT_NE(zsh.find("typeset +f 2>/dev/null"), std::string::npos);
  EXPECT_EQ(zsh.find("declare -F"), std::string::npos);
  // PATH is quoted twice. The line to be written is export PATH='/p', and since it is itself a
  // single-quoted argument of printf, each of its quotes becomes '\''.
  EXPECT_NE(zsh.find("printf '%s\\n' 'export PATH='\\''/p'\\'''"), std::string::npos) << zsh;
  // "ZSH" does not contain the lower-case "zsh", so the script takes the bash form with "declare
  // -F".
  const std::string upper = shellSnapshotScriptWithEnvironment("/usr/local/bin/ZSH", "/t/s.sh", {}, nullptr);
  EXPECT_NE(upper.find("declare -F"), std::string::npos) << "the snapshot's test is case-sensitive";
}

// The capture lines written with pipelines, a command substitution per
// function and the programs sed, head and awk: the snapshot must hold
// exactly what they write.
std::vector<std::string> referenceCaptureLines(bool zsh) {
  if (zsh) {
    // In zsh "typeset +f" lists bare names, and each function is then printed on its own. The
    // alias line first strips a leading "alias " and then adds "alias -- ", so both shells'
    // listings end up alike, and the "--" keeps a name that starts with a dash from being read as
    // an option.
    return {
        "typeset -f >/dev/null 2>&1 || true",
        "typeset +f 2>/dev/null | while IFS= read -r functionName; do typeset -f \"$functionName\" 2>/dev/null || "
        "true; done",
        "setopt 2>/dev/null | sed 's/^/setopt /' | head -n 1000 || true",
        "alias 2>/dev/null | sed 's/^alias //g' | sed 's/^/alias -- /' | head -n 1000 || true",
    };
  }
  // "declare -F" prints "declare -f name", and ${l##* } keeps what follows the last space. The
  // body is stored as an eval of a single-quoted string with each quote written as '\''. awk
  // gathers the shopt lines by state: "shopt -s globstar" and "shopt -s nullglob" become "shopt -s
  // globstar nullglob", with lines of another shape passed through.
  return {
      "declare -f >/dev/null 2>&1 || true",
      R"sh(declare -F 2>/dev/null | while IFS= read -r l; do fn=${l##* }; case $fn in _[!_]*) continue;; esac; )sh"
      R"sh(body=$(declare -f "$fn" 2>/dev/null); if [ -n "$body" ]; then q="'"; qq="'\''"; )sh"
      R"sh(printf 'eval '\''%s'\'' > /dev/null 2>&1\n' "${body//$q/$qq}"; fi; done)sh",
      R"sh(shopt -p 2>/dev/null | head -n 1000 | awk '$1 == "shopt" && $2 == "-s" && NF == 3 {s = s " " $3; next} )sh"
      R"sh($1 == "shopt" && $2 == "-u" && NF == 3 {u = u " " $3; next} {print} )sh"
      R"sh(END {if (s != "") print "shopt -s" s; if (u != "") print "shopt -u" u}' || true)sh",
      R"sh(set -o 2>/dev/null | awk '$2 == "on" {print "set -o " $1}' | head -n 1000 || true)sh",
      "printf '%s\\n' 'shopt -s expand_aliases'",
      "alias 2>/dev/null | sed 's/^alias //g' | sed 's/^/alias -- /' | head -n 1000 || true",
  };
}

// The snapshot |script| writes with its capture lines (those after the
// "unalias" line, up to the ripgrep or PATH lines) swapped for the reference.
std::string referenceSnapshot(const std::string& shell, const std::string& script, const std::string& path,
                              const env::Map& environment) {
  std::vector<std::string> lines;
  std::istringstream in(script);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  const auto first = std::find(lines.begin(), lines.end(), "printf '%s\\n' 'unalias -a 2>/dev/null || true'");
  // Starts at the "unalias" line, so a similar line earlier in the script cannot end the range. If
  // that line was not found, the range is empty and the check below returns before the iterators
  // are used.
  const auto end = std::find_if(first, lines.end(), [](const std::string& l) {
    return l.starts_with("printf '%s\\n' '# Quarn ripgrep fallback'") || l.starts_with("printf '%s\\n' 'export PATH=");
  });
  EXPECT_NE(first, lines.end()) << script;
  if (first == lines.end()) return {};
  // Both marker lines stay, and only what lies between them goes. Erasing invalidates iterators
  // from the first erased element on, so |first| is still good for the insert below.
  lines.erase(first + 1, end);
  // The same case-sensitive test for "zsh" as the snapshot uses, so script and reference agree on
  // the shell.
  const auto reference = referenceCaptureLines(shell.find("zsh") != std::string::npos);
  lines.insert(first + 1, reference.begin(), reference.end());
  std::string text;
  for (const auto& l : lines) text += l + "\n";
  platform::Command cmd;
  // Options may follow "-c": the command is the first argument that is not an option, here |text|.
  cmd.args = {shell, "-c", "-l", text};
  cmd.env = ShellEnvironmentForShell(shell, &environment);
  auto out = platform::Run(platform::Context::Background(), cmd);
  EXPECT_TRUE(out) << out.error().message();
  // The script writes its result to |path|, not to stdout. An unreadable file gives an empty
  // string, which the caller has to rule out.
  return platform::ReadFile(path).value_or("");
}

// Functions, aliases, options and PATH values of every awkward kind: the
// snapshot made with built-ins alone is the one the pipelines make, byte
// for byte, in bash and in zsh.
TEST(ShellSnapshotTest, CaptureMatchesThePipelinesByteForByte) {
  struct Setup {
    std::string name;
    std::string profile;
    std::string path;  // the call's PATH; empty: the process's
  };
  std::string manyAliases, manyFunctions;
  // 1005 aliases are more than the 1000 lines that "head" lets through, so the built-in capture
  // has to cut the list at the same point.
  for (int i = 0; i < 1005; ++i) manyAliases += "alias a" + std::to_string(i) + "='echo " + std::to_string(i) + "'\n";
  for (int i = 0; i < 40; ++i) manyFunctions += "f" + std::to_string(i) + "() { echo \"$1 'x'\" " + std::to_string(i) + "; }\n";
  // The last entry puts a space, a quote, an unexpanded $HOME, a backslash and empty elements into
  // PATH. They must survive as plain text, since an expanded $HOME would change the value.
  const std::vector<Setup> common = {
      {"empty", "", ""},
      {"functions",
       "q() { echo 'it'\\''s' \"a\\\"b\" 'x&y' \\\\ '%s' $'\\xff\\t'; }\n"
       "h() { cat <<'EOF'\nline 'one' & $two \\\\\nEOF\n}\nlast() { :\n\n\n}\n_private() { :; }\n__twice() { :; }\n"
       "tabs() {\n\techo \"\t\"\n}\n",
       ""},
      {"many functions", manyFunctions, ""},
      {"aliases",
       "alias ll='ls -l'\nalias q=\"echo 'it'\\''s'\"\nalias t=$'a\\tb'\nalias ml=$'echo a\\necho b'\n"
       "alias al='alias x=y'\nalias e=''\nalias pct='printf %s%%'\n",
       ""},
      {"over 1000 aliases", manyAliases, ""},
      {"odd PATH", "alias x=y\n", "/usr/bin:/bin:/tmp/with space:/tmp/it's:/tmp/$HOME:/tmp/a\\b::"},
  };
  // With "set -eu" in the profile, a failing command or an unset variable would end the capturing
  // shell early. The snapshot must be complete all the same.
  const std::vector<Setup> bashOnly = {
      {"bash options",
       "shopt -s nullglob globstar extglob compat42 dotglob\nshopt -u checkwinsize cmdhist\n"
       "set -o vi\nset -o noclobber\nset +o histexpand\n",
       ""},
      {"bash errexit and nounset", "greet() { echo hi; }\nalias ll='ls -l'\nset -eu\n", ""},
  };
  // ksharrays and shwordsplit change how zsh numbers array elements and splits unquoted variables,
  // which capture code written with built-ins has to cope with.
  const std::vector<Setup> zshOnly = {
      {"zsh options", "setopt extendedglob nullglob noclobber ksharrays shwordsplit\nunsetopt beep hashdirs\n", ""},
      {"zsh global and suffix aliases", "alias -g G='| grep'\nalias -s txt=less\nalias ll='ls -l'\n", ""},
      {"zsh errexit and nounset", "greet() { echo hi; }\nalias ll='ls -l'\nsetopt errexit nounset\n", ""},
  };
  struct Shell {
    std::string path;
    std::string profile;
    std::vector<Setup> only;
  };
  std::vector<Shell> shells = {{"/bin/bash", ".bashrc", bashOnly}};
  // zsh joins the run only where it is installed; bash is always tested.
  if (std::filesystem::exists("/usr/bin/zsh")) shells.push_back({"/usr/bin/zsh", ".zshrc", zshOnly});
  for (const Shell& shell : shells) {
    std::vector<Setup> setups = common;
    setups.insert(setups.end(), shell.only.begin(), shell.only.end());
    for (const Setup& setup : setups) {
      SCOPED_TRACE(shell.path + ": " + setup.name);
      // A new home and temporary directory for each setup, so no earlier profile or file carries
      // over.
      testing::ShellSandboxDirs dirs;
      dirs.Home().WriteFile(shell.profile, setup.profile);
      env::Map environment;
      if (!setup.path.empty()) environment["PATH"] = setup.path;
      const std::string made = shellSnapshotPathWithEnvironment(shell.path, &environment);
      ASSERT_FALSE(made.empty());
      const std::string got = platform::ReadFile(made).value_or("");
      // The environment list is built from the same shell and map as the real snapshot's, so the
      // exported PATH is the same on both sides.
      std::vector<std::string> snapshotEnv = ShellEnvironmentForShell(shell.path, &environment);
      const std::string path = dirs.Tmp().str() + "/reference.sh";
      const std::string script = shellSnapshotScriptWithEnvironment(shell.path, path, snapshotEnv, &environment);
      const std::string want = referenceSnapshot(shell.path, script, path, environment);
      EXPECT_EQ(got, want);
      // Unreadable files become empty strings on both sides and would compare equal. This line
      // proves that there was content to compare.
      EXPECT_NE(want.find("export PATH="), std::string::npos) << want;
      ShutdownShellSnapshots();
    }
  }
}

TEST(ShellSnapshotTest, ZshProfileFunctions) {
  if (!std::filesystem::exists("/usr/bin/zsh")) GTEST_SKIP() << "zsh is not installed";
  testing::ShellSandboxDirs dirs;
  // SHELL selects the shell that runInShell ends up with, so the profile to write is .zshrc.
  ScopedEnv shell("SHELL", "/usr/bin/zsh");
  dirs.Home().WriteFile(".zshrc", "greet() { echo \"zsh $1\"; }\n");
  EXPECT_EQ(runInShell("greet there"), "zsh there\n");
  ShutdownShellSnapshots();
}

}  // namespace
}  // namespace quarn::bash
