/*
 * Covers how an rg executable is chosen, how long it may run and what its exit means to the
 * caller. Resolution reads an environment map first and falls back to the process environment,
 * then picks an explicit path, a copy beside the program or one from PATH. Run starts the chosen
 * program and turns its output into lines or into one of three error types. Small scripts stand in
 * for rg where a test needs a certain exit code, a hang or a shortage of resources, while the real
 * one is used for plain searches.
 */
#include "environment/ripgrep/ripgrep.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "environment/ripgrep/ripgrep_internal.h"
#include "platform/process/process.h"
#include "support/child.h"
#include "support/temp_dir.h"

namespace quarn::ripgrep {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

// Every switch of the resolution and the time limit unset, so the machine's
// own environment cannot leak into a case.
struct CleanEnv {
  // Unset is not the same as empty here: an empty kUseBuiltinEnv turns the copy beside the
  // executable off, while a missing one leaves it on. WSL_DISTRO_NAME belongs to the list because
  // it raises the default time limit. Tests declare this first and lay their own ScopedEnv values
  // over it.
  ScopedEnv a{std::string(kDisableEnv), std::nullopt}, b{std::string(kGrepDisableEnv), std::nullopt},
      c{std::string(kPathEnv), std::nullopt}, d{std::string(kUseSystemEnv), std::nullopt},
      e{std::string(kUseBuiltinEnv), std::nullopt}, f{std::string(kArgv0Env), std::nullopt},
      g{std::string(kTimeoutEnv), std::nullopt}, h{std::string(kGrepTimeoutEnv), std::nullopt},
      i{std::string(kLegacyGlobTimeoutEnv), std::nullopt}, j{std::string(kGlobTimeoutEnv), std::nullopt},
      k{"WSL_DISTRO_NAME", std::nullopt};
};

TEST(RipgrepTest, ErrorMessages) {
  EXPECT_EQ(UnavailableError{}.Message(), "ripgrep unavailable");
  // A reason of spaces counts as no reason, so the message does not end in a dangling colon.
  EXPECT_EQ(UnavailableError{" "}.Message(), "ripgrep unavailable");
  EXPECT_EQ(UnavailableError{"gone"}.Message(), "ripgrep unavailable: gone");
  // Stderr is trimmed before it joins the message, and code -1 is what a run ended by a signal
  // reports.
  ExitError boom{2, "  boom\n"}, signalled{-1, ""};
  EXPECT_EQ(boom.Message(), "ripgrep exited with code 2: boom");
  EXPECT_EQ(signalled.Message(), "ripgrep exited with code -1");
  TimeoutError twenty{platform::Duration(std::chrono::seconds(20)), {}},
      sixty{platform::Duration(std::chrono::seconds(60)), {}};
  EXPECT_EQ(twenty.Message(), "ripgrep timed out after 20s");
  EXPECT_EQ(sixty.Message(), "ripgrep timed out after 1m0s");

  // Both Is and As have to look through the outer error to the cause it wraps, since callers may
  // add context of their own.
  platform::Error wrapped("outer", MakeError(UnavailableError{"x"}));
  EXPECT_TRUE(wrapped.Is(ErrUnavailable()));
  ASSERT_NE(wrapped.As<UnavailableError>(), nullptr);
  EXPECT_EQ(wrapped.As<UnavailableError>()->Reason, "x");
  EXPECT_FALSE(MakeError(ExitError{2, ""}).Is(ErrUnavailable()));
}

TEST(RipgrepTest, SplitLines) {
  // One final newline ends the last line and does not start another: "a\n\n" gives "a" and one
  // empty line, and a lone "\n" gives nothing. Empty lines in the middle are kept, and a carriage
  // return before the newline is dropped.
  struct Case {
    std::string output;
    std::vector<std::string> want;
  } cases[] = {
      {"a\r\nb\n", {"a", "b"}}, {"a\n\nb", {"a", "", "b"}}, {"\n", {}}, {"", {}}, {"a\n\n", {"a", ""}},
  };
  for (const auto& c : cases) EXPECT_EQ(SplitLines(c.output), c.want) << c.output;
}

TEST(RipgrepTest, Resolution) {
  CleanEnv clean;
  TempDir dir;
  dir.MakeDir("bin");
  std::string rg = testing::WriteScript(dir, "bin/rg", "exit 0");
  testing::WriteScript(dir, "plain/rg", "exit 0");
  ::chmod(dir.Join("plain/rg").c_str(), 0644);  // not executable
  std::string bin = dir.Join("bin").string();

  // The map also names a working rg, so this shows that a disabling switch wins over an explicit
  // path.
  auto disabled =
      ResolveWithEnvironment({{std::string(kGrepDisableEnv), "yes"}, {std::string(kPathEnv), rg}});
  ASSERT_FALSE(disabled);
  EXPECT_EQ(disabled.error().message(), "ripgrep unavailable: disabled by environment");
  EXPECT_TRUE(disabled.error().Is(ErrUnavailable()));
  // A present map entry wins even when the process says otherwise.
  ScopedEnv processDisabled(std::string(kDisableEnv), "1");
  EXPECT_TRUE(ResolveWithEnvironment({{std::string(kDisableEnv), "0"}, {std::string(kPathEnv), rg}}));
  // Without an entry in the map the process value "1" applies, and resolution fails.
  EXPECT_FALSE(ResolveWithEnvironment({{std::string(kPathEnv), rg}}));
  // Unsets the switch again; otherwise every resolution below would fail as disabled.
  ScopedEnv enabled(std::string(kDisableEnv), std::nullopt);

  // An explicit path is taken as it stands, leading space included, and a wrong one shows up when
  // it is run. The argv0 value, by contrast, is trimmed.
  auto explicitPath =
      ResolveWithEnvironment({{std::string(kPathEnv), " /no/such/rg"}, {std::string(kArgv0Env), "  rgx "}});
  ASSERT_TRUE(explicitPath);
  EXPECT_EQ(explicitPath->Command, " /no/such/rg");  // untrimmed, not tested
  EXPECT_EQ(explicitPath->Argv0, "rgx");
  EXPECT_TRUE(explicitPath->BaseArgs.empty());

  // Elements that are missing, empty or relative are passed over, as is a file without the
  // executable bit, and the search goes on to the next element.
  struct Case {
    std::string path;
    std::string want;  // empty: not found
  } cases[] = {
      {dir.Join("missing").string() + "::" + bin, rg},
      {dir.Join("plain").string() + ":" + bin, rg},
      {"", ""},
      {"::" + std::string("relative/bin"), ""},
  };
  for (const auto& c : cases) {
    // Turning the built-in choice off keeps an rg beside the test program from answering in place
    // of PATH.
    auto r = ResolveWithEnvironment({{"PATH", c.path}, {std::string(kUseBuiltinEnv), "0"}});
    if (c.want.empty()) {
      ASSERT_FALSE(r) << c.path;
      EXPECT_EQ(r.error().message(), "ripgrep unavailable: rg executable not found");
    } else {
      ASSERT_TRUE(r) << c.path;
      EXPECT_EQ(r->Command, c.want) << c.path;
    }
  }
}

// An empty or relative PATH element never finds an `rg` planted in the
// current directory, the project being searched.
TEST(RipgrepTest, PlantedRgInWorkingDirectoryNeverRuns) {
  CleanEnv clean;
  TempDir dir;
  std::string marker = dir.Join("planted-ran").string();
  testing::WriteScript(dir, "rg", "touch " + marker);
  testing::WriteScript(dir, "bin/rg", "touch " + marker);
  dir.WriteFile("a.txt", "needle\n");
  auto cwd = std::filesystem::current_path();
  // An empty PATH element traditionally means the current directory, and "bin" is relative to it,
  // so both planted scripts are within reach of a naive search.
  std::filesystem::current_path(dir.path());
  {
    ScopedEnv path("PATH", "::bin:/usr/bin");
    ScopedEnv system(std::string(kUseSystemEnv), "1");
    auto r = ResolveWithEnvironment({});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Command, "/usr/bin/rg");
    auto out = ripgrep::Run(platform::Context::Background(), {"-l", "needle"}, ".");
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(out->Lines, std::vector<std::string>{"./a.txt"});
  }
  // The working directory belongs to the whole process, so it is put back for the tests that
  // follow.
  std::filesystem::current_path(cwd);
  EXPECT_FALSE(dir.Exists("planted-ran"));
}

TEST(RipgrepTest, BesideExecutableAndSystemPreference) {
  CleanEnv clean;
  TempDir dir;
  std::string rg = testing::WriteScript(dir, "bin/rg", "exit 0");
  std::string bin = dir.Join("bin").string();
  std::string beside = testing::WriteScript(dir, "app/rg", "exit 0");
  // No file is created at this path; its directory is what decides where the neighbouring rg is
  // looked for.
  std::string self = dir.Join("app/qrn").string();

  // The copy beside the executable is preferred when the built-in switch is unset or "1"; an empty
  // value, "0" or "OFF" sends the search to PATH. Preferring the system copy is no more than a
  // preference: with nothing in /nonexistent the neighbour is used after all.
  struct Case {
    std::optional<std::string> useBuiltin, useSystem, path;
    std::string want;
  } cases[] = {
      {std::nullopt, std::nullopt, bin, beside},
      {"1", std::nullopt, bin, beside},
      {"", std::nullopt, bin, rg},
      {"0", std::nullopt, bin, rg},
      {"OFF", std::nullopt, bin, rg},
      {std::nullopt, "true", bin, rg},
      {std::nullopt, "true", "/nonexistent", beside},
  };
  for (const auto& c : cases) {
    env::Map m;
    if (c.useBuiltin) m[std::string(kUseBuiltinEnv)] = *c.useBuiltin;
    if (c.useSystem) m[std::string(kUseSystemEnv)] = *c.useSystem;
    if (c.path) m["PATH"] = *c.path;
    auto r = ResolveWithExecutable(m, self);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Command, c.want) << c.useBuiltin.value_or("-") << " " << c.useSystem.value_or("-");
  }
}

TEST(RipgrepTest, ConfiguredTimeout) {
  CleanEnv clean;
  EXPECT_EQ(ConfiguredTimeout().String(), "20s");  // this machine is no WSL
  {
    ScopedEnv wsl("WSL_DISTRO_NAME", "Ubuntu");
    EXPECT_EQ(ConfiguredTimeout().String(), "1m0s");
  }
  // An unusable value does not end the search but passes it to the next variable: "0" and "-3" are
  // not positive and "ten" is no number, so " +5 " is reached, trimmed and read as 5 seconds.
  ScopedEnv zero(std::string(kTimeoutEnv), "0");
  ScopedEnv word(std::string(kGrepTimeoutEnv), "ten");
  ScopedEnv legacy(std::string(kLegacyGlobTimeoutEnv), " -3 ");
  ScopedEnv glob(std::string(kGlobTimeoutEnv), " +5 ");
  EXPECT_EQ(ConfiguredTimeout().String(), "5s");
}

TEST(RipgrepTest, RealSearch) {
  CleanEnv clean;
  TempDir dir;
  dir.WriteFile("a.txt", "one\nneedle\n");
  dir.WriteFile("b.txt", "nothing\n");
  auto hit = ripgrep::Run(platform::Context::Background(), {"-n", "needle"}, dir.Join("a.txt").string());
  ASSERT_TRUE(hit) << hit.error().message();
  EXPECT_EQ(hit->Lines, std::vector<std::string>{"2:needle"});
  EXPECT_FALSE(hit->TimedOut);
  // rg exits with 1 when nothing matched, which is an ordinary empty result and not a failure.
  auto none = ripgrep::Run(platform::Context::Background(), {"-l", "absent"}, dir.str());
  ASSERT_TRUE(none) << none.error().message();  // exit code 1
  EXPECT_TRUE(none->Lines.empty());

  // The explicit path is not tested during resolution, so the failure appears at the start of the
  // program and must still count as unavailable.
  ScopedEnv missing(std::string(kPathEnv), dir.Join("no-rg").string());
  auto gone = ripgrep::Run(platform::Context::Background(), {"x"}, dir.str());
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().Is(ErrUnavailable()));
  EXPECT_EQ(gone.error().message().rfind("ripgrep unavailable: ", 0), 0u) << gone.error().message();
}

TEST(RipgrepTest, ScriptedFailures) {
  CleanEnv clean;
  TempDir dir;
  // Both scripts print a line before failing, and the run is an error all the same: partial output
  // is not returned for a bad exit code or for a signal that did not come from the time limit.
  struct Case {
    std::string body;
    std::string want;
  } cases[] = {
      {"echo partial; echo ' boom ' >&2; exit 2", "ripgrep exited with code 2: boom"},
      {"echo partial; kill -9 $$", "ripgrep exited with code -1"},
  };
  for (const auto& c : cases) {
    ScopedEnv path(std::string(kPathEnv), testing::WriteScript(dir, "rg", c.body));
    auto r = ripgrep::Run(platform::Context::Background(), {"x"}, dir.str());
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error().message(), c.want);
    ASSERT_NE(r.error().template As<ExitError>(), nullptr);
  }
}

// Gives -1 when the script never wrote its pid, which the caller's check for a positive value
// catches.
pid_t readPid(const TempDir& dir) {
  auto text = dir.ReadFile("pid");
  return text ? static_cast<pid_t>(std::stol(*text)) : -1;
}

TEST(RipgrepTest, TimeLimit) {
  CleanEnv clean;
  TempDir dir;
  ScopedEnv limit(std::string(kGlobTimeoutEnv), "1");
  std::string pidFile = dir.Join("pid").string();

  // Silence past the limit: a time-out error, and the whole group is gone.
  {
    // The script writes the shell's own pid, which is also the id of the process group, so the
    // wait below covers the sleep it started as well.
    ScopedEnv path(std::string(kPathEnv), testing::WriteScript(dir, "silent", "echo $$ > " + pidFile + "; sleep 30"));
    auto r = ripgrep::Run(platform::Context::Background(), {"x"}, dir.str());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "ripgrep timed out after 1s");
    pid_t pgid = readPid(dir);
    ASSERT_GT(pgid, 0);
    EXPECT_TRUE(testing::WaitProcessGroupGone(pgid, std::chrono::seconds(10)));
  }
  // Lines then silence: the lines, marked as cut by the time limit.
  {
    // All three lines end in a newline, so none is dropped as incomplete when the limit strikes.
    ScopedEnv path(std::string(kPathEnv), testing::WriteScript(dir, "some", "printf 'a\\nb\\nc\\n'; sleep 30"));
    auto r = ripgrep::Run(platform::Context::Background(), {"x"}, dir.str());
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->Lines, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_TRUE(r->TimedOut);
    EXPECT_EQ(r->Timeout.String(), "1s");
  }
}

TEST(RipgrepTest, CancelledCallerGetsLinesWithoutTheLast) {
  CleanEnv clean;
  TempDir dir;
  std::string ready = dir.Join("ready").string();
  // The last piece, "part", has no newline and may be cut short, so it is left out of the result.
  // The ready file is touched after the output is written, which keeps the cancel from coming
  // before there is anything to return.
  ScopedEnv path(std::string(kPathEnv),
                 testing::WriteScript(dir, "rg", "printf 'a\\nb\\npart'; touch " + ready + "; sleep 30"));
  auto [ctx, cancel] = platform::WithCancel(platform::Context::Background());
  std::jthread canceller([&, cancel = cancel] {
    while (!std::filesystem::exists(ready)) std::this_thread::yield();
    cancel();
  });
  auto r = ripgrep::Run(ctx, {"x"}, dir.str());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Lines, (std::vector<std::string>{"a", "b"}));
  // The caller ended this run, not the time limit, and the flag has to keep the two apart.
  EXPECT_FALSE(r->TimedOut);
}

TEST(RipgrepTest, RetriesOnceSingleThreadedWhenResourcesAreShort) {
  CleanEnv clean;
  TempDir dir;
  std::string calls = dir.Join("calls").string();
  // Each call appends its arguments to a file and fails with the same shortage message, so the
  // number of attempts and their arguments can be read back afterwards.
  ScopedEnv path(std::string(kPathEnv),
                 testing::WriteScript(dir, "rg",
                             "echo \"$*\" >> " + calls +
                                 "\necho 'rg: Resource temporarily unavailable (os error 11)' >&2; exit 2"));
  auto r = ripgrep::Run(platform::Context::Background(), {"--files", "--glob", "*.txt"}, dir.str());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "ripgrep exited with code 2: rg: Resource temporarily unavailable (os error 11)");
  // Exactly two lines: the retry puts "-j 1" in front of the unchanged arguments, and its failure
  // is reported without a third attempt. The search directory comes last both times.
  EXPECT_EQ(dir.ReadFile("calls").value_or(""),
            "--files --glob *.txt " + dir.str() + "\n-j 1 --files --glob *.txt " + dir.str() + "\n");
}

}  // namespace
}  // namespace quarn::ripgrep
